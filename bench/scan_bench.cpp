// Times the scan in process with Google Benchmark: each of the scan's paths that this processor
// has, by one thread, and the walk by as many threads as zeroscrub takes, on each shape of file,
// in the page cache; and beside them what memory allows: memchr over a buffer already in memory,
// by one thread and by as many threads, each over its share. Each iteration scans the whole
// file; the bytes it held are laid back between iterations, untimed.
//
// usage: zeroscrub_scan_bench [--benchmark_... flags] DIR [SIZE_MIB]
//
// The files (SIZE_MIB each, 64 by default) go to DIR.

#include "parallel_scrub.hpp"
#include "scrub_zero_bytes.hpp"
#include "shapes.hpp"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bench::mib;
using bench::shape;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zeroscrub_scan_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// A file of one shape, and its bytes, to lay back after each scan.
struct laid_file {
    std::string path;
    const shape* what;
    std::vector<unsigned char> bytes; // none for holes only
    int fd = -1;

    // Makes the file hold the shape's bytes again, in the page cache.
    void lay_back(std::size_t size) const {
        if (what->holes_only()) {
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                die(path);
            }
            return;
        }
        for (std::size_t done = 0; done < size;) {
            const ssize_t n =
                pwrite(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
            if (n <= 0) {
                die(path);
            }
            done += static_cast<std::size_t>(n);
        }
    }
};

std::size_t file_size = 64 * mib;

// Scans the file once an iteration, with threads threads (1: scrub_zero_bytes itself) on the
// path given.
void scan(benchmark::State& state, const laid_file* file, scan_path path, unsigned threads) {
    for (auto _ : state) {
        state.PauseTiming();
        file->lay_back(file_size);
        state.ResumeTiming();
        open_file work(file->path.c_str());
        const std::uint64_t zeros = scrub_in_parallel(work, threads, {path});
        benchmark::DoNotOptimize(zeros);
        if (!work.close()) {
            state.SkipWithError("the scan failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(file_size));
}

// Bytes without a zero, already in memory, for memchr to race over.
std::vector<unsigned char> in_memory;

void memchr_share(benchmark::State& state) {
    const std::size_t share = in_memory.size() / static_cast<std::size_t>(state.threads());
    const unsigned char* const begin =
        in_memory.data() + share * static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(begin, 0, share));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(share));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr,
                     "usage: zeroscrub_scan_bench [--benchmark_... flags] DIR [SIZE_MIB]\n");
        return 2;
    }
    // Each path is named here; ZEROSCRUB_SCAN would move the walk by threads' choice.
    if (unsetenv("ZEROSCRUB_SCAN") != 0) {
        die("unsetenv");
    }
    const std::string dir = argv[1];
    if (argc > 2) {
        file_size = std::strtoul(argv[2], nullptr, 10) * mib;
    }
    const unsigned threads = walk_threads(file_size, 0);
    benchmark::AddCustomContext("file_size_mib", std::to_string(file_size / mib));
    benchmark::AddCustomContext("walk_threads", std::to_string(threads));

    std::vector<laid_file> files;
    files.reserve(std::size(bench::shapes));
    for (const shape& what : bench::shapes) {
        laid_file& file = files.emplace_back(laid_file{dir + "/scan-" + what.key, &what, {}});
        if (!what.holes_only()) {
            file.bytes.resize(file_size);
            for (std::size_t offset = 0; offset < file_size; offset += mib) {
                what.fill(file.bytes.data() + offset, std::min(mib, file_size - offset), offset);
            }
        }
        file.fd = open(file.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file.fd < 0) {
            die(file.path);
        }
    }
    for (const laid_file& file : files) {
        for (const scan_path path : every_scan_path) {
            if (scan_path_taken({path}) == path) {
                benchmark::RegisterBenchmark(
                    ("scan/" + std::string(file.what->key) + "/" + scan_path_name(path)).c_str(),
                    scan, &file, path, 1U)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
        if (threads > 1) {
            benchmark::RegisterBenchmark(
                ("walk/" + std::string(file.what->key) + "/threads:" + std::to_string(threads))
                    .c_str(),
                scan, &file, scan_path::best, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    in_memory.assign(file_size, 'a');
    benchmark::internal::Benchmark* const ceiling =
        benchmark::RegisterBenchmark("memchr", memchr_share)
            ->Threads(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    if (threads > 1) {
        ceiling->Threads(static_cast<int>(threads));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const laid_file& file : files) {
        close(file.fd);
        unlink(file.path.c_str());
    }
    return 0;
}
