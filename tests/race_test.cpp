// The work file when a system call fails, when the system answers oddly, and when another
// process changes the file between two calls, in process through a file that plays it all:
// every failure reported, nothing but zeros ever changed, and the length never grown back.

#include "faulty_file.hpp"
#include "scrub_zero_bytes.hpp"
#include "support.hpp"
#include "work_file.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct outcome {
    bool closed = false;
    os_error error = 0;
    bytes after;
};

work_file open_faulty(const std::string& path, fault_plan plan, work_file::options options) {
    os_error error = 0;
    std::unique_ptr<os_file> real = os_open(path.c_str(), error);
    EXPECT_NE(real, nullptr) << os_error_text(error);
    return {std::make_unique<faulty_file>(std::move(real), std::move(plan)), error, options};
}

outcome scrub_faulty(const std::string& path, fault_plan plan, work_file::options options) {
    work_file file = open_faulty(path, std::move(plan), options);
    EXPECT_TRUE(file.is_open());
    scrub_zero_bytes(file);
    outcome result;
    result.closed = file.close();
    result.error = file.error();
    result.after = read_file(path);
    return result;
}

constexpr std::size_t kib = 1024;
constexpr work_file::options buffered{4 * kib, 4 * kib, false, false};
constexpr work_file::options mapped_pages{4 * kib, 4 * kib, true};
constexpr work_file::options defaults{};
constexpr work_file::options stores_buffered{16 * kib, 16 * kib, false, true};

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
    work_file::options options;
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

