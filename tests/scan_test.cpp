// The scan through the work file, in process: every zero byte becomes a space and nothing else
// changes, whatever the window size and whether windows are mapped or buffered.

#include "scrub_zero_bytes.hpp"
#include "support.hpp"
#include "work_file.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

struct strategy {
    const char* name;
    work_file::options options;
    scan_tuning tuning;
};

constexpr scan_tuning portable = {.vector_blocks = false};

constexpr std::size_t page = 4096;

// Windows as small as one byte, read into the buffer or mapped, stores buffered or mapped a
// page (the smallest mapping) or the default size at a time, with vector blocks and without.
const strategy strategies[] = {
    {"buffered_1", {1, page, false, false}, {}},
    {"buffered_7_portable", {7, page, false, false}, portable},
    {"buffered_page", {page, page, false, false}, {}},
    {"read_mapped_page_stores_buffered", {page, page, false, true}, {}},
    {"mapped_7_in_pages", {7, page, true, true}, {}},
    {"stores_mapped_1000_in_pages_portable", {1000, page, true, false}, portable},
    {"mapped_page", {page, page, true, true}, {}},
    {"mapped_page_portable", {page, page, true, true}, portable},
    {"stores_mapped_page_in_default", {page, work_file::default_mapping_size, true, false}, {}},
    {"mapped_page_in_default", {page, work_file::default_mapping_size, true, true}, {}},
    {"stores_mapped_default", {.map_reads = false}, {}},
    {"mapped_default", {}, {}},
    {"mapping_of_no_size", {page, 0, true, true}, {}},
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
};

bytes scrub_through_work_file(const std::string& path, const strategy& how) {
    work_file file(path.c_str(), how.options);
    EXPECT_TRUE(file.is_open());
    scrub_zero_bytes(file, how.tuning);
    EXPECT_TRUE(file.close()) << std::strerror(file.error());
    return read_file(path);
}

class scan : public testing::TestWithParam<std::tuple<strategy, pattern>> {};

TEST_P(scan, replaces_exactly_the_zero_bytes) {
    const auto& [how, what] = GetParam();
    const scratch_dir dir;
    const bytes content = what.make(how.options.window_size);
    write_file(dir / "content2.txt", content);

    const bytes result = scrub_through_work_file(dir / "content2.txt", how);

    ASSERT_EQ(result.size(), content.size());
    EXPECT_EQ(result, scrubbed(content));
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
    constexpr std::size_t hole = 256 << 10;
    const bytes data = mixed_bytes(5000, 3, 9);
    const bytes content =
        write_sparse_file(path, 4 * hole + 3000, {{hole, data}, {3 * hole - 100, data}});

    EXPECT_TRUE(scrub_through_work_file(path, GetParam()) == scrubbed(content));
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

    EXPECT_EQ(scrub_through_work_file(path, GetParam()), content);

    EXPECT_EQ(std::filesystem::last_write_time(path), long_ago);
}

INSTANTIATE_TEST_SUITE_P(strategies, unchanged_file, testing::ValuesIn(strategies),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
