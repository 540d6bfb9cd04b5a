// Times zeroscrub against reading the file (cat), copying it through tr, and the plain
// standard-stream version, on six shapes of file and two layouts of their page cache; each of
// the scan's paths that this processor has against the fastest; then on a cold page cache, and
// until the result is durable; zeroscrub-file over many files, one after another and several at
// once, and under a tight limit on address space; and measures zeroscrub's peak memory.
//
// usage: zeroscrub_bench ZEROSCRUB ZEROSCRUB_FILE BASELINE DIR [SIZE_MIB [LARGE_MIB]]
//
// ZEROSCRUB_WRAPPER, when set, is a command (words split at spaces) that both programs run under,
// such as wine64 for a Windows build. BENCH_QUICK=1 leaves out the standard-stream version,
// which takes most of the time.

#include "scrub_zero_bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int runs = 5;
constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t baseline_slice = 4 * mib;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zeroscrub_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// A cheap deterministic generator, so every run lays the same bytes.
struct random_bytes {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    unsigned char letter() { return static_cast<unsigned char>('a' + next() % 26); }
    // Text: words, spaces and line ends, no zero byte.
    unsigned char text(std::size_t offset) {
        if (offset % 72 == 71) {
            return '\n';
        }
        return next() % 6 == 0 ? ' ' : letter();
    }
};

// Fills chunk with the bytes at offset of the shape; shapes depend on the offset alone, so a
// slice is the start of the full file.
using shape_fill =
    std::function<void(unsigned char* chunk, std::size_t length, std::size_t offset)>;

struct shape {
    const char* name;
    shape_fill fill; // empty: a file made of holes only
};

void text_fill(unsigned char* chunk, std::size_t length, std::size_t offset) {
    random_bytes random{offset};
    for (std::size_t i = 0; i < length; ++i) {
        chunk[i] = random.text(offset + i);
    }
}

void records_fill(unsigned char* chunk, std::size_t length, std::size_t offset) {
    random_bytes random{offset};
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t column = (offset + i) % 80;
        if (column == 0) {
            random = random_bytes{(offset + i) / 80};
        }
        // id 0-9, name 10-39, city 40-59, amount 60-78, line end 79; name and city are
        // padded with NULs after a text of varying length.
        static thread_local std::size_t name_end = 0;
        static thread_local std::size_t city_end = 0;
        if (column == 0) {
            name_end = 10 + 4 + random.next() % 22;
            city_end = 40 + 3 + random.next() % 14;
        }
        if (column == 79) {
            chunk[i] = '\n';
        } else if (column < 10 || column >= 60) {
            chunk[i] = static_cast<unsigned char>('0' + random.next() % 10);
        } else if (column < 40) {
            chunk[i] = column < name_end ? random.letter() : 0;
        } else {
            chunk[i] = column < city_end ? random.letter() : 0;
        }
    }
}

const shape text_shape{"text, no zero", text_fill};
const shape records_shape{"80-byte records, NUL-padded fields", records_fill};

const shape shapes[] = {
    text_shape,
    {"all zeros",
     [](unsigned char* chunk, std::size_t length, std::size_t) { std::memset(chunk, 0, length); }},
    {"sparse, holes only", {}},
    {"log, stray NULs + 4 KiB NULs/MiB",
     [](unsigned char* chunk, std::size_t length, std::size_t offset) {
         text_fill(chunk, length, offset);
         random_bytes random{offset ^ 0x5eed};
         for (std::size_t i = random.next() % 20000; i < length;
              i += 5000 + random.next() % 10000) {
             chunk[i] = 0;
         }
         for (std::size_t i = 0; i < length; ++i) {
             if ((offset + i) % mib >= mib / 2 && (offset + i) % mib < mib / 2 + 4096) {
                 chunk[i] = 0;
             }
         }
     }},
    records_shape,
    {"every other byte zero (UTF-16)",
     [](unsigned char* chunk, std::size_t length, std::size_t offset) {
         random_bytes random{offset};
         for (std::size_t i = 0; i < length; ++i) {
             chunk[i] = (offset + i) % 2 == 1 ? 0 : random.text(offset + i);
         }
     }},
};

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

// How a file's page cache is laid before a run. Written: as the program that wrote the file
// left it, in large folios no larger than its 1 MiB writes. Readahead: evicted, then read back
// once, in the folios that readahead brings, mostly of 2 MiB. Evicted: not cached at all. The
// size of the folios decides what a mapping of the file costs: a 2 MiB folio can be mapped in
// one step, a smaller one only page by page.
enum class layout { written, readahead, evicted };