// 16 KiB of letters with a zero every tenth byte.
bytes letters_with_zeros() {
    bytes content(16 * kib, 'A');
    for (std::size_t i = 5; i < content.size(); i += 10) {
        content[i] = 0;
    }
    return content;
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
     [](const std::string&) { return failing(call::size, 2, EIO); }, buffered,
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
    // Shortened between two writes of one window: the later writes end where the file does.
    {"shortened_between_writes",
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
    // Shortened while a hole is filled, then lengthened before the next read: the walk ends
    // where the file ended, and no window reaches past it.
    {"shortened_during_a_hole_then_lengthened", lay_hole_then_data,
     [](const std::string& path) {
         return acting({{call::size, 2, [path] { shorten(path, 4 * kib); }},
                        {call::write, 1, [path] { shorten(path, 2 * hole); }}});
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
         return acting({{call::size, 2, [path] { write_at(path, 100, {0}); }}});
     },
     stores_buffered,
     [](const bytes& content, const outcome& result) {
         bytes expected = scrubbed(content);
         expected[100] = 0;
         scrubbed_whole_as(expected, result);
     }},
    {"emptied_and_regrown_meanwhile",
     [](const std::string& path) { return lay(path, letters_with_zeros()); },
     [](const std::string& path) {
         return acting({{call::size, 2, [path] {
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

// Stores that fault (the file was shortened under the mapping) and a file lengthened again
// before close: close writes what the faulting stores held, at once.
TEST(mapped_store_fault, is_written_by_close) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content(16 * kib, 0);
    write_file(path, content);
    work_file file(path.c_str(), mapped_pages);

    const auto window = file.next_window();
    unsigned char* out = file.stores();
    ASSERT_NE(out, nullptr);
    shorten(path, 0);
    std::memset(out, ' ', window.bytes.size());
    shorten(path, static_cast<off_t>(content.size()));

    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    bytes expected(content.size(), 0);
    std::fill_n(expected.begin(), window.bytes.size(), ' ');
    EXPECT_EQ(read_file(path), expected);
}

// Loads that fault in a window read through a mapping (the file was shortened under it): they
// show no zero, so nothing is stored for them, and the walk reads on from there into the
// buffer, where the file now ends.
TEST(mapped_read_fault, reads_again_where_it_faulted) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, bytes(16 * kib, 0));
    work_file file(path.c_str(), {16 * kib, 16 * kib, true, true});

    const auto window = file.next_window();
    ASSERT_EQ(window.bytes.size(), 16 * kib);
    shorten(path, 1000);
    unsigned char* out = file.stores();
    ASSERT_NE(out, nullptr);
    for (std::size_t i = 0; i < window.bytes.size(); ++i) {
        if (window.bytes[i] == 0) {
            out[i] = ' ';
        }
    }

    EXPECT_TRUE(file.next_window().empty());
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    EXPECT_EQ(read_file(path), bytes(1000, ' '));
}

// Closed right after a read fault: the stretch left to read again is read, and its error told.
TEST(mapped_read_fault, left_unread_at_close_is_read_and_its_error_told) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, bytes(16 * kib, 'x'));
    work_file file =
        open_faulty(path, failing(call::read, 1, EIO), {16 * kib, 16 * kib, true, true});

    const auto window = file.next_window();
    shorten(path, 1000);
    std::size_t zeros = 0;
    for (const unsigned char b : window.bytes) {
        zeros += b == 0 ? 1 : 0;
    }

    // The rest of the last page reads as zeros; the pages past it fault, and show none.
    EXPECT_EQ(zeros, 4 * kib - 1000);
    EXPECT_FALSE(file.close());
    EXPECT_EQ(file.error(), EIO);
    EXPECT_EQ(read_file(path), bytes(1000, 'x'));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

class guard_death : public testing::Test {
  protected:
    void SetUp() override {
        if (address_sanitizer) {
            GTEST_SKIP() << "AddressSanitizer takes SIGBUS and the address space for itself";
        }
        GTEST_FLAG_SET(death_test_style, "fast");
        write_file(path_, bytes(16 * kib, 0));
    }
    // Opens the file, maps a window for stores, runs what another process would do, and
    // stores spaces over the window.
    void store_after(const std::function<void()>& meanwhile) {
        work_file file(path_.c_str(), mapped_pages);
        const auto window = file.next_window();
        if (unsigned char* out = file.stores()) {
            meanwhile();
            std::memset(out, ' ', window.bytes.size());
        }
        file.close();
        std::exit(0);
    }
    scratch_dir dir_;
    std::string path_ = dir_ / "content2.txt";
};

// A SIGBUS that another process sends is no fault of the mapping: it kills the process as it
// would any program.
TEST_F(guard_death, a_sigbus_sent_from_outside_kills) {
    EXPECT_EXIT(store_after([] { kill(getpid(), SIGBUS); }), testing::KilledBySignal(SIGBUS), "");
}

// A fault in a mapping is survived even where SIGBUS came blocked, as whoever started the
// process may leave it.
TEST_F(guard_death, a_fault_is_survived_with_sigbus_blocked_at_the_start) {
    const std::string path = path_;
    EXPECT_EXIT(
        {
            sigset_t bus{};
            sigemptyset(&bus);
            sigaddset(&bus, SIGBUS);
            sigprocmask(SIG_BLOCK, &bus, nullptr);
            store_after([path] { shorten(path, 0); });
        },
        testing::ExitedWithCode(0), "");
}

// Where no page can be put in place of a faulting one, the process says so and ends.
TEST_F(guard_death, a_fault_that_cannot_be_survived_is_reported) {
    os_set_fault_line({"Error while cleaning \"content2.txt\": "});
    const std::string path = path_;
    EXPECT_EXIT(store_after([path] {
                    shorten(path, 0);
                    // Uses up the mappings a process may have, in single pages that cannot
                    // merge.
                    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
                    for (int i = 0;; ++i) {
                        const int protection = i % 2 == 0 ? PROT_READ : PROT_NONE;
                        if (mmap(nullptr, page, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                            MAP_FAILED) {
                            break;
                        }
                    }
                }),
                testing::ExitedWithCode(2),
                "^Error while cleaning \"content2.txt\": Cannot allocate memory\n$");
}

} // namespace
