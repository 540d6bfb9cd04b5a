// zeroscrub-file FILE...: replaces every zero byte of each FILE with a space, in place, as
// zeroscrub does to content2.txt. Each failure is reported by the file's name and the run goes
// on with the next; the exit status is the worst one met. main takes the options, then works on
// each FILE (work_on) and tells what became of it (tell), in the order given; with -j, several
// FILEs at once are scheduled by several_files.hpp, and the progress line of a lone FILE is
// drawn by progress_line.hpp.

#include "allocation.hpp"
#include "binary_format.hpp"
#include "decimal.hpp"
#include "name_list.hpp"
#include "open_file.hpp"
#include "os.hpp"
#include "parallel_scrub.hpp"
#include "progress_line.hpp"
#include "quote_name.hpp"
#include "several_files.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>

namespace {

constexpr std::string_view program_name = "zeroscrub-file";

// The exit statuses, worst last, so that the worst one met is the largest.
constexpr int cleaned = 0;
constexpr int not_opened = 1;
// A FILE whose first bytes say it is surely not text is left alone as one refused is: unchanged.
constexpr int left_alone = 1;
constexpr int failed_after_open = 2;
constexpr int usage_error = 64; // EX_USAGE of sysexits.h

// Those of --check, as cmp and diff give them.
constexpr int no_zero_found = 0;
constexpr int zeros_found_status = 1;
constexpr int check_trouble = 2;

constexpr const char* help_text =
    R"(Usage: zeroscrub-file [-vkf] [--sync] [--check] [--progress] [-j N] FILE...
  or:  zeroscrub-file [OPTION]... --files0-from=F
Replaces every zero byte (NUL) of each FILE with a space, in place: the file
keeps its length and its inode, and only its zero bytes are written. Symbolic
links are followed; anything but an existing regular file is refused, and
nothing is created. A FILE whose first bytes are those of an executable, an
archive, compressed data, an image, a PDF or a database is left alone, and
named (see --force). A failure names the file and the reason, and the run goes
on with the next FILE.

  -c, --check    change nothing: open each FILE for reading only and, for
                 each one that holds a zero byte, print one line
                   NAME: N zero bytes, first at offset K
                 (N and K in decimal, the offset counted from 0, "byte" for
                 N of 1); a FILE without any prints nothing, or with -v
                   NAME: 0 zero bytes
  -q, --quiet    with --check, print nothing, failures included: the exit
                 status alone tells; not with -v, nor without --check
  -v, --verbose  after each FILE is cleaned, print one line
                   NAME: N zero bytes replaced
                 ("byte" for N of 1); with --check, see there
  -k, --keep-date
                 once a FILE is cleaned, set its access and modification
                 times back to those it had when it was opened, to the
                 nanosecond (its change time moves, as with touch; a FILE
                 whose times did not move is left alone); where they cannot
                 be, one line
                   zeroscrub-file: NAME: cannot set its times back: REASON
  --sync         before a FILE counts as cleaned, make what was written to it
                 reach the disk; a failure there is one of writing the FILE.
                 With --check, which writes nothing, neither this nor -k acts
  --progress     where standard error is a terminal, show on it a line that
                 says how far the walk of a FILE is, its rate and the time
                 left, redrawn in place while it lasts over a second; with
                 several FILEs at once, none
  -j, --jobs=N   walk a lone FILE with N threads (by default, one for a FILE
                 under 8 MiB and up to eight for a larger one); with several
                 FILEs and N above 1, work on N of them at once, each by one
                 thread, their lines still in the order of the FILEs
  -f, --force    clean a FILE that looks like a binary format too; without it,
                 one whose first bytes are those of ELF, PE, Mach-O, gzip, xz,
                 bzip2, zstd, zip, 7z, PNG, JPEG, GIF, PDF or SQLite is left
                 alone, and standard error says
                   zeroscrub-file: NAME: looks like FORMAT, left alone ...
                 (--check, which changes nothing, looks at every FILE)
  --files0-from=F
                 take the FILEs from the file F (- for standard input), each
                 name ended by a NUL, as find -print0 writes them; no FILE
                 may be given on the command line then
  --help         print this help and exit
  --version      print the version and exit
  --             end the options: every argument after it is a FILE

Options may come anywhere before --, and short ones together (-vj8). A FILE
named - is the file of that name, not standard input. The lines of --check and
--verbose keep this form from one version to the next, for scripts to read:
the name, then ': ', then the count. Every line shows a name as ls does, for
a shell to take back: as it is, or in quotes where it holds a blank or a
character that a shell takes for its own ('old records.dat'), with each
control character and byte that is no UTF-8 as in $'\n' and $'\377'
('no'$'\n''such'), so that it never takes more than its line.

Exit status: 0 when every FILE was cleaned; 1 when a FILE could not be opened
for reading and writing, is not a regular file, was left alone as a binary
format or is an empty name, or the list of --files0-from could not be opened;
2 when reading, writing or flushing a FILE failed after it was opened (its
zeros replaced until then stay replaced), when its times could not be set
back, when the list could not be read, or when standard output could not be
written; 64 on a usage error, with nothing cleaned. With several failures, the
highest.
With --check, as cmp and diff: 0 when no FILE holds a zero byte, 1 when some
FILE does, 2 when a FILE or the list could not be opened or read, 64 on a
usage error.
)";

