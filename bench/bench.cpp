// Times zeroscrub whole, as a user runs it, and sets each figure beside the limit that this
// machine puts on it, timed in the same turns: what memory lets as many threads as the walk
// uses read with memchr, for a file in the page cache; what they pay to dirty every page of the
// cached file through a mapping (the write ceiling), for a shape dense with zeros; writing the
// same spaces into the same holes, for a sparse file; the disk read by one stream (cat) or by
// threads (pread), for a page cache cold or with half of the file. Then on each shape: the walk
// by threads against the walk by one thread, each of the scan's paths by one thread and by
// threads, each against its limit, and the result made durable (zeroscrub-file --sync, against
// the run and then sync). Then zeroscrub-file: --check on a file of holes against an empty file,
// over many small files one after another and several at once, and under a tight limit on
// address space; and zeroscrub's peak memory.
//
// usage: zeroscrub_bench ZEROSCRUB ZEROSCRUB_FILE DIR [SIZE_MIB [LARGE_MIB]]
//
// ZEROSCRUB_WRAPPER, when set, is a command (words split at spaces) that both programs run under,
// such as wine64 for a Windows build. BENCH_QUICK=1 takes one run of each figure instead of the
// median of five.

#include "parallel_scrub.hpp"
#include "scrub_zero_bytes.hpp"
#include "shapes.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using bench::mib;
using bench::shape;
using clock_type = std::chrono::steady_clock;

int runs = 5;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zeroscrub_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void write_all(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n <= 0) {
            die("write");
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Lays the first size bytes of the shape at path, on disk and in the page cache as written in
// 1 MiB writes.
void lay(const shape& what, const std::string& path, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die(path);
    }
    if (what.holes_only()) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            die(path);
        }
    } else {
        std::vector<unsigned char> chunk(mib);
        for (std::size_t offset = 0; offset < size; offset += mib) {
            const std::size_t length = std::min(mib, size - offset);
            what.fill(chunk.data(), length, offset);
            write_all(fd, chunk.data(), length);
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        die(path);
    }
}

// Lays a new file at to with the bytes of from, as a program writes it, on disk, and in the page
// cache unless cold.
void copy(const std::string& from, const std::string& to, bool holes_only, bool cold) {
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) {
        die(from);
    }
    unlink(to.c_str());
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        die(to);
    }
    if (holes_only) {
        if (ftruncate(out, st.st_size) != 0) {
            die(to);
        }
    } else {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            die(from);
        }
        std::vector<unsigned char> chunk(mib);
        ssize_t n = 0;
        while ((n = read(in, chunk.data(), chunk.size())) > 0) {
            write_all(out, chunk.data(), static_cast<std::size_t>(n));
        }
        close(in);
    }
    if (fsync(out) != 0) {
        die(to);
    }
    if (cold) {
        const int error = posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);
        if (error != 0) {
            errno = error;
            die(to);
        }
    }
    if (close(out) != 0) {
        die(to);
    }
}

// What one timed run gave: its time, or why it failed.
struct outcome {
    double seconds = NAN;
    std::string failure; // empty where it ran to success
    [[nodiscard]] bool ok() const { return failure.empty(); }
};

struct command {
    std::vector<std::string> argv;
    std::string dir = ".";
    bool then_sync = false;         // the time includes a sync after the command
    std::vector<std::string> env{}; // NAME=value, each added to its environment
    int success = 0;                // the exit status of a run that succeeded
};

// The peaks of the resident memory of a program, sampled from /proc/PID/status:
// VmHWM, the peak of its resident set, and the largest RssAnon and RssFile seen. wait4's
// ru_maxrss would not do: it keeps the resident set of the process that started it too.
struct memory_peaks {
    long total_kib = 0;
    long anon_kib = 0;
    long file_kib = 0;
};

void sample_memory(pid_t pid, memory_peaks& peaks) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        for (const auto& [name, peak] :
             {std::pair{"VmHWM:", &peaks.total_kib}, std::pair{"RssAnon:", &peaks.anon_kib},
              std::pair{"RssFile:", &peaks.file_kib}}) {
            if (line.rfind(name, 0) == 0) {
                *peak = std::max(*peak, std::strtol(line.c_str() + std::strlen(name), nullptr, 10));
            }
        }
    }
}

