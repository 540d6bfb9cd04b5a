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

// Blocks of 64 bytes: the mask of their zero bytes (bit i for byte i), and stores of spaces
// under such a mask that touch no other byte.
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

// A window being scrubbed: zeros are looked for in its bytes, spaces go to its stores.
struct scrub {
    work_file& file;
    const scan_tuning& tuning;
    const unsigned char* in;
    std::size_t size;
    unsigned char* out = nullptr;

    // Where the run of zeros from offset i ends.
    [[nodiscard]] std::size_t end_of_zeros(std::size_t i) const {
        static constexpr unsigned char zeros[block_size] = {};
        while (size - i >= block_size && std::memcmp(in + i, zeros, block_size) == 0) {
            i += block_size;
        }
        while (i != size && in[i] == 0) {
            ++i;
        }
        return i;
    }

    void fill(std::size_t begin, std::size_t end) const {
        file.fill({out + begin, end - begin}, space);
    }

    // Stores spaces over the zeros from i on, a block at a time, for as long as every block
    // holds one; a block of only zeros starts a run, filled whole when it is long. Returns
    // where the zeros thin out.
    template <class blocks> std::size_t scrub_dense(std::size_t i) const {
        while (size - i >= block_size) {
            const std::uint64_t zeros = blocks::zeros_of(in + i);
            if (zeros == 0) {
                return i + block_size;
            }
            if (zeros == all_zero) {
                const std::size_t run_end = end_of_zeros(i + block_size);
                if (run_end - i >= tuning.long_run) {
                    fill(i, run_end);
                } else {
                    std::memset(out + i, space, run_end - i);
                }
                i = run_end;
                continue;
            }
            blocks::store_spaces(out + i, zeros);
            i += block_size;
        }
        for (; i != size; ++i) {
            if (in[i] == 0) {
                out[i] = space;
            }
        }
        return size;
    }
};

#if defined(__x86_64__)
[[gnu::target("avx512f,avx512bw"), gnu::flatten]] std::size_t scrub_dense_avx512(const scrub& s,
                                                                                 std::size_t i) {
    return s.scrub_dense<avx512_blocks>(i);
}
#endif

std::size_t scrub_dense_portable(const scrub& s, std::size_t i) {
    return s.scrub_dense<portable_blocks>(i);
}

using dense_scrubber = std::size_t (*)(const scrub&, std::size_t);

dense_scrubber pick_dense_scrubber(const scan_tuning& tuning) {
#if defined(__x86_64__)
    if (tuning.vector_blocks && __builtin_cpu_supports("avx512bw")) {
        return scrub_dense_avx512;
    }
#endif
    return scrub_dense_portable;
}

// memchr races over the stretches without zeros. A lone zero or a long run is filled; where
// zeros are near each other, they are stored block by block.
void scrub_window(scrub& s, dense_scrubber scrub_dense) {
    std::size_t i = 0;
    while (const void* zero = std::memchr(s.in + i, 0, s.size - i)) {
        if (s.out == nullptr && (s.out = s.file.stores()) == nullptr) {
            return;
        }
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - s.in);
        const std::size_t run_end = s.end_of_zeros(i + 1);
        const std::size_t ahead = std::min(s.tuning.near, s.size - run_end);
        if (run_end - i >= s.tuning.long_run || std::memchr(s.in + run_end, 0, ahead) == nullptr) {
            s.fill(i, run_end);
            i = run_end;
        } else {
            i = scrub_dense(s, i);
        }
    }
}

} // namespace

void scrub_zero_bytes(work_file& file, const scan_tuning& tuning) {
    const dense_scrubber scrub_dense = pick_dense_scrubber(tuning);
    for (auto window = file.next_window(); !window.empty(); window = file.next_window()) {
        scrub s{file, tuning, window.data(), window.size()};
        scrub_window(s, scrub_dense);
    }
}