const char* name_of(layout how) {
    switch (how) {
    case layout::written:
        return "written";
    case layout::readahead:
        return "readahead";
    case layout::evicted:
        return "evicted";
    }
    return "?";
}

// Makes the freshly written and synced file at fd, of path, cached as the layout says.
void settle(int fd, const std::string& path, layout how) {
    if (how == layout::written) {
        return;
    }
    const int error = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (error != 0) {
        errno = error;
        die(path);
    }
    if (how == layout::readahead) {
        const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            die(path);
        }
        std::vector<unsigned char> chunk(mib);
        while (read(in, chunk.data(), chunk.size()) > 0) {
        }
        close(in);
    }
}

// Lays the first size bytes of the shape at path, on disk and in the page cache.
void lay(const shape& what, const std::string& path, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        die(path);
    }
    if (what.fill) {
        std::vector<unsigned char> chunk(mib);
        for (std::size_t offset = 0; offset < size; offset += mib) {
            const std::size_t length = std::min(mib, size - offset);
            what.fill(chunk.data(), length, offset);
            write_all(fd, chunk.data(), length);
        }
    } else if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        die(path);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        die(path);
    }
}

// Lays a new file at to with the bytes of from, as a program writes it, cached as the layout
// says.
void copy(const std::string& from, const std::string& to, bool holes_only, layout how) {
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
    settle(out, to, how);
    if (close(out) != 0) {
        die(to);
    }
}

struct command {
    std::vector<std::string> argv;
    std::string dir = ".";
    std::string in = "/dev/null";
    std::string out = "/dev/null";
    bool then_sync = false;         // the time includes a sync after the command
    std::vector<std::string> env{}; // NAME=value, each added to its environment
};

struct measure {
    double seconds;
    long max_rss_kib;
};

measure run(const command& what) {
    std::vector<std::string> storage = what.argv;
    std::vector<std::string> storage_env = what.env;
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(what.in.c_str(), O_RDONLY);
        const int out = open(what.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            chdir(what.dir.c_str()) != 0) {
            _exit(126);
        }
        for (std::string& variable : storage_env) {
            if (putenv(variable.data()) != 0) {
                _exit(126);
            }
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        die("run " + what.argv[0]);
    }
    if (what.then_sync) {
        sync();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        die(what.argv[0] + " failed");
    }
    return {took.count(), usage.ru_maxrss};
}

// A command to time, with what to do, untimed, before each run of it.
struct contender {
    command what;
    std::function<void()> setup;
    std::vector<double> seconds;
};

// The largest spread, (slowest - fastest) / median, of any figure measured so far: how far a
// single run strays on this machine.
double worst_spread = 0;

// Times each contender runs times, taking turns so that whatever else the machine does weighs
// on all alike, and returns their medians in order. Each run starts with nothing left to write
// back, so that no run pays for the writes of the one before.
std::vector<double> median_seconds(std::vector<contender> contenders) {
    for (int i = 0; i < runs; ++i) {
        for (contender& c : contenders) {
            c.setup();
            sync();
            c.seconds.push_back(run(c.what).seconds);
        }
    }
    std::vector<double> medians;
    for (contender& c : contenders) {
        std::sort(c.seconds.begin(), c.seconds.end());
        const double median = c.seconds[runs / 2];
        worst_spread = std::max(worst_spread, (c.seconds.back() - c.seconds.front()) / median);
        medians.push_back(median);
    }
    return medians;
}

void print_spread() {
    std::printf("largest spread of one figure's %d runs, (slowest - fastest) / median: %.0f%%\n",
                runs, 100 * worst_spread);
    worst_spread = 0;
}

// The contenders that read the file: cat and tr, and zeroscrub, which rewrites it; each run
// on a new copy of source at work, laid the same way.
struct readers {
    const std::vector<std::string>& zeroscrub;
    const std::string& dir;
    const std::string& source;
    const std::string& work;
    const std::string& tr_copy;

    std::vector<contender> contenders(bool holes, layout how, bool then_sync) const {
        const std::function<void()> fresh = [=, this] { copy(source, work, holes, how); };
        const std::function<void()> fresh_tr = [=, this] {
            unlink(tr_copy.c_str());
            fresh();
        };
        return {
            {{{"cat", work}}, fresh, {}},
            {{{"tr", "\\000", " "}, ".", work, tr_copy, then_sync}, fresh_tr, {}},
            {{zeroscrub, dir, "/dev/null", "/dev/null", then_sync}, fresh, {}},
        };
    }

