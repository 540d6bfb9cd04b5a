#include "scrub_zero_bytes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char space = ' ';
constexpr std::uint64_t low_bits = 0x7f7f7f7f7f7f7f7f;

std::uint64_t word_at(const unsigned char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The high bit of each byte of the word that is 0, and no other bit: the low seven bits of a
// byte are nonzero exactly when adding 0x7f to them carries into the high bit, and no carry
// crosses into the next byte.
std::uint64_t zero_bytes_of(std::uint64_t word) {
    return ~(((word & low_bits) + low_bits) | word | low_bits);
}

// Stores a space over each zero byte marked in zeros, the mask of the word at p.
void store_spaces(unsigned char* p, std::uint64_t zeros) {
    if constexpr (std::endian::native == std::endian::big) {
        zeros = __builtin_bswap64(zeros);
    }
    while (zeros != 0) {
        p[std::countr_zero(zeros) / 8] = space;
        zeros &= zeros - 1;
    }
}

// Where the run of zero bytes that starts at p ends.
unsigned char* end_of_zeros(unsigned char* p, const unsigned char* end) {
    while (end - p >= 8 && word_at(p) == 0) {
        p += 8;
    }
    while (p != end && *p == 0) {
        ++p;
    }
    return p;
}

// memchr races over the stretches without zeros. From each zero it finds, the scan goes on a
// word at a time for as long as every word holds one, storing a space over each zero byte; a
// word of zeros only begins a run, which goes to the work file whole.
void scrub_window(work_file& file, std::span<unsigned char> window) {
    unsigned char* p = window.data();
    unsigned char* const end = p + window.size();
    while ((p = static_cast<unsigned char*>(
                std::memchr(p, 0, static_cast<std::size_t>(end - p)))) != nullptr) {
        for (;;) {
            if (end - p < 8) {
                for (; p != end; ++p) {
                    if (*p == 0) {
                        *p = space;
                    }
                }
                return;
            }
            const std::uint64_t word = word_at(p);
            if (word == 0) {
                unsigned char* const run_end = end_of_zeros(p + 8, end);
                file.fill({p, run_end}, space);
                p = run_end;
                continue;
            }
            const std::uint64_t zeros = zero_bytes_of(word);
            if (zeros == 0) {
                p += 8;
                break;
            }
            store_spaces(p, zeros);
            p += 8;
        }
    }
}

} // namespace

void scrub_zero_bytes(work_file& file) {
    for (auto window = file.next_window(); !window.empty(); window = file.next_window()) {
        scrub_window(file, window);
    }
}