// Runs the command with standard input and output on /dev/null and standard error into a file
// of scratch; a failure to start or a status other than 0 is an outcome, told by the first line
// of standard error. posix_spawn, not fork: a fork would copy this process's page tables, tens of
// milliseconds with memchr's buffer, and the time would count them. It returns once the program
// is started, so where peaks is given, its memory is sampled from then on, as often as can be.
outcome run(const command& what, const std::string& scratch, memory_peaks* peaks = nullptr) {
    std::vector<std::string> storage = what.argv;
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // This environment, but for the variables that the command sets.
    std::vector<std::string> storage_env = what.env;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view name(*variable, std::strcspn(*variable, "="));
        if (std::none_of(what.env.begin(), what.env.end(), [name](const std::string& set) {
                return set.compare(0, name.size() + 1, std::string(name) + "=") == 0;
            })) {
            storage_env.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    envp.reserve(storage_env.size() + 1);
    for (std::string& variable : storage_env) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const std::string errors = scratch + "/stderr";
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644) != 0 ||
        posix_spawn_file_actions_addchdir_np(&actions, what.dir.c_str()) != 0) {
        die("posix_spawn_file_actions");
    }
    const auto start = clock_type::now();
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return {NAN, what.argv[0] + ": " + std::strerror(error)};
    }
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, peaks != nullptr ? WNOHANG : 0)) == 0) {
        sample_memory(pid, *peaks);
    }
    if (ended != pid) {
        die("wait for " + what.argv[0]);
    }
    if (what.then_sync) {
        sync();
    }
    outcome result{seconds_since(start), {}};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != what.success) {
        std::ifstream told(errors);
        std::string first_line;
        std::getline(told, first_line);
        result.failure =
            what.argv[0] + " " +
            (WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                               : "died of signal " + std::to_string(WTERMSIG(status))) +
            (first_line.empty() ? "" : ": " + first_line);
    }
    return result;
}

// Runs part(i) on threads i = 0 to count - 1 and returns how long it took from the start of the
// first to the end of the last, as a program that starts its threads pays for them.
double on_threads(unsigned count, const std::function<void(unsigned)>& part) {
    const auto start = clock_type::now();
    std::vector<std::thread> helpers;
    helpers.reserve(count - 1);
    for (unsigned i = 1; i < count; ++i) {
        helpers.emplace_back(part, i);
    }
    part(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    return seconds_since(start);
}

// The share [begin, end) of size that part i of count takes, in whole MiB.
std::pair<std::size_t, std::size_t> share_of(std::size_t size, unsigned i, unsigned count) {
    const std::size_t stretch = (size / mib + count - 1) / count * mib;
    const std::size_t begin = std::min(size, stretch * i);
    return {begin, std::min(size, begin + stretch)};
}

// memchr for a byte that is not there over a buffer in memory, cut into one share a thread.
double memchr_ceiling(const std::vector<unsigned char>& in_memory, std::size_t size,
                      unsigned threads) {
    return on_threads(threads, [&](unsigned i) {
        const auto [begin, end] = share_of(size, i, threads);
        const void* volatile found = std::memchr(in_memory.data() + begin, 0, end - begin);
        static_cast<void>(found);
    });
}

// The least that any cleaner of a file dense with zeros pays in place: threads map the cached
// file, its pages clean, each its share, load a byte of every cache line and store it back
// unchanged, so that every page is dirtied through the file system and no byte changes. Loads
// go through a mapping for reading and stores through another, as zeroscrub's do: the first
// store to a folio then makes all of it writable in one fault, where a store into a page first
// loaded through the same mapping faults again for each page.
outcome write_ceiling(const std::string& path, std::size_t size, unsigned threads) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        die(path);
    }
    constexpr std::size_t cache_line = 64;
    std::atomic<bool> failed = false; // set by any of the threads
    const double seconds = on_threads(threads, [&](unsigned i) {
        const auto [begin, end] = share_of(size, i, threads);
        const std::size_t length = end - begin;
        if (length == 0) {
            return;
        }
        void* const loads =
            mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(begin));
        void* const stores = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                  static_cast<off_t>(begin));
        if (loads == MAP_FAILED || stores == MAP_FAILED) {
            failed = true;
            return;
        }
        // Volatile, so that the compiler keeps each load and store of a byte that stays as it is.
        const auto* const from = static_cast<const volatile unsigned char*>(loads);
        auto* const to = static_cast<volatile unsigned char*>(stores);
        for (std::size_t at = 0; at < length; at += cache_line) {
            to[at] = from[at];
        }
        if (munmap(loads, length) != 0 || munmap(stores, length) != 0) {
            failed = true;
        }
    });
    if (failed || close(fd) != 0) {
        die(path);
    }
    return {seconds, {}};
}

// Spaces written with pwrite over the holes of a file of holes only, 1 MiB at a time, by threads
// that each write their share.
outcome fill_holes(const std::string& path, std::size_t size, unsigned threads) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        die(path);
    }
    const std::vector<unsigned char> spaces(mib, ' ');
    std::atomic<bool> failed = false; // set by any of the threads
    const double seconds = on_threads(threads, [&](unsigned i) {
        const auto [begin, end] = share_of(size, i, threads);
        for (std::size_t at = begin; at < end; at += mib) {
            if (pwrite(fd, spaces.data(), std::min(mib, end - at), static_cast<off_t>(at)) <= 0) {
                failed = true;
            }
        }
    });
    if (failed || close(fd) != 0) {
        die(path);
    }
    return {seconds, {}};
}

