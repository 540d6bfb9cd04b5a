#pragma once

// How zeroscrub-file shows a FILE's name in every line that it writes: quoted as the GNU core
// utilities quote names for a shell (their "shell-escape" style), only where the name needs it,
// so that a name never splits a line in two, never sends a terminal a control character, and
// can be pasted back into a shell as the same name.
//
// - A name of letters, digits and the characters that no shell takes for anything special
//   (and of any printable character beyond ASCII) is shown as it is: app.log, dātā.
// - Any other, and the empty name, is shown in single quotes: 'old records.dat', '#1', ''.
// - A single quote is shown as '\'' within them, but a name whose only need of quotes is a
//   single quote, or that and the characters that double quotes keep as they are, is shown in
//   double quotes instead: "it's here".
// - A character that is not printable (the controls of ASCII and Latin-1, DEL, U+2028 and
//   U+2029) and a byte that begins no well-formed UTF-8 character are shown as the escapes of
//   bash's $'...': 'no'$'\n''such', ''$'\033''[1m', 'a'$'\377''b'; a character of several bytes
//   is escaped a byte at a time, as $'\302\205'.
//
// Unlike the core utilities in a UTF-8 locale, a printable character that Unicode has not yet
// assigned is shown as it is: it breaks no line, and telling it would take all of Unicode's
// tables. Names are taken as UTF-8 whatever the locale, as every system here gives them.

#include "os.hpp"

#include <cstddef>
#include <initializer_list>
#include <string_view>

// The character that text, which is not empty, starts with: its length in bytes and its code
// point; a byte that begins no well-formed UTF-8 character (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a value past U+10FFFF) stands alone, with
// well_formed false.
struct utf8_character {
    std::size_t length = 1;
    char32_t code_point = 0;
    bool well_formed = false;
};
utf8_character first_character(std::string_view text);

// A name as shown, made a piece at a time into room of the caller's, so that a name of any
// length is shown whole without memory of its own. Threads: an object is one thread's.
class quoted_name {
  public:
    explicit quoted_name(std::string_view name);

    // Puts the next pieces of the name as shown at out, as many as fit in room; returns how many
    // bytes. Each piece is whole: a character of the name, with what quotes or escapes it, never
    // more than piece_room bytes.
    std::size_t next(char* out, std::size_t room);
    [[nodiscard]] bool done() const { return state_ == state::done; }

    static constexpr std::size_t piece_room = 8;

  private:
    enum class state { opening, within, closing, done };
    enum class style { as_it_is, double_quotes, single_quotes };

    std::string_view name_;
    std::size_t next_ = 0; // the first byte of the name not yet shown
    style style_ = style::as_it_is;
    state state_ = state::opening;
    bool escaping_ = false; // within $'...'
};

// Writes to stream the pieces before, the name as shown, and the pieces after: in one write
// where the line fits in a few KiB, as every line but one of a name of thousands of bytes does,
// so that lines from other processes do not come into it. The first failure, as os_write gives
// it.
os_error write_named_line(os_stream stream, std::initializer_list<std::string_view> before,
                          std::string_view name, std::initializer_list<std::string_view> after);
