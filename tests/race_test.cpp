// The work file when a system call fails, when the system answers oddly, and when another
// process changes the file between two calls, in process through a file that plays it all:
// every failure reported, nothing but zeros ever changed, and the length never grown back.

#include "faulty_file.hpp"
#include "parallel_scrub.hpp"
#include "scrub_zero_bytes.hpp"
#include "stretch_cursor.hpp"
#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

struct outcome {
    bool closed = false;
    os_error error = 0;
    bytes after;
    std::uint64_t replaced = 0; // as the walk counted them
};

open_file open_faulty(const std::string& path, fault_plan plan, open_file::options options) {
    os_error error = 0;
    std::unique_ptr<os_file> real = os_open(path.c_str(), error);
    EXPECT_NE(real, nullptr) << os_error_text(error);
    return {std::make_unique<faulty_file>(std::move(real), std::move(plan)), error, options};
}

outcome scrub_faulty(const std::string& path, fault_plan plan, open_file::options options,
                     unsigned threads = 1) {
    open_file file = open_faulty(path, std::move(plan), options);
    EXPECT_TRUE(file.is_open());
    outcome result;
    result.replaced = scrub_in_parallel(file, threads);
    result.closed = file.close();
    result.error = file.error();
    result.after = read_file(path);
    return result;
}

constexpr std::size_t kib = 1024;
constexpr open_file::options buffered{4 * kib, 4 * kib, false, false};
constexpr open_file::options mapped_pages{4 * kib, 4 * kib, true};
constexpr open_file::options defaults{};
constexpr open_file::options stores_buffered{16 * kib, 16 * kib, false, true};

fault_plan failing(call kind, int nth, os_error error) {
    fault_plan plan;
    plan.failures.push_back({kind, nth, error});
    return plan;
}

fault_plan acting(std::vector<fault_plan::action> actions) {
    fault_plan plan;
    plan.actions = std::move(actions);
    return plan;
}

struct race {
    const char* name;
    // Lays out the file at path; returns its content.
    std::function<bytes(const std::string& path)> lay_out;
    std::function<fault_plan(const std::string& path)> plan;
    open_file::options options;
    // Checks what came of it, given the file's content as laid out.
    std::function<void(const bytes& content, const outcome& result)> check;
};

void PrintTo(const race& r, std::ostream* os) {
    *os << r.name;
}

bytes lay(const std::string& path, const bytes& content) {
    write_file(path, content);
    return content;
}

void fails_with(os_error error, const bytes& content, const outcome& result) {
    EXPECT_FALSE(result.closed);
    EXPECT_EQ(result.error, error) << os_error_text(result.error);
    EXPECT_TRUE(only_zeros_replaced(content, result.after));
}

void scrubbed_whole(const bytes& content, const outcome& result) {
    EXPECT_TRUE(result.closed) << os_error_text(result.error);
    EXPECT_TRUE(result.after == scrubbed(content));
}

void scrubbed_whole_as(const bytes& expected, const outcome& result) {
    EXPECT_TRUE(result.closed) << os_error_text(result.error);
    EXPECT_TRUE(result.after == expected);
}

void write_at(const std::string& path, off_t offset, const bytes& piece) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, piece.data(), piece.size(), offset), static_cast<ssize_t>(piece.size()));
    close(fd);
}

// Letters with a zero every tenth byte.
bytes letters_with_zeros(std::size_t size = 16 * kib) {
    bytes content(size, 'A');
    for (std::size_t i = 5; i < content.size(); i += 10) {
        content[i] = 0;
    }
    return content;
}

void append(const std::string& path, const bytes& tail) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(fd);
}

void shorten(const std::string& path, off_t length) {
    ASSERT_EQ(truncate(path.c_str(), length), 0) << std::strerror(errno);
}

constexpr std::size_t hole = 256 * kib;
const bytes block_of_data(64 * kib, 'D');

// A hole, then data with zeros: the shape in which holes are filled.
bytes lay_hole_then_data(const std::string& path) {
    return write_sparse_file(path, 2 * hole, {{hole, mixed_bytes(hole, 3, 4)}});
}

