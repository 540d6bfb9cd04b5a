#include "scrub_zero_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr unsigned char space = ' ';

constexpr std::size_t block_size = 64;
constexpr std::uint64_t all_zero = ~std::uint64_t{0};

// Blocks of 64 bytes, as a mask of their zero bytes (bit i for byte i) and stores of spaces
// under such a mask, touching no other byte.
struct portable_blocks {
    static std::uint64_t zeros_of(const unsigned char* p) {
        // For each word, the high bit of each zero byte: the low seven bits of a byte are
        // nonzero exactly when adding 0x7f to them carries into the high bit, and no carry
        // crosses into the next byte.
        constexpr std::uint64_t low_bits = 0x7f7f7f7f7f7f7f7f;
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < block_size; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p + i, sizeof word);
            if constexpr (std::endian::native == std::endian::big) {
                word = __builtin_bswap64(word);
            }
            const std::uint64_t high = ~(((word & low_bits) + low_bits) | word | low_bits);
            // Gathers the eight high bits into the low byte, in byte order.
            mask |= ((high >> 7) * 0x0102040810204080) >> 56 << i;
        }
        return mask;
    }
    static void store_spaces(unsigned char* p, std::uint64_t mask) {
        for (; mask != 0; mask &= mask - 1) {
            p[std::countr_zero(mask)] = space;
        }
    }
};

#if defined(__x86_64__)
struct avx512_blocks {
    [[gnu::target("avx512f,avx512bw")]] static std::uint64_t zeros_of(const unsigned char* p) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_setzero_si512());
    }
    // A masked store writes the bytes under the mask and nothing else.
    [[gnu::target("avx512f,avx512bw")]] static void store_spaces(unsigned char* p,
                                                                 std::uint64_t mask) {
        _mm512_mask_storeu_epi8(p, mask, _mm512_set1_epi8(static_cast<char>(space)));
    }
};
#endif

// Where the run of zero bytes from p ends.
unsigned char* end_of_zeros(unsigned char* p, const unsigned char* end) {
    static constexpr unsigned char zeros[block_size] = {};
    while (end - p >= static_cast<std::ptrdiff_t>(block_size) &&
           std::memcmp(p, zeros, block_size) == 0) {
        p += block_size;
    }
    while (p != end && *p == 0) {
        ++p;
    }
    return p;
}

void scrub_run(work_file& file, const scan_tuning& tuning, unsigned char* begin,
               unsigned char* end) {
    if (static_cast<std::size_t>(end - begin) >= tuning.long_run) {
        file.fill({begin, end}, space);
    } else {
        std::memset(begin, space, static_cast<std::size_t>(end - begin));
    }
}

// Stores spaces over the zeros from p on, a block at a time, for as long as every block holds
// one; a block of only zeros starts a run, which may be long. Returns where the zeros thin out.
template <class blocks>
unsigned char* scrub_dense(work_file& file, const scan_tuning& tuning, unsigned char* p,
                           unsigned char* end) {
    unsigned char* prepared = p;
    while (end - p >= static_cast<std::ptrdiff_t>(block_size)) {
        if (p >= prepared) {
            prepared =
                p + std::min<std::size_t>(tuning.store_ahead, static_cast<std::size_t>(end - p));
            file.prepare_stores({p, prepared});
        }
        const std::uint64_t zeros = blocks::zeros_of(p);
        if (zeros == 0) {
            return p + block_size;
        }
        if (zeros == all_zero) {
            unsigned char* const run_end = end_of_zeros(p + block_size, end);
            scrub_run(file, tuning, p, run_end);
            p = run_end;
            continue;
        }
        blocks::store_spaces(p, zeros);
        p += block_size;
    }
    for (; p != end; ++p) {
        if (*p == 0) {
            *p = space;
        }
    }
    return end;
}

#if defined(__x86_64__)
[[gnu::target("avx512f,avx512bw"), gnu::flatten]] unsigned char*
scrub_dense_avx512(work_file& file, const scan_tuning& tuning, unsigned char* p,
                   unsigned char* end) {
    return scrub_dense<avx512_blocks>(file, tuning, p, end);
}
#endif

using dense_scrubber = unsigned char* (*)(work_file&, const scan_tuning&, unsigned char*,
                                          unsigned char*);

dense_scrubber pick_dense_scrubber(const scan_tuning& tuning) {
#if defined(__x86_64__)
    if (tuning.vector_blocks && __builtin_cpu_supports("avx512bw")) {
        return scrub_dense_avx512;
    }
#endif
    return scrub_dense<portable_blocks>;
}

void scrub_window(work_file& file, const scan_tuning& tuning, dense_scrubber scrub_dense_zeros,
                  std::span<unsigned char> window) {
    unsigned char* p = window.data();
    unsigned char* const end = p + window.size();
    // memchr races over the stretches without zeros.
    while ((p = static_cast<unsigned char*>(
                std::memchr(p, 0, static_cast<std::size_t>(end - p)))) != nullptr) {
        unsigned char* const run_end = end_of_zeros(p + 1, end);
        const auto ahead =
            std::min<std::size_t>(tuning.near, static_cast<std::size_t>(end - run_end));
        if (std::memchr(run_end, 0, ahead) == nullptr) {
            file.fill({p, run_end}, space);
            p = run_end;
        } else {
            p = scrub_dense_zeros(file, tuning, p, end);
        }
    }
}

} // namespace

void scrub_zero_bytes(work_file& file, const scan_tuning& tuning) {
    const dense_scrubber scrub_dense_zeros = pick_dense_scrubber(tuning);
    for (auto window = file.next_window(); !window.empty(); window = file.next_window()) {
        scrub_window(file, tuning, scrub_dense_zeros, window);
    }
}
