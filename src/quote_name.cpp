/*
 * Turns a file name into text that a shell reads back as the same name, and writes it within a
 * line of output. The constructor of quoted_name reads the whole name once to settle its style,
 * because the first byte shown may already be a quote; next then reads it again and puts out
 * pieces until done. Both passes split the name with first_character, so they agree on where each
 * character ends. write_named_line drives next into a buffer on its stack, which it empties
 * whenever the next piece might not fit.
 */
#include "quote_name.hpp"

namespace {

// What a character makes of the name around it.
struct character_needs {
    bool quotes = false;         // the name is quoted
    // One character without this rules out double quotes for the whole name.
    bool kept_in_double = false; // the name may be in double quotes for all of this one
};

bool is_printable(const utf8_character& character) {
    const char32_t code_point = character.code_point;
    return character.well_formed && code_point >= 0x20 &&
           (code_point < 0x7F || code_point > 0x9F) && code_point != 0x2028 && code_point != 0x2029;
}

// As the core utilities tell them: a shell takes these for something of its own wherever they
// stand; # and ~ at the start of a word only, { and } only as a word of their own.
character_needs needs_of(const utf8_character& character, std::size_t at, std::size_t name_size) {
    if (!is_printable(character)) {
        // Only the single-quoted style can switch to $'...', so double quotes are ruled out as
        // well.
        return {.quotes = true};
    }
    if (character.code_point >= 0x80) {
        return {.kept_in_double = true};
    }
    const auto ascii = static_cast<char>(character.code_point);
    if (std::string_view("!\"$&()*;<=>?[\\^`|").find(ascii) != std::string_view::npos) {
        return {.quotes = true};
    }
    switch (ascii) {
    case ' ':
    case '\'':
        return {.quotes = true, .kept_in_double = true};
    case '#':
    case '~':
        // Past the start, # and ~ ask for no quotes yet still rule out double quotes: it's#1 is
        // shown as 'it'\''s#1'.
        return {.quotes = at == 0, .kept_in_double = at == 0};
    case '{':
    case '}':
        return {.quotes = name_size == 1, .kept_in_double = name_size == 1};
    default:
        return {.kept_in_double = true};
    }
}

// The escape of $'...' for a byte: its letter, or its value in octal.
std::size_t escape(unsigned char byte, char* out) {
    constexpr std::string_view letters = "abtnvfr"; // bytes 7 to 13
    out[0] = '\\';
    if (byte >= 7 && byte <= 13) {
        out[1] = letters[byte - 7];
        return 2;
    }
    // Always three digits, the most that such an escape takes, so that a digit following in the
    // name is not read as part of it. Byte 27 gives 0, 3, 3: \033.
    out[1] = static_cast<char>('0' + (byte >> 6));
    out[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    out[3] = static_cast<char>('0' + (byte & 7));
    return 4;
}

std::size_t put(std::string_view text, char* out) {
    return text.copy(out, text.size());
}

} // namespace

utf8_character first_character(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {.length = 1, .code_point = lead, .well_formed = true};
    }
    // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms, and
    // from 0xF5 on the value would pass U+10FFFF.
    const std::size_t length = lead < 0xC2   ? 1
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 1;
    if (length == 1 || text.size() < length) {
        // The default length of 1 moves the caller on by a single byte, so the bytes after a bad
        // lead are looked at afresh.
        return {};
    }
    // Keeps the lead's payload bits: five, four or three for lengths 2, 3 and 4. For C3 A9, 0xC3
    // leaves 3, and 3 << 6 | 0x29 is 0xE9.
    char32_t code_point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        code_point = code_point << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and what lies past the last code point are no characters.
    constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < lowest[length] || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        code_point > 0x10FFFF) {
        return {};
    }
    return {.length = length, .code_point = code_point, .well_formed = true};
}

