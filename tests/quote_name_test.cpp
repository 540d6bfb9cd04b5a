// A FILE's name as every line shows it: as it is where a shell would take it so, quoted as the
// core utilities quote it otherwise, and in any case as text that a shell takes back as the
// name, one line long, with no control character.

#include "quote_name.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

struct quoting_case {
    const char* what;
    std::string name;
    std::string shown;
};

void PrintTo(const quoting_case& c, std::ostream* os) {
    *os << c.what;
}

// Made in pieces of the least room that a piece may take, so that every piece is whole.
std::string shown_in_least_room(const std::string& name) {
    std::string shown;
    quoted_name quoted(name);
    char room[quoted_name::piece_room];
    while (!quoted.done()) {
        const std::size_t length = quoted.next(room, sizeof room);
        EXPECT_NE(length, 0U);
        shown.append(room, length);
    }
    return shown;
}

class quoting : public testing::TestWithParam<quoting_case> {};

TEST_P(quoting, is_that_of_the_core_utilities_for_a_shell) {
    const quoting_case& c = GetParam();
    char room[256];
    quoted_name quoted(c.name);
    const std::size_t length = quoted.next(room, sizeof room);
    EXPECT_TRUE(quoted.done());
    EXPECT_EQ(std::string(room, length), c.shown);
    EXPECT_EQ(shown_in_least_room(c.name), c.shown);
}

// Each as GNU coreutils 9.1 shows it (printf %q, ls --quoting-style=shell-escape) in a UTF-8
// locale, but for two that hold a single quote and an escape: there quote_before_newline begins
// with a needless '', and newline_around_a_quote reads back as another name ('\n'... is a
// backslash and an n).
INSTANTIATE_TEST_SUITE_P(
    names, quoting,
    testing::Values(
        quoting_case{"plain", "records.dat", "records.dat"},
        quoting_case{"safe_punctuation", "a%+,-./:@]_z", "a%+,-./:@]_z"},
        quoting_case{"dash_first", "-n", "-n"},
        quoting_case{"space", "old records.dat", "'old records.dat'"},
        quoting_case{"empty", "", "''"}, quoting_case{"shell_special", "a$b", "'a$b'"},
        quoting_case{"backslash", "a\\b", "'a\\b'"}, quoting_case{"hash_first", "#1", "'#1'"},
        quoting_case{"hash_later", "a#1", "a#1"}, quoting_case{"tilde_first", "~a", "'~a'"},
        quoting_case{"brace_alone", "{", "'{'"}, quoting_case{"brace_in_a_word", "{a}", "{a}"},
        quoting_case{"quote", "it's", "\"it's\""},
        quoting_case{"quote_and_space", "it's here", "\"it's here\""},
        quoting_case{"quote_and_shell_special", "it's $5", "'it'\\''s $5'"},
        quoting_case{"newline", "no\nsuch", "'no'$'\\n''such'"},
        quoting_case{"newline_first", "\nsuch", "''$'\\n''such'"},
        quoting_case{"newline_last", "such\n", "'such'$'\\n'"},
        quoting_case{"tab", "a\tb", "'a'$'\\t''b'"},
        quoting_case{"bell_and_carriage_return", "a\a\rb", "'a'$'\\a\\r''b'"},
        quoting_case{"controls_together", "a\n\tb", "'a'$'\\n\\t''b'"},
        quoting_case{"escape", "\x1b[1mbold", "''$'\\033''[1mbold'"},
        quoting_case{"delete", "a\x7f", "'a'$'\\177'"},
        quoting_case{"invalid_utf8",
                     "a\xff"
                     "b",
                     "'a'$'\\377''b'"},
        quoting_case{"utf8_cut_short", "\xe6\xbc.a", "''$'\\346\\274''.a'"},
        quoting_case{"surrogate", "\xed\xa0\x80", "''$'\\355\\240\\200'"},
        quoting_case{"latin1_control", "a\xc2\x85", "'a'$'\\302\\205'"},
        quoting_case{"line_separator", "a\xe2\x80\xa8", "'a'$'\\342\\200\\250'"},
        quoting_case{"paragraph_separator", "a\xe2\x80\xa9", "'a'$'\\342\\200\\251'"},
        quoting_case{"hot_beverage", "\xe2\x98\x95.txt", "\xe2\x98\x95.txt"},
        quoting_case{"accented", "d\xc4\x81t\xc4\x81", "d\xc4\x81t\xc4\x81"},
        quoting_case{"wide_with_space", "\xe6\xbc\xa2 x", "'\xe6\xbc\xa2 x'"},
        quoting_case{"quote_before_newline", "it's\n", "'it'\\''s'$'\\n'"},
        quoting_case{"newline_before_quote", "\n'", "''$'\\n'\\'''"},
        quoting_case{"control_before_quote", "\x01'", "''$'\\001'\\'''"},
        quoting_case{"newline_around_a_quote", "\n'\n", "''$'\\n'\\'''$'\\n'"}),
    [](const auto& info) { return std::string(info.param.what); });

// Each character that a shell takes for its own wherever it stands, inside a word too.
TEST(quoting, puts_in_single_quotes_a_name_with_a_character_special_to_a_shell) {
    for (const char special : std::string_view("!\"$&()*;<=>?[\\^`|")) {
        const std::string name = std::string("a") + special + "b";
        EXPECT_EQ(shown_in_least_room(name), "'" + name + "'") << special;
    }
}

} // namespace
