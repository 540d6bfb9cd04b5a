// zeroscrub-file FILE...: replaces every zero byte of each FILE with a space, in place, as
// zeroscrub does to content2.txt. Each failure is reported by the file's name and the run goes
// on with the next; the exit status is the worst one met.

#include "os.hpp"
#include "parallel_scrub.hpp"
#include "work_file.hpp"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view program_name = "zeroscrub-file";

// The exit statuses, worst last, so that the worst one met is the largest.
constexpr int cleaned = 0;
constexpr int not_opened = 1;
constexpr int failed_after_open = 2;
constexpr int usage_error = 64; // EX_USAGE of sysexits.h

constexpr const char* help_text =
    R"(Usage: zeroscrub-file [-j N] FILE...
Replaces every zero byte (NUL) of each FILE with a space, in place: the file
keeps its length and its inode, and only its zero bytes are written. Symbolic
links are followed; anything but an existing regular file is refused, and
nothing is created. A failure names the file and the reason, and the run goes
on with the next FILE.

  -j, --jobs=N  walk each FILE with N threads (by default, one for a FILE under
               8 MiB and up to eight for a larger one)
  --help       print this help and exit
  --version    print the version and exit
  --           end the options: every argument after it is a FILE

A lone - is the file named -, not standard input.

Exit status: 0 when every FILE was cleaned; 1 when a FILE could not be opened
for reading and writing or is not a regular file; 2 when reading or writing a
FILE failed after it was opened (its zeros replaced until then stay replaced),
or when this help or the version could not be written to standard output; 64
on a usage error, with nothing cleaned. With several failures, the highest.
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

int clean(const char* name, unsigned jobs) {
    // Even a fault that ends the process names the file.
    os_set_fault_line({program_name, ": ", name, ": "});
    work_file file(name);
    if (!file.is_open()) {
        return report(name, file.error(), not_opened);
    }
    scrub_in_parallel(file, walk_threads(file.length(), jobs));
    if (!file.close()) {
        return report(name, file.error(), failed_after_open);
    }
    return cleaned;
}

} // namespace

int main(int argc, char** argv) {
    if (const os_error error = os_arguments(argc, argv); error != 0) {
        return usage("the command line: ", os_error_text(error));
    }
    // The options are taken first, and their words struck out of argv, so that every FILE is
    // cleaned under all of them; what is left is the FILEs.
    unsigned jobs = 0;
    bool any_file = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_ended || !arg.starts_with('-') || arg == "-") {
            any_file = true;
            continue;
        }
        argv[i] = nullptr;
        if (arg == "--") {
            options_ended = true;
        } else if (arg == "--help") {
            return finish_output(os_write(os_stream::output, {help_text}));
        } else if (arg == "--version") {
            return finish_output(
                os_write(os_stream::output, {program_name, " ", ZEROSCRUB_VERSION, "\n"}));
        } else if (arg == "-j" || arg == "--jobs" || arg.starts_with("--jobs=") ||
                   (arg.starts_with("-j") && !arg.starts_with("--"))) {
            const char* count = arg == "-j" || arg == "--jobs"
                                    ? (i + 1 < argc ? argv[i + 1] : nullptr)
                                    : arg.data() + (arg.starts_with("--jobs=") ? 7 : 2);
            if (count == nullptr) {
                return usage("option '", arg, "' needs a number of threads");
            }
            if ((jobs = thread_count_of(count)) == 0) {
                return usage("invalid number of threads '", count, "'");
            }
            if (arg == "-j" || arg == "--jobs") {
                argv[++i] = nullptr;
            }
        } else {
            return usage("unknown option '", arg, "'");
        }
    }
    if (!any_file) {
        return usage("no FILE given");
    }
    int worst = cleaned;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr) {
            worst = std::max(worst, clean(argv[i], jobs));
        }
    }
    return worst;
}