// As GNU programs give it: the version on a line of its own, then who holds the copyright, as
// the licence says, and the licence.
constexpr const char* version_text =
    "zeroscrub-file " ZEROSCRUB_VERSION "\n" ZEROSCRUB_COPYRIGHT "\n"
    "License MIT: <https://opensource.org/license/mit>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// What is wrong, around the argument that it is about where there is one.
int usage(std::string_view problem, std::string_view argument = {}, std::string_view after = {}) {
    os_write(os_stream::error, {program_name, ": ", problem, argument, after, "\nTry '",
                                program_name, " --help'.\n"});
    return usage_error;
}

// A failure of name, with the step that failed where the reason alone would not say it.
int report(std::string_view name, int code, int status, std::string_view step = {}) {
    write_named_line(os_stream::error, {program_name, ": "}, name,
                     {": ", step, os_error_text(code), "\n"});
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

struct settings {
    unsigned jobs = 0;
    bool check = false;
    bool quiet = false;
    bool verbose = false;
    bool progress = false;
    bool keep_date = false;
    bool sync = false;
    bool force = false;
    const char* files0_from = nullptr; // the list of FILEs, as given, or null
};

// What became of one FILE, to be told once every FILE before it is.
struct outcome {
    int status = cleaned;
    os_error error = 0;        // the failure, where there was one
    bool times = false;        // that failure was in setting the times back, all else done
    zeros_found zeros{};       // those replaced (count only), or found by --check
    std::string_view format{}; // the binary format that the FILE looks like, where it was left
    bool unnamed = false;      // an empty name in the list of --files0-from, not worked on
};

// at_once: among several FILEs that threads work on at once, by this thread alone.
void work_on(const char* name, const settings& given, bool at_once, outcome& result) {
    if (given.files0_from != nullptr && *name == '\0') {
        result.status = given.check ? check_trouble : not_opened;
        result.unnamed = true;
        return;
    }
    // Even a fault that ends the process names the file, as far as the line takes it.
    char shown[1000];
    quoted_name quoted(name);
    os_set_fault_line({program_name, ": ", {shown, quoted.next(shown, sizeof shown)}, ": "});
    open_file file(name, {.several_at_once = at_once,
                          .read_only = given.check,
                          .keep_times = given.keep_date && !given.check,
                          .flush = given.sync && !given.check});
    if (!file.is_open()) {
        result.status = given.check ? check_trouble : not_opened;
        result.error = file.error();
        return;
    }
    const unsigned walkers = at_once ? 1 : walk_threads(file.length(), given.jobs);
    auto walk = [&] {
        if (given.check) {
            result.zeros = count_in_parallel(file, walkers);
        } else {
            result.zeros.count = scrub_in_parallel(file, walkers);
        }
    };
    // Asked of the file opened, which is the one cleaned: no other can take its place between.
    if (!given.check && !given.force) {
        unsigned char head[binary_format_head];
        result.format = binary_format_of(file.read_head(head));
    }
    if (!result.format.empty()) {
        result.status = left_alone;
    } else if (given.progress && !at_once && os_error_is_terminal()) {
        with_progress(name, file, walk);
    } else {
        walk();
    }
    if (!file.close()) {
        result.status = given.check ? check_trouble : failed_after_open;
        result.error = file.error();
        result.times = file.times_not_kept();
    } else if (given.check && result.zeros.count != 0) {
        result.status = zeros_found_status;
    }
}

// The line of the FILE, the position-th of those given, on standard output or on standard
// error, and its status; a failed write to standard output is kept in written unless one failed
// before. Its count is followed by the fixed words, "zero bytes" but for a count of 1.
int tell(const char* name, std::size_t position, const outcome& result, const settings& given,
         os_error& written) {
    if (given.quiet) {
        return result.status;
    }
    if (result.unnamed) {
        // As wc and du say it, the list's name and the name's place in it.
        write_named_line(os_stream::error, {program_name, ": "}, given.files0_from,
                         {":", decimal(position).text(), ": invalid zero-length file name\n"});
        return result.status;
    }
    if (!result.format.empty()) {
        write_named_line(os_stream::error, {program_name, ": "}, name,
                         {": looks like ", result.format, ", left alone (--force cleans it)\n"});
    }
    if (result.error != 0) {
        return report(name, result.error, result.status,
                      result.times ? "cannot set its times back: " : "");
    }
    const std::uint64_t count = result.zeros.count;
    const std::string_view zero_bytes = count == 1 ? " zero byte" : " zero bytes";
    os_error error = 0;
    if (given.check && count != 0) {
        error = write_named_line(os_stream::output, {}, name,
                                 {": ", decimal(count).text(), zero_bytes, ", first at offset ",
                                  decimal(result.zeros.first).text(), "\n"});
    } else if (given.verbose && (given.check || result.format.empty())) {
        error = write_named_line(
            os_stream::output, {}, name,
            {": ", decimal(count).text(), zero_bytes, given.check ? "\n" : " replaced\n"});
    }
    written = written != 0 ? written : error;
    return result.status;
}

// The FILEs that the schedule (several_files.hpp) works on at once, one thread each. Threads:
// each outcome is the thread's that works on its FILE until the schedule hands it over, done, to
// the thread that tells it, which alone owns worst_ and written_.
class at_once_turns final : public file_turns {
  public:
    at_once_turns(char** names, const settings& given, outcome* outcomes, os_error& written)
        : names_(names), given_(given), outcomes_(outcomes), written_(written) {}

    bool work_on(std::size_t i) override {
        ::work_on(names_[i], given_, true, outcomes_[i]);
        return outcomes_[i].error != os_no_memory;
    }
    void work_on_last(std::size_t i) override {
        outcome& result = outcomes_[i];
        const std::uint64_t replaced = given_.check ? 0 : result.zeros.count;
        result = {};
        ::work_on(names_[i], given_, true, result);
        result.zeros.count += replaced;
    }
    void tell(std::size_t i) override {
        worst_ = std::max(worst_, ::tell(names_[i], i + 1, outcomes_[i], given_, written_));
    }
    [[nodiscard]] int worst() const { return worst_; }

  private:
    char** names_;
    const settings& given_;
    outcome* outcomes_;
    os_error& written_;
    int worst_ = cleaned;
};

// With -j and several FILEs, the threads go to several FILEs at once: whether they did, and then
// the worst status in worst. Without memory for their outcomes, they do not, and the FILEs are
// worked on one after another, each by those threads.
bool at_once(char** names, std::size_t files, const settings& given, os_error& written,
             int& worst) {
    if (given.jobs <= 1 || files <= 1) {
        return false;
    }
    const owned_array<outcome> outcomes = allocate_array<outcome>(files);
    if (outcomes == nullptr) {
        return false;
    }
    at_once_turns turns(names, given, outcomes.get(), written);
    if (!several_at_once(names, files, given.jobs, turns)) {
        return false;
    }
    worst = turns.worst();
    return true;
}

// The codes of the options that have no short form.
constexpr int help_option = 256;
constexpr int version_option = 257;
constexpr int progress_option = 258;
constexpr int sync_option = 259;
constexpr int files0_from_option = 260;

constexpr os_option long_options[] = {
    {"check", false, 'c'},
    {"quiet", false, 'q'},
    {"verbose", false, 'v'},
    {"progress", false, progress_option},
    {"keep-date", false, 'k'},
    {"sync", false, sync_option},
    {"jobs", true, 'j'},
    {"force", false, 'f'},
    {"files0-from", true, files0_from_option},
    {"help", false, help_option},
    {"version", false, version_option},
};

// The end of the line that says an option is ambiguous, naming the long options it could be.
struct ambiguity {
    explicit ambiguity(std::uint32_t candidates) {
        append("' is ambiguous; possibilities:");
        for (std::size_t i = 0; i < std::size(long_options); ++i) {
            if ((candidates >> i & 1) != 0) {
                append(" '--");
                append(long_options[i].name);
                append("'");
            }
        }
    }
    void append(std::string_view piece) {
        const std::size_t taken = std::min(piece.size(), sizeof characters - length);
        std::copy_n(piece.data(), taken, characters + length);
        length += taken;
    }
    [[nodiscard]] std::string_view text() const { return {characters, length}; }
    char characters[256]{};
    std::size_t length = 0;
};

// Reads the list of FILEs that --files0-from names, whole; its status, and the line, where it
// cannot be read. It fails as a FILE would: a list that cannot be opened as one not opened, one
// that cannot be read to its end as a failure after the open, and nothing is worked on then.
int read_list(const settings& given, name_list& listed) {
    const std::string_view list = given.files0_from;
    os_error error = 0;
    const std::unique_ptr<os_input> input =
        os_open_input(list == "-" ? nullptr : list.data(), error);
    if (input == nullptr) {
        if (!given.quiet) {
            os_write(os_stream::error, {program_name, ": cannot open '", list,
                                        "' for reading: ", os_error_text(error), "\n"});
        }
        return given.check ? check_trouble : not_opened;
    }
    if (error = listed.read_all(*input); error != 0) {
        const int status = given.check ? check_trouble : failed_after_open;
        return given.quiet
                   ? status
                   : report(list, error, status, error == os_no_memory ? "" : "read error: ");
    }
    return cleaned;
}

// What take_options and take_files return where the run goes on.
constexpr int go_on = -1;

// Takes one option into given; go_on, or the status to end the run with: a usage error, or that
// of --help and --version.
int take_option(const os_option_found& option, settings& given) {
    switch (option.code) {
    case 'c':
        given.check = true;
        break;
    case 'q':
        given.quiet = true;
        break;
    case 'v':
        given.verbose = true;
        break;
    case progress_option:
        given.progress = true;
        break;
    case 'k':
        given.keep_date = true;
        break;
    case sync_option:
        given.sync = true;
        break;
    case 'f':
        given.force = true;
        break;
    case files0_from_option:
        given.files0_from = option.value;
        break;
    case 'j':
        if ((given.jobs = thread_count_of(option.value)) == 0) {
            return usage("invalid number of threads '", option.value, "'");
        }
        break;
    case help_option:
        return finish_output(os_write(os_stream::output, {help_text}));
    case version_option:
        return finish_output(os_write(os_stream::output, {version_text}));
    case os_option_without_value:
        return usage("option '", option.value,
                     option.option != nullptr && option.option->code == files0_from_option
                         ? "' needs a file name"
                         : "' needs a number of threads");
    case os_value_not_taken:
        return usage("option '--", option.option->name, "' takes no value");
    case os_ambiguous_option:
        return usage("option '", option.value, ambiguity(option.candidates).text());
    default:
        return usage("unknown option '", option.value, "'");
    }
    return go_on;
}

// Takes every option into given, and the place of the first FILE into next; go_on, or the status
// to end the run with. The options are taken first, and the FILEs moved after them, so that every
// FILE is cleaned under all of them.
int take_options(int argc, char** argv, settings& given, int& next) {
    os_option_found option;
    while ((option = os_next_option(argc, argv, ":cqvkfj:", long_options)).code != os_options_end) {
        if (const int status = take_option(option, given); status != go_on) {
            return status;
        }
    }
    next = option.next;
    // Without --check, a quiet run would hide which FILE could not be cleaned; and -v asks for
    // the very lines that -q leaves out.
    if (given.quiet && !given.check) {
        return usage("option '--quiet' works with '--check' only");
    }
    if (given.quiet && given.verbose) {
        return usage("options '--quiet' and '--verbose' exclude each other");
    }
    return go_on;
}

// The FILEs, those of the command line (in names, files of them) or those of the list that
// --files0-from names, read into listed; go_on, or the status to end the run with.
int take_files(const settings& given, name_list& listed, char**& names, std::size_t& files) {
    if (given.files0_from == nullptr) {
        return files == 0 ? usage("no FILE given") : go_on;
    }
    if (files != 0) {
        return usage("extra operand '", names[0],
                     "'\nfile operands cannot be combined with --files0-from");
    }
    if (const int status = read_list(given, listed); status != cleaned) {
        return status;
    }
    names = listed.names();
    files = listed.size();
    return go_on;
}

} // namespace