const race races[] = {
    {"read_fails", [](const std::string& path) { return lay(path, mixed_bytes(20 * kib, 3, 1)); },
     [](const std::string&) { return failing(call::read, 2, EIO); }, buffered,
     [](const bytes& content, const outcome& result) { fails_with(EIO, content, result); }},
    {"write_fails", [](const std::string& path) { return lay(path, mixed_bytes(20 * kib, 3, 2)); },
     [](const std::string&) { return failing(call::write, 3, ENOSPC); }, buffered,
     [](const bytes& content, const outcome& result) { fails_with(ENOSPC, content, result); }},
    {"length_unknown_before_a_write",
     [](const std::string& path) { return lay(path, mixed_bytes(20 * kib, 3, 3)); },
     // The first length asked after the open is the one before the first read, the second the
     // one before the window's writes.
     [](const std::string&) { return failing(call::size, 3, EIO); }, buffered,
     [](const bytes& content, const outcome& result) { fails_with(EIO, content, result); }},
    {"close_fails", [](const std::string& path) { return lay(path, mixed_bytes(20 * kib, 3, 4)); },
     [](const std::string&) { return failing(call::close, 1, EIO); }, mapped_pages,
     [](const bytes& content, const outcome& result) {
         fails_with(EIO, content, result);
         EXPECT_TRUE(result.after == scrubbed(content));
     }},
    {"unmap_fails", [](const std::string& path) { return lay(path, mixed_bytes(20 * kib, 3, 5)); },
     [](const std::string&) { return failing(call::unmap, 1, EINVAL); }, mapped_pages,
     [](const bytes& content, const outcome& result) { fails_with(EINVAL, content, result); }},
    {"mapping_refused",
     [](const std::string& path) { return lay(path, mixed_bytes(20 * kib, 3, 6)); },
     [](const std::string&) { return failing(call::map, 2, ENOMEM); }, mapped_pages,
     scrubbed_whole},
    {"short_reads", [](const std::string& path) { return lay(path, mixed_bytes(20 * kib, 3, 7)); },
     [](const std::string&) {
         fault_plan plan;
         plan.read_piece = 1000;
         return plan;
     },
     mapped_pages, scrubbed_whole},
    {"holes_not_told", lay_hole_then_data,
     [](const std::string&) {
         fault_plan plan;
         plan.holes = fault_plan::holes::none;
         return plan;
     },
     defaults, scrubbed_whole},
    // A file system that reports holes over data: the data is read, and it stays.
    {"holes_reported_over_data",
     [](const std::string& path) { return lay(path, mixed_bytes(600 * kib, 3, 8)); },
     [](const std::string&) {
         fault_plan plan;
         plan.holes = fault_plan::holes::everywhere;
         return plan;
     },
     defaults, scrubbed_whole},
    // A page punched out between the question for data and the one for the hole after it.
    {"hole_query_without_progress", lay_hole_then_data,
     [](const std::string&) {
         fault_plan plan;
         plan.holes = fault_plan::holes::no_progress_once;
         return plan;
     },
     defaults, scrubbed_whole},
    // Another process writes into the hole while it is being filled: its bytes stay.
    {"data_written_into_a_hole_meanwhile",
     [](const std::string& path) {
         return write_sparse_file(path, 4 * hole, {{0, {'a', 0}}});
     },
     [](const std::string& path) {
         return acting({{call::read, 3, [path] {
                             write_at(path, static_cast<off_t>(2 * hole + 100), block_of_data);
                         }}});
     },
     defaults,
     [](const bytes& content, const outcome& result) {
         bytes expected = content;
         std::copy(block_of_data.begin(), block_of_data.end(), expected.begin() + 2 * hole + 100);
         scrubbed_whole(expected, result);
     }},
    // Shortened after a window was read and before its writes: they end where the file does.
    {"shortened_before_a_window_is_written",
     [](const std::string& path) { return lay(path, records(64 * kib)); },
     [](const std::string& path) {
         return acting({{call::size, 3, [path] { shorten(path, 1000); }}});
     },
     {64 * kib, 64 * kib, false, false},
     [](const bytes& content, const outcome& result) {
         EXPECT_TRUE(result.closed) << os_error_text(result.error);
         EXPECT_TRUE(
             only_zeros_replaced(bytes(content.begin(), content.begin() + 1000), result.after));
     }},
    // Shortened while a hole is filled, then lengthened before the next read, as the first
    // window's spaces are mapped or written: the walk ends where the file ended, and no window
    // reaches past it.
    {"shortened_during_a_hole_then_lengthened", lay_hole_then_data,
     [](const std::string& path) {
         auto lengthened = std::make_shared<bool>(false);
         const auto lengthen = [path, lengthened] {
             if (!std::exchange(*lengthened, true)) {
                 shorten(path, 2 * hole);
             }
         };
         return acting({{call::size, 2, [path] { shorten(path, 4 * kib); }},
                        {call::map, 1, lengthen},
                        {call::write, 1, lengthen}});
     },
     defaults,
     [](const bytes& content, const outcome& result) {
         EXPECT_TRUE(result.closed) << os_error_text(result.error);
         bytes expected(2 * hole, 0);
         std::copy_n(content.begin(), 4 * kib, expected.begin());
         EXPECT_TRUE(only_zeros_replaced(expected, result.after));
     }},
    // Another process sets a byte to zero after the window was read and before it is written
    // back: only the window's own zeros are written, nothing from a copy of it.
    {"zeroed_by_another_process_meanwhile",
     [](const std::string& path) { return lay(path, letters_with_zeros()); },
     [](const std::string& path) {
         return acting({{call::size, 3, [path] { write_at(path, 100, {0}); }}});
     },
     stores_buffered,
     [](const bytes& content, const outcome& result) {
         bytes expected = scrubbed(content);
         expected[100] = 0;
         scrubbed_whole_as(expected, result);
     }},
    // Shortened ahead of the walk, right before the length is asked for the next mapping: the
    // window is cut to where the file now ends, and nothing past that end is read from the
    // mapping, nor counted as replaced.
    {"shortened_before_a_window_is_mapped",
     [](const std::string& path) { return lay(path, letters_with_zeros(64 * kib)); },
     [](const std::string& path) {
         return acting({{call::size, 4, [path] { shorten(path, 17 * kib + 100); }}});
     },
     {8 * kib, 16 * kib, true, true},
     [](const bytes& content, const outcome& result) {
         const bytes kept(content.begin(), content.begin() + 17 * kib + 100);
         scrubbed_whole_as(scrubbed(kept), result);
         EXPECT_EQ(result.replaced, std::count(kept.begin(), kept.end(), 0));
     }},
    // Shortened to the middle of a run of zeros before the run is written: the write ends
    // where the file now does.
    {"shortened_into_a_run_of_zeros",
     [](const std::string& path) { return lay(path, bytes(64 * kib, 0)); },
     [](const std::string& path) {
         return acting({{call::size, 3, [path] { shorten(path, 1000); }}});
     },
     {64 * kib, 64 * kib, false, false},
     [](const bytes&, const outcome& result) { scrubbed_whole_as(bytes(1000, ' '), result); }},
    // A hole that runs to an end of file that is not page-aligned: another process writes into
    // the last, partial page of the last window while the hole is filled, and its bytes stay.
    {"data_written_into_the_partial_page_at_the_end_of_a_hole",
     [](const std::string& path) {
         return write_sparse_file(path, 2 * hole + 1000, {{0, {'a', 0}}});
     },
     [](const std::string& path) {
         // The first window, of data, is mapped; the second read is that of the last window.
         return acting({{call::read, 2, [path] {
                             write_at(path, static_cast<off_t>(2 * hole + 900), {'D', 'E'});
                         }}});
     },
     defaults,
     [](const bytes& content, const outcome& result) {
         bytes expected = content;
         expected[2 * hole + 900] = 'D';
         expected[2 * hole + 901] = 'E';
         scrubbed_whole(expected, result);
     }},
    // Shortened ahead of the walk, then appended to, as copytruncate does to a log whose
    // writer goes on: the length is asked before every new mapping, so the walk ends where the
    // file was cut, and the appended bytes keep their zeros.
    {"shortened_then_appended_to_while_mapped",
     [](const std::string& path) { return lay(path, bytes(64 * kib, 0)); },
     [](const std::string& path) {
         return acting({{call::map, 3, [path] { shorten(path, 40 * kib); }},
                        {call::map, 5, [path] { append(path, bytes(8 * kib, 0)); }}});
     },
     {4 * kib, 16 * kib, true, true},
     [](const bytes&, const outcome& result) {
         bytes expected(48 * kib, 0);
         std::fill_n(expected.begin(), 40 * kib, ' ');
         scrubbed_whole_as(expected, result);
     }},
    // The same where windows are read, with no write to ask the length before: it is asked
    // before every read.
    {"shortened_then_appended_to_while_read",
     [](const std::string& path) { return lay(path, bytes(64 * kib, 'x')); },
     [](const std::string& path) {
         return acting({{call::read, 2, [path] { shorten(path, 20 * kib); }},
                        {call::read, 3, [path] { append(path, bytes(8 * kib, 0)); }}});
     },
     buffered,
     [](const bytes&, const outcome& result) {
         bytes expected(28 * kib, 0);
         std::fill_n(expected.begin(), 20 * kib, 'x');
         scrubbed_whole_as(expected, result);
     }},
    // Appended to after the length was learned at the open: a longer length asked later
    // never takes the walk past the first one.
    {"appended_to_after_the_open",
     [](const std::string& path) { return lay(path, mixed_bytes(6 * kib, 2, 10)); },
     [](const std::string& path) {
         return acting({{call::size, 2, [path] { append(path, bytes(4 * kib, 0)); }}});
     },
     buffered,
     [](const bytes& content, const outcome& result) {
         bytes expected = scrubbed(content);
         expected.resize(10 * kib, 0);
         scrubbed_whole_as(expected, result);
     }},
    {"emptied_and_regrown_meanwhile",
     [](const std::string& path) { return lay(path, letters_with_zeros()); },
     [](const std::string& path) {
         return acting({{call::size, 3, [path] {
                             shorten(path, 0);
                             shorten(path, 16 * kib);
                         }}});
     },
     stores_buffered,
     [](const bytes&, const outcome& result) {
         EXPECT_TRUE(result.closed) << os_error_text(result.error);
         EXPECT_TRUE(only_zeros_replaced(bytes(16 * kib, 0), result.after));
     }},
};

