// Times ways of storing spaces over the zero bytes of a block on processors with AVX2 and
// without AVX-512, which have no store under a byte mask at full speed, on the shapes of many
// short runs (UTF-16, the log): the scan's own stores (each run alone, or each byte alone where a
// block has more than four runs), MASKMOVDQU (SSE2's store under a byte mask, non-temporal,
// fenced once a window), VPMASKMOVD over the dwords that are zero whole and bytes for the rest,
// and each byte alone by its bit. Every way writes the zero bytes and no other. Each iteration
// maps the cached file anew, as the walk does, and scans it by one thread or by several, each
// over its stretch; the bytes it held are laid back between iterations, untimed.
//
// usage: zeroscrub_store_bench [--benchmark_... flags] DIR [SIZE_MIB [THREADS]]
//
// The files (SIZE_MIB each, 1024 by default) go to DIR.

#include "shapes.hpp"

#include <array>
#include <benchmark/benchmark.h>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <immintrin.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::mib;
using bench::shape;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zeroscrub_store_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

constexpr unsigned char space = ' ';
constexpr std::size_t block_size = 64;
constexpr std::uint64_t all_zero = ~std::uint64_t{0};

#define AVX2_TARGET gnu::target("avx2,bmi,popcnt")

// The scan's stores, as src/scrub_zero_bytes.cpp has them.
template <std::size_t width> [[AVX2_TARGET]] void store_spaces_at(unsigned char* p) {
    std::memset(p, space, width);
}

template <std::size_t width = 16> [[AVX2_TARGET]] void store_run(unsigned char* p, std::size_t n) {
    if constexpr (width > 1) {
        if (n < width) {
            store_run<width / 2>(p, n);
            return;
        }
    }
    for (std::size_t i = 0; i + width < n; i += width) {
        store_spaces_at<width>(p + i);
    }
    store_spaces_at<width>(p + n - width);
}

struct set_bits {
    std::array<std::array<unsigned char, 8>, 256> offsets;
    std::array<unsigned char, 256> count;
};

constexpr set_bits set_bits_of = [] {
    set_bits table{};
    for (unsigned bits = 1; bits < 256; ++bits) {
        unsigned count = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((bits >> i & 1) != 0) {
                table.offsets[bits][count++] = static_cast<unsigned char>(i);
            }
        }
        table.count[bits] = static_cast<unsigned char>(count);
        for (unsigned i = count; i < 8; ++i) {
            table.offsets[bits][i] = table.offsets[bits][count - 1];
        }
    }
    return table;
}();

[[AVX2_TARGET]] unsigned store_each_byte(unsigned char* p, std::uint64_t mask) {
    unsigned stored = 0;
#pragma GCC unroll 8
    for (std::size_t eight = 0; eight < block_size; eight += 8, mask >>= 8) {
        const std::size_t bits = mask & 0xff;
        if (bits == 0) {
            continue;
        }
        const std::array<unsigned char, 8>& at = set_bits_of.offsets[bits];
        for (std::size_t i = 0; i < 4; ++i) {
            p[eight + at[i]] = space;
        }
        stored += set_bits_of.count[bits];
        if (set_bits_of.count[bits] > 4) {
            for (std::size_t i = 4; i < 8; ++i) {
                p[eight + at[i]] = space;
            }
        }
    }
    return stored;
}

// As store_each_byte, with the offsets of an eight loaded in one word and taken from it by
// shifts, so that an eight takes one load of the table besides its stores.
[[AVX2_TARGET]] unsigned store_each_byte_from_word(unsigned char* p, std::uint64_t mask) {
    unsigned stored = 0;
#pragma GCC unroll 8
    for (std::size_t eight = 0; eight < block_size; eight += 8, mask >>= 8) {
        const std::size_t bits = mask & 0xff;
        if (bits == 0) {
            continue;
        }
        std::uint64_t at = 0;
        std::memcpy(&at, set_bits_of.offsets[bits].data(), sizeof at);
        const auto count = static_cast<unsigned>(std::popcount(bits));
        for (std::size_t i = 0; i < 4; ++i) {
            p[eight + (at >> (8 * i) & 0xff)] = space;
        }
        stored += count;
        if (count > 4) {
            for (std::size_t i = 4; i < 8; ++i) {
                p[eight + (at >> (8 * i) & 0xff)] = space;
            }
        }
    }
    return stored;
}

[[AVX2_TARGET]] bool more_than_four_runs(std::uint64_t mask) {
    std::uint64_t more_runs = mask & ~(mask << 1);
    for (int i = 0; i < 4; ++i) {
        more_runs &= more_runs - 1;
    }
    return more_runs != 0;
}

[[AVX2_TARGET]] unsigned store_runs(unsigned char* p, std::uint64_t mask) {
    unsigned stored = 0;
    for (std::uint64_t rest = mask; rest != 0;) {
        const std::uint64_t carried = rest + (rest & (0 - rest));
        const int start = std::countr_zero(rest);
        const auto length = static_cast<unsigned>(std::countr_zero(carried) - start);
        store_run(p + start, length);
        stored += length;
        rest &= carried;
    }
    return stored;
}

