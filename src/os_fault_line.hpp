#pragma once

// The line that both OS layers write when a fault in a mapping cannot be survived, kept as
// os_set_fault_line() sets it: a handler may not format anything, so it is made beforehand.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

class fault_line_text {
  public:
    void set(std::initializer_list<std::string_view> pieces) {
        length_ = 0;
        for (const std::string_view piece : pieces) {
            const std::size_t length = std::min(piece.size(), sizeof text_ - length_);
            std::memcpy(text_ + length_, piece.data(), length);
            length_ += length;
        }
    }
    [[nodiscard]] std::string_view text() const { return {text_, length_}; }

  private:
    char text_[1024] = {};
    std::size_t length_ = 0;
};
