// The programs started without standard input, output or error, which the FILEs they open must
// never stand in for; and a standard output that loses one line and takes the next.

#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The descriptors a run starts without, and the options it is given before its FILEs.
struct without_descriptors {
    const char* name;
    std::vector<std::string> options;
    bool input_closed;
    bool output_closed;
    bool error_closed;
};

void PrintTo(const without_descriptors& run, std::ostream* os) {
    *os << run.name;
}

const without_descriptors runs_without[] = {
    {"error_with_several_files_at_once", {"-j", "8"}, false, false, true},
    {"output_and_error_with_several_files_at_once", {"-v", "-j", "8"}, false, true, true},
    {"all_three_with_several_files_at_once", {"-v", "-j", "8"}, true, true, true},
    {"output_and_error_one_file_after_another", {"-v"}, false, true, true},
};

class zeroscrub_file_without : public testing::TestWithParam<without_descriptors> {};

// Many FILEs, every other one missing, so that lines are due on standard error while threads
// hold FILEs open, and on standard output with -v: every FILE is cleaned and keeps its length,
// with none of the lines in it. (Before the program opened the null device in their place, a
// run without standard output and error grew a few FILEs in every run.)
TEST_P(zeroscrub_file_without, standard_descriptors_no_file_gets_their_lines) {
    const without_descriptors& given = GetParam();
    const scratch_dir dir;
    std::vector<std::string> args = given.options;
    std::vector<std::pair<std::string, bytes>> files;
    for (int i = 0; i < 200; ++i) {
        const std::string name = std::string("f").append(std::to_string(i));
        args.push_back(name);
        if (i % 2 == 0) {
            files.emplace_back(name, mixed_bytes(64 << 10, 3, static_cast<unsigned>(i)));
            write_file(dir / name, files.back().second);
        }
    }

    const run_result run =
        run_zeroscrub(dir.path(), {.args = args,
                                   .program = ZEROSCRUB_FILE_PATH,
                                   .input_closed = given.input_closed,
                                   .error_closed = given.error_closed,
                                   .output = given.output_closed ? standard_output::closed
                                                                 : standard_output::captured});

    // A missing FILE, and with -v lines that had no standard output to go to.
    const bool verbose = std::find(args.begin(), args.end(), "-v") != args.end();
    EXPECT_EQ(run.status, verbose && given.output_closed ? 2 : 1) << run.err;
    for (const auto& [name, content] : files) {
        EXPECT_TRUE(read_file(dir / name) == scrubbed(content)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zeroscrub_file_without, testing::ValuesIn(runs_without),
                         [](const auto& info) { return std::string(info.param.name); });

// Started without standard input and error, under a limit of two descriptors: the null device
// takes the place of standard input, and none is left for standard error. Either program then
// cleans nothing, with status 2, not the status of a file it could not open.
TEST(without_a_descriptor_for_standard_error, nothing_is_cleaned_and_the_status_is_2) {
    if (emulated()) {
        GTEST_SKIP() << "the limit would be the emulator's, which needs descriptors of its own";
    }
    if (address_sanitizer || thread_sanitizer) {
        GTEST_SKIP() << "the sanitizers' start spins where it can open no descriptor";
    }
    const scratch_dir dir;
    if (run_zeroscrub(dir.path(), {.args = {"--version"}, .program = "prlimit"}).status != 0) {
        GTEST_SKIP() << "no prlimit to start the programs under a limit";
    }
    const bytes content = {'a', 0, 'b'};
    for (const std::string& program :
         {std::string(ZEROSCRUB_PATH), std::string(ZEROSCRUB_FILE_PATH)}) {
        write_file(dir / "content2.txt", content);

        const run_result run =
            run_zeroscrub(dir.path(), {.args = {"--nofile=2", program, "content2.txt"},
                                       .program = "prlimit",
                                       .input_closed = true,
                                       .error_closed = true});

        EXPECT_EQ(run.status, 2) << program;
        EXPECT_EQ(run.out, "") << program;
        EXPECT_EQ(read_file(dir / "content2.txt"), content) << program;
    }
}

// A fault that no page can be put in place of, whose line is due on standard error while the
// file is open: without standard output and error, the file would be given the number of
// standard error, and the line would be written into it. Each program is run so.
TEST(without_standard_output_and_error, the_line_of_a_fault_goes_into_no_file) {
    if (address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer takes SIGBUS for itself, and must be loaded first";
    }
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::vector<std::string> preload = {std::string("LD_PRELOAD=") +
                                              PRELOAD_NO_FAULT_PAGE_PATH};
    for (const std::string& program :
         {std::string(ZEROSCRUB_PATH), std::string(ZEROSCRUB_FILE_PATH)}) {
        write_file(dir / "content2.txt", mixed_bytes(300000, 3, 8));

        const run_result run = run_zeroscrub(dir.path(), {.args = {"content2.txt"},
                                                          .program = program,
                                                          .environment = preload,
                                                          .error_closed = true,
                                                          .output = standard_output::closed});

        EXPECT_EQ(run.status, 2) << program;
        // The fault's shortening left the file empty, and nothing was written into it since.
        EXPECT_EQ(read_file(dir / "content2.txt"), bytes{}) << program;
    }
}

// A standard output that loses lines and fails its close, as the preloaded library makes it.
std::vector<std::string> output_failing_after(long lost_lines) {
    return {std::string("LD_PRELOAD=") + PRELOAD_OUTPUT_FAILS_PATH,
            "PRELOAD_LOST_LINES=" + std::to_string(lost_lines)};
}

// The first line of -v is lost with EIO, the second with ENOSPC, the later ones get out: the run
// still fails, with the first failure's reason, not a later one's nor that of the close.
TEST(zeroscrub_file_output, a_later_line_written_hides_no_earlier_one_lost) {
    if (address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer must be loaded before any other library";
    }
    const scratch_dir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", "a", "b", "c"},
          std::vector<std::string>{"-v", "-j", "2", "a", "b", "c"}}) {
        for (const char* name : {"a", "b", "c"}) {
            write_file(dir / name, {'a', 0, 'b'});
        }
        const run_result run = run_zeroscrub(
            dir.path(),
            {.args = args, .program = ZEROSCRUB_FILE_PATH, .environment = output_failing_after(2)});

        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_EQ(run.out, "c: 1 zero byte replaced\n");
        EXPECT_EQ(run.err,
                  "zeroscrub-file: write error: " + std::string(std::strerror(EIO)) + "\n");
    }
}

