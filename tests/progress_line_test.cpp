// The progress line fitted to the terminal: never wider than it, counted in the columns its
// characters take, and covering whatever a longer line before it showed.

#include "progress_line.hpp"
#include "quote_name.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// Each piece is one whole UTF-8 character, so the text never ends inside one; zero times gives an
// empty string.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// The expected count is written out by hand for each text rather than worked out by the code under
// test. The label also ends the test's name, so it keeps to letters, digits and underscores and is
// not used twice in a suite.
struct width_case {
    const char* what;
    std::string text;
    std::size_t columns;
};

// GoogleTest finds this by argument type and prints the label in place of the struct's raw bytes,
// which may not be valid UTF-8.
void PrintTo(const width_case& c, std::ostream* os) {
    *os << c.what;
}

class columns : public testing::TestWithParam<width_case> {};

TEST_P(columns, are_counted_by_character_not_by_byte) {
    EXPECT_EQ(columns_of(GetParam().text), GetParam().columns);
}

// Well-formed characters take one or two columns whatever their bytes: two_bytes has five bytes
// but three columns. In malformed text each byte that belongs to no character counts as one, so
// cut_short is 1 + 2 = 3 and surrogate is 3. The block cases sit on both sides of a boundary, to
// catch a range that is off by one. A hex escape runs on through every hex digit after it, so a
// text must not put one of those straight behind it.
INSTANTIATE_TEST_SUITE_P(texts, columns,
                         testing::Values(width_case{"ascii", "big.dat", 7},
                                         width_case{"two_bytes", "\xc3\xa9t\xc3\xa9", 3},
                                         width_case{"wide", "\xe6\xbc\xa2\xe5\xad\x97.dat", 8},
                                         width_case{"hangul", "\xea\xb0\x80", 2},
                                         width_case{"last_of_a_wide_block", "\xe9\xbf\xbf", 2},
                                         width_case{"first_past_a_wide_block", "\xea\x93\x90", 1},
                                         width_case{"first_of_a_wide_block", "\xe1\x84\x80", 2},
                                         width_case{"last_before_a_wide_block", "\xe1\x83\xbf", 1},
                                         width_case{"four_bytes_wide", "\xf0\x9f\x98\x80", 2},
                                         width_case{"four_bytes_narrow", "\xf0\x90\x8c\xb0", 1},
                                         width_case{"hot_beverage", "\xe2\x98\x95", 2},
                                         width_case{"watch", "\xe2\x8c\x9a", 2},
                                         width_case{"fullwidth_sign", "\xef\xbf\xa6", 2},
                                         width_case{"narrow_past_a_wide_symbol", "\xe2\x98\x96", 1},
                                         width_case{"wide_emoji", "\xf0\x9f\x9b\xbc", 2},
                                         width_case{"first_wide", "\xe1\x84\x80", 2},
                                         width_case{"last_wide", "\xf0\xbf\xbf\xbd", 2},
                                         width_case{"cut_short", "a\xe6\xbc", 3},
                                         width_case{"stray_continuation", "\x80\x80", 2},
                                         width_case{"overlong", "\xc0\xaf", 2},
                                         width_case{"surrogate", "\xed\xa0\x80", 3},
                                         width_case{"past_the_last", "\xf4\x90\x80\x80", 4}),
                         [](const auto& info) { return std::string(info.param.what); });

// ASCII only, so that its length in bytes is also its width in columns.
constexpr std::string_view figures = "12 of 256 MiB, 3 MiB/s, 81 s left"; // 33 columns

struct line_case {
    const char* what;
    std::string name;
    std::string_view figures;
    // Zero stands for a width that is not known: nothing is cut then.
    std::size_t width;
    // Columns that the line drawn before took up, which this one has to cover.
    std::size_t shown;
    std::string drawn; // name, separator and figures
    std::size_t columns;
    // Spaces wanted after the text to wipe what is left of the line before: the smaller of shown
    // and width - 1, less columns, and never below zero.
    std::size_t blanks;
};

void PrintTo(const line_case& c, std::ostream* os) {
    *os << c.what;
}

class progress_line : public testing::TestWithParam<line_case> {};