// A block's bytes and the mask of its zeros, from AVX2's compare.
struct block {
    __m256i zero_bytes[2]; // 0xff on each zero byte
    std::uint64_t mask;
};

[[AVX2_TARGET]] block block_at(const unsigned char* p) {
    block b{};
    for (std::size_t h = 0; h < 2; ++h) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
        b.zero_bytes[h] = _mm256_cmpeq_epi8(bytes, _mm256_setzero_si256());
        b.mask |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b.zero_bytes[h]))}
                  << (32 * h);
    }
    return b;
}

// The scan's way: each run alone, or each byte alone where a block has more than four runs.
struct scan_stores {
    static constexpr bool fenced = false;
    [[AVX2_TARGET]] static unsigned store(unsigned char* p, const block& b) {
        if (b.mask == all_zero) {
            store_spaces_at<block_size>(p);
            return block_size;
        }
        return more_than_four_runs(b.mask) ? store_each_byte(p, b.mask) : store_runs(p, b.mask);
    }
};

// As the scan's, each byte's offset taken from one word of the table.
struct word_table_stores {
    static constexpr bool fenced = false;
    [[AVX2_TARGET]] static unsigned store(unsigned char* p, const block& b) {
        if (b.mask == all_zero) {
            store_spaces_at<block_size>(p);
            return block_size;
        }
        return more_than_four_runs(b.mask) ? store_each_byte_from_word(p, b.mask)
                                           : store_runs(p, b.mask);
    }
};

// MASKMOVDQU on every block that is not zero whole.
struct maskmov_stores {
    static constexpr bool fenced = true;
    [[AVX2_TARGET]] static unsigned store(unsigned char* p, const block& b) {
        if (b.mask == all_zero) {
            store_spaces_at<block_size>(p);
            return block_size;
        }
        const __m128i spaces = _mm_set1_epi8(static_cast<char>(space));
        for (std::size_t h = 0; h < 2; ++h) {
            for (std::size_t q = 0; q < 2; ++q) {
                const __m128i under = q == 0 ? _mm256_castsi256_si128(b.zero_bytes[h])
                                             : _mm256_extracti128_si256(b.zero_bytes[h], 1);
                if (_mm_movemask_epi8(under) != 0) {
                    _mm_maskmoveu_si128(spaces, under,
                                        reinterpret_cast<char*>(p + 32 * h + 16 * q));
                }
            }
        }
        return static_cast<unsigned>(std::popcount(b.mask));
    }
};

// MASKMOVDQU only where a block has more than four runs; runs alone elsewhere.
struct maskmov_many_runs_stores {
    static constexpr bool fenced = true;
    [[AVX2_TARGET]] static unsigned store(unsigned char* p, const block& b) {
        if (b.mask == all_zero) {
            store_spaces_at<block_size>(p);
            return block_size;
        }
        return more_than_four_runs(b.mask) ? maskmov_stores::store(p, b) : store_runs(p, b.mask);
    }
};

// VPMASKMOVD over the dwords zero whole, and each byte alone of the dwords zero in part.
struct maskmovd_stores {
    static constexpr bool fenced = false;
    [[AVX2_TARGET]] static unsigned store(unsigned char* p, const block& b) {
        if (b.mask == all_zero) {
            store_spaces_at<block_size>(p);
            return block_size;
        }
        const __m256i spaces = _mm256_set1_epi8(static_cast<char>(space));
        std::uint64_t whole = 0;
        for (std::size_t h = 0; h < 2; ++h) {
            const __m256i dwords = _mm256_cmpeq_epi32(b.zero_bytes[h], _mm256_set1_epi32(-1));
            const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(dwords));
            if (bits != 0) {
                _mm256_maskstore_epi32(reinterpret_cast<int*>(p + 32 * h), dwords, spaces);
                whole |= std::uint64_t{bits} << (32 * h);
            }
        }
        const std::uint64_t rest = b.mask & ~whole;
        return static_cast<unsigned>(std::popcount(whole)) +
               (rest == 0
                    ? 0
                    : (more_than_four_runs(rest) ? store_each_byte(p, rest) : store_runs(p, rest)));
    }
};

// Each byte alone, by its bit.
struct bit_stores {
    static constexpr bool fenced = false;
    [[AVX2_TARGET]] static unsigned store(unsigned char* p, const block& b) {
        if (b.mask == all_zero) {
            store_spaces_at<block_size>(p);
            return block_size;
        }
        unsigned stored = 0;
        for (std::uint64_t rest = b.mask; rest != 0; rest &= rest - 1) {
            p[std::countr_zero(rest)] = space;
            ++stored;
        }
        return stored;
    }
};

