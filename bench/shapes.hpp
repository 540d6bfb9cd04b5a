#pragma once

// The shapes of file that the benchmarks lay: the same bytes for the scan timed in process and
// for the programs timed whole. Each shape's bytes depend on their offset alone, so that a file
// can be laid a piece at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

constexpr std::size_t mib = std::size_t{1} << 20;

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

// Fills chunk with the bytes at offset of the shape.
using shape_fill = void (*)(unsigned char* chunk, std::size_t length, std::size_t offset);

inline void text_fill(unsigned char* chunk, std::size_t length, std::size_t offset) {
    random_bytes random{offset};
    for (std::size_t i = 0; i < length; ++i) {
        chunk[i] = random.text(offset + i);
    }
}

// Text with a stray NUL every 10 kB or so, and 4 KiB of NULs in the middle of each MiB, as a log
// that a crash or a full disk left.
inline void log_fill(unsigned char* chunk, std::size_t length, std::size_t offset) {
    text_fill(chunk, length, offset);
    random_bytes random{offset ^ 0x5eed};
    for (std::size_t i = random.next() % 20000; i < length; i += 5000 + random.next() % 10000) {
        chunk[i] = 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if ((offset + i) % mib >= mib / 2 && (offset + i) % mib < mib / 2 + 4096) {
            chunk[i] = 0;
        }
    }
}

inline void zeros_fill(unsigned char* chunk, std::size_t length, std::size_t /*offset*/) {
    std::memset(chunk, 0, length);
}

// 80-byte records: id 0-9, name 10-39, city 40-59, amount 60-78, line end 79; name and city are
// padded with NULs after a text of varying length, which the record's number alone decides.
inline void records_fill(unsigned char* chunk, std::size_t length, std::size_t offset) {
    random_bytes random{0};
    std::size_t name_end = 0;
    std::size_t city_end = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t column = (offset + i) % 80;
        if (column == 0 || i == 0) {
            random = random_bytes{(offset + i) / 80};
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

// Text in UTF-16LE: every other byte zero.
inline void utf16_fill(unsigned char* chunk, std::size_t length, std::size_t offset) {
    random_bytes random{offset};
    for (std::size_t i = 0; i < length; ++i) {
        chunk[i] = (offset + i) % 2 == 1 ? 0 : random.text(offset + i);
    }
}

struct shape {
    const char* name;
    const char* key; // a short name, one word
    shape_fill fill; // null: a file made of holes only
    [[nodiscard]] bool holes_only() const { return fill == nullptr; }
};

inline constexpr shape text_shape{"text, no zero", "text", text_fill};
inline constexpr shape log_shape{"log, stray NULs + 4 KiB NULs/MiB", "log", log_fill};
inline constexpr shape zeros_shape{"all zeros", "zeros", zeros_fill};
inline constexpr shape records_shape{"80-byte records, NUL-padded", "records", records_fill};
inline constexpr shape utf16_shape{"UTF-16, every other byte zero", "utf16", utf16_fill};
inline constexpr shape sparse_shape{"sparse, holes only", "sparse", nullptr};

inline constexpr shape shapes[] = {text_shape,    log_shape,   zeros_shape,
                                   records_shape, utf16_shape, sparse_shape};

} // namespace bench