// The file read with pread, 1 MiB at a time, by threads that each read their share.
outcome read_threads(const std::string& path, std::size_t size, unsigned threads) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        die(path);
    }
    std::atomic<bool> failed = false; // set by any of the threads
    const double seconds = on_threads(threads, [&](unsigned i) {
        std::vector<unsigned char> chunk(mib);
        const auto [begin, end] = share_of(size, i, threads);
        for (std::size_t at = begin; at < end; at += mib) {
            if (pread(fd, chunk.data(), std::min(mib, end - at), static_cast<off_t>(at)) <= 0) {
                failed = true;
            }
        }
    });
    close(fd);
    if (failed) {
        die(path);
    }
    return {seconds, {}};
}

// A run to time, with what to do, untimed, before each.
struct contender {
    std::function<void()> setup;
    std::function<outcome()> timed;
    std::vector<double> seconds{};
    std::string failure{};
};

// The median of a contender's runs, or why one failed.
struct figure {
    double seconds = NAN;
    std::string failure;
    [[nodiscard]] bool ok() const { return failure.empty(); }
};

// The largest spread, (slowest - fastest) / median, of any figure measured so far: how far a
// single run strays on this machine; and the failures met, each told once.
double worst_spread = 0;
std::vector<std::string> failures;

// Times each contender runs times, taking turns so that whatever else the machine does weighs
// on all alike, and returns their medians in order. Each run starts with nothing left to write
// back, so that no run pays for the writes of the one before. A contender that fails once is
// not run again.
std::vector<figure> median_seconds(std::vector<contender> contenders) {
    for (int i = 0; i < runs; ++i) {
        for (contender& c : contenders) {
            if (!c.failure.empty()) {
                continue;
            }
            c.setup();
            sync();
            outcome result = c.timed();
            c.failure = std::move(result.failure);
            c.seconds.push_back(result.seconds);
        }
    }
    std::vector<figure> medians;
    for (contender& c : contenders) {
        if (!c.failure.empty()) {
            if (std::find(failures.begin(), failures.end(), c.failure) == failures.end()) {
                failures.push_back(c.failure);
            }
            medians.push_back({NAN, c.failure});
            continue;
        }
        std::sort(c.seconds.begin(), c.seconds.end());
        const double median = c.seconds[c.seconds.size() / 2];
        worst_spread = std::max(worst_spread, (c.seconds.back() - c.seconds.front()) / median);
        medians.push_back({median, {}});
    }
    return medians;
}

void print_spread() {
    if (runs > 1) {
        std::printf(
            "largest spread of one figure's %d runs, (slowest - fastest) / median: %.0f%%\n", runs,
            100 * worst_spread);
    }
    for (const std::string& failure : failures) {
        std::printf("failed: %s\n", failure.c_str());
    }
    worst_spread = 0;
    failures.clear();
    std::fflush(stdout);
}

// A figure in seconds, or "failed".
std::string in_seconds(const figure& f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", f.seconds);
    return f.ok() ? text : "failed";
}

// What a takes against b, or "-" where either failed.
std::string ratio(const figure& a, const figure& b) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", a.seconds / b.seconds);
    return a.ok() && b.ok() ? text : "-";
}

// The program under the wrapper, if any; a path to it is made absolute, as the runs start in
// another folder.
std::vector<std::string> wrapped_command(std::string program) {
    if (program.find('/') != std::string::npos) {
        char* const absolute = realpath(program.c_str(), nullptr);
        if (absolute == nullptr) {
            die(program);
        }
        program = absolute;
        std::free(absolute);
    }
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("ZEROSCRUB_WRAPPER")) {
        std::istringstream split(wrapper);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
    }
    words.push_back(program);
    return words;
}

// The scan's paths that this processor has, the fastest first.
std::vector<scan_path> paths_here() {
    std::vector<scan_path> paths;
    for (const scan_path path : every_scan_path) {
        if (scan_path_taken({path}) == path) {
            paths.push_back(path);
        }
    }
    return paths;
}

// The programs and the scratch folder where each run works on a new copy of source.
struct setting {
    std::vector<std::string> zeroscrub;
    std::vector<std::string> zeroscrub_file;
    std::string dir;
    std::string source;
    std::string work; // content2.txt in dir

    // A program run on a new copy of source at work, laid the same way.
    [[nodiscard]] contender on_copy(command what, bool holes_only, bool cold) const {
        return {[this, holes_only, cold] { copy(source, work, holes_only, cold); },
                [this, what = std::move(what)] { return run(what, dir); }};
    }
    // zeroscrub with these variables in its environment.
    [[nodiscard]] command plain(std::vector<std::string> env = {}, bool then_sync = false) const {
        return {zeroscrub, dir, then_sync, std::move(env)};
    }
    [[nodiscard]] command file_with(std::vector<std::string> options) const {
        command what{zeroscrub_file, dir};
        what.argv.insert(what.argv.end(), options.begin(), options.end());
        what.argv.push_back(work);
        return what;
    }
};

const std::string one_thread = "ZEROSCRUB_THREADS=1";