class races_with_the_system : public testing::TestWithParam<race> {};

TEST_P(races_with_the_system, fail_honestly_and_change_only_zeros) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const race& r = GetParam();
    const bytes content = r.lay_out(path);
    r.check(content, scrub_faulty(path, r.plan(path), r.options));
}

INSTANTIATE_TEST_SUITE_P(cases, races_with_the_system, testing::ValuesIn(races),
                         [](const auto& info) { return std::string(info.param.name); });

// The cases whose outcome is the same whichever thread makes the call that the plan acts on.
// The others play another process at one moment of one walk, which threads do not keep to.
std::vector<race> races_in_any_order() {
    const std::string_view names[] = {"read_fails",
                                      "write_fails",
                                      "length_unknown_before_a_write",
                                      "close_fails",
                                      "unmap_fails",
                                      "mapping_refused",
                                      "short_reads",
                                      "holes_not_told",
                                      "holes_reported_over_data",
                                      "hole_query_without_progress",
                                      "appended_to_after_the_open"};
    std::vector<race> chosen;
    for (const race& r : races) {
        if (std::find(std::begin(names), std::end(names), r.name) != std::end(names)) {
            chosen.push_back(r);
        }
    }
    return chosen;
}

class races_with_threads : public testing::TestWithParam<race> {};

// Four threads, each taking stretches of a mapping in turn: a failure in one stretch stops the
// others at their next window and is the one reported.
TEST_P(races_with_threads, fail_honestly_and_change_only_zeros) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const race& r = GetParam();
    const bytes content = r.lay_out(path);
    r.check(content, scrub_faulty(path, r.plan(path), r.options, 4));
}

INSTANTIATE_TEST_SUITE_P(cases, races_with_threads, testing::ValuesIn(races_in_any_order()),
                         [](const auto& info) { return std::string(info.param.name); });

// Stores that fault (the file was shortened under the mapping) and a file lengthened again
// before close: close writes what the faulting stores held, at once.
TEST(mapped_store_fault, is_written_by_close) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content(16 * kib, 0);
    write_file(path, content);
    open_file file(path.c_str(), mapped_pages);
    stretch_cursor cursor(file);

    const auto window = cursor.next_window();
    unsigned char* out = cursor.stores();
    ASSERT_NE(out, nullptr);
    shorten(path, 0);
    std::memset(out, ' ', window.bytes.size());
    shorten(path, static_cast<off_t>(content.size()));

    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    bytes expected(content.size(), 0);
    std::fill_n(expected.begin(), window.bytes.size(), ' ');
    EXPECT_EQ(read_file(path), expected);
}

// A short read, then the file shrinks further before the length is asked after it, while stores
// are mapped: the window reaches past the new end, where no mapping may reach, so its stores
// get a place that holds the whole window, and are written up to that end.
TEST(short_read, then_shrunk_gives_stores_a_place_for_the_whole_window) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, bytes(64 * kib, 0));
    // The sixth length asked is the one after the second read, cut short at 12 KiB.
    fault_plan plan = acting({{call::size, 6, [path] { shorten(path, 20 * kib); }}});
    plan.read_piece = 12 * kib;
    open_file file = open_faulty(path, std::move(plan), {16 * kib, 16 * kib, true, false});
    stretch_cursor cursor(file);

    for (auto window = cursor.next_window(); !window.empty(); window = cursor.next_window()) {
        unsigned char* out = cursor.stores();
        ASSERT_NE(out, nullptr) << os_error_text(file.error());
        ASSERT_TRUE(in_one_mapping(out, window.bytes.size()));
        std::memset(out, ' ', window.bytes.size());
    }

    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    EXPECT_EQ(read_file(path), bytes(20 * kib, ' '));
}

