// zeroscrub-file FILE...: replaces every zero byte of each FILE with a space, in place, as
// zeroscrub does to content2.txt. Each failure is reported by the file's name and the run goes
// on with the next; the exit status is the worst one met.

#include "os.hpp"
#include "parallel_scrub.hpp"
#include "work_file.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace {

constexpr std::string_view program_name = "zeroscrub-file";

// The exit statuses, worst last, so that the worst one met is the largest.
constexpr int cleaned = 0;
constexpr int not_opened = 1;
constexpr int failed_after_open = 2;
constexpr int usage_error = 64; // EX_USAGE of sysexits.h

// Those of --check, as cmp and diff give them.
constexpr int no_zero_found = 0;
constexpr int zeros_found_status = 1;
constexpr int check_trouble = 2;

constexpr const char* help_text =
    R"(Usage: zeroscrub-file [-v] [--check] [-j N] FILE...
Replaces every zero byte (NUL) of each FILE with a space, in place: the file
keeps its length and its inode, and only its zero bytes are written. Symbolic
links are followed; anything but an existing regular file is refused, and
nothing is created. A failure names the file and the reason, and the run goes
on with the next FILE.

  -c, --check    change nothing: open each FILE for reading only and, for
                 each one that holds a zero byte, print one line
                   NAME: N zero bytes, first at offset K
                 (N and K in decimal, the offset counted from 0); a FILE
                 without any prints nothing
  -v, --verbose  after each FILE is cleaned, print one line
                   NAME: N zero bytes replaced
  -j, --jobs=N   walk each FILE with N threads (by default, one for a FILE
                 under 8 MiB and up to eight for a larger one)
  --help         print this help and exit
  --version      print the version and exit
  --             end the options: every argument after it is a FILE

Options may come anywhere before --, and short ones together (-vj8). A lone
- is the file named -, not standard input. The lines of --check and
--verbose keep this form from one version to the next, for scripts to read:
the name as given, then ': ', then the count.

Exit status: 0 when every FILE was cleaned; 1 when a FILE could not be opened
for reading and writing or is not a regular file; 2 when reading or writing a
FILE failed after it was opened (its zeros replaced until then stay replaced),
or when standard output could not be written; 64 on a usage error, with
nothing cleaned. With several failures, the highest.
With --check, as cmp and diff: 0 when no FILE holds a zero byte, 1 when some
FILE does, 2 when a FILE could not be opened or read, 64 on a usage error.
)";

// What is wrong, around the argument that it is about where there is one.
int usage(std::string_view problem, std::string_view argument = {}, std::string_view after = {}) {
    os_write(os_stream::error, {program_name, ": ", problem, argument, after, "\nTry '",
                                program_name, " --help'.\n"});
    return usage_error;
}

int report(std::string_view name, int code, int status) {
    os_write(os_stream::error, {program_name, ": ", name, ": ", os_error_text(code), "\n"});
    return status;
}

// The end of a run that wrote to standard output, as written: it fails where any of it was not
// written, or the system reports a failure as it is closed, as nothing else would tell that the
// text never got out. The status is that of a failed write to a FILE.
int finish_output(os_error written) {
    const os_error error = written != 0 ? written : os_close_output();
    if (error == 0) {
        return cleaned;
    }
    os_write(os_stream::error, {program_name, ": write error: ", os_error_text(error), "\n"});
    return failed_after_open;
}

// A number in decimal, kept in a buffer of its own so that several fit in one line.
struct decimal {
    explicit decimal(std::uint64_t value) {
        length =
            static_cast<std::size_t>(std::to_chars(digits, std::end(digits), value).ptr - digits);
    }
    [[nodiscard]] std::string_view text() const { return {digits, length}; }
    char digits[20]{};
    std::size_t length = 0;
};

struct settings {
    unsigned jobs = 0;
    bool check = false;
    bool verbose = false;
};

// The status of one FILE; a line on standard output where one is due, its failed write kept in
// written unless one failed before.
int clean(const char* name, const settings& given, os_error& written) {
    // Even a fault that ends the process names the file.
    os_set_fault_line({program_name, ": ", name, ": "});
    work_file file(name, {.read_only = given.check});
    const auto keep = [&](os_error error) { written = written != 0 ? written : error; };
    if (given.check) {
        if (!file.is_open()) {
            return report(name, file.error(), check_trouble);
        }
        const zeros_found found = count_in_parallel(file, walk_threads(file.length(), given.jobs));
        if (!file.close()) {
            return report(name, file.error(), check_trouble);
        }
        if (found.count == 0) {
            return no_zero_found;
        }
        keep(os_write(os_stream::output,
                      {name, ": ", decimal(found.count).text(), " zero bytes, first at offset ",
                       decimal(found.first).text(), "\n"}));
        return zeros_found_status;
    }
    if (!file.is_open()) {
        return report(name, file.error(), not_opened);
    }
    const std::uint64_t replaced = scrub_in_parallel(file, walk_threads(file.length(), given.jobs));
    if (!file.close()) {
        return report(name, file.error(), failed_after_open);
    }
    if (given.verbose) {
        keep(os_write(os_stream::output,
                      {name, ": ", decimal(replaced).text(), " zero bytes replaced\n"}));
    }
    return cleaned;
}

// The codes of the options that have no short form.
constexpr int help_option = 256;
constexpr int version_option = 257;

constexpr os_option long_options[] = {
    {"check", false, 'c'},
    {"verbose", false, 'v'},
    {"jobs", true, 'j'},
    {"help", false, help_option},
    {"version", false, version_option},
};

} // namespace

int main(int argc, char** argv) {
    if (const os_error error = os_arguments(argc, argv); error != 0) {
        return usage("the command line: ", os_error_text(error));
    }
    // The options are taken first, and the FILEs moved after them, so that every FILE is
    // cleaned under all of them.
    settings given;
    os_option_found option;
    while ((option = os_next_option(argc, argv, ":cvj:", long_options)).code != os_options_end) {
        switch (option.code) {
        case 'c':
            given.check = true;
            break;
        case 'v':
            given.verbose = true;
            break;
        case 'j':
            if ((given.jobs = thread_count_of(option.value)) == 0) {
                return usage("invalid number of threads '", option.value, "'");
            }
            break;
        case help_option:
            return finish_output(os_write(os_stream::output, {help_text}));
        case version_option:
            return finish_output(
                os_write(os_stream::output, {program_name, " ", ZEROSCRUB_VERSION, "\n"}));
        case os_option_without_value:
            return usage("option '", option.value, "' needs a number of threads");
        default:
            return usage("unknown option '", option.value, "'");
        }
    }
    if (option.next >= argc) {
        return usage("no FILE given");
    }
    int worst = cleaned;
    os_error written = 0;
    for (int i = option.next; i < argc; ++i) {
        worst = std::max(worst, clean(argv[i], given, written));
    }
    if (given.check || given.verbose) {
        worst = std::max(worst, finish_output(written));
    }
    return worst;
}