// The shapes dense with zeros, whose every page any cleaner must dirty: judged against the write
// ceiling, not against memchr's.
bool dense_with_zeros(const shape& what) {
    return what.fill == bench::zeros_fill || what.fill == bench::records_fill ||
           what.fill == bench::utf16_fill;
}

// The write ceiling of a dense shape, by as many threads and by one, on a new copy of source
// cached as written, its pages clean: the last two figures of the shape's row.
void add_write_ceilings(const setting& s, std::size_t size, unsigned threads,
                        std::vector<contender>& contenders) {
    for (const unsigned limit_threads : {threads, 1U}) {
        contenders.push_back(
            {[&s] { copy(s.source, s.work, false, false); },
             [&s, size, limit_threads] { return write_ceiling(s.work, size, limit_threads); }});
    }
}

// Each shape in the page cache as written, at size, with the threads zeroscrub chooses and with
// one, each beside the limit of as many threads; each path by one thread; and made durable.
void cached(const setting& s, const std::vector<std::pair<const shape*, std::size_t>>& cases,
            const std::vector<unsigned char>& in_memory) {
    const std::vector<scan_path> paths = paths_here();
    struct row {
        std::string name;
        unsigned threads;
        std::vector<figure> t;
        bool holes;
        bool dense; // its last two figures are the write ceiling by as many threads and by one
    };
    std::vector<row> rows;
    for (const auto& one_case : cases) {
        const shape* const what = one_case.first;
        const std::size_t size = one_case.second;
        const bool holes = what->holes_only();
        const unsigned threads = walk_threads(size, 0);
        lay(*what, s.source, size);
        std::vector<contender> contenders;
        contenders.push_back(s.on_copy(s.plain(), holes, false));
        contenders.push_back(s.on_copy(s.plain({one_thread}), holes, false));
        for (const unsigned limit_threads : {threads, 1U}) {
            if (holes) {
                contenders.push_back({[&s, holes] { copy(s.source, s.work, holes, false); },
                                      [&s, size, limit_threads] {
                                          return fill_holes(s.work, size, limit_threads);
                                      }});
            } else {
                contenders.push_back(
                    {[] {},
                     [&in_memory, size, limit_threads] {
                         return outcome{memchr_ceiling(in_memory, size, limit_threads), {}};
                     }});
            }
        }
        contenders.push_back(s.on_copy(s.plain({}, true), holes, false));
        contenders.push_back(s.on_copy(s.file_with({"--sync"}), holes, false));
        for (const scan_path path : paths) {
            contenders.push_back(s.on_copy(
                s.plain({one_thread, std::string("ZEROSCRUB_SCAN=") + scan_path_name(path)}), holes,
                false));
        }
        // Each path by the threads too: the goals against the limits hold on every path.
        for (const scan_path path : paths) {
            contenders.push_back(s.on_copy(
                s.plain({std::string("ZEROSCRUB_SCAN=") + scan_path_name(path)}), holes, false));
        }
        const bool dense = dense_with_zeros(*what);
        if (dense) {
            add_write_ceilings(s, size, threads, contenders);
        }
        rows.push_back({std::string(what->name) + " (" + std::to_string(size / mib) + " MiB)",
                        threads, median_seconds(std::move(contenders)), holes, dense});
        const row& r = rows.back();
        std::printf("  %s done\n", r.name.c_str());
        std::fflush(stdout);
    }

    std::printf("\nin the page cache, as written; T: the threads zeroscrub chooses, 1: "
                "ZEROSCRUB_THREADS=1;\nlimit, by as many threads: read: memchr over a buffer in "
                "memory; write: the write ceiling,\nthe file mapped, its pages clean, and the "
                "byte already there stored into every cache line,\nfor the shapes dense with "
                "zeros; pwrite: spaces written into the holes, for the sparse file\n\n");
    std::printf("%-44s %2s %9s %6s %9s %7s %9s %9s %7s %7s\n", "shape", "T", "T s", "limit",
                "limit s", "ratio", "1 s", "limit s", "ratio", "T/1");
    for (const row& r : rows) {
        const std::vector<figure>& t = r.t;
        // Where the limits of as many threads and of one are, and what they are.
        const std::size_t limit = r.dense ? t.size() - 2 : 2;
        const char* const kind = r.dense ? "write" : r.holes ? "pwrite" : "read";
        std::printf("%-44s %2u %9s %6s %9s %7s %9s %9s %7s %7s\n", r.name.c_str(), r.threads,
                    in_seconds(t[0]).c_str(), kind, in_seconds(t[limit]).c_str(),
                    ratio(t[0], t[limit]).c_str(), in_seconds(t[1]).c_str(),
                    in_seconds(t[limit + 1]).c_str(), ratio(t[1], t[limit + 1]).c_str(),
                    ratio(t[0], t[1]).c_str());
    }
    std::printf("\nthe write ceiling against the read ceiling, by as many threads and by one\n\n"
                "%-44s %9s %9s %7s %9s %9s %7s\n",
                "shape", "write s", "read s", "ratio", "1 write s", "1 read s", "ratio");
    for (const row& r : rows) {
        if (r.dense) {
            const std::vector<figure>& t = r.t;
            const std::size_t write = t.size() - 2;
            std::printf("%-44s %9s %9s %7s %9s %9s %7s\n", r.name.c_str(),
                        in_seconds(t[write]).c_str(), in_seconds(t[2]).c_str(),
                        ratio(t[write], t[2]).c_str(), in_seconds(t[write + 1]).c_str(),
                        in_seconds(t[3]).c_str(), ratio(t[write + 1], t[3]).c_str());
        }
    }

    std::printf("\nuntil durable: zeroscrub, then zeroscrub and sync, and zeroscrub-file --sync "
                "FILE\n(the sync writes back whatever else the machine has dirty too)\n\n");
    std::printf("%-44s %9s %9s %9s %11s %11s\n", "shape", "plain s", "+sync s", "--sync s",
                "--sync/plain", "--sync/+sync");
    for (const row& r : rows) {
        const std::vector<figure>& t = r.t;
        std::printf("%-44s %9s %9s %9s %11s %11s\n", r.name.c_str(), in_seconds(t[0]).c_str(),
                    in_seconds(t[4]).c_str(), in_seconds(t[5]).c_str(), ratio(t[5], t[0]).c_str(),
                    ratio(t[5], t[4]).c_str());
    }

    std::printf("\nscan paths: zeroscrub in one thread with ZEROSCRUB_SCAN naming each path this "
                "processor has,\neach against the fastest\n\n%-44s",
                "shape");
    for (const scan_path path : paths) {
        std::printf(" %9s", (std::string(scan_path_name(path)) + " s").c_str());
    }
    for (std::size_t p = 1; p < paths.size(); ++p) {
        std::printf(
            " %9s",
            (std::string(scan_path_name(paths[p])) + "/" + scan_path_name(paths[0])).c_str());
    }
    std::printf("\n");
    for (const row& r : rows) {
        std::printf("%-44s", r.name.c_str());
        for (std::size_t p = 0; p < paths.size(); ++p) {
            std::printf(" %9s", in_seconds(r.t[6 + p]).c_str());
        }
        for (std::size_t p = 1; p < paths.size(); ++p) {
            std::printf(" %9s", ratio(r.t[6 + p], r.t[6]).c_str());
        }
        std::printf("\n");
    }

    std::printf("\nscan paths against the limits: zeroscrub with ZEROSCRUB_SCAN naming each path, "
                "by T threads\nagainst the limit of as many, and by one against that of one\n\n"
                "%-44s %2s",
                "shape", "T");
    for (const scan_path path : paths) {
        std::printf(" %9s %9s", (std::string(scan_path_name(path)) + " T s").c_str(),
                    (std::string(scan_path_name(path)) + " T").c_str());
    }
    for (const scan_path path : paths) {
        std::printf(" %9s", (std::string(scan_path_name(path)) + " 1").c_str());
    }
    std::printf("\n");
    for (const row& r : rows) {
        const std::vector<figure>& t = r.t;
        const std::size_t limit = r.dense ? t.size() - 2 : 2;
        std::printf("%-44s %2u", r.name.c_str(), r.threads);
        for (std::size_t p = 0; p < paths.size(); ++p) {
            const figure& by_threads = t[6 + paths.size() + p];
            std::printf(" %9s %9s", in_seconds(by_threads).c_str(),
                        ratio(by_threads, t[limit]).c_str());
        }
        for (std::size_t p = 0; p < paths.size(); ++p) {
            std::printf(" %9s", ratio(t[6 + p], t[limit + 1]).c_str());
        }
        std::printf("\n");
    }
    print_spread();
}

