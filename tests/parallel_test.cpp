// The walk of one file by several threads, in process: the same result as one thread's, every
// thread's faults its own, and another process that shortens the file while other threads hold
// stretches past the cut.

#include "faulty_file.hpp"
#include "parallel_scrub.hpp"
#include "scrub_zero_bytes.hpp"
#include "support.hpp"
#include "work_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t kib = 1024;

struct parallel_walk {
    const char* name;
    work_file::options options;
    unsigned threads;
};

void PrintTo(const parallel_walk& walk, std::ostream* os) {
    *os << walk.name;
}

// Stretches of a page to 64 KiB, mapped or read and written, and more threads than stretches.
const parallel_walk parallel_walks[] = {
    {"mapped_pages_4_threads", {4 * kib, 4 * kib, true, true}, 4},
    {"mapped_64k_8_threads", {16 * kib, 64 * kib, true, true}, 8},
    {"read_and_written_pages_3_threads", {4 * kib, 4 * kib, false, false}, 3},
    {"stores_mapped_16k_64_threads", {3000, 16 * kib, true, false}, 64},
};

struct shape {
    const char* name;
    bytes (*lay_out)(const std::string& path);
};

void PrintTo(const shape& s, std::ostream* os) {
    *os << s.name;
}

const shape shapes[] = {
    {"mixed",
     [](const std::string& path) {
         bytes content = mixed_bytes(300 * kib + 77, 3, 12);
         write_file(path, content);
         return content;
     }},
    {"records",
     [](const std::string& path) {
         bytes content = records(200 * kib);
         write_file(path, content);
         return content;
     }},
    {"holes_between_data",
     [](const std::string& path) {
         return write_sparse_file(
             path, 512 * kib + 300,
             {{40 * kib, mixed_bytes(5000, 3, 13)}, {300 * kib - 100, mixed_bytes(9000, 3, 14)}});
     }},
};

class in_parallel : public testing::TestWithParam<std::tuple<parallel_walk, shape>> {};

TEST_P(in_parallel, replaces_exactly_the_zero_bytes) {
    const auto& [walk, what] = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = what.lay_out(path);

    work_file file(path.c_str(), walk.options);
    ASSERT_TRUE(file.is_open());
    const std::uint64_t replaced = scrub_in_parallel(file, walk.threads);
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_TRUE(read_file(path) == scrubbed(content));
    EXPECT_EQ(replaced, std::count(content.begin(), content.end(), 0));
}

// The counts of the stretches add up, and the lowest first offset wins, whichever thread found
// it; holes count as the zeros they read as, and nothing is written.
TEST_P(in_parallel, counts_the_zero_bytes_and_finds_the_first_without_a_change) {
    const auto& [walk, what] = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = what.lay_out(path);

    work_file::options read_only = walk.options;
    read_only.read_only = true;
    work_file file(path.c_str(), read_only);
    ASSERT_TRUE(file.is_open());
    const zeros_found found = count_in_parallel(file, walk.threads);
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_EQ(found.count, std::count(content.begin(), content.end(), 0));
    EXPECT_EQ(found.first, std::find(content.begin(), content.end(), 0) - content.begin());
    EXPECT_TRUE(read_file(path) == content);
}