// Mappings refused for want of address space, as under a limit on it: smaller ones are tried,
// and take the stores, rather than a write for every run of zeros.
TEST(refused_mapping, gives_way_to_smaller_ones) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(3 * open_file::default_window_size);
    write_file(path, content);
    fault_plan plan = failing(call::map, 1, os_no_memory);
    plan.failures.push_back({call::map, 2, os_no_memory});
    os_error error = 0;
    auto real = os_open(path.c_str(), error);
    ASSERT_NE(real, nullptr) << os_error_text(error);
    auto counted = std::make_unique<faulty_file>(std::move(real), std::move(plan));
    const faulty_file& calls = *counted;
    open_file file(std::move(counted), 0, defaults);
    stretch_cursor cursor(file);

    scrub_zero_bytes(cursor);
    const int writes = calls.calls(call::write);
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

// Files of a few pages, one after another in one thread, as a helper takes them with -j: their
// mappings share a stretch of address space that is unmapped once full, some while a mapping
// for reading is still in use (a file of three pages takes six of the stretch's 256); each file
// is cleaned exactly, and one that another process shortens right before its stores are mapped
// keeps its length, its stores past the end going nowhere; where faults in a mapping are told
// at another page than theirs (under some emulators), no file is shortened.
TEST(small_mappings, of_many_files_in_turn_clean_each_exactly) {
    const scratch_dir dir;
    const std::size_t unit = os_map_granularity();
    constexpr int files = 200;
    std::string why_not;
    const int shortened = faults_are_told_where(why_not) ? 150 : files;
    for (int i = 0; i < files; ++i) {
        const std::string path = dir / std::to_string(i);
        const bytes content = mixed_bytes(3 * unit, 3, static_cast<unsigned>(i));
        write_file(path, content);
        const fault_plan plan =
            i == shortened ? acting({{call::map, 2,
                                      [path, unit] { shorten(path, static_cast<off_t>(unit)); }}})
                           : fault_plan{};
        open_file file = open_faulty(path, plan, {unit, 3 * unit, true, true});
        stretch_cursor cursor(file);
        scrub_zero_bytes(cursor);
        cursor.close();
        ASSERT_TRUE(file.close()) << i << ": " << os_error_text(file.error());
        const bytes kept(content.begin(),
                         content.begin() +
                             static_cast<std::ptrdiff_t>(i == shortened ? unit : content.size()));
        EXPECT_TRUE(read_file(path) == scrubbed(kept)) << i;
    }
}

// Another process shortens the file right after the first write or mapping of its walk, as
// it would in the middle of a window's writes: no later write grows it back, wherever the stores
// go, so that it ends where it was cut, cleaned up to there. Before, the writes of a window
// asked the length once, and grew it back with zeros up to the window's last run.
struct file_shape {
    const char* name;
    bytes (*lay)(std::size_t size);
};

bytes utf16_text(std::size_t size) {
    bytes content(size, 0);
    for (std::size_t i = 0; i < size; i += 2) {
        content[i] = 'a';
    }
    return content;
}

// A log that a crash left: a stray zero every 5,000 bytes, and a block of 4 KiB of them in its
// middle; a few runs a window.
bytes log_with_a_block_of_zeros(std::size_t size) {
    bytes content(size, 'x');
    for (std::size_t i = 1000; i < size; i += 5000) {
        content[i] = 0;
    }
    const std::size_t block = std::min<std::size_t>(4 * kib, size / 4);
    std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(size / 2), block, 0);
    return content;
}

const file_shape file_shapes[] = {
    {"UTF-16", utf16_text}, {"records", records}, {"log", log_with_a_block_of_zeros}};

struct walk_kind {
    const char* name;
    open_file::options options;
    bool faults; // stores or loads meet the cut in a mapping, which the guard must tell
};

constexpr walk_kind walk_kinds[] = {
    {"reads into the buffer, stores mapped",
     {defaults.window_size, defaults.mapping_size, true, false},
     true},
    {"stores written", {defaults.window_size, defaults.mapping_size, false, false}, false},
    {"reads mapped, stores written",
     {defaults.window_size, defaults.mapping_size, false, true},
     true},
    {"both mapped", defaults, true},
};

// The file's size, with the shape laid over its last 60,001 bytes at most (a big file's tail),
// and the length it is cut to, in that stretch.
struct cut_file {
    bytes content;
    std::size_t cut;
};