// What of a file is in the page cache as a run starts: none of it, or one half, as where the
// end of a file was read (a log looked at with tail) or its start.
enum class cached_part { none, first_half, last_half };

// A new copy of source at work, evicted, then the part to cache read back into the page cache.
void copy_partly_cached(const setting& s, std::size_t size, cached_part part) {
    copy(s.source, s.work, false, true);
    if (part == cached_part::none) {
        return;
    }
    const int fd = open(s.work.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        die(s.work);
    }
    std::vector<unsigned char> chunk(mib);
    const std::size_t begin = part == cached_part::first_half ? 0 : size / 2;
    for (std::size_t at = begin; at < begin + size / 2; at += mib) {
        if (pread(fd, chunk.data(), std::min(mib, begin + size / 2 - at), static_cast<off_t>(at)) <
            0) {
            die(s.work);
        }
    }
    close(fd);
}

// Text and records on a cold page cache, evicted right before each run, all of the file or one
// half, against the disk: read by one stream (cat) and by as many threads as zeroscrub takes
// (pread), laid the same way; the limit is the faster.
void cold(const setting& s, std::size_t size) {
    const unsigned threads = walk_threads(size, 0);
    std::printf("\ncold page cache: %zu MiB files, evicted right before each run, all of it or one "
                "half;\nlimit: the faster of cat and %u threads' pread\n\n",
                size / mib, threads);
    std::printf("%-48s %9s %9s %9s %9s %9s %7s %7s %7s\n", "shape", "cat s", "pread s", "T s",
                "1 s", "limit s", "T ratio", "1 ratio", "T/1");
    const std::pair<cached_part, const char*> layouts[] = {
        {cached_part::none, ""},
        {cached_part::first_half, ", first half cached"},
        {cached_part::last_half, ", last half cached"}};
    for (const shape* what : {&bench::text_shape, &bench::records_shape}) {
        lay(*what, s.source, size);
        for (const auto& [part, layout] : layouts) {
            const auto lay_it = [&s, size, part = part] { copy_partly_cached(s, size, part); };
            std::vector<contender> contenders;
            for (const command& program :
                 {command{{"cat", s.work}}, s.plain(), s.plain({one_thread})}) {
                contenders.push_back({lay_it, [&s, program] { return run(program, s.dir); }});
            }
            contenders.insert(
                contenders.begin() + 1,
                {lay_it, [&s, size, threads] { return read_threads(s.work, size, threads); }});
            const std::vector<figure> t = median_seconds(std::move(contenders));
            const figure limit = !t[0].ok() || t[1].seconds < t[0].seconds ? t[1] : t[0];
            std::printf("%-48s %9s %9s %9s %9s %9s %7s %7s %7s\n",
                        (std::string(what->name) + layout).c_str(), in_seconds(t[0]).c_str(),
                        in_seconds(t[1]).c_str(), in_seconds(t[2]).c_str(),
                        in_seconds(t[3]).c_str(), in_seconds(limit).c_str(),
                        ratio(t[2], limit).c_str(), ratio(t[3], limit).c_str(),
                        ratio(t[2], t[3]).c_str());
            std::fflush(stdout);
        }
    }
    print_spread();
}

