// The scan through the work file, in process: every zero byte becomes a space and nothing else
// changes, on every path the processor has, whatever the window size and whether windows are
// mapped or buffered.

#include "scrub_zero_bytes.hpp"
#include "stretch_cursor.hpp"
#include "support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What the processor has, asked here rather than of the scan: were the scan to take another
// path than the one asked for where the processor has it, that path would go untested, and
// its faults with it.
bool processor_has(scan_path path) {
#if defined(__GNUC__) && defined(__x86_64__)
    // Each needs what its target attribute lets the compiler use: AVX-512 implies AVX2, and AVX2
    // POPCNT.
    if (path == scan_path::avx512) {
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
    }
    if (path == scan_path::avx2) {
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
               __builtin_cpu_supports("popcnt") != 0;
    }
    if (path == scan_path::sse2) {
        return true;
    }
#elif defined(__GNUC__) && defined(__aarch64__) && !defined(__AARCH64EB__)
    if (path == scan_path::neon) {
        return true;
    }
#endif
    return path == scan_path::portable;
}

std::vector<scan_path> paths_here() {
    std::vector<scan_path> paths;
    for (const scan_path path : every_scan_path) {
        if (processor_has(path)) {
            paths.push_back(path);
        }
    }
    return paths;
}

scan_path fastest_here() {
    return paths_here().front();
}

struct strategy {
    const char* name;
    open_file::options options;
};

constexpr std::size_t page = 4096;

// Windows as small as one byte, read into the buffer or mapped, stores buffered or mapped a
// page (the smallest mapping) or the default size at a time.
const strategy strategies[] = {
    {"buffered_1", {1, page, false, false}},
    {"buffered_7", {7, page, false, false}},
    {"buffered_page", {page, page, false, false}},
    {"read_mapped_page_stores_buffered", {page, page, false, true}},
    {"mapped_7_in_pages", {7, page, true, true}},
    {"stores_mapped_1000_in_pages", {1000, page, true, false}},
    {"mapped_page", {page, page, true, true}},
    {"stores_mapped_page_in_default", {page, open_file::default_mapping_size, true, false}},
    {"mapped_page_in_default", {page, open_file::default_mapping_size, true, true}},
    {"stores_mapped_default", {.map_reads = false}},
    {"mapped_default", {}},
    {"mapping_of_no_size", {page, 0, true, true}},
};

struct pattern {
    const char* name;
    // Builds the file's content for a window of the given size.
    std::function<bytes(std::size_t window)> make;
};

void PrintTo(const strategy& how, std::ostream* os) {
    *os << how.name;
}
void PrintTo(const pattern& what, std::ostream* os) {
    *os << what.name;
}

bytes every_value_but_zero(std::size_t copies) {
    bytes content;
    for (std::size_t i = 0; i < copies; ++i) {
        for (int b = 1; b < 256; ++b) {
            content.push_back(static_cast<unsigned char>(b));
        }
    }
    return content;
}

// Zeros just before and just after the first three window boundaries, text in between.
bytes zeros_around_boundaries(std::size_t window) {
    bytes content(3 * window + 9, 'x');
    for (std::size_t boundary = window; boundary <= 3 * window; boundary += window) {
        content[boundary - 1] = 0;
        content[boundary] = 0;
    }
    return content;
}

// Runs of zeros of every length up to past two blocks, between gaps of text short enough that
// the blocks after the first zero all hold one, and of lengths that shift each run against the
// blocks it lands in.
bytes runs_of_every_length(std::size_t) {
    bytes content;
    for (std::size_t gap : {1, 2, 3, 5, 8, 13, 21, 34, 55}) {
        for (std::size_t run = 1; run <= 130; ++run) {
            content.insert(content.end(), run, 0);
            content.insert(content.end(), gap, 'x');
        }
    }
    return content;
}

const pattern patterns[] = {
    {"empty", [](std::size_t) { return bytes{}; }},
    {"single_zero", [](std::size_t) { return bytes{0}; }},
    {"no_zero", [](std::size_t w) { return every_value_but_zero(w / 255 + 3); }},
    {"all_zeros", [](std::size_t w) { return bytes(2 * w + 13, 0); }},
    {"zero_first_and_last",
     [](std::size_t) {
         return bytes{0, 'a', 'b', 'c', 0};
     }},
    {"walkthrough",
     [](std::size_t) {
         return bytes{65, 0, 66, 0, 0};
     }},
    {"zeros_around_boundaries", zeros_around_boundaries},
    {"text_mode_bytes_pass",
     [](std::size_t) {
         bytes content{13, 10, 0, 26, 0, 13, 0, 10, ' ', ' ', 0, ' '};
         for (int b = 128; b < 256; ++b) {
             content.push_back(static_cast<unsigned char>(b));
             content.push_back(0);
         }
         return content;
     }},
    {"every_other_byte",
     [](std::size_t w) {
         bytes content(2 * w + 37);
         for (std::size_t i = 0; i < content.size(); i += 2) {
             content[i] = 'a' + i % 26;
         }
         return content;
     }},
    {"mixed", [](std::size_t w) { return mixed_bytes(3 * w + 4099, 3, 7); }},
    {"sparse_zeros", [](std::size_t w) { return mixed_bytes(3 * w + 501, 40, 11); }},
    {"runs_of_every_length", runs_of_every_length},
};

// The file after the scan, which must also have counted every zero it replaced.
bytes scrub_through_work_file(const std::string& path, const strategy& how, scan_path scan) {
    const bytes before = read_file(path);
    open_file file(path.c_str(), how.options);
    stretch_cursor cursor(file);
    EXPECT_TRUE(file.is_open());
    EXPECT_EQ(scrub_zero_bytes(cursor, {scan}),
              static_cast<std::uint64_t>(std::count(before.begin(), before.end(), 0)));
    cursor.close();
    EXPECT_TRUE(file.close()) << std::strerror(file.error());
    return read_file(path);
}

