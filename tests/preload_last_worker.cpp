// Preloaded by the tests into zeroscrub-file -j 3 with three FILEs, to see when the thread that
// tells the lines works again on a FILE that a helper left short of memory. Each thread's first
// fstat(2) of a regular file, the check of the FILE it opened, is held so that each of the three
// threads takes one FILE: the first thread's (the telling one's) until both helpers have opened
// theirs, each helper's until the telling thread waits on a condition variable. Then the helper
// with the earlier name fails with ENOMEM, and so leaves its FILE, while the other stays held
// until the telling thread waits once more. Meanwhile, each fstat of the telling thread fails
// with ENOMEM too: working on the FILE left while a helper still worked, it would be short of
// what that helper held.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

using fstat_call = int (*)(int, struct stat*);
using wait_call = int (*)(pthread_cond_t*, pthread_mutex_t*);

// Where off_t is wider than long, the program's calls of fstat are to fstat64, and so is the
// definition below, by the same declaration.
fstat_call real_fstat() {
    static const auto real = reinterpret_cast<fstat_call>(
        dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "fstat64" : "fstat"));
    return real;
}

wait_call real_wait() {
    static const auto real = reinterpret_cast<wait_call>(dlsym(RTLD_NEXT, "pthread_cond_wait"));
    return real;
}

bool on_first_thread() {
    return syscall(SYS_gettid) == getpid();
}

// The file's name within its directory.
std::string name_of(int fd) {
    char target[PATH_MAX];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    const std::string path(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    return path.substr(path.rfind('/') + 1);
}

// All under turns, waited on through the real call, so that the first thread's waits here are
// not counted as the program's.
pthread_mutex_t turns = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turn_changed = PTHREAD_COND_INITIALIZER;
std::string helper_names[2];
int helpers_held = 0;
int first_thread_waits = 0;
bool left = false;
bool held_released = false;

void wait_until(bool (*reached)()) {
    while (!reached()) {
        real_wait()(&turn_changed, &turns);
    }
}

// Of a helper's first check: true where it is to fail.
bool hold_helper(const std::string& name) {
    pthread_mutex_lock(&turns);
    helper_names[helpers_held++] = name;
    pthread_cond_broadcast(&turn_changed);
    wait_until([] { return helpers_held == 2 && first_thread_waits >= 1; });
    const bool fails = name == std::min(helper_names[0], helper_names[1]);
    if (fails) {
        left = true;
    } else {
        wait_until([] { return first_thread_waits >= 2; });
        held_released = true;
    }
    pthread_mutex_unlock(&turns);
    return fails;
}

// Of the first thread's checks: true where it is to fail.
bool hold_first_thread(bool first_check) {
    pthread_mutex_lock(&turns);
    if (first_check) {
        wait_until([] { return helpers_held == 2; });
    }
    const bool fails = left && !held_released;
    pthread_mutex_unlock(&turns);
    return fails;
}

thread_local bool checked_before = false;

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstat(int fd, struct stat* status) {
    const int result = real_fstat()(fd, status);
    // Standard streams are not FILEs, even where they are files.
    if (result != 0 || fd <= 2 || !S_ISREG(status->st_mode)) {
        return result;
    }
    const bool first_check = !std::exchange(checked_before, true);
    const bool fails = on_first_thread() ? hold_first_thread(first_check)
                                         : first_check && hold_helper(name_of(fd));
    if (fails) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
    if (on_first_thread()) {
        pthread_mutex_lock(&turns);
        ++first_thread_waits;
        pthread_cond_broadcast(&turn_changed);
        pthread_mutex_unlock(&turns);
    }
    return real_wait()(condition, mutex);
}
