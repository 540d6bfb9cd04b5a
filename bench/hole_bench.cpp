// Times ways of filling a file of holes with spaces, by one thread and by several, each over its
// share: as the walk does (each 256 KiB window read, and stored into through a shared mapping of
// the 16 MiB place it lies in); the same with each share's range given its blocks first by one
// fallocate, which leaves it reading as zeros, growing the file or keeping its size; the same with
// a fallocate a window; and pwrite of spaces, 1 MiB at a time (the limit). Each figure is the
// median of five, the file made of holes anew before each, untimed: the stores alone, and until
// fdatasync returns, since blocks given ahead are marked written only as they are written back.
//
// usage: zeroscrub_hole_bench DIR [SIZE_MIB [THREADS [WAY]]]
//
// WAY names one way, run once by THREADS threads (for perf record -g); without it, every way.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t window = 256 << 10;
constexpr std::size_t place_size = 16 * mib;
constexpr unsigned char space = ' ';

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "zeroscrub_hole_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

enum class blocks_given { never, once_a_share, once_a_share_keeping_size, once_a_window };

// As the walk fills a hole: a window read (another process may have written into it), and its
// zeros stored into through a shared mapping of the 16 MiB place it lies in, mapped once for all
// of its windows.
void fill_mapped(int fd, std::size_t begin, std::size_t end, blocks_given given) {
    if (given == blocks_given::once_a_share &&
        fallocate(fd, 0, static_cast<off_t>(begin), static_cast<off_t>(end - begin)) != 0) {
        die("fallocate");
    }
    // As the walk would have to: a file that another process shortened meanwhile is not grown
    // back by blocks given past its end.
    if (given == blocks_given::once_a_share_keeping_size &&
        fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                  static_cast<off_t>(end - begin)) != 0) {
        die("fallocate");
    }
    std::vector<unsigned char> read_back(window);
    for (std::size_t place = begin; place < end; place += place_size) {
        const std::size_t place_length = std::min(place_size, end - place);
        void* const mapped = mmap(nullptr, place_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                  static_cast<off_t>(place));
        if (mapped == MAP_FAILED) {
            die("mmap");
        }
        for (std::size_t at = place; at < place + place_length; at += window) {
            const std::size_t length = std::min(window, place + place_length - at);
            if (given == blocks_given::once_a_window &&
                fallocate(fd, 0, static_cast<off_t>(at), static_cast<off_t>(length)) != 0) {
                die("fallocate");
            }
            if (pread(fd, read_back.data(), length, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(length)) {
                die("pread");
            }
            unsigned char* const out = static_cast<unsigned char*>(mapped) + (at - place);
            if (std::all_of(read_back.begin(),
                            read_back.begin() + static_cast<std::ptrdiff_t>(length),
                            [](unsigned char byte) { return byte == 0; })) {
                std::memset(out, space, length);
            } else {
                for (std::size_t i = 0; i < length; ++i) {
                    if (read_back[i] == 0) {
                        out[i] = space; // another process wrote into the hole
                    }
                }
            }
        }
        munmap(mapped, place_length);
    }
}

void fill_written(int fd, std::size_t begin, std::size_t end) {
    const std::vector<unsigned char> spaces(mib, space);
    for (std::size_t at = begin; at < end; at += mib) {
        const std::size_t length = std::min(mib, end - at);
        if (pwrite(fd, spaces.data(), length, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(length)) {
            die("pwrite");
        }
    }
}

struct way {
    const char* name;
    void (*fill)(int fd, std::size_t begin, std::size_t end);
};

const way ways[] = {
    {"mapped",
     [](int fd, std::size_t b, std::size_t e) { fill_mapped(fd, b, e, blocks_given::never); }},
    {"fallocate+mapped", [](int fd, std::size_t b,
                            std::size_t e) { fill_mapped(fd, b, e, blocks_given::once_a_share); }},
    {"fallocate-keep-size+mapped",
     [](int fd, std::size_t b, std::size_t e) {
         fill_mapped(fd, b, e, blocks_given::once_a_share_keeping_size);
     }},
    {"fallocate/window+mapped",
     [](int fd, std::size_t b, std::size_t e) {
         fill_mapped(fd, b, e, blocks_given::once_a_window);
     }},
    {"pwrite", fill_written},
};

struct seconds {
    double stores;
    double synced;
};

seconds fill_once(const std::string& path, std::size_t size, unsigned threads, const way& w) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        die(path.c_str());
    }
    const std::size_t share = size / threads / window * window;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) {
        workers.emplace_back(
            [&, t] { w.fill(fd, share * t, t + 1 == threads ? size : share * (t + 1)); });
    }
    w.fill(fd, 0, threads == 1 ? size : share);
    for (std::thread& worker : workers) {
        worker.join();
    }
    const auto stored = std::chrono::steady_clock::now();
    if (fdatasync(fd) != 0) {
        die("fdatasync");
    }
    const auto synced = std::chrono::steady_clock::now();
    close(fd);
    unlink(path.c_str());
    return {std::chrono::duration<double>(stored - start).count(),
            std::chrono::duration<double>(synced - start).count()};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: zeroscrub_hole_bench DIR [SIZE_MIB [THREADS [WAY]]]\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/holes";
    const std::size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024) * mib;
    const unsigned threads =
        argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 8;
    if (argc > 4) {
        for (const way& w : ways) {
            if (std::string(argv[4]) == w.name) {
                const seconds s = fill_once(path, size, threads, w);
                std::printf("%s, %u threads: %.3f s, %.3f s synced\n", w.name, threads, s.stores,
                            s.synced);
                return 0;
            }
        }
        std::fprintf(stderr, "zeroscrub_hole_bench: no way named %s\n", argv[4]);
        return 2;
    }
    std::printf("%zu MiB of holes, median of 5\n%-26s %7s %9s %9s\n", size / mib, "way", "threads",
                "stores s", "synced s");
    for (const unsigned t : {1U, threads}) {
        for (const way& w : ways) {
            std::vector<double> stores;
            std::vector<double> synced;
            for (int run = 0; run < 5; ++run) {
                const seconds s = fill_once(path, size, t, w);
                stores.push_back(s.stores);
                synced.push_back(s.synced);
            }
            std::printf("%-26s %7u %9.3f %9.3f\n", w.name, t, median(stores), median(synced));
            std::fflush(stdout);
        }
    }
    return 0;
}
