// The walk of one file by several threads, in process: the same result as one thread's, every
// thread's faults its own, and another process that shortens the file while other threads hold
// stretches past the cut.

#include "faulty_file.hpp"
#include "os_unix_calls.hpp"
#include "parallel_scrub.hpp"
#include "scrub_zero_bytes.hpp"
#include "stretch_cursor.hpp"
#include "support.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t kib = 1024;

struct parallel_walk {
    const char* name;
    open_file::options options;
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

    open_file file(path.c_str(), walk.options);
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

    open_file::options read_only = walk.options;
    read_only.read_only = true;
    open_file file(path.c_str(), read_only);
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
    open_file whole(path.c_str(), {16 * kib, 32 * kib, true, true});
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
        stretch_cursor part(whole, i * 32 * kib, (i + 1) * 32 * kib);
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
    open_file file(std::make_unique<faulty_file>(os_open(path.c_str(), error), std::move(plan)),
                   error, {4 * kib, 16 * kib, true, true});

    scrub_in_parallel(file, 4);
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    const bytes after = read_file(path);
    ASSERT_EQ(after.size(), cut);
    EXPECT_TRUE(only_zeros_replaced(bytes(content.begin(), content.begin() + cut), after));
}

// Memory that the helpers cannot get, for their buffers nor their mappings, as where the others
// took it all; that no thread gets; that every thread gets only a page at a time of; or that no
// thread gets until the walk's own thread has given way and walks alone, as where the threads
// took it all from each other. The test's thread sets them before the walk starts the helpers.
enum class shortage { helpers, everywhere, pages_only, until_alone };
std::thread::id walking_thread;
shortage memory_shortage = shortage::helpers;
bool walking_thread_gave_way = false; // the walking thread's alone

bool short_of_memory_here() {
    const bool helper = std::this_thread::get_id() != walking_thread;
    switch (memory_shortage) {
    case shortage::helpers:
        return helper;
    case shortage::everywhere:
        return true;
    case shortage::pages_only:
        return false;
    case shortage::until_alone:
        return helper || !walking_thread_gave_way;
    }
    return false;
}

int memalign_where_memory_is(void** bytes, std::size_t alignment, std::size_t size) {
    if (short_of_memory_here()) {
        // A buffer is asked for down to a page before its cursor gives way.
        if (std::this_thread::get_id() == walking_thread && size <= os_map_granularity()) {
            walking_thread_gave_way = true;
        }
        return ENOMEM;
    }
    return memory_shortage == shortage::pages_only && size > os_map_granularity()
               ? ENOMEM
               : os_unix_system_calls.posix_memalign(bytes, alignment, size);
}

struct memory_case {
    const char* name;
    open_file::options options;
    shortage where;
};

void PrintTo(const memory_case& c, std::ostream* os) {
    *os << c.name;
}

const memory_case memory_cases[] = {
    {"mapped_helpers_without", {16 * kib, 64 * kib, true, true}, shortage::helpers},
    {"buffered_helpers_without", {16 * kib, 64 * kib, false, false}, shortage::helpers},
    {"mapped_none_anywhere", {16 * kib, 64 * kib, true, true}, shortage::everywhere},
    {"buffered_none_anywhere", {16 * kib, 64 * kib, false, false}, shortage::everywhere},
    {"buffered_pages_only", {16 * kib, 64 * kib, false, false}, shortage::pages_only},
    {"buffered_none_until_alone", {16 * kib, 64 * kib, false, false}, shortage::until_alone},
};

class short_of_memory : public testing::TestWithParam<memory_case> {
  protected:
    void TearDown() override { os_unix_calls_in_use = os_unix_system_calls; }
};

