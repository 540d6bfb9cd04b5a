#pragma once

// A number written in decimal into a buffer of its own, so that several fit in one line that is
// written at once. Each object is one thread's.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

struct decimal {
    explicit decimal(std::uint64_t value) {
        length =
            static_cast<std::size_t>(std::to_chars(digits, std::end(digits), value).ptr - digits);
    }
    [[nodiscard]] std::string_view text() const { return {digits, length}; }
    char digits[20]{};
    std::size_t length = 0;
};
