#include "scrub_zero_bytes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The vector paths need GCC's attributes and builtins, which clang and MinGW have too.
#if defined(__GNUC__) && defined(__x86_64__)
#define ZEROSCRUB_X86 1
#include <immintrin.h>
#elif defined(__GNUC__) && defined(__aarch64__) && !defined(__AARCH64EB__)
// The NEON mask takes the lanes of a vector in the order of memory, which only little-endian
// keeps.
#define ZEROSCRUB_NEON 1
#include <arm_neon.h>
#endif

namespace {

constexpr unsigned char space = ' ';
constexpr std::size_t block_size = 64;
constexpr std::uint64_t all_zero = ~std::uint64_t{0};

// Not every compiler has __builtin_bswap64; GCC and clang make one instruction of this.
constexpr std::uint64_t byte_swapped(std::uint64_t word) {
    word = (word & 0x00ff00ff00ff00ff) << 8 | (word >> 8 & 0x00ff00ff00ff00ff);
    word = (word & 0x0000ffff0000ffff) << 16 | (word >> 16 & 0x0000ffff0000ffff);
    return word << 32 | word >> 32;
}
static_assert(byte_swapped(0x0102030405060708) == 0x0807060504030201);

// The widest store into a run: one vector store on the vector paths, a pair of words elsewhere.
// Wider ones gained nothing with AVX2: a block of zeros is stored whole, and runs of 32 and more
// inside a block are rare.
constexpr std::size_t widest_store = 16;

template <std::size_t width> void store_spaces_at(unsigned char* p) {
    std::memset(p, space, width);
}

// Spaces over the n zero bytes of a run from p on, 1 <= n <= 64, with stores of width bytes or
// fewer that each lie inside the run: as the fastest memsets do for small sizes, the widest
// store that fits at each end, overlapping, and more between them where the run is over twice
// as long.
template <std::size_t width = widest_store> void store_run(unsigned char* p, std::size_t n) {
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

// For each value of a byte of a mask, the offsets of its set bits, in order, and then the last
// one again up to eight.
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

// One store a zero byte, eight bytes of the block at a time, to offsets looked up for the
// byte of the mask: four stores, some to the same zero where it has fewer, and four more where
// it has more. The stores wait on nothing; clearing the mask's bits one by one makes each wait
// on the last, which made UTF-16 take a quarter longer on the SSE2 path, whose processors need
// not clear a bit in one instruction. MASKMOVDQU, SSE2's store under a byte mask, took 50 ns
// for a block of UTF-16 here, these stores 25 to 35. Every other byte, as in UTF-16 of ASCII,
// is stored at offsets known in advance, with no load of them, across the block where all of it
// has that shape, else in each eight that has: UTF-16 took 9 ms for 64 MiB on the AVX2 path
// against 14 ms through the table alone (SSE2 9 against 15, portable 13 against 17).
// Returns how many bytes it stored.
unsigned store_each_byte(unsigned char* p, std::uint64_t mask) {
    constexpr std::uint64_t odd_bytes = 0xaaaaaaaaaaaaaaaa;
    if (mask == odd_bytes || mask == odd_bytes >> 1) {
        unsigned char* const every_other = p + (mask & 1 ? 0 : 1);
#pragma GCC unroll 32
        for (std::size_t i = 0; i < block_size; i += 2) {
            every_other[i] = space;
        }
        return block_size / 2;
    }
    unsigned stored = 0;
    // Unrolled: the eights then take no jumps but their own, a tenth faster on UTF-16.
#pragma GCC unroll 8
    for (std::size_t eight = 0; eight < block_size; eight += 8, mask >>= 8) {
        const std::size_t bits = mask & 0xff;
        if (bits == 0) {
            continue;
        }
        if (bits == 0xaa || bits == 0x55) {
            unsigned char* const every_other = p + eight + (bits & 1 ? 0 : 1);
            every_other[0] = space;
            every_other[2] = space;
            every_other[4] = space;
            every_other[6] = space;
            stored += 4;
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

// Spaces under the mask of a block's zero bytes (bit i for byte i), on no other byte. A run
// takes two stores or a few more, but finding it and its length costs about as much as storing
// four to eight bytes one by one: UTF-16 text took four times as long by its runs of one. So a
// block of at most four runs, as padding gives, has its runs stored, and one of more has each
// byte stored alone.
//
// Returns how many bytes it stored, counted where they are stored: a popcount of the mask would
// be a call into the compiler's library on processors without the instruction, where it made
// records take a third longer.
unsigned store_spaces(unsigned char* p, std::uint64_t mask) {
    if (mask == all_zero) {
        store_spaces_at<block_size>(p);
        return block_size;
    }
    // The starts of all runs but the first four.
    std::uint64_t more_runs = mask & ~(mask << 1);
    for (int i = 0; i < 4; ++i) {
        more_runs &= more_runs - 1;
    }
    if (more_runs != 0) {
        return store_each_byte(p, mask);
    }
    unsigned stored = 0;
    for (std::uint64_t rest = mask; rest != 0;) {
        // Adding its lowest bit carries through the lowest run to the bit past its end, which
        // is 0 where the run ends the block.
        const std::uint64_t carried = rest + (rest & (0 - rest));
        const int start = std::countr_zero(rest);
        const auto length = static_cast<unsigned>(std::countr_zero(carried) - start);
        store_run(p + start, length);
        stored += length;
        rest &= carried;
    }
    return stored;
}

// The stores of every path without a store under a byte mask.
struct run_stores {
    static unsigned store_spaces(unsigned char* p, std::uint64_t mask) {
        return ::store_spaces(p, mask);
    }
};

// Blocks of 64 bytes: the mask of their zero bytes, and stores of spaces under such a mask that
// touch no other byte. The masks come from the vector instructions of one family of processors,
// or from words where there are none.
struct portable_blocks : run_stores {
    static std::uint64_t zeros_of(const unsigned char* p) {
        // Each word is loaded where it is used, twice: copied into an array of words first, they
        // went through the stack, and records took a tenth to a fifth longer.
        const auto word_at = [p](std::size_t i) {
            std::uint64_t word;
            std::memcpy(&word, p + 8 * i, sizeof word);
            return word;
        };
        // A block of zeros, as holes, padding and NUL-filled blocks are, is told by an OR a
        // word: with the compare below alone, a file of zeros took twice as long as with
        // AVX-512; told so, a half longer.
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < block_size / 8; ++i) {
            any |= word_at(i);
        }
        if (any == 0) {
            return all_zero;
        }
        // For each word, the high bit of each zero byte: the low seven bits of a byte are
        // nonzero exactly when adding 0x7f to them carries into the high bit, and no carry
        // crosses into the next byte.
        constexpr std::uint64_t low_bits = 0x7f7f7f7f7f7f7f7f;
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < block_size / 8; ++i) {
            std::uint64_t word = word_at(i);
            if constexpr (std::endian::native == std::endian::big) {
                word = byte_swapped(word);
            }
            const std::uint64_t high = ~(((word & low_bits) + low_bits) | word | low_bits);
            // Gathers the eight high bits into the low byte, in byte order.
            mask |= ((high >> 7) * 0x0102040810204080) >> 56 << (8 * i);
        }
        return mask;
    }
};

#if defined(ZEROSCRUB_X86)
// Every x86-64 processor has SSE2.
struct sse2_blocks : run_stores {
    static std::uint64_t zeros_of(const unsigned char* p) {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < block_size; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const auto zeros = static_cast<std::uint32_t>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
            mask |= std::uint64_t{zeros} << i;
        }
        return mask;
    }
};

// Each vector path is taken only where the processor has every instruction that its target
// lets the compiler use, which is more than the path's intrinsics. __builtin_cpu_supports tells
// AVX's and AVX-512's only where the system has also enabled their registers' state (OSXSAVE
// and XGETBV), without which they fault as much as on a processor without them.

// The code that stores inlines into the AVX2 path uses BMI's instructions too (blsr, blsi, andn,
// tzcnt). AVX2 lets the compiler use POPCNT as well.
#define ZEROSCRUB_AVX2_TARGET gnu::target("avx2,bmi")

bool avx2_present() {
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
           __builtin_cpu_supports("popcnt") != 0;
}

struct avx2_blocks : run_stores {
    [[ZEROSCRUB_AVX2_TARGET]] static std::uint64_t zeros_of(const unsigned char* p) {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < block_size; i += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
            const auto zeros = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_setzero_si256())));
            mask |= std::uint64_t{zeros} << i;
        }
        return mask;
    }
};

