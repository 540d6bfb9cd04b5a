// The harness that runs programs as children, on a stand-in program: the arguments arrive as
// given, the child runs in its directory, its output and exit status come back whole, and it can
// be killed; its standard input is empty. On Windows this is command-line quoting and
// CreateProcessW; under an emulator, the emulator's start of each child.

#include "support.hpp"

#include <csignal>
#include <gtest/gtest.h>

namespace {

struct arguments {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const arguments& given, std::ostream* os) {
    *os << given.name;
}

const arguments argument_lists[] = {
    {"none", {}},
    {"plain", {"a", "--help", "-n"}},
    {"blanks", {"two words", " ", "\ttab"}},
    {"empty", {"", "x", ""}},
    {"quotes", {"\"", "say \"hi\"", "a\"b"}},
    {"backslashes", {"\\", "a\\b", "end\\", "two words\\", "\\\"", "\\\\\"x"}},
    {"beyond_the_ansi_code_page", {"dātā", "Ωmega", "日本語 名前"}},
};

class child_process : public testing::TestWithParam<arguments> {};

TEST_P(child_process, gets_its_arguments_and_directory_and_gives_back_output_and_status) {
    const scratch_dir dir;
    write_file(dir / "content2.txt", {'h', 'e', 'r', 'e'});

    const run_result run = child(dir.path(), {GetParam().args, false, CHILD_HELPER_PATH}).finish();

    std::string lines;
    for (const std::string& arg : GetParam().args) {
        lines += arg + line_end;
    }
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, lines);
    EXPECT_EQ(run.err, "here");
}

INSTANTIATE_TEST_SUITE_P(arguments, child_process, testing::ValuesIn(argument_lists),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever the tests' own standard input holds, and even where no child can inherit it, a child
// reads an empty one without a failure.
TEST(child_process_input, is_empty) {
    const scratch_dir dir;
    const own_input_from typed(dir / "typed", {'t', 'y', 'p', 'e', 'd'});

    const run_result run = child(dir.path(), {{"--input"}, false, CHILD_HELPER_PATH}).finish();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
}

TEST(child_process_kill, ends_it_at_once) {
    const scratch_dir dir;
    child run(dir.path(), {{"--wait"}, false, CHILD_HELPER_PATH});

    run.kill();
    const run_result result = run.finish();

    EXPECT_EQ(result.status, -1);
#if !defined(_WIN32)
    EXPECT_EQ(result.signal, SIGKILL);
#endif
}

} // namespace