// A thread that cannot get memory leaves its stretch to the others, as one that cannot start
// does: where one thread has it, the file is cleaned as by one thread; only where the last one
// cannot go on either is it a failure, as for one thread, and only zeros changed until then.
// Where only pages can be had, windows are a page.
TEST_P(short_of_memory, fails_no_more_than_one_thread) {
    const memory_case& c = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = write_sparse_file(path, 4 << 20,
                                            {{0, records(1 << 20)},
                                             {(2 << 20) + 77, mixed_bytes(300 * kib, 3, 15)},
                                             {(3 << 20) + 5000, records(100 * kib)}});
    walking_thread = std::this_thread::get_id();
    memory_shortage = c.where;
    walking_thread_gave_way = false;
    fault_plan plan;
    plan.out_of_memory = short_of_memory_here;
    os_error error = 0;
    open_file file(std::make_unique<faulty_file>(os_open(path.c_str(), error), std::move(plan)),
                   error, c.options);
    ASSERT_TRUE(file.is_open());
    os_unix_calls_in_use.posix_memalign = memalign_where_memory_is;

    const std::uint64_t replaced = scrub_in_parallel(file, 8);
    const bool closed = file.close();
    os_unix_calls_in_use = os_unix_system_calls;

    if (c.where == shortage::everywhere) {
        EXPECT_FALSE(closed);
        EXPECT_EQ(file.error(), ENOMEM) << os_error_text(file.error());
        EXPECT_TRUE(only_zeros_replaced(content, read_file(path)));
    } else {
        EXPECT_TRUE(closed) << os_error_text(file.error());
        EXPECT_TRUE(read_file(path) == scrubbed(content));
        EXPECT_EQ(replaced, std::count(content.begin(), content.end(), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(walks, short_of_memory, testing::ValuesIn(memory_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Room for a window's bytes but not for its stores: the window is taken back, nothing stored in
// it, and handed out again halved, so that the file is cleaned as under a lower limit, and the
// count of bytes walked, which the progress line shows, holds each byte once.
int memalign_calls = 0; // the test's thread alone walks

int memalign_without_room_for_stores(void** bytes, std::size_t alignment, std::size_t size) {
    if (++memalign_calls > 1 && size >= 16 * kib) {
        return ENOMEM;
    }
    return os_unix_system_calls.posix_memalign(bytes, alignment, size);
}

TEST(short_of_memory_for_stores, hands_the_window_out_again_halved) {
    const scratch_dir dir;
    const std::string path = dir / "f";
    // Every other byte zero: far too many runs to write, so stores go to a buffer.
    bytes content(64 * kib, 0);
    for (std::size_t i = 0; i < content.size(); i += 2) {
        content[i] = 'a';
    }
    write_file(path, content);
    open_file file(path.c_str(), {.window_size = 16 * kib,
                                  .mapping_size = 64 * kib,
                                  .map_stores = false,
                                  .map_reads = false});
    ASSERT_TRUE(file.is_open()) << os_error_text(file.error());
    memalign_calls = 0;
    os_unix_calls_in_use.posix_memalign = memalign_without_room_for_stores;

    const std::uint64_t replaced = scrub_in_parallel(file, 1);
    const std::uint64_t walked = file.walked();
    const bool closed = file.close();
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_TRUE(closed) << os_error_text(file.error());
    EXPECT_EQ(replaced, content.size() / 2);
    EXPECT_EQ(walked, content.size());
    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

// The buffers of a stretch shorter than a window, as the tail of a file that threads walk, are
// no larger than it, rounded up to the system's unit: small allocations fit under a limit on
// memory where a window's worth would not.
std::size_t largest_allocation = 0; // the test's thread alone walks

int memalign_noting_the_largest(void** bytes, std::size_t alignment, std::size_t size) {
    largest_allocation = std::max(largest_allocation, size);
    return os_unix_system_calls.posix_memalign(bytes, alignment, size);
}

TEST(short_stretch, has_buffers_no_larger_than_it) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    constexpr std::size_t begin = 1 << 20;
    constexpr std::size_t tail = 5000;
    const bytes content = records(begin + tail);
    write_file(path, content);
    open_file file(path.c_str(), {.map_stores = false, .map_reads = false});
    ASSERT_TRUE(file.is_open()) << os_error_text(file.error());
    largest_allocation = 0;
    os_unix_calls_in_use.posix_memalign = memalign_noting_the_largest;

    stretch_cursor cursor(file, begin, begin + tail);
    scrub_zero_bytes(cursor);
    const bool walked = cursor.close();
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_TRUE(walked) << os_error_text(cursor.error());
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    const std::size_t unit = os_map_granularity();
    EXPECT_GT(largest_allocation, 0U);
    EXPECT_LE(largest_allocation, (tail + unit - 1) / unit * unit);
    bytes expected = content;
    const bytes clean = scrubbed(bytes(content.begin() + begin, content.end()));
    std::copy(clean.begin(), clean.end(), expected.begin() + begin);
    EXPECT_TRUE(read_file(path) == expected);
}

// Spaces over the zeros of the window that cursor handed out last.
void store_spaces(stretch_cursor& cursor, const stretch_cursor::window& window) {
    unsigned char* out = cursor.stores();
    ASSERT_NE(out, nullptr) << os_error_text(cursor.error());
    for (std::size_t i = 0; i < window.bytes.size(); ++i) {
        if (window.bytes[i] == 0) {
            out[i] = ' ';
        }
    }
}

// Cut to 1 MiB while one cursor holds mappings of its stretch far past that, which another
// cursor then learns, and lengthened again with zeros: the first one stops where the other saw
// the file end, at its next window, though its mappings reach further.
TEST(threads, stop_at_the_shortest_length_that_another_saw) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(8 << 20);
    write_file(path, content);
    constexpr std::size_t cut = 1 << 20;
    open_file whole(path.c_str(), {256 * kib, 4 << 20, true, true});
    ASSERT_TRUE(whole.is_open());
    stretch_cursor first(whole, 0, 4 << 20);
    stretch_cursor second(whole, 4 << 20, 8 << 20);

    const auto window = first.next_window();
    ASSERT_EQ(window.bytes.size(), 256 * kib);
    store_spaces(first, window);
    ASSERT_EQ(truncate(path.c_str(), cut), 0) << std::strerror(errno);
    EXPECT_EQ(scrub_zero_bytes(second), 0U);
    ASSERT_EQ(truncate(path.c_str(), 8 << 20), 0) << std::strerror(errno);
    scrub_zero_bytes(first);
    EXPECT_TRUE(first.close()) << os_error_text(first.error());
    EXPECT_TRUE(second.close()) << os_error_text(second.error());
    EXPECT_TRUE(whole.close()) << os_error_text(whole.error());

    const bytes after = read_file(path);
    ASSERT_EQ(after.size(), 8 << 20);
    EXPECT_TRUE(bytes(after.begin(), after.begin() + cut) ==
                scrubbed(bytes(content.begin(), content.begin() + cut)));
    EXPECT_TRUE(std::all_of(after.begin() + cut, after.end(), [](unsigned char b) {
        return b == 0;
    })) << "appended zeros were cleaned";
}

// Cut to 1 MiB, which one cursor learns, and lengthened again with zeros, which another learns
// as it walks what is left of its stretch: the shortest length stays the walk's end, for a cursor
// that has not looked since and for one made afterwards alike, as threads make them.
TEST(threads, keep_the_shortest_length_when_one_learns_a_longer) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(4 << 20);
    write_file(path, content);
    constexpr std::size_t cut = 1 << 20;
    open_file whole(path.c_str(), {256 * kib, 4 << 20, false, false});
    ASSERT_TRUE(whole.is_open());
    stretch_cursor first(whole, 0, 2 << 20);
    stretch_cursor waiting(whole, 2 << 20, 3 << 20);
    stretch_cursor learning(whole, 3 << 20, 4 << 20);

    ASSERT_EQ(truncate(path.c_str(), cut), 0) << std::strerror(errno);
    EXPECT_EQ(scrub_zero_bytes(learning), 0U);
    ASSERT_EQ(truncate(path.c_str(), 4 << 20), 0) << std::strerror(errno);
    scrub_zero_bytes(first); // learns the file's length of 4 MiB again
    EXPECT_EQ(scrub_zero_bytes(waiting), 0U);
    stretch_cursor later(whole, 3 << 20, 4 << 20);
    EXPECT_EQ(scrub_zero_bytes(later), 0U);
    for (stretch_cursor* cursor : {&first, &waiting, &learning, &later}) {
        EXPECT_TRUE(cursor->close()) << os_error_text(cursor->error());
    }
    EXPECT_TRUE(whole.close()) << os_error_text(whole.error());

    const bytes after = read_file(path);
    ASSERT_EQ(after.size(), 4 << 20);
    EXPECT_TRUE(bytes(after.begin(), after.begin() + cut) ==
                scrubbed(bytes(content.begin(), content.begin() + cut)));
    EXPECT_TRUE(std::all_of(after.begin() + cut, after.end(), [](unsigned char b) {
        return b == 0;
    })) << "appended zeros were cleaned";
}

open_file open_faulty(const std::string& path, fault_plan plan, open_file::options options) {
    os_error error = 0;
    auto real = os_open(path.c_str(), error);
    EXPECT_NE(real, nullptr) << os_error_text(error);
    return {std::make_unique<faulty_file>(std::move(real), std::move(plan)), error, options};
}

constexpr open_file::options written_16k{16 * kib, 64 * kib, false, false};

// Whether the file system of dir tells holes from data, as the check's count of holes needs.
bool holes_told_apart(const scratch_dir& dir, std::string& why_not) {
    const std::string probe = dir / "probe.dat";
    write_sparse_file(probe, 64 * kib, {{0, bytes(4 * kib, 'a')}});
    const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t hole = fd < 0 ? -1 : lseek(fd, 0, SEEK_HOLE);
    if (fd >= 0) {
        close(fd);
    }
    std::remove(probe.c_str());
    if (hole == 4 * kib) {
        return true;
    }
    why_not = "the file system reports the first hole of a file with one at 4 KiB at " +
              std::to_string(hole);
    return false;
}

constexpr std::size_t page = 4 * kib;

// Holes first, last and in the middle, files whose length is no multiple of a page, one of a
// hole alone, and a file of many stretches: the pieces of data (offset, length) are pages apart.
struct sparse_layout {
    const char* name;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
};

void PrintTo(const sparse_layout& layout, std::ostream* os) {
    *os << layout.name;
}

const sparse_layout sparse_layouts[] = {
    {"hole_first", 60001, {{32 * kib, 60001 - 32 * kib}}},
    {"data_then_a_hole_at_the_tail", 64 * kib, {{0, 20 * kib}}},
    {"hole_in_the_middle", 100 * kib + 3, {{0, 8 * kib}, {92 * kib, 8 * kib + 3}}},
    {"hole_from_4096_of_5000", 5000, {{0, 4096}}},
    {"one_hole", 4095, {}},
    {"one_hole_of_many_stretches", (24 << 20) + 5000, {}},
    {"holes_between_stretches",
     (24 << 20) + 5000,
     {{3 << 20, 5000}, {(11 << 20) + 100, 3 * kib}, {(24 << 20) - page, page + 5000}}},
};

// Windows and mappings of a page, so that each page of a hole mapped or read shows.
const parallel_walk page_walks[] = {
    {"mapped", {page, page, false, true}, 1},
    {"mapped_4_threads", {page, page, false, true}, 4},
    {"read", {page, page, false, false}, 1},
    {"read_4_threads", {page, page, false, false}, 4},
};

class check_of_holes : public testing::TestWithParam<std::tuple<parallel_walk, sparse_layout>> {};

// A check counts the zeros of holes and finds the first in them as reading every byte does,
// without mapping or reading a page of a hole.
TEST_P(check_of_holes, counts_them_unread) {
    const auto& [walk, layout] = GetParam();
    const scratch_dir dir;
    if (std::string why_not; !holes_told_apart(dir, why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string path = dir / "sparse.dat";
    std::vector<std::pair<std::size_t, bytes>> pieces;
    std::size_t data_pages = 0;
    for (const auto& [at, length] : layout.pieces) {
        pieces.emplace_back(at, mixed_bytes(length, 3, static_cast<unsigned>(at)));
        data_pages += (at + length + page - 1) / page - at / page;
    }
    write_sparse_file(path, layout.size, pieces);
    const bytes content = read_file(path);

    open_file::options read_only = walk.options;
    read_only.read_only = true;
    os_error error = 0;
    auto real = os_open(path.c_str(), error, os_open_for::reading);
    ASSERT_NE(real, nullptr) << os_error_text(error);
    auto faulty = std::make_unique<faulty_file>(std::move(real), fault_plan{});
    const faulty_file& calls = *faulty;
    open_file file(std::move(faulty), 0, read_only);
    const zeros_found found = count_in_parallel(file, walk.threads);
    const int maps = calls.calls(call::map);
    const std::uint64_t read = calls.bytes_read();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_EQ(found.count, std::count(content.begin(), content.end(), 0));
    const auto first = std::find(content.begin(), content.end(), 0);
    EXPECT_EQ(found.first, first == content.end()
                               ? UINT64_MAX
                               : static_cast<std::uint64_t>(first - content.begin()));
    EXPECT_LE(maps, data_pages) << "pages mapped";
    EXPECT_LE(read, data_pages * page) << "bytes read";
}

INSTANTIATE_TEST_SUITE_P(layouts, check_of_holes,
                         testing::Combine(testing::ValuesIn(page_walks),
                                          testing::ValuesIn(sparse_layouts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A hole is counted as far as the file reaches when it is counted: another process that
// shortens the file after the hole was found does not have its old length counted.
TEST(check_of_holes, counts_a_hole_to_where_the_file_ends_now) {
    const scratch_dir dir;
    if (std::string why_not; !holes_told_apart(dir, why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string path = dir / "sparse.dat";
    write_sparse_file(path, 64 * kib, {});
    open_file file(path.c_str(), {.read_only = true});
    stretch_cursor cursor(file);
    ASSERT_TRUE(file.is_open());

    const stretch_cursor::window hole = cursor.next_window();
    ASSERT_EQ(truncate(path.c_str(), 10000), 0) << std::strerror(errno);
    const std::uint64_t counted = cursor.count_hole();
    const bool more = !cursor.next_window().empty();
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_EQ(hole.hole, 64 * kib);
    EXPECT_EQ(counted, 10000U);
    EXPECT_FALSE(more);
    EXPECT_EQ(file.walked(), 10000U);
}

// A hole that the file no longer reaches once it is counted, as another process shortened the
// file right after the system reported it, holds no zero: a check of data without one finds
// none, and no first either.
TEST(check_of_holes, finds_no_first_zero_in_a_hole_past_where_the_file_ends_now) {
    const scratch_dir dir;
    if (std::string why_not; !holes_told_apart(dir, why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string path = dir / "sparse.dat";
    write_sparse_file(path, 64 * kib, {{0, bytes(page, 'a')}});
    fault_plan plan;
    // The first asks where the data at the start is; the second finds the hole after it.
    plan.actions_after = {
        {call::find_data, 2, [&path] { ASSERT_EQ(truncate(path.c_str(), page), 0); }}};
    os_error error = 0;
    auto real = os_open(path.c_str(), error, os_open_for::reading);
    ASSERT_NE(real, nullptr) << os_error_text(error);
    open_file file(std::make_unique<faulty_file>(std::move(real), std::move(plan)), 0,
                   {.read_only = true});
    stretch_cursor cursor(file);

    const zeros_found found = count_zero_bytes(cursor);
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_EQ(found.count, 0U);
    EXPECT_EQ(found.first, UINT64_MAX);
}

// The holes of a layout, as (offset, length): what its pieces of data leave, page by page.
std::vector<std::pair<std::uint64_t, std::uint64_t>> holes_of(const sparse_layout& layout) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;
    std::uint64_t from = 0;
    for (const auto& [at, length] : layout.pieces) {
        if (at / page * page > from) {
            holes.emplace_back(from, at / page * page - from);
        }
        from = std::min<std::uint64_t>((at + length + page - 1) / page * page, layout.size);
    }
    if (from < layout.size) {
        holes.emplace_back(from, layout.size - from);
    }
    return holes;
}

class blocks_of_holes : public testing::TestWithParam<std::tuple<parallel_walk, sparse_layout>> {};

// Each cursor asks the blocks of its part of each hole once, before its stores: together the
// parts are the holes, no byte asked twice and none of the data; the file is cleaned as ever.
TEST_P(blocks_of_holes, are_asked_once_for_each_part_of_a_hole) {
    const auto& [walk, layout] = GetParam();
    const scratch_dir dir;
    if (std::string why_not; !holes_told_apart(dir, why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string path = dir / "sparse.dat";
    std::vector<std::pair<std::size_t, bytes>> pieces;
    for (const auto& [at, length] : layout.pieces) {
        pieces.emplace_back(at, mixed_bytes(length, 3, static_cast<unsigned>(at)));
    }
    const bytes content = write_sparse_file(path, layout.size, pieces);
    os_error error = 0;
    auto faulty = std::make_unique<faulty_file>(os_open(path.c_str(), error), fault_plan{});
    const faulty_file& calls = *faulty;
    open_file file(std::move(faulty), error, walk.options);
    ASSERT_TRUE(file.is_open()) << os_error_text(error);

    scrub_in_parallel(file, walk.threads);
    auto asked = calls.blocks_asked();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    std::sort(asked.begin(), asked.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> joined;
    for (const auto& [offset, length] : asked) {
        EXPECT_GT(length, 0U) << offset;
        if (!joined.empty() && joined.back().first + joined.back().second == offset) {
            joined.back().second += length;
        } else {
            joined.emplace_back(offset, length);
        }
    }
    EXPECT_EQ(joined, holes_of(layout));
    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

INSTANTIATE_TEST_SUITE_P(layouts, blocks_of_holes,
                         testing::Combine(testing::ValuesIn(page_walks),
                                          testing::ValuesIn(sparse_layouts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Cut by another process between the question for its length and the blocks asked for the
// hole there: blocks are given without growing the file, which keeps its new length.
TEST(blocks_of_holes, never_grow_a_file_cut_right_before_they_are_asked) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    for (const unsigned threads : {1U, 4U}) {
        const scratch_dir dir;
        const std::string path = dir / "content2.txt";
        write_sparse_file(path, (8 << 20) + 5000, {});
        constexpr std::size_t cut = 60001;
        fault_plan plan;
        plan.actions = {{call::give_blocks, 1,
                         [&path] { ASSERT_EQ(truncate(path.c_str(), cut), 0) << errno; }}};
        open_file file = open_faulty(path, std::move(plan), {64 * kib, 1 << 20, true, true});

        scrub_in_parallel(file, threads);
        EXPECT_TRUE(file.close()) << os_error_text(file.error());

        EXPECT_TRUE(read_file(path) == bytes(cut, ' ')) << threads << " threads";
    }
}

// What the system's fallocate does, in place of it: fails at once with error, or where error is
// EINTR, is interrupted once and then does its work.
std::atomic<int> give_blocks_error{0};
std::atomic<int> give_blocks_calls{0};

int give_blocks_as_planned(int fd, std::int64_t offset, std::int64_t length) {
    ++give_blocks_calls;
    if (give_blocks_error == EINTR && give_blocks_calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    if (give_blocks_error != 0 && give_blocks_error != EINTR) {
        errno = give_blocks_error;
        return -1;
    }
    return os_unix_system_calls.give_blocks(fd, offset, length);
}

// How fallocate fails, by name, or 0 where it gives the blocks.
struct named_error {
    const char* name;
    int error;
};

void PrintTo(const named_error& error, std::ostream* os) {
    *os << error.name;
}

const named_error give_blocks_errors[] = {{"given", 0},       {"ENOSPC", ENOSPC},
                                          {"EDQUOT", EDQUOT}, {"EOPNOTSUPP", EOPNOTSUPP},
                                          {"EIO", EIO},       {"EINTR", EINTR}};

class blocks_not_given : public tmpfs, public testing::WithParamInterface<named_error> {
  protected:
    void TearDown() override {
        os_unix_calls_in_use = os_unix_system_calls;
        tmpfs::TearDown();
    }
    // Walks a new sparse file of size with data every 256 KiB on the tmpfs, fallocate failing
    // with error (0: as the system's); its bytes after, and the walk's error.
    std::pair<bytes, os_error> walk(std::size_t size, int error) {
        const std::string path = dir_ / "content2.txt";
        std::vector<std::pair<std::size_t, bytes>> pieces;
        for (std::size_t i = 0; i < size; i += 256 * kib) {
            pieces.emplace_back(i, bytes{'R'});
        }
        const bytes content = write_sparse_file(path, size, pieces);
        give_blocks_error = error;
        give_blocks_calls = 0;
        os_unix_calls_in_use.give_blocks = give_blocks_as_planned;
        open_file file(path.c_str(), {64 * kib, 1 << 20, true, true});
        stretch_cursor cursor(file);
        scrub_zero_bytes(cursor);
        cursor.close();
        file.close();
        os_unix_calls_in_use = os_unix_system_calls;
        const bytes after = read_file(path);
        EXPECT_TRUE(only_zeros_replaced(content, after));
        EXPECT_GT(give_blocks_calls, 0);
        std::remove(path.c_str());
        return {after, file.error()};
    }
};

// Blocks that the system does not give, for whatever reason, are no failure: the walk stores as
// it would without them, and on a full disk fails where it would without them, no sooner and no
// later. The tmpfs of 1 MiB holds the small file, and only part of the large one.
TEST_P(blocks_not_given, change_nothing_of_the_walk) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const auto [small, small_error] = walk(512 * kib, GetParam().error);
    EXPECT_EQ(small_error, 0) << os_error_text(small_error);
    EXPECT_EQ(std::count(small.begin(), small.end(), 0), 0);

    const auto [never_given, full_error] = walk(4 << 20, EOPNOTSUPP);
    const auto [large, large_error] = walk(4 << 20, GetParam().error);
    EXPECT_EQ(full_error, ENOSPC) << os_error_text(full_error);
    EXPECT_EQ(large_error, ENOSPC) << os_error_text(large_error);
    EXPECT_TRUE(large == never_given);
}

INSTANTIATE_TEST_SUITE_P(errors, blocks_not_given, testing::ValuesIn(give_blocks_errors),
                         [](const auto& info) { return std::string(info.param.name); });

fault_plan failing_read(int nth) {
    fault_plan plan;
    plan.failures = {{call::read, nth, EIO}};
    return plan;
}

// An I/O error in one stretch, then a full disk in another: the walk reports the first, to
// every cursor as it closes and to the file.
TEST(threads, report_the_first_failure_in_time) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, records(128 * kib));
    fault_plan plan;
    plan.failures = {{call::write, 1, EIO}, {call::write, 2, ENOSPC}};
    open_file whole = open_faulty(path, std::move(plan), written_16k);
    stretch_cursor first(whole, 0, 64 * kib);
    stretch_cursor second(whole, 64 * kib, 128 * kib);

    store_spaces(first, first.next_window());
    store_spaces(second, second.next_window());
    EXPECT_TRUE(first.next_window().empty());
    EXPECT_TRUE(second.next_window().empty());
    EXPECT_EQ(second.error(), ENOSPC);

    EXPECT_FALSE(second.close());
    EXPECT_FALSE(first.close());
    EXPECT_FALSE(whole.close());
    EXPECT_EQ(second.error(), EIO) << os_error_text(second.error());
    EXPECT_EQ(first.error(), EIO) << os_error_text(first.error());
    EXPECT_EQ(whole.error(), EIO) << os_error_text(whole.error());
}

// Another cursor's failure stops this one at its next window, in data and in a hole alike: no
// more than the window in hand is cleaned after it.
TEST(threads, stop_at_the_next_window_after_another_failed) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(512 * kib);
    write_file(path, content);
    // The second cursor's first read fails.
    open_file whole = open_faulty(path, failing_read(2), written_16k);
    stretch_cursor first(whole, 0, 256 * kib);
    stretch_cursor second(whole, 256 * kib, 512 * kib);

    store_spaces(first, first.next_window());
    EXPECT_TRUE(second.next_window().empty());
    scrub_zero_bytes(first);
    second.close();
    first.close();
    EXPECT_FALSE(whole.close());

    EXPECT_EQ(whole.error(), EIO);
    bytes expected = content;
    std::replace(expected.begin(), expected.begin() + 16 * kib, '\0', ' ');
    EXPECT_TRUE(read_file(path) == expected);
}

TEST(threads, stop_filling_a_hole_after_another_failed) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = write_sparse_file(path, 512 * kib, {{256 * kib, records(256 * kib)}});
    std::unique_ptr<stretch_cursor> second;
    // The first cursor fills its hole a window at a time; before it reads the second, the other
    // cursor's first read fails.
    fault_plan plan = failing_read(3);
    plan.actions.push_back(
        {call::read, 2, [&second] { EXPECT_TRUE(second->next_window().empty()); }});
    open_file whole = open_faulty(path, std::move(plan), written_16k);
    stretch_cursor first(whole, 0, 256 * kib);
    second = std::make_unique<stretch_cursor>(whole, 256 * kib, 512 * kib);

    ASSERT_EQ(first.next_window().hole, 256 * kib);
    EXPECT_EQ(first.fill_hole(' '), 32 * kib);
    EXPECT_TRUE(first.next_window().empty());
    second->close();
    first.close();
    EXPECT_FALSE(whole.close());

    EXPECT_EQ(whole.error(), EIO);
    bytes expected = content;
    std::fill_n(expected.begin(), 32 * kib, ' ');
    EXPECT_TRUE(read_file(path) == expected);
}

// A hole handed out before another cursor failed is neither filled nor given blocks: those would
// stay given, for nothing.
TEST(threads, give_no_blocks_to_a_hole_after_another_failed) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = write_sparse_file(path, 512 * kib, {{256 * kib, records(256 * kib)}});
    os_error error = 0;
    auto faulty = std::make_unique<faulty_file>(os_open(path.c_str(), error), failing_read(1));
    const faulty_file& calls = *faulty;
    open_file whole(std::move(faulty), error, written_16k);
    stretch_cursor first(whole, 0, 256 * kib);
    stretch_cursor second(whole, 256 * kib, 512 * kib);

    ASSERT_EQ(first.next_window().hole, 256 * kib);
    EXPECT_TRUE(second.next_window().empty());
    EXPECT_EQ(first.fill_hole(' '), 0U);
    EXPECT_TRUE(calls.blocks_asked().empty());
    second.close();
    first.close();
    EXPECT_FALSE(whole.close());

    EXPECT_EQ(whole.error(), EIO);
    EXPECT_TRUE(read_file(path) == content);
}

// A number that runs the other thread's lowering between its first load and what follows, as
// when two threads lower it at once: the lowest candidate must win either way.
struct interleaved_number {
    std::uint64_t value = UINT64_MAX;
    std::function<void()> between;
    std::uint64_t load() {
        const std::uint64_t seen = value;
        if (between) {
            std::exchange(between, nullptr)();
        }
        return seen;
    }
    bool compare_exchange_weak(std::uint64_t& expected, std::uint64_t desired) {
        if (value != expected) {
            expected = value;
            return false;
        }
        value = desired;
        return true;
    }
    void store(std::uint64_t desired) { value = desired; }
};

TEST(threads, lower_a_shared_number_to_the_lowest_candidate) {
    struct lowering {
        std::uint64_t start, own, other, lowest;
    };
    const lowering cases[] = {{UINT64_MAX, 9, 7, 7}, {UINT64_MAX, 7, 9, 7}, {8, 9, 7, 7},
                              {8, 7, 9, 7},          {5, 9, 7, 5},          {UINT64_MAX, 7, 7, 7}};
    for (const lowering& c : cases) {
        interleaved_number number{c.start, nullptr};
        number.between = [&number, &c] { lower_to(number, c.other); };
        lower_to(number, c.own);
        EXPECT_EQ(number.value, c.lowest) << c.start << ": " << c.own << " while " << c.other;
    }
}

// Cut by another process while threads fill holes, right after one of them asked the length
// for its next window: the holes' spaces are stored, so that the file is never grown back past
// the cut, whichever thread met it.
TEST(threads, never_grow_back_a_file_cut_while_they_fill_holes) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = write_sparse_file(path, 4 << 20, {{3000, records(5000)}});
    // Inside the first window: whichever window is written next reaches past it.
    constexpr std::size_t cut = 12345;
    std::atomic<bool> cut_once{false};
    const auto shorten = [&path, &cut_once] {
        if (!cut_once.exchange(true)) {
            ASSERT_EQ(truncate(path.c_str(), cut), 0) << std::strerror(errno);
        }
    };
    fault_plan plan;
    // Whichever comes third, a mapping for stores or a write, after the length was asked.
    plan.actions = {{call::map, 3, shorten}, {call::write, 3, shorten}};
    open_file file = open_faulty(path, std::move(plan), {64 * kib, 256 * kib, true, true});

    scrub_in_parallel(file, 4);
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_TRUE(cut_once.load());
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
    EXPECT_EQ(walk_threads(1024 * mib, 4096), 4096U);
    const unsigned large = walk_threads(1024 * mib, 0);
    EXPECT_GE(large, 1U);
    EXPECT_LE(large, std::max(1U, std::thread::hardware_concurrency()));
}

// Which bytes of the file the page cache holds, as a case has it; the walk's probes are told
// so through the seam, by cachestat or, where the system lacks that call, by a read that takes
// only what is cached. Every thread that reads the file is noted by the read it makes.
enum class held { all, none, first_half, last_quarter, all_but_last_eighth, not_told };
held cache_held = held::all;
constexpr std::int64_t cache_test_size = (8 << 20) + 5000;
bool holds(std::int64_t offset) {
    switch (cache_held) {
    case held::all:
        return true;
    case held::first_half:
        return offset < cache_test_size / 2;
    case held::last_quarter:
        return offset >= cache_test_size / 4 * 3;
    case held::all_but_last_eighth:
        return offset < cache_test_size / 8 * 7;
    case held::none:
    case held::not_told:
        break;
    }
    return false;
}
long cached_pages_as_held(int /*fd*/, std::int64_t offset, std::int64_t /*length*/) {
    if (cache_held == held::not_told) {
        errno = ENOSYS;
        return -1;
    }
    return holds(offset) ? 1 : 0;
}
long no_cachestat(int /*fd*/, std::int64_t /*offset*/, std::int64_t /*length*/) {
    errno = ENOSYS;
    return -1;
}
std::atomic<bool> read_to_probe{false}; // whether a probe took the read
long pread_cached_as_held(int /*fd*/, void* /*data*/, std::size_t length, std::int64_t offset) {
    read_to_probe = true;
    errno = cache_held == held::not_told ? ENOSYS : EAGAIN;
    return holds(offset) ? static_cast<long>(length) : -1;
}
std::mutex readers_noted; // guards readers, which every walking thread adds itself to
std::set<std::thread::id> readers;
long pread_noting_reader(int fd, void* data, std::size_t length, std::int64_t offset) {
    {
        const std::lock_guard hold(readers_noted);
        readers.insert(std::this_thread::get_id());
    }
    return os_unix_system_calls.pread(fd, data, length, offset);
}

struct cache_case {
    const char* name;
    held cached;
    unsigned asked;
    std::int64_t size;
    bool read; // else mapped
};

const cache_case cache_cases[] = {
    {"cold_unasked", held::none, 0, cache_test_size, true},
    {"cold_one_thread", held::none, 1, cache_test_size, true},
    {"cold_asked_for_4", held::none, 4, cache_test_size, true},
    {"cached_unasked", held::all, 0, cache_test_size, false},
    {"cached_asked_for_4", held::all, 4, cache_test_size, false},
    {"first_half_cached", held::first_half, 0, cache_test_size, true},
    {"last_quarter_cached", held::last_quarter, 0, cache_test_size, true},
    {"last_eighth_cold", held::all_but_last_eighth, 0, cache_test_size, true},
    {"cold_under_8_mib", held::none, 0, (8 << 20) - 4095, false},
    {"cache_not_told", held::not_told, 0, cache_test_size, false},
};

void PrintTo(const cache_case& c, std::ostream* os) {
    *os << c.name;
}

// A case, told by cachestat (true) or by reads.
using cache_probe = std::tuple<cache_case, bool>;

class page_cache : public testing::TestWithParam<cache_probe> {
  protected:
    void TearDown() override { os_unix_calls_in_use = os_unix_system_calls; }
};

// A file of 8 MiB or more that the page cache lacks any of, as its probes find at the open, is
// read into the buffer, by as many threads as any other, and one that it holds all of is mapped;
// either way exactly as by one thread. Where cachestat answers, no probe reads, as a read that
// finds no page starts a read-ahead there.
TEST_P(page_cache, a_file_found_partly_cold_is_read) {
    const auto& [c, by_cachestat] = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(static_cast<std::size_t>(c.size));
    write_file(path, content);
    readers.clear();
    read_to_probe = false;
    cache_held = c.cached;
    os_unix_calls_in_use.cached_pages = by_cachestat ? cached_pages_as_held : no_cachestat;
    os_unix_calls_in_use.pread_cached = pread_cached_as_held;
    os_unix_calls_in_use.pread = pread_noting_reader;
    open_file file(path.c_str());
    ASSERT_TRUE(file.is_open()) << os_error_text(file.error());

    const std::uint64_t replaced = scrub_in_parallel(file, walk_threads(file.length(), c.asked));
    const bool closed = file.close();
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_TRUE(closed) << os_error_text(file.error());
    EXPECT_TRUE(read_file(path) == scrubbed(content));
    EXPECT_EQ(replaced, std::count(content.begin(), content.end(), 0));
    if (c.read) {
        EXPECT_GE(readers.size(), 1U);
    } else {
        EXPECT_TRUE(readers.empty());
    }
    const bool cachestat_told = by_cachestat && c.cached != held::not_told;
    EXPECT_EQ(read_to_probe.load(), !cachestat_told && c.size >= cache_test_size);
}

INSTANTIATE_TEST_SUITE_P(walks, page_cache,
                         testing::Combine(testing::ValuesIn(cache_cases), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_cachestat" : "_read");
                         });

// The system's own answers, on a file just written and flushed, then on one evicted as far as
// its file system lets it go: cachestat, where the system has it, agrees with the read that
// takes only what is cached.
TEST(page_cache_of_the_system, is_told_alike_by_cachestat_and_by_the_read) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, records(64 << 10));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    const long written = os_unix_system_calls.cached_pages(fd, 0, 64 << 10);
    const int cachestat_error = errno;
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    const long evicted = os_unix_system_calls.cached_pages(fd, 4096, 1);
    unsigned char byte = 0;
    const bool read_cached = os_unix_system_calls.pread_cached(fd, &byte, 1, 4096) == 1;
    ::close(fd);
    if (written < 0) {
        GTEST_SKIP() << "no cachestat here: " << std::strerror(cachestat_error);
    }
    EXPECT_GT(written, 0);
    EXPECT_EQ(evicted > 0, read_cached);
}

// What the process keeps resident now, as Linux tells it: its private memory, and the pages of
// files that it maps; in KiB, and 0 where the system does not say.
struct resident {
    long private_kib = 0;
    long file_kib = 0;
};

resident resident_now() {
    std::ifstream status("/proc/self/status");
    resident now;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) {
            now.private_kib = std::stol(line.substr(8));
        } else if (line.starts_with("RssFile:")) {
            now.file_kib = std::stol(line.substr(8));
        }
    }
    return now;
}

// The memory of the walk is flat in the file's size: 8 MiB and 1 MiB a thread of private memory,
// and with the pages of the file mapped at the time, 8 MiB and 32 MiB a thread. Sampled each time
// a cursor asks the length, before each of its mappings, through a file of zeros that each
// thread maps both for reading and for its stores, and far larger than that: mappings or buffers
// kept past their stretch would show as the walk goes on. Mapped, and read and written in
// stretches of 2 MiB, where each stretch takes buffers.
class memory_of_a_walk : public testing::TestWithParam<parallel_walk> {};

TEST_P(memory_of_a_walk, stays_within_bounds_however_far_it_goes) {
    if (address_sanitizer || thread_sanitizer || emulated()) {
        GTEST_SKIP() << "the sanitizers' memory and an emulator's are not the walk's";
    }
    const scratch_dir dir;
    const std::string path = dir / "zeros.dat";
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint64_t size = 256 * mib;
    const unsigned threads = GetParam().threads;
    {
        std::ofstream out(path, std::ios::binary);
        const std::string zeros(mib, '\0');
        for (std::uint64_t i = 0; i < size / mib; ++i) {
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        ASSERT_TRUE(out.flush()) << path;
    }
    const resident before = resident_now();
    ASSERT_GT(before.file_kib, 0) << "/proc/self/status tells nothing";
    long most_private = before.private_kib;
    long most_in_all = before.private_kib + before.file_kib;
    std::uint64_t deepest = 0;
    open_file* walked = nullptr;
    fault_plan plan;
    for (int nth = 1; nth <= 10000; ++nth) {
        // One at a time, as the file runs its actions.
        plan.actions.push_back({call::size, nth, [&] {
                                    const resident now = resident_now();
                                    most_private = std::max(most_private, now.private_kib);
                                    most_in_all =
                                        std::max(most_in_all, now.private_kib + now.file_kib);
                                    if (walked != nullptr) {
                                        deepest = std::max(deepest, walked->walked());
                                    }
                                }});
    }
    open_file file = open_faulty(path, std::move(plan), GetParam().options);
    walked = &file;
    EXPECT_EQ(scrub_in_parallel(file, threads), size);
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_GE(deepest, size * 3 / 4) << "sampled only near the start";
    EXPECT_LE((most_private - before.private_kib) * 1024, (8 + threads) * mib);
    EXPECT_LE((most_in_all - before.private_kib - before.file_kib) * 1024,
              (8 + 32 * threads) * mib);
}

INSTANTIATE_TEST_SUITE_P(
    walks, memory_of_a_walk,
    testing::Values(parallel_walk{"mapped", {}, 4},
                    parallel_walk{"read_and_written", {256 * kib, 2 << 20, false, false}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A stretch is as long as asked, in whole folios of 2 MiB, between one folio and a mapping of
// 16 MiB; mappings set smaller than a folio are kept as they are.
TEST(threads, take_stretches_of_whole_folios_up_to_a_mapping) {
    constexpr std::size_t mib = 1 << 20;
    struct fitted {
        std::size_t mapping;
        std::uint64_t asked;
        std::size_t stretch;
    };
    const fitted cases[] = {
        {open_file::default_mapping_size, std::uint64_t{1} << 30, 16 * mib},
        {open_file::default_mapping_size, 32 * mib, 16 * mib},
        {open_file::default_mapping_size, 16 * mib, 16 * mib},
        {open_file::default_mapping_size, 7 * mib, 6 * mib},
        {open_file::default_mapping_size, 2 * mib, 2 * mib},
        {open_file::default_mapping_size, mib + 1, 2 * mib},
        {open_file::default_mapping_size, 0, 2 * mib},
        {64 * kib, 32 * mib, 64 * kib},
        {64 * kib, 0, 64 * kib},
    };
    const scratch_dir dir;
    const std::string path = dir / "file.dat";
    write_file(path, records(4 * kib));
    for (const fitted& c : cases) {
        open_file file(path.c_str(), {256 * kib, c.mapping, true, true});
        file.fit_stretch(c.asked);
        EXPECT_EQ(file.stretch_size(), c.stretch) << c.mapping << ", " << c.asked;
    }
}

} // namespace
