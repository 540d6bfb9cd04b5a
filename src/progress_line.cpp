#include "progress_line.hpp"

#include "decimal.hpp"
#include "os.hpp"
#include "parallel_scrub.hpp"
#include "quote_name.hpp"
#include "wide_characters.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <thread>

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

// Writes to standard error the pieces, then count spaces, which blank what a longer progress
// line before them held past their end, then after: in one write where the spaces fit, as in
// any terminal but the widest, so that the terminal never shows a line with the tail of the one
// before it ("12 s leftt").
void draw(std::string_view name, std::string_view separator, std::string_view figures,
          std::size_t count, std::string_view after = {}) {
    static constexpr std::array<char, 512> spaces = [] {
        std::array<char, 512> text{};
        text.fill(' ');
        return text;
    }();
    std::size_t now = std::min(count, spaces.size());
    os_write(os_stream::error, {"\r",
                                name,
                                separator,
                                figures,
                                {spaces.data(), now},
                                now == count ? after : std::string_view{}});
    for (count -= now; count > 0; count -= now) {
        now = std::min(count, spaces.size());
        os_write(os_stream::error,
                 {{spaces.data(), now}, now == count ? after : std::string_view{}});
    }
}

// The figures of the line, "W of L MiB, R MiB/s, S s left", into room; how many bytes they take.
template <std::size_t size>
std::size_t figures_of(std::uint64_t walked, std::uint64_t length, double seconds,
                       char (&room)[size]) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    const double rate = static_cast<double>(walked) / seconds; // bytes a second
    const auto left =
        rate > 0
            ? static_cast<std::uint64_t>(std::llround(static_cast<double>(length - walked) / rate))
            : 0;
    const decimal done_mib(walked / mib);
    const decimal length_mib(length / mib);
    const decimal rate_mib(static_cast<std::uint64_t>(rate / static_cast<double>(mib)));
    const decimal left_text(left);
    std::size_t used = 0;
    for (const std::string_view piece :
         {done_mib.text(), std::string_view(" of "), length_mib.text(), std::string_view(" MiB, "),
          rate_mib.text(), std::string_view(" MiB/s, "), left_text.text(),
          std::string_view(" s left")}) {
        used += piece.copy(room + used, size - used);
    }
    return used;
}

// What the drawing thread does: frames until done, then the blanking of the last one.
void draw_until(const char* name, std::uint64_t length, std::uint64_t (*walked)(void*),
                void* context, const std::atomic<bool>& done) {
    using clock = std::chrono::steady_clock;
    // The start of the name as the line shows it: more than any terminal but the widest has
    // room for.
    char shown_name[4096];
    quoted_name quoted(name);
    const std::string_view shown_as(shown_name, quoted.next(shown_name, sizeof shown_name));
    const clock::time_point start = clock::now();
    clock::time_point next = start + std::chrono::seconds(1);
    std::size_t shown = 0; // the most columns a frame took
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const clock::time_point now = clock::now();
        if (now < next || done.load()) {
            continue;
        }
        next = now + std::chrono::milliseconds(250);
        char figures[128];
        const std::size_t used =
            figures_of(std::min(walked(context), length), length,
                       std::chrono::duration<double>(now - start).count(), figures);
        const progress_frame frame =
            fit_progress_line(shown_as, {figures, used}, os_error_columns(), shown);
        draw(frame.name, frame.separator, frame.figures, frame.blanks);
        shown = std::max(shown, frame.columns);
    }
    if (shown != 0) {
        draw({}, {}, {}, fit_progress_line({}, {}, os_error_columns(), shown).blanks, "\r");
    }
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

void with_progress(const char* name, std::uint64_t length, std::uint64_t (*walked)(void*),
                   void (*walk)(void*), void* context) {
    std::atomic<bool> done{false};
    auto own_part = [&](helper_threads& /*drawer*/) {
        walk(context);
        done.store(true);
    };
    auto drawer = [&] { draw_until(name, length, walked, context, done); };
    with_helpers(1, drawer, own_part);
}
