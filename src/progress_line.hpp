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
#include <cstdint>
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

// Runs walk(context) on this thread while a thread of its own draws the progress line of the FILE
// named name on standard error, from length, the end of the walk as taken before it, and
// walked(context), how far it is. The line shows once the walk has lasted a second, so that
// quick ones show none, and is redrawn a few times a second, fitted to the terminal's width as it
// is at each frame; it is blanked when the walk ends, so that no later line mixes with it. Where
// the drawing thread cannot be started, the walk runs without the line.
// Threads: walked is called from the drawing thread while walk runs, so it must read only what
// the walk's threads keep atomic; the drawing thread owns all the rest of the line's state, and
// learns the walk's end from one atomic flag.
void with_progress(const char* name, std::uint64_t length, std::uint64_t (*walked)(void*),
                   void (*walk)(void*), void* context);
// The same for file, whose length() and walked() say as above, and walk, a function object.
template <class walked_file, class function>
void with_progress(const char* name, const walked_file& file, function& walk) {
    struct both {
        const walked_file& file;
        function& walk;
    } parts{file, walk};
    // The length at the open, which the walk never goes past.
    with_progress(
        name, file.length(), [](void* p) { return static_cast<both*>(p)->file.walked(); },
        [](void* p) { static_cast<both*>(p)->walk(); }, &parts);
}
