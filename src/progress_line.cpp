#include "progress_line.hpp"

#include "quote_name.hpp"
#include "wide_characters.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

// Characters that Unicode calls neither Wide nor Fullwidth take one column, combining marks and
// the Ambiguous ones (two in some East Asian terminals) among them: counting too wide only
// cuts the line a little shorter, too narrow would wrap it.
std::size_t width_of(const utf8_character& character) {
    if (!character.well_formed) {
        return 1;
    }
    const auto* const after = std::upper_bound(
        std::begin(wide_characters), std::end(wide_characters), character.code_point,
        [](char32_t code_point, const code_point_range& range) {
            return code_point < range.first;
        });
    return after != std::begin(wide_characters) && character.code_point <= (after - 1)->last ? 2
                                                                                             : 1;
}

// The longest start of text that takes at most columns columns, whole characters only; used is
// how many it takes.
std::string_view start_within(std::string_view text, std::size_t columns, std::size_t& used) {
    used = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const utf8_character character = first_character(text.substr(end));
        const std::size_t wide_as = width_of(character);
        if (wide_as > columns - used) {
            break;
        }
        used += wide_as;
        end += character.length;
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
