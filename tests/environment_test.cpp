// The environment variables that only diagnosis sets: a value that a program does not know is
// told on standard error, a line each, naming those it knows, and the run goes on as without it.

#include "support.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// Runs one of the two programs on a file with zeros, once for each row of a table that sets or
// unsets the two variables, and compares the whole of standard error with the row's text. Status
// 0, an empty standard output and a file fully cleaned show that the run went on.
struct environment_case {
    const char* name;
    bool file_program; // zeroscrub-file, else zeroscrub
    const char* scan;  // ZEROSCRUB_SCAN, or null for unset
    const char* threads;
    // All of standard error, each line ending in \n until the test puts in the system's line end;
    // empty where nothing is to be told.
    const char* told;
};

constexpr const char* known_paths = "known: avx512, avx2, sse2, neon, portable\n";

const std::string scan_foo =
    std::string("zeroscrub: ZEROSCRUB_SCAN \"foo\" is not known; ") + known_paths;
const std::string threads_zero =
    "zeroscrub: ZEROSCRUB_THREADS \"0\" is not known; known: 1 to 4096\n";
const std::string file_scan_foo =
    std::string("zeroscrub-file: ZEROSCRUB_SCAN foo is not known; ") + known_paths;
// The trailing blank alone makes the value unknown, and has it quoted where foo stands bare.
const std::string file_scan_spaced =
    std::string("zeroscrub-file: ZEROSCRUB_SCAN 'avx2 ' is not known; ") + known_paths;
// The order counts: the scan's line comes before that of the threads.
const std::string both = scan_foo + threads_zero;
const std::string threads_large =
    "zeroscrub: ZEROSCRUB_THREADS \"4097\" is not known; known: 1 to 4096\n";

// Rows keep pointers from c_str(), so the strings must be defined above the table, to be
// initialised before it and outlive it.
const environment_case environment_cases[] = {
    {"unset", false, nullptr, nullptr, ""},
    {"empty", false, "", "", ""},
    {"known", false, "portable", "2", ""},
    {"known_path_the_processor_may_lack", false, "neon", nullptr, ""},
    {"scan_not_known", false, "foo", nullptr, scan_foo.c_str()},
    {"best_not_known", false, "best", nullptr,
     "zeroscrub: ZEROSCRUB_SCAN \"best\" is not known; known: avx512, avx2, sse2, neon, "
     "portable\n"},
    {"threads_not_known", false, nullptr, "0", threads_zero.c_str()},
    {"threads_past_the_most", false, nullptr, "4097", threads_large.c_str()},
    {"both_not_known", false, "foo", "0", both.c_str()},
    {"file_unset", true, nullptr, nullptr, ""},
    {"file_scan_not_known", true, "foo", nullptr, file_scan_foo.c_str()},
    {"file_scan_quoted_as_names", true, "avx2 ", nullptr, file_scan_spaced.c_str()},
    {"file_reads_no_threads", true, nullptr, "0", ""},
};

class environment : public testing::TestWithParam<environment_case> {};

TEST_P(environment, values_not_known_are_told_and_the_run_goes_on) {
    const environment_case& c = GetParam();
    const scratch_dir dir;
    const bytes content = records(100000);
    write_file(dir / "content2.txt", content);
    // Both are set before the child starts, since it takes its environment then.
    const scoped_environment scan("ZEROSCRUB_SCAN", c.scan);
    const scoped_environment threads("ZEROSCRUB_THREADS", c.threads);

    const run_result run =
        c.file_program
            ? run_zeroscrub(dir.path(), {.args = {"content2.txt"}, .program = ZEROSCRUB_FILE_PATH})
            : run_zeroscrub(dir.path());

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    // A line ends as the system's lines do.
    std::string told = c.told;
    // The search resumes past the whole line end put in: with "\r\n" for a \n at 5, it goes on at
    // 7, where from 5 it would find the same \n forever.
    for (std::size_t at = told.find('\n'); at != std::string::npos;
         at = told.find('\n', at + line_end.size())) {
        told.replace(at, 1, line_end);
    }
    EXPECT_EQ(run.err, told);
    EXPECT_TRUE(read_file(dir / "content2.txt") == scrubbed(content));
}

INSTANTIATE_TEST_SUITE_P(variables, environment, testing::ValuesIn(environment_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