TEST_P(progress_line, fits_the_terminal_and_covers_the_line_before) {
    const line_case& c = GetParam();
    const progress_frame frame = fit_progress_line(c.name, c.figures, c.width, c.shown);
    EXPECT_EQ(std::string(frame.name) + std::string(frame.separator) + std::string(frame.figures),
              c.drawn);
    EXPECT_EQ(frame.columns, c.columns);
    // The name is measured in columns, since it may hold wide or multibyte characters; the other
    // two parts are ASCII, where the size will do.
    EXPECT_EQ(columns_of(frame.name) + frame.separator.size() + frame.figures.size(),
              frame.columns);
    EXPECT_EQ(frame.blanks, c.blanks);
    if (c.width != 0) {
        // Strictly less: the last column stays free even when blanks are added.
        EXPECT_LT(frame.columns + frame.blanks, c.width);
    }
}

// A name as every line shows it.
std::string shown(const std::string& name) {
    char room[256];
    // One call has to yield the whole quoted name, so names given here must fit the buffer in
    // their quoted form.
    quoted_name quoted(name);
    return {room, quoted.next(room, sizeof room)};
}

// Parentheses are needed: braces would make a string of two characters, not 59.
const std::string long_name(59, 'n');
const std::string accented = repeated("\xc3\xa9", 59);
const std::string wide = repeated("\xe6\xbc\xa2", 30);
const std::string hot_beverages = repeated("\xe2\x98\x95", 40);

// At width 80, 79 columns may be used; the figures take 33 and the separator 2, which leaves 44
// for the name: 44 accented letters (88 bytes) or 22 wide ones (66 bytes). At 81 there are 45, but
// half a wide character cannot be drawn, so the line stays at 79. At 36 nothing is left, so name
// and separator both go; at 30 the figures themselves are cut to 29. An escape is kept or dropped
// with its quotes: at 44 the tab's fills the 8 columns exactly and the b is lost.
INSTANTIATE_TEST_SUITE_P(
    frames, progress_line,
    testing::Values(
        line_case{"fits", "a.dat", figures, 80, 0, "a.dat: " + std::string(figures), 40, 0},
        line_case{"width_unknown", long_name, figures, 0, 0,
                  long_name + ": " + std::string(figures), 94, 0},
        line_case{"name_cut_at_80", long_name, figures, 80, 0,
                  long_name.substr(0, 44) + ": " + std::string(figures), 79, 0},
        line_case{"name_cut_at_40", long_name, figures, 40, 0,
                  long_name.substr(0, 4) + ": " + std::string(figures), 39, 0},
        line_case{"no_room_for_a_name", long_name, figures, 36, 0, std::string(figures), 33, 0},
        line_case{"figures_cut", long_name, figures, 30, 0, std::string(figures.substr(0, 29)), 29,
                  0},
        line_case{"one_column", "a.dat", figures, 1, 0, "", 0, 0},
        line_case{"accented_name_cut_by_character", accented, figures, 80, 0,
                  accented.substr(0, 88) + ": " + std::string(figures), 79, 0},
        line_case{"wide_name_cut_by_column", wide, figures, 80, 0,
                  wide.substr(0, 66) + ": " + std::string(figures), 79, 0},
        line_case{"wide_character_not_split_over_the_last_column", wide, figures, 81, 0,
                  wide.substr(0, 66) + ": " + std::string(figures), 79, 0},
        line_case{"wide_symbols_cut_by_column", hot_beverages, figures, 80, 0,
                  hot_beverages.substr(0, 66) + ": " + std::string(figures), 79, 0},
        line_case{"newline_drawn_as_its_escape", shown("no\nsuch.dat"), figures, 80, 0,
                  "'no'$'\\n''such.dat': " + std::string(figures), 54, 0},
        line_case{"tab_drawn_as_its_escape_and_cut_by_column", shown("a\tb"), figures, 44, 0,
                  "'a'$'\\t': " + std::string(figures), 43, 0},
        line_case{"escape_character_drawn_as_its_escape", shown("\x1b[2J"), figures, 80, 0,
                  "''$'\\033''[2J': " + std::string(figures), 49, 0},
        line_case{"shorter_than_the_line_before", "a.dat", figures, 80, 47,
                  "a.dat: " + std::string(figures), 40, 7},
        line_case{"line_before_wider_than_the_terminal_now", "a.dat", figures, 30, 60,
                  std::string(figures.substr(0, 29)), 29, 0},
        line_case{"blanking", "", "", 80, 47, "", 0, 47},
        line_case{"blanking_in_a_narrower_terminal", "", "", 40, 47, "", 0, 39}),
    [](const auto& info) { return std::string(info.param.what); });

} // namespace