// zeroscrub-file --check on a file of holes only, which needs no read, against --check on an
// empty file: what starting the program and asking where the data lies cost.
void check_of_holes(const setting& s, std::size_t size) {
    const std::string empty = s.dir + "/empty";
    lay(bench::text_shape, empty, 0);
    lay(bench::sparse_shape, s.source, size);
    command of_holes = s.file_with({"--check"});
    command of_nothing = of_holes;
    of_nothing.argv.back() = empty;
    std::vector<contender> contenders;
    of_holes.success = 1; // zeros found, as cmp tells a difference
    for (const command& what : {of_holes, of_nothing}) {
        contenders.push_back(s.on_copy(what, true, false));
    }
    const std::vector<figure> t = median_seconds(std::move(contenders));
    std::printf("\n--check of holes: zeroscrub-file --check on %zu MiB of holes only, against it "
                "on an empty file\n\n%-26s %9s s\n%-26s %9s s %7s\n",
                size / mib, "empty file", in_seconds(t[1]).c_str(), "holes only",
                in_seconds(t[0]).c_str(), ratio(t[0], t[1]).c_str());
    print_spread();
    unlink(empty.c_str());
}

// Writes count files of the first size bytes of the shape under dir, as a program writes them.
void lay_files(const shape& what, const std::string& dir, std::size_t count, std::size_t size) {
    std::vector<unsigned char> content(size);
    what.fill(content.data(), size, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = dir + "/f" + std::to_string(i);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            die(name);
        }
        write_all(fd, content.data(), size);
        if (close(fd) != 0) {
            die(name);
        }
    }
}

// Removes the files that lay_files laid under dir, count of them at most.
void remove_files(const std::string& dir, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        unlink((dir + "/f" + std::to_string(i)).c_str());
    }
}

// zeroscrub-file -j jobs over count files of the first size bytes of the shape in files_dir,
// laid again before each run.
contender on_files(const setting& s, const shape& what, const std::string& files_dir,
                   std::size_t count, std::size_t size, const char* jobs) {
    command run_it{s.zeroscrub_file, s.dir};
    run_it.argv.insert(run_it.argv.end(), {"-j", jobs});
    // The names are those that the setup lays again before each run.
    for (std::size_t i = 0; i < count; ++i) {
        run_it.argv.push_back(files_dir + "/f" + std::to_string(i));
    }
    return {[&what, files_dir, count, size] { lay_files(what, files_dir, count, size); },
            [&s, run_it = std::move(run_it)] { return run(run_it, s.dir); }};
}