cut_file lay_cut_file(const file_shape& shape, std::size_t size) {
    const std::size_t shaped = std::min<std::size_t>(size, 60'001);
    cut_file laid{bytes(size - shaped, 'x'), 0};
    const bytes tail = shape.lay(shaped);
    laid.content.insert(laid.content.end(), tail.begin(), tail.end());
    laid.cut = size - shaped + shaped * 3 / 8;
    return laid;
}

TEST(shortened_while_written, is_never_grown_back) {
    std::string why_not;
    const bool faults_told = faults_are_told_where(why_not);
    for (const walk_kind& kind : walk_kinds) {
        if (kind.faults && !faults_told) {
            continue; // only the walks that meet no fault in a mapping, as why_not says
        }
        for (const file_shape& shape : file_shapes) {
            for (const auto& [size, threads] :
                 {std::pair{std::size_t{4095}, 1U}, std::pair{std::size_t{5000}, 1U},
                  std::pair{std::size_t{60'001}, 1U}, std::pair{std::size_t{8 << 20} + 1, 1U},
                  std::pair{std::size_t{8 << 20} + 1, 4U}}) {
                const scratch_dir dir;
                const std::string path = dir / "content2.txt";
                const cut_file laid = lay_cut_file(shape, size);
                write_file(path, laid.content);
                auto cut_once = std::make_shared<bool>(false);
                const auto cut = [path, cut_once, at = laid.cut] {
                    if (!std::exchange(*cut_once, true)) {
                        shorten(path, static_cast<off_t>(at));
                    }
                };
                fault_plan plan;
                plan.actions_after = {{call::write, 1, cut}, {call::map, 1, cut}};
                const outcome result = scrub_faulty(path, std::move(plan), kind.options, threads);

                const std::string what = std::string(kind.name) + ", " + shape.name + ", " +
                                         std::to_string(size) + ", " + std::to_string(threads) +
                                         " threads";
                ASSERT_TRUE(*cut_once) << what;
                EXPECT_TRUE(result.closed) << what << ": " << os_error_text(result.error);
                EXPECT_EQ(result.after.size(), laid.cut) << what;
                const bytes kept(laid.content.begin(),
                                 laid.content.begin() + static_cast<std::ptrdiff_t>(laid.cut));
                EXPECT_TRUE(result.after == scrubbed(kept)) << what;
            }
        }
    }
}

// The head read to tell a file's format is of the file as it was at the open: bytes that
// another process appends since are not the file's, as the walk visits none of them either.
TEST(head, is_read_no_further_than_the_length_at_the_open) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(5000);
    write_file(path, content);
    bytes grown = content;
    grown.insert(grown.end(), 3000, 0);
    fault_plan plan;
    plan.actions_after = {{call::size, 1, [&] { write_file(path, grown); }}};
    os_error error = 0;
    open_file file(std::make_unique<faulty_file>(os_open(path.c_str(), error), std::move(plan)),
                   error, defaults);
    ASSERT_TRUE(file.is_open()) << os_error_text(error);
    ASSERT_EQ(read_file(path).size(), grown.size());

    bytes room(2 * grown.size());
    const std::span<const unsigned char> head = file.read_head(room);

    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    EXPECT_EQ(file.length(), content.size());
    EXPECT_TRUE(bytes(head.begin(), head.end()) == content);
}

// A file shorter than a window is read in one window, whatever its length against the page:
// its window is cut to its length rounded up to the system's unit, never below it.
TEST(small_files, are_read_in_one_window) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    for (const std::size_t size :
         {std::size_t{100}, std::size_t{4095}, std::size_t{5000}, std::size_t{60001}}) {
        SCOPED_TRACE(size);
        const bytes content = mixed_bytes(size, 3, 22);
        write_file(path, content);
        os_error error = 0;
        auto counted = std::make_unique<faulty_file>(os_open(path.c_str(), error), fault_plan{});
        const faulty_file& calls = *counted;
        open_file file(std::move(counted), error, {.map_reads = false});
        ASSERT_TRUE(file.is_open()) << os_error_text(error);

        scrub_in_parallel(file, 1);
        const int reads = calls.calls(call::read);
        EXPECT_TRUE(file.close()) << os_error_text(file.error());

        EXPECT_EQ(reads, 1);
        EXPECT_TRUE(read_file(path) == scrubbed(content));
    }
}

// A file that is one of several walked at once has its windows read into the buffer, as one
// whose walk is asked not to map them; any other maps them, and reads none.
TEST(mapped_reads, are_given_up_for_several_files_at_once) {
    if (os_address_space_limited()) {
        GTEST_SKIP() << "under a limit on address space, no walk maps its reads";
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = mixed_bytes(2 * open_file::default_mapping_size, 2, 21);
    const int windows = static_cast<int>(content.size() / open_file::default_window_size);
    const struct {
        const char* name;
        open_file::options options;
        int reads;
    } cases[] = {
        {"alone", defaults, 0},
        {"several_at_once", {.several_at_once = true}, windows},
        {"reads_not_mapped", {.map_reads = false}, windows},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, content);
        os_error error = 0;
        auto counted = std::make_unique<faulty_file>(os_open(path.c_str(), error), fault_plan{});
        const faulty_file& calls = *counted;
        open_file file(std::move(counted), error, c.options);
        ASSERT_TRUE(file.is_open()) << os_error_text(error);

        scrub_in_parallel(file, 1);
        const int reads = calls.calls(call::read);
        EXPECT_TRUE(file.close()) << os_error_text(file.error());

        EXPECT_EQ(reads, c.reads);
        EXPECT_TRUE(read_file(path) == scrubbed(content));
    }
}

// Under a limit on address space, however loose, the windows are read into the buffer and only
// the stores are mapped, at full size: a mapping for reading beside them would leave both
// halved under a tight limit, and stores into folios larger than their mapping slow.
TEST(limited_address_space, maps_stores_alone) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    if (before.rlim_cur != RLIM_INFINITY) {
        GTEST_SKIP() << "the address space is limited already";
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = mixed_bytes(3 * open_file::default_mapping_size, 2, 21);
    write_file(path, content);
    os_error error = 0;
    auto counted = std::make_unique<faulty_file>(os_open(path.c_str(), error), fault_plan{});
    const faulty_file& calls = *counted;
    rlimit loose = before;
    loose.rlim_cur = RLIM_INFINITY - 1; // limited, though nothing can reach it
    ASSERT_EQ(setrlimit(RLIMIT_AS, &loose), 0) << std::strerror(errno);
    const bool kept = os_address_space_limited();
    open_file file(std::move(counted), 0, defaults);
    stretch_cursor cursor(file);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0) << std::strerror(errno);
    if (!kept) {
        GTEST_SKIP() << "the limit is not kept (qemu-user takes none on address space)";
    }

    scrub_zero_bytes(cursor);
    const int reads = calls.calls(call::read);
    const int maps = calls.calls(call::map);
    const int writes = calls.calls(call::write);
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_EQ(reads, static_cast<int>(content.size() / open_file::default_window_size));
    EXPECT_EQ(maps, 3); // one a stretch, for its stores
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

// Under a limit on address space, however loose, a large file is walked by one thread unless
// more are asked for: each thread started takes address space for its stack and buffers.
TEST(limited_address_space, walks_a_large_file_with_one_thread_unless_more_are_asked) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    if (before.rlim_cur != RLIM_INFINITY) {
        GTEST_SKIP() << "the address space is limited already";
    }
    constexpr std::uint64_t large = std::uint64_t{1} << 30;
    const unsigned unlimited = walk_threads(large, 0);
    rlimit loose = before;
    loose.rlim_cur = RLIM_INFINITY - 1; // limited, though nothing can reach it
    ASSERT_EQ(setrlimit(RLIMIT_AS, &loose), 0) << std::strerror(errno);
    const bool kept = os_address_space_limited();
    const unsigned unasked = walk_threads(large, 0);
    const unsigned asked = walk_threads(large, 3);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0) << std::strerror(errno);
    if (!kept) {
        GTEST_SKIP() << "the limit is not kept (qemu-user takes none on address space)";
    }
    if (unlimited == 1) {
        GTEST_SKIP() << "one processor: a large file is walked by one thread all the same";
    }

    EXPECT_EQ(unasked, 1U);
    EXPECT_EQ(asked, 3U);
}