INSTANTIATE_TEST_SUITE_P(walks, in_parallel,
                         testing::Combine(testing::ValuesIn(parallel_walks),
                                          testing::ValuesIn(shapes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Two threads store into mappings of their own stretches, and both fault at once (the file was
// emptied under them, then lengthened again): each thread's guard takes its own fault, and each
// one's stores are written back.
TEST(threads, each_survive_their_own_faults) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, bytes(64 * kib, 0));
    work_file whole(path.c_str(), {16 * kib, 32 * kib, true, true});
    ASSERT_TRUE(whole.is_open());

    // The threads and the test take turns: both map, the test empties the file, both store
    // and fault, the test lengthens it again, both write back.
    std::atomic<int> turn{0};
    std::atomic<int> done{0};
    const auto wait_for = [&turn](int t) {
        while (turn.load() < t) {
            std::this_thread::yield();
        }
    };
    bool stores_mapped[2] = {};
    const auto store = [&](std::size_t i) {
        work_file part(whole, i * 32 * kib, (i + 1) * 32 * kib);
        const auto window = part.next_window();
        unsigned char* out = part.stores();
        stores_mapped[i] = out != nullptr && in_one_mapping(out, window.bytes.size(), path);
        ++done;
        wait_for(1);
        if (out != nullptr) {
            std::memset(out, ' ', window.bytes.size());
        }
        ++done;
        wait_for(2);
        part.close();
    };
    std::thread other(store, std::size_t{1});
    std::thread one(store, std::size_t{0});
    while (done.load() < 2) {
        std::this_thread::yield();
    }
    EXPECT_EQ(truncate(path.c_str(), 0), 0) << std::strerror(errno);
    turn = 1;
    while (done.load() < 4) {
        std::this_thread::yield();
    }
    EXPECT_EQ(truncate(path.c_str(), 64 * kib), 0) << std::strerror(errno);
    turn = 2;
    one.join();
    other.join();

    EXPECT_TRUE(stores_mapped[0]);
    EXPECT_TRUE(stores_mapped[1]);
    EXPECT_TRUE(whole.close()) << os_error_text(whole.error());
    bytes expected(64 * kib, 0);
    std::fill_n(expected.begin(), 16 * kib, ' ');
    std::fill_n(expected.begin() + 32 * kib, 16 * kib, ' ');
    EXPECT_EQ(read_file(path), expected);
}

// Shortened by another process while other threads hold stretches past the new end: they stop
// there, nothing is written past it, and the file keeps its new length.
TEST(threads, stop_where_another_process_cut_the_file) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(256 * kib);
    write_file(path, content);
    constexpr std::size_t cut = 100 * kib + 37;
    fault_plan plan;
    // Stores are mapped, so nothing is written before the cut: every write that a fault calls
    // for comes after it, and asks the length first.
    plan.actions.push_back({call::map, 5, [&path] { ASSERT_EQ(truncate(path.c_str(), cut), 0); }});
    os_error error = 0;
    work_file file(std::make_unique<faulty_file>(os_open(path.c_str(), error), std::move(plan)),
                   error, {4 * kib, 16 * kib, true, true});

    scrub_in_parallel(file, 4);
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    const bytes after = read_file(path);
    ASSERT_EQ(after.size(), cut);
    EXPECT_TRUE(only_zeros_replaced(bytes(content.begin(), content.begin() + cut), after));
}

struct thread_count {
    const char* text;
    unsigned count;
};

// As a user writes it: decimal, 1 to 4096; anything else asks for nothing.
TEST(threads, are_counted_as_written) {
    const thread_count counts[] = {{"1", 1},
                                   {"8", 8},
                                   {"4096", 4096},
                                   {"0", 0},
                                   {"", 0},
                                   {"x", 0},
                                   {"8x", 0},
                                   {"-1", 0},
                                   {" 8", 0},
                                   {"4097", 0},
                                   {"99999999999999999999", 0}};
    for (const thread_count& c : counts) {
        EXPECT_EQ(thread_count_of(c.text), c.count) << '"' << c.text << '"';
    }
    EXPECT_EQ(thread_count_of(nullptr), 0U);
}

TEST(threads, are_as_many_as_asked_or_as_pay) {
    constexpr std::uint64_t mib = 1 << 20;
    EXPECT_EQ(walk_threads(1 * mib, 0), 1U);
    EXPECT_EQ(walk_threads(1 * mib, 3), 3U);
    EXPECT_EQ(walk_threads(1024 * mib, 1), 1U);
    EXPECT_EQ(walk_threads(1024 * mib, 4096), 64U);
    const unsigned large = walk_threads(1024 * mib, 0);
    EXPECT_GE(large, 1U);
    EXPECT_LE(large, std::max(1U, std::thread::hardware_concurrency()));
}

} // namespace
