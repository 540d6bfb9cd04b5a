#pragma once

// The progress line of zeroscrub-file, fitted to the terminal it is drawn on. A line wider than
// the terminal would wrap, and the return to its start that redraws and blanks it would reach
// back only to the start of its last row, leaving the rows above it on the screen. So the line
// takes at most one column less than the terminal has (a console that is written in its last
// column moves on to the next row at once), counted in the columns its characters take, not in
// bytes: a name is UTF-8, and East Asian wide characters take two columns each. The name is
// drawn as every line shows it (quote_name.hpp), so that a control character in it neither moves
// the cursor nor takes a width of its own: its escape is drawn, and counted as drawn.

#include <cstddef>
#include <string_view>

// How many columns text takes on a terminal. A byte that does not belong to a well-formed
// UTF-8 character counts as one column, as the replacement character a terminal shows for it.
std::size_t columns_of(std::string_view text);

// What to draw of the line "NAME: FIGURES" over the one drawn before, which took shown columns,
// with the name as shown (quoted_name); width is that of the terminal, 0 where it is not known.
// Where the line is too wide, the name is cut short so that the figures fit, and where even they do
// not, the name is left out and the figures cut short. With no name and no figures, it is what
// blanks the line drawn before.
struct progress_frame {
    std::string_view name;      // the start of the name that fits, or none
    std::string_view separator; // ": " after a name, or none
    std::string_view figures;   // the start of the figures that fits
    std::size_t columns = 0;    // how many the three take
    std::size_t blanks = 0;     // spaces after them, to cover what the line before held past them
};
progress_frame fit_progress_line(std::string_view name, std::string_view figures, std::size_t width,
                                 std::size_t shown);
