// zeroscrub-file FILE...: replaces every zero byte of each FILE with a space, in place, as
// zeroscrub does to content2.txt. Each failure is reported by the file's name and the run goes
// on with the next; the exit status is the worst one met.

#include "allocation.hpp"
#include "binary_format.hpp"
#include "name_list.hpp"
#include "open_file.hpp"
#include "os.hpp"
#include "parallel_scrub.hpp"
#include "progress_line.hpp"
#include "quote_name.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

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
    bool quiet = false;
    bool verbose = false;
    bool progress = false;
    bool keep_date = false;
    bool sync = false;
    bool force = false;
    const char* files0_from = nullptr; // the list of FILEs, as given, or null
};

// Writes to standard error the pieces, then count spaces, which blank what a longer progress
// line before them held past their end, then after: in one write where the spaces fit, as in
// any terminal but the widest, so that the terminal never shows a line with the tail of the one
// before it ("12 s leftt").
void draw(std::string_view name, std::string_view separator, std::string_view figures,
          std::size_t count, std::string_view after = {}) {
    static constexpr std::array<char, 512> spaces = [] {
        std::array<char, 512> text{};
        text.fill(' ');
        return text;
    }();
    std::size_t now = std::min(count, spaces.size());
    os_write(os_stream::error, {"\r",
                                name,
                                separator,
                                figures,
                                {spaces.data(), now},
                                now == count ? after : std::string_view{}});
    for (count -= now; count > 0; count -= now) {
        now = std::min(count, spaces.size());
        os_write(os_stream::error,
                 {{spaces.data(), now}, now == count ? after : std::string_view{}});
    }
}

// Runs walk while a thread of its own redraws, a few times a second, the FILE's progress line on
// standard error from the walk's count of bytes, which costs the walk one atomic addition a
// window. The line shows once the walk has lasted a second, so that quick ones show none, and
// is blanked when the walk ends, so that no later line mixes with it. It is fitted to the
// terminal's width as it is at each frame, so that it never wraps, and each frame blanks what
// a longer one before it left past its end.
template <class function>
void with_progress(const char* name, const open_file& file, function& walk) {
    using clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    auto own_part = [&](helper_threads& /*reporter*/) {
        walk();
        done.store(true);
    };
    // The length at the open, which the walk never goes past.
    const std::uint64_t length = file.length();
    auto reporter = [&] {
        // The start of the name as the line shows it: more than any terminal but the widest has
        // room for.
        char shown_name[4096];
        quoted_name quoted(name);
        const std::string_view shown_as(shown_name, quoted.next(shown_name, sizeof shown_name));
        const clock::time_point start = clock::now();
        clock::time_point next = start + std::chrono::seconds(1);
        std::size_t shown = 0; // the most columns a frame took
        constexpr std::uint64_t mib = std::uint64_t{1} << 20;
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const clock::time_point now = clock::now();
            if (now < next || done.load()) {
                continue;
            }
            next = now + std::chrono::milliseconds(250);
            const std::uint64_t walked = std::min(file.walked(), length);
            const auto seconds = std::chrono::duration<double>(now - start).count();
            const double rate = static_cast<double>(walked) / seconds; // bytes a second
            const auto left = rate > 0 ? static_cast<std::uint64_t>(std::llround(
                                             static_cast<double>(length - walked) / rate))
                                       : 0;
            const decimal done_mib(walked / mib);
            const decimal length_mib(length / mib);
            const decimal rate_mib(static_cast<std::uint64_t>(rate / static_cast<double>(mib)));
            const decimal left_text(left);
            char figures[128];
            std::size_t used = 0;
            for (const std::string_view piece :
                 {done_mib.text(), std::string_view(" of "), length_mib.text(),
                  std::string_view(" MiB, "), rate_mib.text(), std::string_view(" MiB/s, "),
                  left_text.text(), std::string_view(" s left")}) {
                used += piece.copy(figures + used, sizeof figures - used);
            }
            const progress_frame frame =
                fit_progress_line(shown_as, {figures, used}, os_error_columns(), shown);
            draw(frame.name, frame.separator, frame.figures, frame.blanks);
            shown = std::max(shown, frame.columns);
        }
        if (shown != 0) {
            draw({}, {}, {}, fit_progress_line({}, {}, os_error_columns(), shown).blanks, "\r");
        }
    };
    with_helpers(1, reporter, own_part);
}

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
    const unsigned walkers = at_once ? 1 : walk_threads(file, given.jobs);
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

