#include "scrub_zero_bytes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char space = ' ';
constexpr std::uint64_t low_bits = 0x7f7f7f7f7f7f7f7f;
constexpr std::uint64_t high_bits = 0x8080808080808080;
constexpr std::uint64_t spaces = 0x2020202020202020;

// The high bit of each byte of the word that is 0, and no other bit: the low seven bits of a
// byte are nonzero exactly when adding 0x7f to them carries into the high bit, and no carry
// crosses into the next byte.
std::uint64_t zero_bytes_of(std::uint64_t word) {
    return ~(((word & low_bits) + low_bits) | word | low_bits);
}

// Stores a space over each zero byte of the eight at p; false when there was none.
bool scrub_word(unsigned char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    std::uint64_t zeros = zero_bytes_of(word);
    if (zeros == 0) {
        return false;
    }
    if (zeros == high_bits) {
        std::memcpy(p, &spaces, sizeof spaces);
        return true;
    }
    if constexpr (std::endian::native == std::endian::big) {
        zeros = __builtin_bswap64(zeros);
    }
    do {
        p[std::countr_zero(zeros) / 8] = space;
        zeros &= zeros - 1;
    } while (zeros != 0);
    return true;
}

void scrub_window(std::span<unsigned char> bytes) {
    unsigned char* p = bytes.data();
    unsigned char* const end = p + bytes.size();
    // memchr races over text without zeros; where zeros are near each other, a word at a time
    // goes on from the zero it found for as long as every word holds one.
    while (p != end) {
        p = static_cast<unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
        if (p == nullptr) {
            return;
        }
        while (end - p >= 8 && scrub_word(p)) {
            p += 8;
        }
        if (end - p < 8) {
            for (; p != end; ++p) {
                if (*p == 0) {
                    *p = space;
                }
            }
            return;
        }
        p += 8; // a word without zeros: back to memchr after it
    }
}

} // namespace

void scrub_zero_bytes(work_file& file) {
    for (auto window = file.next_window(); !window.empty(); window = file.next_window()) {
        scrub_window(window);
    }
}
