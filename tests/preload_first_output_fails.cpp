// Preloaded by the tests into the programs they start: the first write to standard output fails
// with EIO, and every later one goes through, as where a line is lost on its way and the ones
// after it are not; and its close fails with EIO, as a network file system may report there.

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using writev_call = ssize_t (*)(int, const iovec*, int);

writev_call real_writev() {
    static const auto real = reinterpret_cast<writev_call>(dlsym(RTLD_NEXT, "writev"));
    return real;
}

using close_call = int (*)(int);

close_call real_close() {
    static const auto real = reinterpret_cast<close_call>(dlsym(RTLD_NEXT, "close"));
    return real;
}

std::atomic<bool> failed{false};

} // namespace

extern "C" int close(int fd) {
    if (fd == STDOUT_FILENO) {
        real_close()(fd);
        errno = EIO;
        return -1;
    }
    return real_close()(fd);
}

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
    if (fd == STDOUT_FILENO && !failed.exchange(true)) {
        errno = EIO;
        return -1;
    }
    return real_writev()(fd, parts, count);
}