// Where each FILE is among several worked on at once.
enum class file_state {
    untaken,
    working,
    deferred, // one file with an earlier FILE not done then: to be worked on when told
    left,     // short of memory while others worked: to be done again when told
    done,
};

// A FILE among several worked on at once, and the state that its turn takes: under the lock of
// the schedule, but for result, which the thread that works on the FILE owns until it is done.
struct job {
    outcome result;
    file_state state = file_state::untaken;
    bool identity_asked = false;
    bool identified = false;
    os_identity identity{};
    // The taken FILEs not done, in the order given: the next and the one before, or none.
    std::size_t later = SIZE_MAX;
    std::size_t earlier = SIZE_MAX;
};

// Several FILEs at a time, one thread each, told in the order given. Every thread takes the next
// FILE in turn; this one tells each in turn and, while the one to tell is not done, works on the
// next that no thread has taken, so that it never waits on helpers that could not be started, and
// sleeps only when none is left. FILEs that are one file are never worked on at once: where an
// earlier FILE not yet done is the same file, the later one is deferred, and this thread works on
// it when its turn to be told comes, all before it done, as the run without -j would. A helper
// short of memory leaves its FILE likewise, and the helpers take no more: this thread works on it
// again once it is the last worker, and only a failure then is the FILE's.
class schedule {
  public:
    schedule(char** names, std::size_t files, const settings& given, job* jobs)
        : names_(names), files_(files), given_(given), jobs_(jobs) {}

    // What a helper does: FILEs in turn until none is left or memory ran short.
    void help() {
        std::unique_lock hold(lock_);
        while (next_ < files_ && !memory_short_) {
            work_on_next(hold, true);
        }
    }

    // What this thread does: each FILE told in turn, worked on meanwhile.
    int tell_in_order(os_error& written, helper_threads& helpers) {
        int worst = cleaned;
        for (std::size_t i = 0; i < files_; ++i) {
            std::unique_lock hold(lock_);
            wait_for(hold, i, helpers);
            hold.unlock();
            worst = std::max(worst, tell(names_[i], i + 1, jobs_[i].result, given_, written));
        }
        return worst;
    }

  private:
    // Returns once FILE i is done, working on what is left meanwhile. A FILE left is worked on
    // once the helpers have ended, which they do once none is at work: by then the memory that
    // they held, their stacks included, is free.
    void wait_for(std::unique_lock<std::mutex>& hold, std::size_t i, helper_threads& helpers) {
        job& turn = jobs_[i];
        while (turn.state != file_state::done) {
            if (turn.state == file_state::left && working_helpers_ == 0) {
                hold.unlock();
                helpers.end();
                hold.lock();
                work_as_last(hold, i);
            } else if (turn.state == file_state::deferred) {
                work_as_last(hold, i);
            } else if (next_ < files_) {
                work_on_next(hold, false);
            } else {
                told_waits_ = true;
                changed_.wait(hold);
                told_waits_ = false;
            }
        }
    }

    // Takes the next FILE and works on it unless it is deferred.
    void work_on_next(std::unique_lock<std::mutex>& hold, bool helper) {
        const std::size_t i = next_++;
        job& taken = jobs_[i];
        taken.state = file_state::working;
        taken.earlier = last_;
        (last_ != SIZE_MAX ? jobs_[last_].later : first_) = i;
        last_ = i;
        working_helpers_ += helper ? 1 : 0;
        hold.unlock();
        // Asked outside the lock, as most of the time no other thread needs it.
        os_identity identity;
        const bool identified = os_identity_of(names_[i], identity) == 0;
        hold.lock();
        if (!taken.identity_asked) {
            taken.identity_asked = true;
            taken.identified = identified;
            taken.identity = identity;
        }
        if (is_one_with_earlier(i)) {
            taken.state = file_state::deferred;
        } else {
            hold.unlock();
            work_on(names_[i], given_, true, taken.result);
            hold.lock();
            if (taken.result.error == os_no_memory) {
                taken.state = file_state::left;
                memory_short_ = true;
            } else {
                finish(i);
            }
        }
        if (helper && (next_ >= files_ || memory_short_)) {
            // A FILE left is worked on once no helper is at work: by then none may hold the
            // memory that it may need.
            os_give_back_kept();
        }
        working_helpers_ -= helper ? 1 : 0;
        if (told_waits_) {
            changed_.notify_one();
        }
    }