// Every processor with AVX-512 has POPCNT, which counts the stores of a block. AVX-512 lets the
// compiler use AVX2's instructions too, as it does to count the zeros of the last bytes.
#define ZEROSCRUB_AVX512_TARGET gnu::target("avx512f,avx512bw,popcnt")

bool avx512_present() {
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}

struct avx512_blocks {
    [[ZEROSCRUB_AVX512_TARGET]] static std::uint64_t zeros_of(const unsigned char* p) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_setzero_si512());
    }
    // A masked store writes the bytes under the mask and nothing else.
    [[ZEROSCRUB_AVX512_TARGET]] static unsigned store_spaces(unsigned char* p, std::uint64_t mask) {
        _mm512_mask_storeu_epi8(p, mask, _mm512_set1_epi8(static_cast<char>(space)));
        return static_cast<unsigned>(std::popcount(mask));
    }
};
#endif

#if defined(ZEROSCRUB_NEON)
// Every aarch64 processor has NEON.
struct neon_blocks : run_stores {
    static std::uint64_t zeros_of(const unsigned char* p) {
        // Each byte of a vector keeps its own bit of a mask byte where it is zero; three rounds
        // of pairwise sums then gather the bits of each eight bytes into one.
        constexpr unsigned char bit_of[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                              1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t bits = vld1q_u8(bit_of);
        uint8x16_t masked[4];
        for (std::size_t i = 0; i < 4; ++i) {
            masked[i] = vandq_u8(vceqzq_u8(vld1q_u8(p + 16 * i)), bits);
        }
        const uint8x16_t halves =
            vpaddq_u8(vpaddq_u8(masked[0], masked[1]), vpaddq_u8(masked[2], masked[3]));
        return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(halves, halves)), 0);
    }
};
#endif