// Mappings refused above a few pages for want of memory, as under a tight limit on address
// space, where windows are read into the buffer: a window whose stores find no room is halved
// with its mapping until they fit, and none is written a run at a time (before, every window
// of UTF-16 was, a write a zero byte). Down to a page, where no more than a page fits.
TEST(no_room_for_stores, halves_the_window_until_they_fit) {
    struct room_case {
        const char* name;
        bytes (*lay)(const std::string& path, std::size_t size);
    };
    const room_case cases[] = {
        {"UTF-16",
         [](const std::string& path, std::size_t size) { return lay(path, utf16_text(size)); }},
        {"records",
         [](const std::string& path, std::size_t size) { return lay(path, records(size)); }},
        {"a hole", [](const std::string& path, std::size_t size) {
             return write_sparse_file(path, size, {{size - 1, {'a'}}});
         }}};
    for (const std::size_t room : {16 * kib, os_map_granularity()}) {
        for (const room_case& c : cases) {
            for (const std::size_t size : {std::size_t{60'001}, std::size_t{1 << 20} + 1}) {
                const scratch_dir dir;
                const std::string path = dir / "content2.txt";
                const bytes content = c.lay(path, size);
                // Its small mappings in a stretch of their own, as a thread's first file's are.
                os_give_back_kept();
                fault_plan plan;
                plan.largest_mapping = room;
                os_error error = 0;
                auto counted =
                    std::make_unique<faulty_file>(os_open(path.c_str(), error), std::move(plan));
                const faulty_file& calls = *counted;
                open_file file(std::move(counted), 0,
                               {defaults.window_size, defaults.mapping_size, true, false});
                stretch_cursor cursor(file);

                scrub_zero_bytes(cursor);
                const int writes = calls.calls(call::write);
                const int maps = calls.calls(call::map);
                cursor.close();
                EXPECT_TRUE(file.close()) << os_error_text(file.error());

                const std::string what = std::string(c.name) + ", " + std::to_string(size) +
                                         " bytes, room for " + std::to_string(room);
                EXPECT_EQ(writes, 0) << what;
                // A mapping for each window that fits, and a few refused on the way down.
                EXPECT_LE(maps, static_cast<int>(size / room + 1 + 20)) << what;
                EXPECT_TRUE(read_file(path) == scrubbed(content)) << what;
            }
        }
    }
}

// Not even a page mapped, as where the process may make no more mappings: files of less than a
// page, or whose last window is, are read and written, not mapped in ever smaller pieces.
TEST(no_room_for_stores, nor_for_a_page_leaves_writes) {
    for (const bool map_reads : {false, true}) {
        for (const std::size_t size :
             {std::size_t{100}, std::size_t{4095}, std::size_t{5000}, std::size_t{60'001}}) {
            const scratch_dir dir;
            const std::string path = dir / "content2.txt";
            const bytes content = lay(path, utf16_text(size));
            fault_plan plan;
            plan.largest_mapping = 0;
            const outcome result =
                scrub_faulty(path, std::move(plan),
                             {defaults.window_size, defaults.mapping_size, true, map_reads});

            const std::string what =
                std::to_string(size) + " bytes" + (map_reads ? ", reads mapped" : "");
            EXPECT_TRUE(result.closed) << what << ": " << os_error_text(result.error);
            EXPECT_TRUE(result.after == scrubbed(content)) << what;
        }
    }
}

// Stores refused for a window, as for a set-ID file until the window's first write has taken
// its bits away: only that window is written, and the next ones are mapped again.
TEST(refused_stores, are_asked_again_for_the_next_window) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    constexpr std::size_t window = 16 * kib;
    const bytes content = utf16_text(4 * window);
    write_file(path, content);
    os_error error = 0;
    auto counted =
        std::make_unique<faulty_file>(os_open(path.c_str(), error), failing(call::map, 1, EPERM));
    const faulty_file& calls = *counted;
    open_file file(std::move(counted), 0, {window, window, true, false});
    stretch_cursor cursor(file);

    scrub_zero_bytes(cursor);
    const int writes = calls.calls(call::write);
    const int maps = calls.calls(call::map);
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    EXPECT_EQ(writes, static_cast<int>(window / 2));
    EXPECT_EQ(maps, 4);
    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

// A store that faults in the middle of a window that lies in the middle of its mapping (the
// file was shortened under it, and lengthened again): what was stored from the faulting page on
// is written at its own offsets, and nothing else.
TEST(mapped_store_fault, mid_window_is_written_at_its_offsets) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = letters_with_zeros(64 * kib);
    write_file(path, content);
    open_file file(path.c_str(), {16 * kib, 64 * kib, true, false});
    stretch_cursor cursor(file);

    ASSERT_EQ(cursor.next_window().bytes.size(), 16 * kib);
    const auto window = cursor.next_window();
    ASSERT_EQ(window.bytes.size(), 16 * kib);
    unsigned char* out = cursor.stores();
    ASSERT_NE(out, nullptr);
    shorten(path, 24 * kib + 100);
    for (std::size_t i = 0; i < window.bytes.size(); ++i) {
        if (window.bytes[i] == 0) {
            out[i] = ' ';
        }
    }
    shorten(path, 64 * kib);

    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    const bytes after = read_file(path);
    ASSERT_EQ(after.size(), content.size());
    // Before the window, nothing changed; in it, up to where the file was cut, the stores went
    // into the file. The rest of that page the cut emptied, whatever was stored there; the
    // pages from there on faulted, and came back blank but for what was stored in them.
    const std::size_t cut = 24 * kib + 100;
    const bytes clean = scrubbed(content);
    for (std::size_t i = 0; i < 32 * kib; ++i) {
        if (i < 16 * kib) {
            ASSERT_EQ(after[i], content[i]) << "byte " << i;
        } else if (i < cut) {
            ASSERT_EQ(after[i], clean[i]) << "byte " << i;
        } else if (i < 28 * kib) {
            ASSERT_TRUE(after[i] == 0 || (content[i] == 0 && after[i] == ' ')) << "byte " << i;
        } else {
            ASSERT_EQ(after[i], content[i] == 0 ? ' ' : 0) << "byte " << i;
        }
    }
    EXPECT_EQ(bytes(after.begin() + 32 * kib, after.end()), bytes(32 * kib, 0));
}

// Once stores have faulted, the later windows keep theirs in the buffer and write them: no new
// mapping for stores is made, where each would fault again (a disk that is full, a file cut).
TEST(mapped_store_fault, leaves_the_stores_of_later_windows_in_the_buffer) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = letters_with_zeros(64 * kib);
    write_file(path, content);
    os_error error = 0;
    auto counted = std::make_unique<faulty_file>(os_open(path.c_str(), error), fault_plan{});
    const faulty_file& calls = *counted;
    open_file file(std::move(counted), error, {16 * kib, 64 * kib, true, false});
    ASSERT_TRUE(file.is_open()) << os_error_text(error);
    stretch_cursor cursor(file);

    const auto window = cursor.next_window();
    unsigned char* out = cursor.stores();
    ASSERT_NE(out, nullptr);
    shorten(path, 100);
    std::memset(out, ' ', window.bytes.size());
    shorten(path, 64 * kib);
    const int maps = calls.calls(call::map);
    scrub_zero_bytes(cursor);
    const int maps_after = calls.calls(call::map);
    const int writes = calls.calls(call::write);

    EXPECT_TRUE(cursor.close()) << os_error_text(cursor.error());
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    EXPECT_EQ(maps_after, maps);
    EXPECT_GE(writes, 4); // the faulted stores of the first window, and one for each other
    const bytes after = read_file(path);
    EXPECT_EQ(bytes(after.begin() + 16 * kib, after.end()), bytes(48 * kib, ' '));
}

// Stores that faulted are written back while another process writes the same stretch: only the
// bytes that were read as zero and that were stored are written, so the rest keep the other
// process's bytes, even where a word of the window holds both kinds.
struct store_pattern {
    const char* name;
    bytes content;
    std::size_t stored; // the zeros below this offset get a store
};

TEST(mapped_store_fault, writes_back_only_what_was_zero_and_stored) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const store_pattern patterns[] = {
        {"letters, half of their zeros stored", letters_with_zeros(16 * kib), 8 * kib},
        {"zeros, stored up to within a word", bytes(16 * kib, 0), 8 * kib + 3},
    };
    for (const store_pattern& pattern : patterns) {
        const scratch_dir dir;
        const std::string path = dir / "content2.txt";
        const bytes& content = pattern.content;
        write_file(path, content);
        open_file file(path.c_str(), {16 * kib, 16 * kib, true, false});
        stretch_cursor cursor(file);

        const auto window = cursor.next_window();
        ASSERT_EQ(window.bytes.size(), content.size());
        unsigned char* out = cursor.stores();
        ASSERT_NE(out, nullptr);
        shorten(path, 0);
        for (std::size_t i = 0; i < pattern.stored; ++i) {
            if (window.bytes[i] == 0) {
                out[i] = ' ';
            }
        }
        shorten(path, static_cast<off_t>(content.size()));
        write_at(path, 0, bytes(content.size(), 'X'));

        cursor.close();
        EXPECT_TRUE(file.close()) << os_error_text(file.error());
        bytes expected(content.size(), 'X');
        for (std::size_t i = 0; i < pattern.stored; ++i) {
            if (content[i] == 0) {
                expected[i] = ' ';
            }
        }
        EXPECT_TRUE(read_file(path) == expected) << pattern.name;
    }
}

// Loads that fault in a window read through a mapping (the file was shortened under it): they
// show no zero, so nothing is stored for them, and the walk reads on from there into the
// buffer, where the file now ends.
TEST(mapped_read_fault, reads_again_where_it_faulted) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, bytes(16 * kib, 0));
    open_file file(path.c_str(), {16 * kib, 16 * kib, true, true});
    stretch_cursor cursor(file);

    const auto window = cursor.next_window();
    ASSERT_EQ(window.bytes.size(), 16 * kib);
    shorten(path, 1000);
    unsigned char* out = cursor.stores();
    ASSERT_NE(out, nullptr);
    for (std::size_t i = 0; i < window.bytes.size(); ++i) {
        if (window.bytes[i] == 0) {
            out[i] = ' ';
        }
    }

    EXPECT_TRUE(cursor.next_window().empty());
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    EXPECT_EQ(read_file(path), bytes(1000, ' '));
}

