// The POSIX layer's side of the program's surroundings: its arguments, and its standard
// descriptors.
//
//   writing            whole lines to a descriptor, safe in a signal handler
//   arguments          main()'s own, already UTF-8
//   output and error   os_write(), the terminal and its width, the close of standard output
//   the standard three the null device in place of any the process was started without

#include "os.hpp"
#include "os_unix_internal.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

// All of the pieces, in one write where the system takes them so, as a line from another
// process could come between two writes. Only calls that are safe in a signal handler.
os_error os_unix::write_all(int fd, std::initializer_list<std::string_view> pieces) {
    constexpr std::size_t batch = 16;
    iovec parts[batch];
    const auto* next = pieces.begin();
    while (next != pieces.end()) {
        std::size_t count = 0;
        for (; next != pieces.end() && count < batch; ++next) {
            if (!next->empty()) {
                parts[count++] = {const_cast<char*>(next->data()), next->size()};
            }
        }
        iovec* part = parts;
        while (count > 0) {
            const ssize_t n = writev(fd, part, static_cast<int>(count));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n < 0 ? errno : EIO;
            }
            auto done = static_cast<std::size_t>(n);
            for (; count > 0 && done >= part->iov_len; ++part, --count) {
                done -= part->iov_len;
            }
            if (count > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + done;
                part->iov_len -= done;
            }
        }
    }
    return 0;
}

os_error os_arguments(int& /*argc*/, char**& /*argv*/) {
    return 0;
}

namespace {
// Whether anything was written to standard output, by whichever thread.
std::atomic<bool> output_written{false};
} // namespace

os_error os_write(os_stream stream, std::initializer_list<std::string_view> pieces) {
    if (stream == os_stream::output) {
        output_written.store(true, std::memory_order_relaxed);
    }
    return os_unix::write_all(stream == os_stream::output ? STDOUT_FILENO : STDERR_FILENO, pieces);
}

bool os_error_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

std::size_t os_error_columns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

os_error os_close_output() {
    if (!output_written.load(std::memory_order_relaxed)) {
        return 0;
    }
    // As for files: the descriptor is gone even where close was interrupted.
    return ::close(STDOUT_FILENO) == 0 || errno == EINTR ? 0 : errno;
}

os_error os_open_standard_streams() {
    // From 0 up, so that each open, which takes the lowest number free, takes the one missing.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int use = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
        if (os_unix::open_retrying("/dev/null", use | O_NOCTTY) < 0) {
            return errno;
        }
    }
    return 0;
}