// Standard output is closed, and its close checked, where something was written to it, and only
// there: every line got out and the close fails; nothing was due there, and only standard error
// was written to.
struct output_close_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

void PrintTo(const output_close_case& given, std::ostream* os) {
    *os << given.name;
}

const output_close_case output_close_cases[] = {
    {"of_the_lines_of_verbose",
     {"-v", "data"},
     2,
     "zeroscrub-file: write error: " + std::string(std::strerror(EDQUOT)) + "\n"},
    {"of_the_version",
     {"--version"},
     2,
     "zeroscrub-file: write error: " + std::string(std::strerror(EDQUOT)) + "\n"},
    {"of_a_check_that_found_nothing", {"--check", "clean"}, 0, ""},
    {"of_verbose_where_every_file_failed",
     {"-v", "missing"},
     1,
     "zeroscrub-file: missing: " + std::string(std::strerror(ENOENT)) + "\n"},
};

class zeroscrub_file_output_close : public testing::TestWithParam<output_close_case> {};

TEST_P(zeroscrub_file_output_close, fails_the_run_only_where_something_was_written) {
    if (address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer must be loaded before any other library";
    }
    const output_close_case& given = GetParam();
    const scratch_dir dir;
    write_file(dir / "data", {'a', 0, 'b'});
    write_file(dir / "clean", {'o', 'k'});

    const run_result run = run_zeroscrub(dir.path(), {.args = given.args,
                                                      .program = ZEROSCRUB_FILE_PATH,
                                                      .environment = output_failing_after(0)});

    EXPECT_EQ(run.status, given.status);
    EXPECT_EQ(run.err, given.err);
}

INSTANTIATE_TEST_SUITE_P(cases, zeroscrub_file_output_close, testing::ValuesIn(output_close_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