// zeroscrub-file over many files of one shape: one after another (-j 1), and eight at once
// (-j 8), each run on new files.
void many_files(const setting& s, const std::string& files_dir) {
    struct file_set {
        std::size_t count;
        std::size_t size;
    };
    constexpr file_set sets[] = {{10000, 4 << 10}, {1000, 64 << 10}, {100, mib}, {8, 8 * mib}};
    std::printf("\nmany files: zeroscrub-file -j 1 (one after another) and -j 8 (eight at once) "
                "over COUNT files\nof SIZE, written\n\n%-44s %13s %9s %9s %8s\n",
                "shape", "COUNT x SIZE", "-j 1 s", "-j 8 s", "-j1/-j8");
    for (const shape* what :
         {&bench::text_shape, &bench::records_shape, &bench::utf16_shape, &bench::log_shape}) {
        for (const file_set& set : sets) {
            std::vector<contender> contenders;
            for (const char* jobs : {"1", "8"}) {
                contenders.push_back(on_files(s, *what, files_dir, set.count, set.size, jobs));
            }
            const std::vector<figure> t = median_seconds(std::move(contenders));
            const std::string count_size =
                std::to_string(set.count) + " x " +
                (set.size >= mib ? std::to_string(set.size / mib) + " MiB"
                                 : std::to_string(set.size >> 10) + " KiB");
            std::printf("%-44s %13s %9s %9s %8s\n", set.size == sets[0].size ? what->name : "",
                        count_size.c_str(), in_seconds(t[0]).c_str(), in_seconds(t[1]).c_str(),
                        ratio(t[0], t[1]).c_str());
            std::fflush(stdout);
        }
    }
    print_spread();
    remove_files(files_dir, sets[0].count);
}

// Small files whose length is no multiple of a page, against as many of the next multiple of
// one, the same bytes as far as they go: with -j 1 and with -j 8, each run on new files. Their
// mappings are no multiple of a page either, and each must still start on one.
void unaligned_files(const setting& s, const std::string& files_dir) {
    struct file_set {
        const shape* what;
        std::size_t count;
        std::size_t size;
        std::size_t page_multiple;
    };
    const file_set sets[] = {{&bench::utf16_shape, 300, 60001, 61440},
                             {&bench::records_shape, 10000, 4095, 4096}};
    std::printf("\nsmall files no multiple of a page: zeroscrub-file over COUNT files of SIZE "
                "bytes, written,\nagainst as many of the next multiple of a page (PAGES)\n\n"
                "%-30s %15s %7s %8s %8s %7s %8s %8s %7s\n",
                "shape", "COUNT x SIZE", "PAGES", "-j 1 s", "PAGES s", "ratio", "-j 8 s", "PAGES s",
                "ratio");
    for (const file_set& set : sets) {
        std::vector<contender> contenders;
        for (const char* jobs : {"1", "8"}) {
            for (const std::size_t size : {set.size, set.page_multiple}) {
                contenders.push_back(on_files(s, *set.what, files_dir, set.count, size, jobs));
            }
        }
        const std::vector<figure> t = median_seconds(std::move(contenders));
        const std::string count_size = std::to_string(set.count) + " x " + std::to_string(set.size);
        std::printf("%-30s %15s %7zu %8s %8s %7s %8s %8s %7s\n", set.what->name, count_size.c_str(),
                    set.page_multiple, in_seconds(t[0]).c_str(), in_seconds(t[1]).c_str(),
                    ratio(t[0], t[1]).c_str(), in_seconds(t[2]).c_str(), in_seconds(t[3]).c_str(),
                    ratio(t[2], t[3]).c_str());
        std::fflush(stdout);
    }
    print_spread();
    remove_files(files_dir, std::max(sets[0].count, sets[1].count));
}

// 8 MiB of UTF-16 written in 1 MiB pieces, by one thread, without a limit on address space and
// under one that leaves room for little more than the program (prlimit --as=8601600).
void tight_limit(const setting& s) {
    const std::string path = s.dir + "/limited";
    const auto lay_it = [path] { lay(bench::utf16_shape, path, 8 * mib); };
    command unlimited{s.zeroscrub_file, s.dir};
    unlimited.argv.insert(unlimited.argv.end(), {"-j", "1", path});
    command limited{{"prlimit", "--as=8601600"}, s.dir};
    limited.argv.insert(limited.argv.end(), s.zeroscrub_file.begin(), s.zeroscrub_file.end());
    limited.argv.push_back(path);
    std::vector<contender> contenders;
    for (const command& what : {unlimited, limited}) {
        contenders.push_back({lay_it, [&s, what] { return run(what, s.dir); }});
    }
    const std::vector<figure> t = median_seconds(std::move(contenders));
    std::printf("\ntight limit: 8 MiB of UTF-16, written, by one thread\n\n%-26s %9s s\n"
                "%-26s %9s s %7s\n",
                "no limit", in_seconds(t[0]).c_str(), "prlimit --as=8601600",
                in_seconds(t[1]).c_str(), ratio(t[1], t[0]).c_str());
    print_spread();
    unlink(path.c_str());
}

