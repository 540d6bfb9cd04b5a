// The POSIX file layer when the system calls below it are interrupted, cut short or fail half
// way, and when another process renames files between the calls that open one: through the
// table of calls that the POSIX layer makes them by. The opening cases are Linux's, where a handle
// on the name is taken first and the file is opened through /proc.

#include "os.hpp"
#include "os_unix_calls.hpp"
#include "scrub_zero_bytes.hpp"
#include "stretch_cursor.hpp"
#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    open_file::options options;
    std::uint64_t write_limit = 0;
};

void PrintTo(const transfer_fault& fault, std::ostream* os) {
    *os << fault.name;
}

constexpr std::size_t kib = 1024;
// Windows read into the buffer and stores kept there: every byte goes through pread and pwrite.
constexpr open_file::options buffered{16 * kib, 16 * kib, false, false};

const os_unix_calls& real = os_unix_system_calls;
const transfer_fault transfer_faults[] = {
    {"pread_interrupted",
     {real.open, interrupted_every_other_pread, real.pwrite, real.posix_memalign, real.pread_cached,
      real.give_blocks, real.cached_pages},
     buffered},
    {"pwrite_interrupted",
     {real.open, real.pread, interrupted_every_other_pwrite, real.posix_memalign, real.pread_cached,
      real.give_blocks, real.cached_pages},
     buffered},
    {"short_preads",
     {real.open, pread_of_5_at_most, real.pwrite, real.posix_memalign, real.pread_cached,
      real.give_blocks, real.cached_pages},
     buffered},
    {"short_pwrites",
     {real.open, real.pread, pwrite_of_3_at_most, real.posix_memalign, real.pread_cached,
      real.give_blocks, real.cached_pages},
     buffered},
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

    open_file file(path.c_str(), GetParam().options);
    stretch_cursor cursor(file);
    ASSERT_TRUE(file.is_open()) << os_error_text(file.error());
    scrub_zero_bytes(cursor);
    cursor.close();
    EXPECT_TRUE(file.close()) << os_error_text(file.error());
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

INSTANTIATE_TEST_SUITE_P(cases, transfers, testing::ValuesIn(transfer_faults),
                         [](const auto& info) { return std::string(info.param.name); });

long pwrite_of_nothing(int /*fd*/, const void* /*data*/, std::size_t /*length*/,
                       std::int64_t /*offset*/) {
    return 0;
}

// A write short of its bytes: a run of zeros that straddles a limit on file sizes is cut short
// at the limit, the rest of the run is tried at its own offset, and the failure there is told;
// a write that takes nothing, which no file should give, is a failure too, not bytes claimed
// written.
struct short_write {
    const char* name;
    long (*pwrite)(int fd, const void* data, std::size_t length, std::int64_t offset);
    os_error error;
    bytes after;
};

void PrintTo(const short_write& c, std::ostream* os) {
    *os << c.name;
}

const short_write short_writes[] = {
    {"cut_short_by_a_limit",
     pwrite_under_a_limit,
     EFBIG,
     {'a', ' ', ' ', ' ', ' ', 0, 0, 0, 0, 0, 0, 'b', 0, 'c'}},
    {"of_nothing", pwrite_of_nothing, EIO, {'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 0, 'c'}},
};

class writes_short : public system_calls, public testing::WithParamInterface<short_write> {};

TEST_P(writes_short, go_on_where_they_can_and_fail_where_they_cannot) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, {'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'b', 0, 'c'});
    state.write_limit = 5;
    os_unix_calls_in_use.pwrite = GetParam().pwrite;

    open_file file(path.c_str(), buffered);
    stretch_cursor cursor(file);
    scrub_zero_bytes(cursor);
    cursor.close();
    EXPECT_FALSE(file.close());
    os_unix_calls_in_use = os_unix_system_calls;

    EXPECT_EQ(file.error(), GetParam().error) << os_error_text(file.error());
    EXPECT_EQ(read_file(path), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(cases, writes_short, testing::ValuesIn(short_writes),
                         [](const auto& info) { return std::string(info.param.name); });

int open_after_acting(const char* path, int flags) {
    state.before_open(path, ++state.calls);
    return os_unix_system_calls.open(path, flags);
}

// As where /proc is not mounted: a file cannot be opened again through its descriptor there.
int open_without_proc(const char* path, int flags) {
    if (std::string_view(path).starts_with("/proc/self/fd/")) {
        ++state.calls;
        errno = ENOENT;
        return -1;
    }
    return open_after_acting(path, flags);
}

// Another process gives the name content2.txt to another file, between two calls of the open.
struct swap {
    const char* name;
    enum class other { regular_file, fifo } other;
    int before_open; // the nth call of open, counted from 1
    bool proc;       // whether /proc is there
    os_error error;  // what the open gives
};

void PrintTo(const swap& s, std::ostream* os) {
    *os << s.name;
}

const swap swaps[] = {
    // The name is checked, then given to another file before anything is opened: what the
    // handle on it shows is not what was checked.
    {"regular_file_before_the_handle", swap::other::regular_file, 1, true, EAGAIN},
    {"fifo_before_the_handle", swap::other::fifo, 1, true, os_not_regular_file},
    // Once there is a handle, the file it holds is the one opened, whatever the name now is.
    {"regular_file_before_the_open", swap::other::regular_file, 2, true, 0},
    {"fifo_before_the_open", swap::other::fifo, 2, true, 0},
    // Without /proc the file is opened by its name, and what that opened is checked.
    {"regular_file_before_the_open_by_name", swap::other::regular_file, 3, false, EAGAIN},
};

class name_swapped : public system_calls, public testing::WithParamInterface<swap> {};

// Neither file changes unless the one checked is the one opened; a FIFO that a handle was
// taken on is never opened (the kernel queues its open event before the open returns).
TEST_P(name_swapped, the_file_opened_is_the_one_checked) {
    const swap& s = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const std::string other = dir / "other";
    const std::string moved = dir / "moved.txt";
    const bytes content = {'x', 0, 'y'};
    const bytes other_content = {'o', 0, 0, 'o'};
    write_file(path, content);
    if (s.other == swap::other::fifo) {
        ASSERT_EQ(mkfifo(other.c_str(), 0666), 0) << std::strerror(errno);
    } else {
        write_file(other, other_content);
    }
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0) << std::strerror(errno);
    ASSERT_GE(inotify_add_watch(events, other.c_str(), IN_OPEN), 0) << std::strerror(errno);
    state.before_open = [&](const char*, int nth) {
        if (nth == s.before_open) {
            ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
        }
    };
    os_unix_calls_in_use.open = s.proc ? open_after_acting : open_without_proc;

    open_file file(path.c_str());
    const os_error error = file.error();
    if (file.is_open()) {
        stretch_cursor cursor(file);
        scrub_zero_bytes(cursor);
        cursor.close();
        EXPECT_TRUE(file.close()) << os_error_text(file.error());
    }
    os_unix_calls_in_use = os_unix_system_calls;
    char event[sizeof(inotify_event) + 256];
    const ssize_t opened_other = read(events, event, sizeof event);
    close(events);

    EXPECT_EQ(error, s.error) << os_error_text(error);
    EXPECT_EQ(read_file(moved), s.error == 0 ? scrubbed(content) : content);
    if (s.other == swap::other::fifo) {
        EXPECT_EQ(opened_other, -1) << "the FIFO was opened";
    } else {
        EXPECT_EQ(read_file(path), other_content);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, name_swapped, testing::ValuesIn(swaps),
                         [](const auto& info) { return std::string(info.param.name); });

// In a child started without standard input and error: how os_open_standard_streams() put them
// in place, as its exit status tells: 0 where each is on the null device, opened the other way
// round, so that a write to standard error fails as with none; 1 where one is not, 2 where the
// function failed, or with where_open_fails, 0 where it failed with the open's error.
int standard_streams_in_a_child(bool where_open_fails) {
    const pid_t pid = fork();
    if (pid == 0) {
        close(STDIN_FILENO);
        close(STDERR_FILENO);
        if (where_open_fails) {
            os_unix_calls_in_use.open = [](const char* /*path*/, int /*flags*/) {
                errno = EMFILE;
                return -1;
            };
            _exit(os_open_standard_streams() == EMFILE ? 0 : 2);
        }
        if (os_open_standard_streams() != 0) {
            _exit(2);
        }
        const bool in_place = (fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) == O_WRONLY &&
                              (fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY &&
                              write(STDERR_FILENO, "x", 1) < 0 && errno == EBADF;
        _exit(in_place ? 0 : 1);
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(system_calls, missing_standard_descriptors_are_put_on_the_null_device) {
    EXPECT_EQ(standard_streams_in_a_child(false), 0);
}

// As where no descriptor is left: the failure is told, for the program to clean nothing.
TEST_F(system_calls, missing_standard_descriptors_that_cannot_be_opened_are_a_failure) {
    EXPECT_EQ(standard_streams_in_a_child(true), 0);
}

// Standard output a pipe that the line fills: once the pipe holds all it can, the child is in
// its write, which a signal with a handler then cuts short; the rest of the line follows from
// where it stopped, so that the reader gets each byte once.
TEST_F(system_calls, a_line_cut_short_by_a_signal_goes_on_from_where_it_stopped) {
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(pipe(pipe_ends), 0) << std::strerror(errno);
    const int capacity = fcntl(pipe_ends[0], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0) << std::strerror(errno);
    std::string line(static_cast<std::size_t>(capacity) * 3, 'a');
    for (std::size_t i = 0; i < line.size(); ++i) {
        line[i] = static_cast<char>('a' + (i * 7 / 4096) % 26);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction action {};
        action.sa_handler = [](int /*signo*/) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr); // no SA_RESTART: the write returns what it did
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        const std::string_view half(line.data(), line.size() / 2);
        _exit(os_write(os_stream::output, {half, std::string_view(line).substr(half.size())}));
    }
    close(pipe_ends[1]);
    int held = 0;
    while (pid > 0 && ioctl(pipe_ends[0], FIONREAD, &held) == 0 && held < capacity) {
        sched_yield();
    }
    kill(pid, SIGUSR1);
    std::string got;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(pipe_ends[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        got.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    close(pipe_ends[0]);
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_GT(pid, 0) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(got == line) << got.size() << " bytes of " << line.size();
}

// The exit status of run() in a child, whose address space can be limited without the test's;
// 77 where the child could not set the scene.
int status_in_a_child(const std::function<int()>& run) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(run());
    }
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
constexpr int no_scene = 77;

// Sets the limit on address space to room bytes beside what the process holds now; false
// where it cannot. Allocates nothing, as what the heap takes meanwhile would change the room.
bool leave_room_of(std::size_t room) {
    char status[4096];
    const int fd = open("/proc/self/status", O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : read(fd, status, sizeof status - 1);
    if (fd >= 0) {
        close(fd);
    }
    const char* size = n > 0 ? (status[n] = '\0', std::strstr(status, "VmSize:")) : nullptr;
    rlimit limit{};
    if (size == nullptr || getrlimit(RLIMIT_AS, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = std::strtoull(size + 7, nullptr, 10) * 1024 + room;
    return setrlimit(RLIMIT_AS, &limit) == 0 && os_address_space_limited();
}

class room_given_back : public system_calls {
  protected:
    void SetUp() override {
        if (emulated()) {
            GTEST_SKIP() << "the emulator keeps no limit on address space";
        }
        if (address_sanitizer || thread_sanitizer) {
            GTEST_SKIP() << "the sanitizers' heap keeps what is freed, and reserves far more";
        }
        system_calls::SetUp();
    }
};

// Under a limit on address space, buffers are mapped, and the stretch that a thread keeps for
// its small mappings may be what leaves no room for one: once it is given back, the buffer is
// mapped after all.
TEST_F(room_given_back, by_the_small_mappings_makes_a_buffer) {
    const scratch_dir dir;
    const std::string path = dir / "small";
    write_file(path, bytes(100, 'a'));
    const int status = status_in_a_child([&] {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : limit.rlim_max;
        if (setrlimit(RLIMIT_AS, &limit) != 0 || !os_address_space_limited()) {
            return no_scene;
        }
        // Buffers from the heap, as where the process allocated before the limit, are not these.
        os_unix_calls_in_use.posix_memalign = [](void** /*bytes*/, std::size_t /*alignment*/,
                                                 std::size_t /*size*/) -> int { _exit(no_scene); };
        const std::size_t page = os_map_granularity();
        os_free(os_allocate(page), page);
        os_error error = 0;
        const std::unique_ptr<os_file> file = os_open(path.c_str(), error);
        if (file == nullptr || file->map(os_file::access::read, 0, page, error) == nullptr ||
            file->unmap(os_file::access::read) != 0) {
            return no_scene;
        }
        constexpr std::size_t buffer = std::size_t{1} << 20;
        if (!leave_room_of(buffer / 2)) {
            return no_scene;
        }
        return os_allocate(buffer) != nullptr ? 0 : 1;
    });
    if (status == no_scene) {
        GTEST_SKIP() << "no limit on address space could be set with buffers mapped";
    }
    EXPECT_EQ(status, 0);
}

// Where the limit came after the first buffer, buffers come from the heap, and a thread keeps
// the last it freed: a block may be what leaves no room for a mapping, which once it is given
// back is mapped after all. Larger than what the test's heap holds free, so that the heap maps
// it alone and gives its room back as it is freed.
TEST_F(room_given_back, by_the_kept_blocks_makes_a_mapping) {
    const scratch_dir dir;
    const std::string path = dir / "large";
    constexpr std::size_t mapping = std::size_t{30} << 20;
    // A hole alone: content of that size in the test's heap would leave the child's room there.
    write_file(path, bytes(1, 'a'));
    ASSERT_EQ(truncate(path.c_str(), mapping), 0) << std::strerror(errno);
    const int status = status_in_a_child([&] {
        constexpr std::size_t block = std::size_t{256} << 20;
        os_free(os_allocate(block), block);
        os_error error = 0;
        const std::unique_ptr<os_file> file = os_open(path.c_str(), error);
        if (file == nullptr || !leave_room_of(mapping * 2 / 3)) {
            return no_scene;
        }
        return file->map(os_file::access::read, 0, mapping, error) != nullptr ? 0 : 1;
    });
    if (status == no_scene) {
        GTEST_SKIP() << "no limit on address space could be set";
    }
    EXPECT_EQ(status, 0);
}

} // namespace