    // zeroscrub alone, in one thread on the scan path named, on a new copy laid as written.
    contender on_path(bool holes, scan_path path) const {
        return {{zeroscrub,
                 dir,
                 "/dev/null",
                 "/dev/null",
                 false,
                 {"ZEROSCRUB_THREADS=1", std::string("ZEROSCRUB_SCAN=") + scan_path_name(path)}},
                [=, this] { copy(source, work, holes, layout::written); },
                {}};
    }
};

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

std::vector<std::string> zeroscrub_command(const std::string& zeroscrub) {
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("ZEROSCRUB_WRAPPER")) {
        std::istringstream split(wrapper);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
    }
    words.push_back(zeroscrub);
    return words;
}

// Writes count files of the first size bytes of the shape under dir, as a program writes them,
// and returns their names.
std::vector<std::string> lay_files(const shape& what, const std::string& dir, std::size_t count,
                                   std::size_t size) {
    std::vector<unsigned char> content(size);
    what.fill(content.data(), size, 0);
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(dir + "/f" + std::to_string(i));
        const int fd = open(names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            die(names.back());
        }
        write_all(fd, content.data(), size);
        if (close(fd) != 0) {
            die(names.back());
        }
    }
    return names;
}

// zeroscrub-file over many files of one shape: one after another (-j 1), and eight at once
// (-j 8), each run on new files.
void many_files(const std::vector<std::string>& zeroscrub_file, const std::string& dir) {
    struct file_set {
        std::size_t count;
        std::size_t size;
    };
    constexpr file_set sets[] = {{10000, 4 << 10}, {1000, 64 << 10}, {100, mib}, {8, 8 * mib}};
    const std::string files_dir = dir + "/many";
    if (mkdir(files_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        die(files_dir);
    }
    std::printf("\nmany files: zeroscrub-file -j 1 (one after another) and -j 8 (eight at once) "
                "over COUNT files\nof SIZE, written\n\n%-34s %13s %8s %8s %8s\n",
                "shape", "COUNT x SIZE", "-j 1 s", "-j 8 s", "-j1/-j8");
    for (const shape* what : {&text_shape, &records_shape, &shapes[5], &shapes[3]}) {
        for (const file_set& set : sets) {
            std::vector<contender> contenders;
            for (const char* jobs : {"1", "8"}) {
                command run_it{zeroscrub_file};
                run_it.argv.insert(run_it.argv.end(), {"-j", jobs});
                // The names are those that the setup lays again before each run.
                for (std::size_t i = 0; i < set.count; ++i) {
                    run_it.argv.push_back(files_dir + "/f" + std::to_string(i));
                }
                contenders.push_back(
                    {run_it, [=] { lay_files(*what, files_dir, set.count, set.size); }, {}});
            }
            const std::vector<double> t = median_seconds(std::move(contenders));
            const std::string count_size =
                std::to_string(set.count) + " x " +
                (set.size >= mib ? std::to_string(set.size / mib) + " MiB"
                                 : std::to_string(set.size >> 10) + " KiB");
            std::printf("%-34s %13s %8.3f %8.3f %8.2f\n",
                        set.size == sets[0].size ? what->name : "", count_size.c_str(), t[0], t[1],
                        t[0] / t[1]);
            std::fflush(stdout);
        }
    }
    print_spread();
    for (std::size_t i = 0; i < sets[0].count; ++i) {
        unlink((files_dir + "/f" + std::to_string(i)).c_str());
    }
    rmdir(files_dir.c_str());
}

// 8 MiB of UTF-16 written in 1 MiB pieces, by one thread, without a limit on address space and
// under one that leaves room for little more than the program (prlimit --as=8601600).
void tight_limit(const std::vector<std::string>& zeroscrub_file, const std::string& dir) {
    const std::string path = dir + "/limited";
    const auto lay_it = [&] { lay(shapes[5], path, 8 * mib); };
    command unlimited{zeroscrub_file};
    unlimited.argv.insert(unlimited.argv.end(), {"-j", "1", path});
    command limited{{"prlimit", "--as=8601600"}};
    limited.argv.insert(limited.argv.end(), zeroscrub_file.begin(), zeroscrub_file.end());
    limited.argv.push_back(path);
    const std::vector<double> t = median_seconds({{unlimited, lay_it, {}}, {limited, lay_it, {}}});
    std::printf("\ntight limit: 8 MiB of UTF-16, written, by one thread\n\n%-26s %8.4f s\n"
                "%-26s %8.4f s %6.2fx\n",
                "no limit", t[0], "prlimit --as=8601600", t[1], t[1] / t[0]);
    print_spread();
    unlink(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: zeroscrub_bench ZEROSCRUB ZEROSCRUB_FILE BASELINE DIR "
                             "[SIZE_MIB [LARGE_MIB]]\n");
        return 2;
    }
    // Only the table of the scan's paths names one; every other figure is of the path that the
    // scan chooses.
    if (unsetenv("ZEROSCRUB_SCAN") != 0) {
        die("unsetenv");
    }
    const std::vector<std::string> zeroscrub = zeroscrub_command(argv[1]);
    const std::vector<std::string> zeroscrub_file = zeroscrub_command(argv[2]);
    const std::string baseline = argv[3];
    const std::string dir = argv[4];
    const std::size_t size = (argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 256) * mib;
    const std::size_t large = (argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 1024) * mib;
    const char* quick_env = std::getenv("BENCH_QUICK");
    const bool quick = quick_env != nullptr && std::strcmp(quick_env, "1") == 0;
    const std::size_t slice = std::min(baseline_slice, size);
    const std::string source = dir + "/source";
    const std::string slice_source = dir + "/slice";
    const std::string work = dir + "/content2.txt";
    const std::string tr_copy = dir + "/tr-copy";
    const readers timed{zeroscrub, dir, source, work, tr_copy};

    std::string timed_command;
    for (const std::string& word : zeroscrub) {
        timed_command += " " + word;
    }
    std::printf("zeroscrub timed:%s\n", timed_command.c_str());
    std::printf("%zu MiB files, median of %d runs taken in turns, each on a new copy laid the same "
                "way\n",
                size / mib, runs);
    std::printf("written: cached as written in 1 MiB writes; readahead: then evicted and read "
                "back once\n");
    if (!quick) {
        std::printf("fstream: the std::fstream version, on %zu MiB, written, scaled\n",
                    slice / mib);
    }
    std::printf("\n%-34s %-9s %6s %6s %6s %6s %6s", "shape", "layout", "cat s", "tr s", "zs s",
                "zs/cat", "zs/tr");
    if (!quick) {
        std::printf(" %9s %10s", "fstream s", "fstream/zs");
    }
    std::printf("\n");
    struct durable_figures {
        const char* name;
        double tr;
        double ours;
    };
    std::vector<durable_figures> durable;
    // Each shape's time on every path, the fastest first, written.
    const std::vector<scan_path> paths = paths_here();
    std::vector<std::vector<double>> path_seconds;
    for (const shape& what : shapes) {
        const bool holes = !what.fill;
        lay(what, source, size);
        std::vector<contender> contenders;
        for (const layout how : {layout::written, layout::readahead}) {
            for (contender& c : timed.contenders(holes, how, false)) {
                contenders.push_back(std::move(c));
            }
        }
        // Until durable: tr and zeroscrub, each followed by a sync.
        std::vector<contender> synced = timed.contenders(holes, layout::written, true);
        contenders.push_back(std::move(synced[1]));
        contenders.push_back(std::move(synced[2]));
        // Every path, in one thread.
        for (std::size_t p = 0; p < paths.size(); ++p) {
            contenders.push_back(timed.on_path(holes, paths[p]));
        }
        if (!quick) {
            lay(what, slice_source, slice);
            contenders.push_back(
                {{{baseline}, dir}, [&] { copy(slice_source, work, holes, layout::written); }, {}});
        }
        const std::vector<double> t = median_seconds(std::move(contenders));
        // Where the paths' figures start: after two layouts of three and two synced.
        const std::ptrdiff_t on_paths = 8;
        for (std::size_t row = 0; row < 2; ++row) {
            const double cat = t[3 * row];
            const double tr = t[3 * row + 1];
            const double ours = t[3 * row + 2];
            std::printf("%-34s %-9s %6.3f %6.3f %6.3f %6.2f %6.2f", row == 0 ? what.name : "",
                        name_of(row == 0 ? layout::written : layout::readahead), cat, tr, ours,
                        ours / cat, ours / tr);
            if (!quick && row == 0) {
                const double plain =
                    t.back() * static_cast<double>(size) / static_cast<double>(slice);
                std::printf(" %9.1f %10.0f", plain, plain / ours);
            }
            std::printf("\n");
        }
        durable.push_back({what.name, t[6], t[7]});
        const auto first = t.begin() + on_paths;
        path_seconds.emplace_back(first, first + static_cast<std::ptrdiff_t>(paths.size()));
        std::fflush(stdout);
    }

    std::printf(
        "\nscan paths: zeroscrub in one thread with ZEROSCRUB_SCAN naming each path this "
        "processor has,\n%zu MiB files, written, timed in the same turns as above, and each "
        "against the fastest\n\n%-34s",
        size / mib, "shape");
    for (const scan_path path : paths) {
        std::printf(" %10s", (std::string(scan_path_name(path)) + " s").c_str());
    }
    for (std::size_t p = 1; p < paths.size(); ++p) {
        std::printf(
            " %15s",
            (std::string(scan_path_name(paths[p])) + "/" + scan_path_name(paths[0])).c_str());
    }
    std::printf("\n");
    for (std::size_t row = 0; row < path_seconds.size(); ++row) {
        const std::vector<double>& seconds = path_seconds[row];
        std::printf("%-34s", shapes[row].name);
        for (const double s : seconds) {
            std::printf(" %10.3f", s);
        }
        for (std::size_t p = 1; p < seconds.size(); ++p) {
            std::printf(" %15.2f", seconds[p] / seconds[0]);
        }
        std::printf("\n");
    }
    print_spread();

    std::printf("\nuntil durable: the run and then sync, %zu MiB files, written\n\n", size / mib);
    std::printf("%-34s %10s %10s %8s\n", "shape", "tr+sync s", "zs+sync s", "zs/tr");
    for (const durable_figures& figures : durable) {
        std::printf("%-34s %10.3f %10.3f %8.2f\n", figures.name, figures.tr, figures.ours,
                    figures.ours / figures.tr);
    }

    std::printf("\ncold page cache: %zu MiB files, evicted right before each run\n\n", large / mib);
    std::printf("%-34s %8s %8s %8s %8s %8s\n", "shape", "cat s", "tr s", "zs s", "zs/cat", "zs/tr");
    for (const shape& what : {text_shape, records_shape}) {
        lay(what, source, large);
        const std::vector<double> t =
            median_seconds(timed.contenders(false, layout::evicted, false));
        std::printf("%-34s %8.3f %8.3f %8.3f %8.2f %8.2f\n", what.name, t[0], t[1], t[2],
                    t[2] / t[0], t[2] / t[1]);
        std::fflush(stdout);
    }
    print_spread();

    std::printf("\nthreads: %zu MiB files, written; zeroscrub with ZEROSCRUB_THREADS=T, and "
                "as it chooses\n\n",
                large / mib);
    const char* const thread_counts[] = {"1", "2", "4", "8", ""};
    std::printf("%-34s %8s", "shape", "cat s");
    for (const char* threads : thread_counts) {
        std::printf(" %8s",
                    *threads != '\0' ? (std::string("T=") + threads + "/cat").c_str() : "auto/cat");
    }
    std::printf("\n");
    for (const shape& what : {text_shape, records_shape}) {
        lay(what, source, large);
        std::vector<contender> contenders = {timed.contenders(false, layout::written, false)[0]};
        for (const char* threads : thread_counts) {
            contender ours = timed.contenders(false, layout::written, false)[2];
            if (*threads != '\0') {
                ours.what.env = {std::string("ZEROSCRUB_THREADS=") + threads};
            }
            contenders.push_back(std::move(ours));
        }
        const std::vector<double> t = median_seconds(std::move(contenders));
        std::printf("%-34s %8.3f", what.name, t[0]);
        for (std::size_t i = 1; i < t.size(); ++i) {
            std::printf(" %8.2f", t[i] / t[0]);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    print_spread();

    many_files(zeroscrub_file, dir);
    // The wrapper, an emulator, needs more address space than that limit leaves.
    if (std::getenv("ZEROSCRUB_WRAPPER") == nullptr) {
        tight_limit(zeroscrub_file, dir);
    }

    std::printf("\npeak resident memory of zeroscrub (80-byte records):\n");
    for (const std::size_t file_size : {mib, 16 * mib, large}) {
        lay(records_shape, work, file_size);
        command what{zeroscrub, dir};
        std::printf("  %6zu MiB file: %6ld KiB\n", file_size / mib, run(what).max_rss_kib);
    }
    unlink(source.c_str());
    unlink(slice_source.c_str());
    unlink(work.c_str());
    unlink(tr_copy.c_str());
    return 0;
}
