// Preloaded by the tests into zeroscrub-file -j 2 with two FILEs, to make a helper run short of
// memory in the middle of its FILE, after it replaced the zeros of its first window: the first
// read of a regular file past its start by a thread other than the first fails with ENOMEM,
// once. The first thread's first check (fstat(2)) of the FILE it opened is held until then, so
// that each thread takes one FILE and the helper's is the one left; every other call goes
// through untouched, and the first thread, which then works on the FILE left, is never short.

#include <cerrno>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

// Where off_t is wider than long, the program's calls are to the names with 64, and so are the
// definitions below, by the same declarations.
const bool wide_offsets = sizeof(off_t) > sizeof(long);

using fstat_call = int (*)(int, struct stat*);
using pread_call = ssize_t (*)(int, void*, size_t, off_t);

fstat_call real_fstat() {
    static const auto real =
        reinterpret_cast<fstat_call>(dlsym(RTLD_NEXT, wide_offsets ? "fstat64" : "fstat"));
    return real;
}

pread_call real_pread() {
    static const auto real =
        reinterpret_cast<pread_call>(dlsym(RTLD_NEXT, wide_offsets ? "pread64" : "pread"));
    return real;
}

bool on_first_thread() {
    return syscall(SYS_gettid) == getpid();
}

// Under gate.
pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t opened = PTHREAD_COND_INITIALIZER;
bool failed = false;

thread_local bool checked_before = false;

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstat(int fd, struct stat* status) {
    const int result = real_fstat()(fd, status);
    // Standard streams are not FILEs, even where they are files.
    if (result == 0 && fd > 2 && S_ISREG(status->st_mode) && on_first_thread() &&
        !std::exchange(checked_before, true)) {
        pthread_mutex_lock(&gate);
        while (!failed) {
            pthread_cond_wait(&opened, &gate);
        }
        pthread_mutex_unlock(&gate);
    }
    return result;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* data, size_t length, off_t offset) {
    if (offset > 0 && !on_first_thread()) {
        pthread_mutex_lock(&gate);
        const bool fails = !std::exchange(failed, true);
        pthread_cond_broadcast(&opened);
        pthread_mutex_unlock(&gate);
        if (fails) {
            errno = ENOMEM;
            return -1;
        }
    }
    return real_pread()(fd, data, length, offset);
}