// Closed right after a read fault, the file lengthened again: the stretch left to read again is
// read, and its error told.
TEST(mapped_read_fault, left_unread_at_close_is_read_and_its_error_told) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, bytes(16 * kib, 'x'));
    open_file file =
        open_faulty(path, failing(call::read, 1, EIO), {16 * kib, 16 * kib, true, true});
    stretch_cursor cursor(file);

    const auto window = cursor.next_window();
    shorten(path, 1000);
    std::size_t zeros = 0;
    for (const unsigned char b : window.bytes) {
        zeros += b == 0 ? 1 : 0;
    }

    // The rest of the last page reads as zeros; the pages past it fault, and show none.
    EXPECT_EQ(zeros, 4 * kib - 1000);
    shorten(path, 16 * kib);
    cursor.close();
    EXPECT_FALSE(file.close());
    EXPECT_EQ(file.error(), EIO);
    bytes expected(16 * kib, 0);
    std::fill_n(expected.begin(), 1000, 'x');
    EXPECT_EQ(read_file(path), expected);
}

// A hole counts as walked as it is filled, a window at a time, not whole when it is handed out:
// the progress line of a sparse file would say that it is done from the first frame.
TEST(walked_count, grows_with_a_hole_as_it_is_filled) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    constexpr std::size_t window = 64 * kib;
    constexpr std::size_t windows = 16;
    write_file(path, bytes(windows * window, 0));
    const open_file* watched = nullptr;
    std::vector<std::uint64_t> before_writes;
    fault_plan plan;
    plan.holes = fault_plan::holes::everywhere;
    for (int nth = 1; nth <= static_cast<int>(windows); ++nth) {
        plan.actions.push_back(
            {call::write, nth, [&] { before_writes.push_back(watched->walked()); }});
    }
    open_file file = open_faulty(path, std::move(plan), {window, window, false, false});
    stretch_cursor cursor(file);
    watched = &file;

    const stretch_cursor::window hole = cursor.next_window();
    const std::uint64_t when_handed_out = file.walked();
    const std::uint64_t filled = cursor.fill_hole(' ');
    const std::uint64_t when_filled = file.walked();
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());

    ASSERT_EQ(hole.hole, windows * window);
    EXPECT_EQ(filled, windows * window);
    EXPECT_EQ(when_handed_out, 0U);
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < windows; ++i) {
        expected.push_back(i * window);
    }
    EXPECT_EQ(before_writes, expected);
    EXPECT_EQ(when_filled, windows * window);
}