    // Works on FILE i as if alone, every FILE before it done: what a FILE left before replaced
    // counts too.
    void work_as_last(std::unique_lock<std::mutex>& hold, std::size_t i) {
        job& turn = jobs_[i];
        const std::uint64_t replaced =
            turn.state == file_state::left && !given_.check ? turn.result.zeros.count : 0;
        turn.state = file_state::working;
        hold.unlock();
        turn.result = {};
        work_on(names_[i], given_, true, turn.result);
        turn.result.zeros.count += replaced;
        hold.lock();
        finish(i);
    }

    // Whether an earlier FILE not done is the same file as FILE i. An earlier one whose thread has
    // not yet asked is asked here.
    bool is_one_with_earlier(std::size_t i) {
        const job& taken = jobs_[i];
        if (!taken.identified) {
            return false;
        }
        for (std::size_t e = first_; e != i; e = jobs_[e].later) {
            job& other = jobs_[e];
            if (!other.identity_asked) {
                other.identity_asked = true;
                other.identified = os_identity_of(names_[e], other.identity) == 0;
            }
            if (other.identified && other.identity == taken.identity) {
                return true;
            }
        }
        return false;
    }

    void finish(std::size_t i) {
        job& turn = jobs_[i];
        turn.state = file_state::done;
        (turn.earlier != SIZE_MAX ? jobs_[turn.earlier].later : first_) = turn.later;
        (turn.later != SIZE_MAX ? jobs_[turn.later].earlier : last_) = turn.earlier;
    }

    char** names_;
    std::size_t files_;
    const settings& given_;
    job* jobs_;
    std::mutex lock_;
    // Notified, where this thread waits, when a FILE is done, deferred or left, or the last
    // helper at work stops.
    std::condition_variable changed_;
    // The rest under lock_.
    bool told_waits_ = false;
    std::size_t next_ = 0; // the first FILE not taken
    std::size_t first_ = SIZE_MAX;
    std::size_t last_ = SIZE_MAX;
    unsigned working_helpers_ = 0;
    bool memory_short_ = false;
};

int several_at_once(char** names, std::size_t files, const settings& given, job* jobs,
                    os_error& written) {
    schedule turns(names, files, given, jobs);
    auto help = [&] { turns.help(); };
    int worst = cleaned;
    auto tell_in_order = [&](helper_threads& helpers) {
        worst = turns.tell_in_order(written, helpers);
    };
    with_helpers(static_cast<unsigned>(std::min<std::size_t>(given.jobs, files)) - 1, help,
                 tell_in_order);
    return worst;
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
    // The options are taken first, and the FILEs moved after them, so that every FILE is
    // cleaned under all of them.
    settings given;
    os_option_found option;
    while ((option = os_next_option(argc, argv, ":cqvkfj:", long_options)).code != os_options_end) {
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
    }
    // Without --check, a quiet run would hide which FILE could not be cleaned; and -v asks for
    // the very lines that -q leaves out.
    if (given.quiet && !given.check) {
        return usage("option '--quiet' works with '--check' only");
    }
    if (given.quiet && given.verbose) {
        return usage("options '--quiet' and '--verbose' exclude each other");
    }
    name_list listed;
    char** names = argv + option.next;
    auto files = static_cast<std::size_t>(argc - option.next);
    if (given.files0_from != nullptr) {
        if (files != 0) {
            return usage("extra operand '", names[0],
                         "'\nfile operands cannot be combined with --files0-from");
        }
        if (const int status = read_list(given, listed); status != cleaned) {
            return status;
        }
        names = listed.names();
        files = listed.size();
    } else if (files == 0) {
        return usage("no FILE given");
    }
    int worst = cleaned;
    os_error written = 0;
    // With -j and several FILEs, the threads go to several FILEs at once; without memory for
    // their outcomes, the FILEs are worked on one after another, each by those threads.
    const owned_array<job> jobs =
        given.jobs > 1 && files > 1 ? allocate_array<job>(files) : nullptr;
    if (jobs != nullptr) {
        worst = several_at_once(names, files, given, jobs.get(), written);
    } else {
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