// Stores spaces over the zeros of a window, block by block from the zero at offset i on, for as
// long as every block holds one, adding to count those it stores. Returns where the zeros thin
// out.
//
// The blocks start on the cache lines of the stores, so that no store into a run reaches from
// one line into the next: records took a fifth longer with blocks that started at their first
// zero. The first block then starts before i and leaves out the bytes before it, unless it would
// start before the window. Flattened, so that the compare and the stores of every path are laid
// out in one loop.
template <class blocks>
[[gnu::flatten]] std::size_t scrub_dense(const unsigned char* in, std::size_t size,
                                         unsigned char* out, std::size_t i, std::uint64_t& count) {
    // Counted here and added once: a store of a byte may alias count, so each would have to
    // store it and load it again.
    std::uint64_t stored = 0;
    const std::size_t zero = i;
    std::size_t before = reinterpret_cast<std::uintptr_t>(out + i) % block_size;
    if (before > i) {
        before = 0;
    }
    i -= before;
    for (std::uint64_t wanted = all_zero << before; size - i >= block_size;
         i += block_size, wanted = all_zero) {
        const std::uint64_t zeros = blocks::zeros_of(in + i) & wanted;
        if (zeros == 0) {
            count += stored;
            return i + block_size;
        }
        stored += blocks::store_spaces(out + i, zeros);
    }
    for (i = std::max(i, zero); i != size; ++i) {
        if (in[i] == 0) {
            out[i] = space;
            ++stored;
        }
    }
    count += stored;
    return size;
}

using dense_scrubber = std::size_t (*)(const unsigned char*, std::size_t, unsigned char*,
                                       std::size_t, std::uint64_t&);

#if defined(ZEROSCRUB_X86)
[[ZEROSCRUB_AVX512_TARGET, gnu::flatten]] std::size_t
scrub_dense_avx512(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t i,
                   std::uint64_t& count) {
    return scrub_dense<avx512_blocks>(in, size, out, i, count);
}

[[ZEROSCRUB_AVX2_TARGET, gnu::flatten]] std::size_t
scrub_dense_avx2(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t i,
                 std::uint64_t& count) {
    return scrub_dense<avx2_blocks>(in, size, out, i, count);
}
#endif