class guard_death : public testing::Test {
  protected:
    void SetUp() override {
        if (address_sanitizer) {
            GTEST_SKIP() << "AddressSanitizer takes SIGBUS and the address space for itself";
        }
        if (thread_sanitizer) {
            GTEST_SKIP() << "ThreadSanitizer delivers signals itself, and ends a forked child "
                            "that handles one as it reports";
        }
        GTEST_FLAG_SET(death_test_style, "fast");
        write_file(path_, bytes(16 * kib, 0));
    }
    // Opens the file, maps a window for stores, runs what another process would do, and
    // stores spaces over the window.
    void store(const std::function<void(unsigned char* out)>& meanwhile) {
        open_file file(path_.c_str(), mapped_pages);
        stretch_cursor cursor(file);
        const auto window = cursor.next_window();
        if (unsigned char* out = cursor.stores()) {
            meanwhile(out);
            std::memset(out, ' ', window.bytes.size());
        }
        cursor.close();
        file.close();
    }
    // The same, then ends the process as one that survived.
    void store_after(const std::function<void(unsigned char* out)>& meanwhile) {
        store(meanwhile);
        std::exit(0);
    }
    scratch_dir dir_;
    std::string path_ = dir_ / "content2.txt";
};

// A SIGBUS that another process sends is no fault of the mapping: it kills the process as it
// would any program, even where the sender names an address in the mapping, as a signal queued
// with its own information may.
TEST_F(guard_death, a_sigbus_sent_from_outside_kills) {
    EXPECT_EXIT(store_after([](unsigned char* /*out*/) { kill(getpid(), SIGBUS); }),
                testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(store_after([](unsigned char* out) {
                    siginfo_t info{};
                    info.si_signo = SIGBUS;
                    info.si_code = SI_QUEUE;
                    info.si_addr = out;
                    syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &info);
                }),
                testing::KilledBySignal(SIGBUS), "");
}

// A fault in a mapping is survived even where SIGBUS came blocked, as whoever started the
// process may leave it.
TEST_F(guard_death, a_fault_is_survived_with_sigbus_blocked_at_the_start) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string path = path_;
    EXPECT_EXIT(
        {
            sigset_t bus{};
            sigemptyset(&bus);
            sigaddset(&bus, SIGBUS);
            sigprocmask(SIG_BLOCK, &bus, nullptr);
            store_after([path](unsigned char* /*out*/) { shorten(path, 0); });
        },
        testing::ExitedWithCode(0), "");
}

// Where no page can be put in place of a faulting one, the process says so and ends.
// Uses up the mappings a process may have, in single pages that cannot merge, so that no page
// can be put in place of a faulting one.
void use_up_the_mappings() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0;; ++i) {
        const int protection = i % 2 == 0 ? PROT_READ : PROT_NONE;
        if (mmap(nullptr, page, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
            break;
        }
    }
}

TEST_F(guard_death, a_fault_that_cannot_be_survived_is_reported) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    os_set_fault_line({"Error while cleaning \"content2.txt\": "});
    const std::string path = path_;
    EXPECT_EXIT(store_after([path](unsigned char* /*out*/) {
                    shorten(path, 0);
                    use_up_the_mappings();
                }),
                testing::ExitedWithCode(2),
                "^Error while cleaning \"content2.txt\": Cannot allocate memory\n$");
}

// A helper thread of a walk tells such a fault in the line of the thread that started it,
// which names the file.
TEST_F(guard_death, a_fault_in_a_helper_is_reported_in_the_line_of_its_walk) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    os_set_fault_line({"Error while cleaning \"content2.txt\": "});
    const std::string path = path_;
    auto help = [&] {
        store([path](unsigned char* /*out*/) {
            shorten(path, 0);
            use_up_the_mappings();
        });
    };
    auto own_part = [](helper_threads& /*started*/) {};
    EXPECT_EXIT(
        {
            with_helpers(1, help, own_part);
            std::exit(0);
        },
        testing::ExitedWithCode(2),
        "^Error while cleaning \"content2.txt\": Cannot allocate memory\n$");
}

// The line is kept to its first KiB, so that the longest path does not overrun it.
TEST_F(guard_death, a_long_fault_line_is_cut_to_its_first_kib) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string long_prefix(3000, 'P');
    os_set_fault_line({long_prefix});
    const std::string path = path_;
    EXPECT_EXIT(store_after([path](unsigned char* /*out*/) {
                    shorten(path, 0);
                    use_up_the_mappings();
                }),
                testing::ExitedWithCode(2), "^P{1024}Cannot allocate memory\n$");
}

} // namespace