class scan : public testing::TestWithParam<std::tuple<strategy, pattern>> {};

TEST_P(scan, replaces_exactly_the_zero_bytes) {
    const auto& [how, what] = GetParam();
    const scratch_dir dir;
    const bytes content = what.make(how.options.window_size);
    for (const scan_path path : paths_here()) {
        SCOPED_TRACE(scan_path_name(path));
        write_file(dir / "content2.txt", content);

        const bytes result = scrub_through_work_file(dir / "content2.txt", how, path);

        ASSERT_EQ(result.size(), content.size());
        EXPECT_EQ(result, scrubbed(content));
    }
}

INSTANTIATE_TEST_SUITE_P(
    patterns, scan, testing::Combine(testing::ValuesIn(strategies), testing::ValuesIn(patterns)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

class sparse_file : public testing::TestWithParam<strategy> {};

// Holes read as zeros, at the start, between data and at the end: all become spaces, and the
// data between them is scrubbed as ever.
TEST_P(sparse_file, holes_become_spaces) {
#if defined(_WIN32)
    GTEST_SKIP() << "the tests lay sparse files on POSIX systems only";
#else
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    // Holes of a window at least; shorter in the slower builds where the windows allow, as
    // windows of a byte walk them slowly.
    const std::size_t hole =
        std::max<std::size_t>((256 << 10) / test_size_divisor, GetParam().options.window_size);
    const bytes data = mixed_bytes(5000, 3, 9);
    for (const scan_path scan : paths_here()) {
        SCOPED_TRACE(scan_path_name(scan));
        const bytes content =
            write_sparse_file(path, 4 * hole + 3000, {{hole, data}, {3 * hole - 100, data}});

        EXPECT_TRUE(scrub_through_work_file(path, GetParam(), scan) == scrubbed(content));
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(strategies, sparse_file, testing::ValuesIn(strategies),
                         [](const auto& info) { return std::string(info.param.name); });

class unchanged_file : public testing::TestWithParam<strategy> {};

// A file without zeros must see no write at all: its modification time stays where it was.
TEST_P(unchanged_file, is_not_written) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = every_value_but_zero(40);
    write_file(path, content);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::hours(24 * 365 * 20));
    const auto long_ago = std::filesystem::last_write_time(path);

    EXPECT_EQ(scrub_through_work_file(path, GetParam(), scan_path::best), content);

    EXPECT_EQ(std::filesystem::last_write_time(path), long_ago);
}

INSTANTIATE_TEST_SUITE_P(strategies, unchanged_file, testing::ValuesIn(strategies),
                         [](const auto& info) { return std::string(info.param.name); });

// Each path is taken where the processor has it, whatever ZEROSCRUB_SCAN said; one it lacks
// gives way to the fastest it has.
TEST(scan_paths, the_path_asked_for_is_taken_where_the_processor_has_it) {
    for (const scan_path path : every_scan_path) {
        SCOPED_TRACE(scan_path_name(path));
        EXPECT_STREQ(scan_path_name(scan_path_taken({path})),
                     scan_path_name(processor_has(path) ? path : fastest_here()));
    }
}

// A value of ZEROSCRUB_SCAN names a path, which is taken among those the processor has; none,
// or any other value, gives the fastest, and only the other values are not known.
TEST(scan_paths, ZEROSCRUB_SCAN_chooses_the_path_of_the_default) {
    for (const scan_path path : every_scan_path) {
        SCOPED_TRACE(scan_path_name(path));
        const scan_path_named named = scan_path_of(scan_path_name(path));
        EXPECT_TRUE(named.known);
        EXPECT_STREQ(scan_path_name(scan_path_taken({named.path})),
                     scan_path_name(processor_has(path) ? path : fastest_here()));
    }
    const struct {
        const char* value;
        bool known;
    } others[] = {{nullptr, true},     {"", true},           {"best", false},
                  {"PORTABLE", false}, {"portable ", false}, {"sse", false}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.value == nullptr ? "unset" : other.value);
        const scan_path_named named = scan_path_of(other.value);
        EXPECT_EQ(named.known, other.known);
        EXPECT_STREQ(scan_path_name(scan_path_taken({named.path})), scan_path_name(fastest_here()));
    }
}

#if !defined(_WIN32)
// A scan left to choose its path takes the one that ZEROSCRUB_SCAN names, where the processor
// has it: checked in a run of this test with portable named, as the variable is read once a run.
TEST(scan_paths, ZEROSCRUB_SCAN_is_heeded_where_the_choice_is_left_to_the_scan) {
    if (const char* value = std::getenv("ZEROSCRUB_SCAN"); value != nullptr) {
        const scan_path_named named = scan_path_of(value);
        const scan_path expected =
            named.known && processor_has(named.path) ? named.path : fastest_here();
        EXPECT_STREQ(scan_path_name(scan_path_taken({})), scan_path_name(expected));
        return;
    }
    if (emulated()) {
        GTEST_SKIP() << "this test runs itself again, which the emulator is not set up to do";
    }
    const scratch_dir dir;
    const std::string tests = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string name =
        "scan_paths.ZEROSCRUB_SCAN_is_heeded_where_the_choice_is_left_to_the_scan";

    const run_result run = run_zeroscrub(dir.path(), {.args = {"--gtest_filter=" + name},
                                                      .program = tests,
                                                      .environment = {"ZEROSCRUB_SCAN=portable"}});

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[       OK ] " + name), std::string::npos) << run.out;
}
#endif

} // namespace