quoted_name::quoted_name(std::string_view name) : name_(name) {
    bool quotes = name.empty();
    bool single_quote = false;
    bool kept_in_double = true;
    for (std::size_t at = 0; at < name.size();) {
        const utf8_character character = first_character(name.substr(at));
        const character_needs needs = needs_of(character, at, name.size());
        quotes = quotes || needs.quotes;
        kept_in_double = kept_in_double && needs.kept_in_double;
        single_quote = single_quote || (character.well_formed && character.code_point == '\'');
        at += character.length;
    }
    // it's here gets double quotes, while it's $5 gets single ones, since $ is not kept in double
    // quotes.
    style_ = !quotes                          ? style::as_it_is
             : single_quote && kept_in_double ? style::double_quotes
                                              : style::single_quotes;
    state_ = style_ == style::as_it_is ? state::within : state::opening;
}

std::size_t quoted_name::next(char* out, std::size_t room) {
    std::size_t used = 0;
    const char quote = style_ == style::double_quotes ? '"' : '\'';
    for (;;) {
        // A name shown as it is has no quote to close.
        if (state_ == state::within && next_ == name_.size()) {
            state_ = style_ == style::as_it_is ? state::done : state::closing;
        }
        // The longest piece is '$' with an octal escape, 7 bytes, so checking for piece_room
        // before each one keeps the writes within room. With less room than that from the start,
        // nothing is put and the state stays short of done, unless the name has already ended.
        if (state_ == state::done || room - used < piece_room) {
            break;
        }
        char* const piece = out + used;
        if (state_ != state::within) {
            piece[0] = quote;
            used += 1;
            state_ = state_ == state::opening ? state::within : state::done;
        } else {
            const utf8_character character = first_character(name_.substr(next_));
            if (style_ != style::single_quotes) {
                // The other two styles copy bytes unchanged, which holds because needs_of sends
                // every name with an unprintable character here.
                used += put(name_.substr(next_, character.length), piece);
            } else if (!is_printable(character)) {
                // A byte at a time: what follows the first byte of a character that is not
                // printable begins no character, and is escaped as well.
                const std::size_t opened = escaping_ ? 0 : put("'$'", piece);
                escaping_ = true;
                used += opened + escape(static_cast<unsigned char>(name_[next_]), piece + opened);
                next_ += 1;
                continue;
            } else if (character.code_point == '\'') {
                // Its first quote closes whichever quoting is open, plain or $'...', and its last
                // opens plain quotes, so no '' is needed after an escape.
                used += put("'\\''", piece);
                escaping_ = false;
            } else {
                // The first of the two quotes ends $'...' and the second opens plain quotes again:
                // a, newline, b becomes 'a'$'\n''b'.
                const std::size_t reopened = escaping_ ? put("''", piece) : 0;
                escaping_ = false;
                used += reopened + put(name_.substr(next_, character.length), piece + reopened);
            }
            next_ += character.length;
        }
    }
    return used;
}

os_error write_named_line(os_stream stream, std::initializer_list<std::string_view> before,
                          std::string_view name, std::initializer_list<std::string_view> after) {
    char line[4096];
    std::size_t used = 0;
    os_error failure = 0;
    auto write = [&](std::string_view text) {
        const os_error error = os_write(stream, {text});
        // Later pieces are still written after a failure, but only the first error is kept.
        failure = failure != 0 ? failure : error;
    };
    auto flush = [&] {
        if (used != 0) {
            write({line, used});
            used = 0;
        }
    };
    auto add = [&](std::string_view piece) {
        if (piece.size() > sizeof line - used) {
            flush();
        }
        // A piece larger than the whole buffer goes out directly; the flush above has already
        // written what comes before it, so the order holds.
        if (piece.size() > sizeof line) {
            write(piece);
        } else {
            used += put(piece, line + used);
        }
    };
    for (const std::string_view piece : before) {
        add(piece);
    }
    for (quoted_name shown(name); !shown.done();) {
        // Without this flush, next would return 0 near the end of the buffer and the loop would
        // not end.
        if (sizeof line - used < quoted_name::piece_room) {
            flush();
        }
        used += shown.next(line + used, sizeof line - used);
    }
    for (const std::string_view piece : after) {
        add(piece);
    }
    flush();
    return failure;
}