// zeroscrub's peaks of resident memory on records, cached as written, with the threads it
// chooses: its maximum resident set as /usr/bin/time gives it, which started it from a small
// process of its own; and the largest VmHWM, RssAnon and RssFile sampled while it ran, in
// another run, which a short one can end before the first sample.
void peak_memory(const setting& s, std::size_t large) {
    std::printf("\npeak resident memory of zeroscrub (80-byte records, written, with the threads "
                "it chooses):\nmaximum resident set (/usr/bin/time); VmHWM, RssAnon and RssFile, "
                "the largest sampled from\n/proc/PID/status while it ran (-: it ended before the "
                "first sample)\n\n%10s %2s %10s %10s %10s %10s\n",
                "file", "T", "max MiB", "VmHWM MiB", "anon MiB", "file MiB");
    const std::string told = s.dir + "/maxrss";
    command under_time{{"/usr/bin/time", "-f", "%M", "-o", told}, s.dir};
    under_time.argv.insert(under_time.argv.end(), s.zeroscrub.begin(), s.zeroscrub.end());
    const auto in_mib = [](long kib) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kib) / 1024);
        return kib > 0 ? std::string(text) : "-";
    };
    for (const std::size_t size : {mib, 16 * mib, large}) {
        lay(bench::records_shape, s.work, size);
        long max_kib = 0;
        if (access(under_time.argv[0].c_str(), X_OK) == 0 && run(under_time, s.dir).ok()) {
            std::ifstream(told) >> max_kib;
        }
        lay(bench::records_shape, s.work, size);
        memory_peaks peaks;
        const outcome result = run(s.plain(), s.dir, &peaks);
        std::printf("%6zu MiB %2u %10s %10s %10s %10s%s\n", size / mib, walk_threads(size, 0),
                    in_mib(max_kib).c_str(), in_mib(peaks.total_kib).c_str(),
                    in_mib(peaks.anon_kib).c_str(), in_mib(peaks.file_kib).c_str(),
                    result.ok() ? "" : ("  failed: " + result.failure).c_str());
    }
    unlink(told.c_str());
}

// Whether the part of the tables named key is to be printed: all of them, unless BENCH_ONLY
// names some, separated by commas (cached, check, cold, many, unaligned, limit, memory).
bool wanted(std::string_view key) {
    const char* only = std::getenv("BENCH_ONLY");
    if (only == nullptr || *only == '\0') {
        return true;
    }
    for (std::string_view rest = only; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        if (rest.substr(0, comma) == key) {
            return true;
        }
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(
            stderr, "usage: zeroscrub_bench ZEROSCRUB ZEROSCRUB_FILE DIR [SIZE_MIB [LARGE_MIB]]\n");
        return 2;
    }
    // Only the table of the scan's paths names one; every other figure is of the path that the
    // scan chooses.
    if (unsetenv("ZEROSCRUB_SCAN") != 0 || unsetenv("ZEROSCRUB_THREADS") != 0) {
        die("unsetenv");
    }
    const char* quick = std::getenv("BENCH_QUICK");
    if (quick != nullptr && std::strcmp(quick, "1") == 0) {
        runs = 1;
    }
    const std::string dir = argv[3];
    const std::size_t size = (argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 256) * mib;
    const std::size_t large = (argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 1024) * mib;
    const setting s{wrapped_command(argv[1]), wrapped_command(argv[2]), dir, dir + "/source",
                    dir + "/content2.txt"};

    std::string timed_command;
    for (const std::string& word : s.zeroscrub) {
        timed_command += " " + word;
    }
    std::printf("zeroscrub timed:%s\n", timed_command.c_str());
    if (runs > 1) {
        std::printf("median of %d runs taken in turns, each on a new copy laid the same way\n",
                    runs);
    } else {
        std::printf("one run of each figure, each on a new copy laid the same way\n");
    }
    // What every run of a program pays before its first byte: the run on an empty file.
    lay(bench::text_shape, s.source, 0);
    const std::vector<figure> start = median_seconds({s.on_copy(s.plain(), false, false)});
    std::printf("zeroscrub on an empty file (starting the process): %s s\n",
                in_seconds(start[0]).c_str());

    if (wanted("cached")) {
        std::vector<std::pair<const shape*, std::size_t>> cases;
        for (const shape& what : bench::shapes) {
            cases.emplace_back(&what, size);
        }
        cases.emplace_back(&bench::text_shape, mib);
        cases.emplace_back(&bench::records_shape, mib);
        // memchr's buffer, without a zero, in memory before the first run.
        const std::vector<unsigned char> in_memory(size, 'a');
        cached(s, cases, in_memory);
    }
    if (wanted("check")) {
        check_of_holes(s, large);
    }
    if (wanted("cold")) {
        cold(s, large);
    }
    const std::string files_dir = dir + "/many";
    if (mkdir(files_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        die(files_dir);
    }
    if (wanted("many")) {
        many_files(s, files_dir);
    }
    if (wanted("unaligned")) {
        unaligned_files(s, files_dir);
    }
    rmdir(files_dir.c_str());
    // The wrapper, an emulator, needs more address space than that limit leaves.
    if (std::getenv("ZEROSCRUB_WRAPPER") == nullptr && wanted("limit")) {
        tight_limit(s);
    }
    if (wanted("memory")) {
        peak_memory(s, large);
    }
    unlink(s.source.c_str());
    unlink(s.work.c_str());
    unlink((dir + "/stderr").c_str());
    return 0;
}
