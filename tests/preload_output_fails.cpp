// Preloaded by the tests into the programs they start: the first writes to standard output
// fail, as many as PRELOAD_LOST_LINES says (one where it is unset), the first with EIO and the
// others with ENOSPC, and every later one goes through, as where lines are lost on their way
// and the ones after them are not; and its close fails with EDQUOT, as a network file system
// may report there.

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

long lost_lines() {
    static const long lost = [] {
        const char* given = std::getenv("PRELOAD_LOST_LINES");
        return given == nullptr ? 1 : std::strtol(given, nullptr, 10);
    }();
    return lost;
}

std::atomic<long> writes{0};

} // namespace

extern "C" int close(int fd) {
    if (fd == STDOUT_FILENO) {
        real_close()(fd);
        errno = EDQUOT;
        return -1;
    }
    return real_close()(fd);
}

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t writev(int fd, const iovec* parts, int count) {
    if (fd == STDOUT_FILENO) {
        const long i = writes.fetch_add(1);
        if (i < lost_lines()) {
            errno = i == 0 ? EIO : ENOSPC;
            return -1;
        }
    }
    return real_writev()(fd, parts, count);
}
