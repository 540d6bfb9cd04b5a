#include "progress_line.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

// The characters that terminals give two columns: those that Unicode calls East Asian Wide or
// Fullwidth, by their blocks, which take in a few narrow ones: counting too wide only cuts the
// line a little shorter, too narrow would wrap it. Some emoji and symbols outside these blocks
// are wide too and are counted as one column; combining marks as one where they take none.
constexpr struct {
    char32_t first;
    char32_t last;
} wide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

std::size_t width_of(char32_t code_point) {
    return std::any_of(std::begin(wide), std::end(wide),
                       [&](const auto& range) {
                           return code_point >= range.first && code_point <= range.last;
                       })
               ? 2
               : 1;
}

// The length in bytes of the character that text starts with, and in columns.
std::size_t first_character(std::string_view text, std::size_t& columns) {
    columns = 1;
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0xC2   ? 1
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 1;
    if (length == 1 || text.size() < length) {
        return 1;
    }
    char32_t code_point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return 1;
        }
        code_point = code_point << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and what lies past the last code point are no characters.
    constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < lowest[length] || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        code_point > 0x10FFFF) {
        return 1;
    }
    columns = width_of(code_point);
    return length;
}

// The longest start of text that takes at most columns columns, whole characters only; used is
// how many it takes.
std::string_view start_within(std::string_view text, std::size_t columns, std::size_t& used) {
    used = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t wide_as = 0;
        const std::size_t length = first_character(text.substr(end), wide_as);
        if (wide_as > columns - used) {
            break;
        }
        used += wide_as;
        end += length;
    }
    return text.substr(0, end);
}

} // namespace

std::size_t columns_of(std::string_view text) {
    std::size_t used = 0;
    start_within(text, SIZE_MAX, used);
    return used;
}

progress_frame fit_progress_line(std::string_view name, std::string_view figures, std::size_t width,
                                 std::size_t shown) {
    constexpr std::string_view separator = ": ";
    const std::size_t limit = width == 0 ? SIZE_MAX : width - 1;
    progress_frame frame;
    std::size_t figures_columns = 0;
    frame.figures = start_within(figures, limit, figures_columns);
    const std::size_t around = figures_columns + separator.size();
    if (frame.figures.size() == figures.size() && around < limit) {
        std::size_t name_columns = 0;
        frame.name = start_within(name, limit - around, name_columns);
        if (!frame.name.empty()) {
            frame.separator = separator;
            frame.columns = name_columns + separator.size();
        }
    }
    frame.columns += figures_columns;
    const std::size_t covered = std::min(shown, limit);
    frame.blanks = covered > frame.columns ? covered - frame.columns : 0;
    return frame;
}