// The paths this build holds, the fastest first; each is taken where the processor has what it
// needs.
struct path_code {
    scan_path path;
    bool (*present)();
    dense_scrubber scrub;
};

constexpr path_code built_paths[] = {
#if defined(ZEROSCRUB_X86)
    {scan_path::avx512, avx512_present, scrub_dense_avx512},
    {scan_path::avx2, avx2_present, scrub_dense_avx2},
    {scan_path::sse2, [] { return true; }, scrub_dense<sse2_blocks>},
#elif defined(ZEROSCRUB_NEON)
    {scan_path::neon, [] { return true; }, scrub_dense<neon_blocks>},
#endif
    {scan_path::portable, [] { return true; }, scrub_dense<portable_blocks>},
};

// The one place that turns a tuning into the code that runs, so that the path reported is
// the path taken. ZEROSCRUB_SCAN is heeded here, so that every caller that leaves the choice to
// the scan heeds it (both programs, and the whole test suite when run with it set), and none
// that names a path does.
const path_code& code_for(const scan_tuning& tuning) {
    const scan_path wanted =
        tuning.path == scan_path::best ? scan_path_of_environment().path : tuning.path;
    const path_code* fastest = nullptr;
    for (const path_code& code : built_paths) {
        if (code.present()) {
            if (code.path == wanted) {
                return code;
            }
            if (fastest == nullptr) {
                fastest = &code;
            }
        }
    }
    return *fastest;
}

// memchr races over the stretches without zeros; from each zero it finds, the dense scrubber
// takes over until they thin out. A window without zeros never asks for stores.
void scrub_window(stretch_cursor& cursor, std::span<const unsigned char> window,
                  dense_scrubber scrub_dense, std::uint64_t& count) {
    const unsigned char* const in = window.data();
    unsigned char* out = nullptr;
    std::size_t i = 0;
    while (const void* zero = std::memchr(in + i, 0, window.size() - i)) {
        if (out == nullptr && (out = cursor.stores()) == nullptr) {
            return;
        }
        i = scrub_dense(in, window.size(), out,
                        static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - in),
                        count);
    }
}

} // namespace

scan_path_named scan_path_of(const char* value) {
    if (value == nullptr || *value == '\0') {
        return {};
    }
    for (const scan_path path : every_scan_path) {
        if (std::string_view(value) == scan_path_name(path)) {
            return {path, true};
        }
    }
    return {scan_path::best, false};
}

scan_path_named scan_path_of_environment() {
    static const scan_path_named named = scan_path_of(std::getenv("ZEROSCRUB_SCAN"));
    return named;
}

scan_path scan_path_taken(const scan_tuning& tuning) {
    return code_for(tuning).path;
}

const char* scan_path_name(scan_path path) {
    // In the order of the enumeration.
    constexpr const char* names[] = {"best", "avx512", "avx2", "sse2", "neon", "portable"};
    return names[static_cast<std::size_t>(path)];
}

std::uint64_t scrub_zero_bytes(stretch_cursor& cursor, const scan_tuning& tuning) {
    const dense_scrubber scrub_dense = code_for(tuning).scrub;
    std::uint64_t count = 0;
    for (auto window = cursor.next_window(); !window.empty(); window = cursor.next_window()) {
        if (window.hole != 0) {
            count += cursor.fill_hole(space);
        } else {
            scrub_window(cursor, window.bytes, scrub_dense, count);
        }
    }
    return count;
}

zeros_found count_zero_bytes(stretch_cursor& cursor) {
    zeros_found found;
    for (auto window = cursor.next_window(); !window.empty(); window = cursor.next_window()) {
        if (window.hole != 0) {
            if (const std::uint64_t zeros = cursor.count_hole(); zeros != 0) {
                found.count += zeros;
                found.first = std::min(found.first, window.offset);
            }
            continue;
        }
        const std::span<const unsigned char> bytes = window.bytes;
        const auto* const zero =
            static_cast<const unsigned char*>(std::memchr(bytes.data(), 0, bytes.size()));
        if (zero != nullptr) {
            found.first = std::min(found.first,
                                   window.offset + static_cast<std::uint64_t>(zero - bytes.data()));
            found.count +=
                static_cast<std::uint64_t>(std::count(zero, bytes.data() + bytes.size(), 0));
        }
    }
    return found;
}