int main(int argc, char** argv) {
    // Without them, a FILE opened would take the number of standard output or error, and get
    // their lines; nothing is cleaned then.
    if (const os_error error = os_open_standard_streams(); error != 0) {
        os_write(os_stream::error,
                 {program_name, ": standard input, output or error: ", os_error_text(error), "\n"});
        return failed_after_open;
    }
    tell_unknown_environment(program_name, false, true);
    if (const os_error error = os_arguments(argc, argv); error != 0) {
        return usage("the command line: ", os_error_text(error));
    }
    settings given;
    int next = 0;
    if (const int status = take_options(argc, argv, given, next); status != go_on) {
        return status;
    }
    name_list listed;
    char** names = argv + next;
    auto files = static_cast<std::size_t>(argc - next);
    if (const int status = take_files(given, listed, names, files); status != go_on) {
        return status;
    }
    int worst = cleaned;
    os_error written = 0;
    if (!at_once(names, files, given, written, worst)) {
        for (std::size_t i = 0; i < files; ++i) {
            outcome result;
            work_on(names[i], given, false, result);
            worst = std::max(worst, tell(names[i], i + 1, result, given, written));
        }
    }
    if (!given.quiet && (given.check || given.verbose)) {
        worst = std::max(worst, finish_output(written));
    }
    return worst;
}
