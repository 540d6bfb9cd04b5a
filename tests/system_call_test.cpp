// The POSIX file layer when the system calls below it are interrupted, cut short or fail half
// way, and when another process renames files between the calls that open one: through the
// table of calls that os_unix.cpp makes them by.

#include "os.hpp"
#include "os_unix_calls.hpp"
#include "scrub_zero_bytes.hpp"
#include "support.hpp"
#include "work_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string_view>
#include <unistd.h>

namespace {

// What the calls in place of the system's do; one test at a time sets it.
struct call_state {
    int calls = 0;                 // of the kind the test is about
    std::uint64_t write_limit = 0; // for a limit on file sizes: no byte at or past it
    std::function<void(const char* path, int nth)> before_open;
} state;

// Puts the system's calls back, and clears what the test's calls kept.
class system_calls : public testing::Test {
  protected:
    void TearDown() override {
        os_unix_calls_in_use = os_unix_system_calls;
        state = {};
    }
};

long interrupted_every_other_pread(int fd, void* data, std::size_t length, std::int64_t offset) {
    if (++state.calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return os_unix_system_calls.pread(fd, data, length, offset);
}

long interrupted_every_other_pwrite(int fd, const void* data, std::size_t length,
                                    std::int64_t offset) {
    if (++state.calls % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    return os_unix_system_calls.pwrite(fd, data, length, offset);
}

long pread_of_5_at_most(int fd, void* data, std::size_t length, std::int64_t offset) {
    return os_unix_system_calls.pread(fd, data, std::min<std::size_t>(length, 5), offset);
}

long pwrite_of_3_at_most(int fd, const void* data, std::size_t length, std::int64_t offset) {
    return os_unix_system_calls.pwrite(fd, data, std::min<std::size_t>(length, 3), offset);
}

// As the kernel does under a limit on file sizes: a write that straddles it is cut short at
// the limit, and one that starts there fails.
long pwrite_under_a_limit(int fd, const void* data, std::size_t length, std::int64_t offset) {
    const auto at = static_cast<std::uint64_t>(offset);
    if (at >= state.write_limit) {
        errno = EFBIG;
        return -1;
    }
    return os_unix_system_calls.pwrite(
        fd, data, static_cast<std::size_t>(std::min<std::uint64_t>(length, state.write_limit - at)),
        offset);
}

struct transfer_fault {
    const char* name;
    os_unix_calls calls;
    work_file::options options;
    std::uint64_t write_limit = 0;
};

void PrintTo(const transfer_fault& fault, std::ostream* os) {
    *os << fault.name;
}

constexpr std::size_t kib = 1024;
// Windows read into the buffer and stores kept there: every byte goes through pread and pwrite.
constexpr work_file::options buffered{16 * kib, 16 * kib, false, false};

const os_unix_calls& real = os_unix_system_calls;
const transfer_fault transfer_faults[] = {
    {"pread_interrupted", {real.open, interrupted_every_other_pread, real.pwrite}, buffered},
    {"pwrite_interrupted", {real.open, real.pread, interrupted_every_other_pwrite}, buffered},
    {"short_preads", {real.open, pread_of_5_at_most, real.pwrite}, buffered},
    {"short_pwrites", {real.open, real.pread, pwrite_of_3_at_most}, buffered},
};

class transfers : public system_calls, public testing::WithParamInterface<transfer_fault> {};

// An interrupted call is made again, and a short one goes on from where it stopped: neither is
// a failure, and every zero is replaced, at its own offset.
TEST_P(transfers, interrupted_or_short_calls_are_carried_on) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = mixed_bytes(40 * kib + 7, 2, 3);
    write_file(path, content);
    os_unix_calls_in_use = GetParam().calls;

    work_file file(path.c_str(), GetParam().options);
    ASSERT_TRUE(file.is_open()) << os_error_text(file.error());
    scrub_zero_bytes(file);
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

INSTANTIATE_TEST_SUITE_P(cases, transfers, testing::ValuesIn(transfer_faults),
                         [](const auto& info) { return std::string(info.param.name); });

// A run of zeros that straddles a limit on file sizes: the write is cut short at the limit, the
// rest of the run is tried at its own offset, and the failure there is told.
TEST_F(system_calls, a_write_cut_short_by_a_limit_goes_on_and_fails_there) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = {'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 0, 'c'};
    write_file(path, content);
    state.write_limit = 5;
    os_unix_calls_in_use.pwrite = pwrite_under_a_limit;

    work_file file(path.c_str(), buffered);
    scrub_zero_bytes(file);
    EXPECT_FALSE(file.close());
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_EQ(file.error(), EFBIG) << os_error_text(file.error());
    EXPECT_EQ(read_file(path), (bytes{'a', ' ', ' ', ' ', ' ', 0, 0, 0, 0, 0, 0, 'b', 0, 'c'}));
}

int open_after_acting(const char* path, int flags) {
    state.before_open(path, ++state.calls);
    return os_unix_system_calls.open(path, flags);
}

// Another process gives the name to another regular file of the same file system after it was
// checked and before it is opened: the file opened is not the one checked, so it is let go
// untouched, and neither file changes.
TEST_F(system_calls, a_name_given_to_another_file_meanwhile_is_refused) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const std::string other = dir / "other.txt";
    const bytes content = {'x', 0, 'y'};
    const bytes other_content = {'o', 0, 0, 'o'};
    write_file(path, content);
    write_file(other, other_content);
    const std::string moved = dir / "moved.txt";
    state.before_open = [&](const char*, int nth) {
        if (nth == 1) {
            ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        }
    };
    os_unix_calls_in_use.open = open_after_acting;

    os_error error = 0;
    const std::unique_ptr<os_file> opened = os_open(path.c_str(), error);
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(error, EAGAIN) << os_error_text(error);
    EXPECT_EQ(read_file(path), other_content);
    EXPECT_EQ(read_file(moved), content);
}

} // namespace