// As the scan does: memchr to each zero, then blocks on the cache lines of the stores for as
// long as each holds a zero.
template <class stores>
[[AVX2_TARGET, gnu::flatten]] std::uint64_t scrub(unsigned char* p, std::size_t size) {
    std::uint64_t stored = 0;
    std::size_t i = 0;
    while (const void* zero = std::memchr(p + i, 0, size - i)) {
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - p);
        const std::size_t first = i;
        std::size_t before = reinterpret_cast<std::uintptr_t>(p + i) % block_size;
        if (before > i) {
            before = 0;
        }
        i -= before;
        bool thinned = false;
        for (std::uint64_t wanted = all_zero << before; size - i >= block_size;
             i += block_size, wanted = all_zero) {
            block b = block_at(p + i);
            b.mask &= wanted;
            if (before != 0 && wanted != all_zero) {
                // The bytes before the first zero are left out of the byte masks too.
                const __m256i lanes0 =
                    _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                     18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
                for (std::size_t h = 0; h < 2; ++h) {
                    const __m256i lanes =
                        _mm256_add_epi8(lanes0, _mm256_set1_epi8(static_cast<char>(32 * h)));
                    const __m256i kept =
                        _mm256_cmpgt_epi8(lanes, _mm256_set1_epi8(static_cast<char>(before - 1)));
                    b.zero_bytes[h] = _mm256_and_si256(b.zero_bytes[h], kept);
                }
            }
            if (b.mask == 0) {
                i += block_size;
                thinned = true;
                break;
            }
            stored += stores::store(p + i, b);
        }
        if (!thinned) {
            for (i = std::max(i, first); i != size; ++i) {
                if (p[i] == 0) {
                    p[i] = space;
                    ++stored;
                }
            }
        }
    }
    if constexpr (stores::fenced) {
        // The non-temporal stores are ordered weakly: fenced before the window is handed back.
        _mm_sfence();
    }
    return stored;
}

using scrubber = std::uint64_t (*)(unsigned char*, std::size_t);

struct way {
    const char* name;
    scrubber scrub;
};

const way ways[] = {
    {"scan", scrub<scan_stores>},
    {"scan_word_table", scrub<word_table_stores>},
    {"maskmovdqu", scrub<maskmov_stores>},
    {"maskmovdqu_many_runs", scrub<maskmov_many_runs_stores>},
    {"vpmaskmovd", scrub<maskmovd_stores>},
    {"each_bit", scrub<bit_stores>},
};

struct laid_file {
    std::string path;
    std::vector<unsigned char> bytes;
    std::uint64_t zeros = 0;
    int fd = -1;

    void lay_back() const {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n =
                pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) {
                die(path);
            }
            done += static_cast<std::size_t>(n);
        }
    }
};

// Maps the file, scans it by threads threads, each over its stretch, and unmaps it.
void scan(benchmark::State& state, const laid_file* file, scrubber scrub, unsigned threads) {
    const std::size_t size = file->bytes.size();
    for (auto _ : state) {
        state.PauseTiming();
        file->lay_back();
        state.ResumeTiming();
        void* const mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
        if (mapped == MAP_FAILED) {
            die(file->path);
        }
        auto* const p = static_cast<unsigned char*>(mapped);
        const std::size_t stretch = size / threads / block_size * block_size;
        std::vector<std::uint64_t> stored(threads);
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const std::size_t begin = stretch * t;
                stored[t] = scrub(p + begin, t + 1 == threads ? size - begin : stretch);
            });
        }
        stored[0] = scrub(p, threads == 1 ? size : stretch);
        for (std::thread& worker : workers) {
            worker.join();
        }
        munmap(mapped, size);
        std::uint64_t total = 0;
        for (const std::uint64_t s : stored) {
            total += s;
        }
        if (total != file->zeros) {
            state.SkipWithError("stored other than the zeros");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: zeroscrub_store_bench [--benchmark_... flags] DIR "
                             "[SIZE_MIB [THREADS]]\n");
        return 2;
    }
    if (__builtin_cpu_supports("avx2") == 0 || __builtin_cpu_supports("bmi") == 0) {
        std::fprintf(stderr, "zeroscrub_store_bench: this processor has no AVX2\n");
        return 0;
    }
    const std::string dir = argv[1];
    const std::size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024) * mib;
    const unsigned threads =
        argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 8;
    std::vector<laid_file> files;
    const shape* const shapes[] = {&bench::utf16_shape, &bench::log_shape};
    files.reserve(std::size(shapes));
    for (const shape* what : shapes) {
        laid_file& file = files.emplace_back(laid_file{dir + "/store-" + what->key, {}});
        file.bytes.resize(size);
        for (std::size_t offset = 0; offset < size; offset += mib) {
            what->fill(file.bytes.data() + offset, std::min(mib, size - offset), offset);
        }
        for (const unsigned char byte : file.bytes) {
            file.zeros += byte == 0 ? 1 : 0;
        }
        file.fd = open(file.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file.fd < 0) {
            die(file.path);
        }
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
        for (const way& w : ways) {
            for (const unsigned t : {1U, threads}) {
                benchmark::RegisterBenchmark(
                    (std::string(shapes[f]->key) + "/" + w.name + "/threads:" + std::to_string(t))
                        .c_str(),
                    scan, &files[f], w.scrub, t)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const laid_file& file : files) {
        close(file.fd);
        unlink(file.path.c_str());
    }
    return 0;
}
