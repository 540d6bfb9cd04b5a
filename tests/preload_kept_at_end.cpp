// Preloaded by the tests into zeroscrub-file -j N, to see what a helper still holds of the FILEs
// it worked on once its work is done, before its thread ends and the system runs what it runs
// then: at that point, each mapping of a file that the helper made and that is still a mapping
// of a file is named on standard error, "kept a mapping of a file at its end". The first
// thread's first check (fstat(2)) of the FILE it opened is held until a helper has mapped a file,
// so that a helper surely works on one.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

// Where off_t is wider than long, the program's calls are to the names with 64, and so are the
// definitions below, by the same declarations.
const bool wide_offsets = sizeof(off_t) > sizeof(long);

using create_call = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using fstat_call = int (*)(int, struct stat*);
using mmap_call = void* (*)(void*, size_t, int, int, int, off_t);

bool on_first_thread() {
    return syscall(SYS_gettid) == getpid();
}

// Under gate.
pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t mapped_by_helper = PTHREAD_COND_INITIALIZER;
bool helper_mapped = false;

// The mappings of files that this thread made, where the system put them, and of which file.
struct mapping {
    void* address;
    unsigned long inode;
};
constexpr int most_mappings = 256;
thread_local mapping mappings[most_mappings];
thread_local int made = 0;
thread_local bool checked_before = false;

fstat_call real_fstat() {
    static const auto real =
        reinterpret_cast<fstat_call>(dlsym(RTLD_NEXT, wide_offsets ? "fstat64" : "fstat"));
    return real;
}

// Whether the mapping that holds it is still of its file, as /proc/self/maps lists it: the place
// may be another file's by now, never the same file's, as each FILE is worked on once.
bool still_mapped(const mapping& made_then) {
    const void* const address = made_then.address;
    static char maps[1 << 20];
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    std::size_t length = 0;
    for (ssize_t got = 1; fd >= 0 && got > 0 && length < sizeof maps - 1; length += got) {
        got = read(fd, maps + length, sizeof maps - 1 - length);
        got = got < 0 ? 0 : got;
    }
    if (fd >= 0) {
        close(fd);
    }
    maps[length] = '\0';
    const auto at = reinterpret_cast<unsigned long>(address);
    for (char* line = maps; *line != '\0';) {
        char* const end = std::strchr(line, '\n');
        unsigned long from = 0;
        unsigned long to = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*x %*x:%*x %lu", &from, &to, &inode) == 3 &&
            at >= from && at < to) {
            return inode == made_then.inode;
        }
        line = end == nullptr ? line + std::strlen(line) : end + 1;
    }
    return false;
}

struct start {
    void* (*routine)(void*);
    void* argument;
};

void* seen_at_its_end(void* given) {
    const start what = *static_cast<start*>(given);
    delete static_cast<start*>(given);
    void* const result = what.routine(what.argument);
    for (int i = 0; i < made; ++i) {
        if (still_mapped(mappings[i])) {
            constexpr char line[] = "kept a mapping of a file at its end\n";
            static_cast<void>(write(STDERR_FILENO, line, sizeof line - 1));
            break;
        }
    }
    return result;
}

} // namespace

// The system's header names the parameters in its own reserved words.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    static const auto real = reinterpret_cast<create_call>(dlsym(RTLD_NEXT, "pthread_create"));
    auto* const what = new (std::nothrow) start{routine, argument};
    if (what == nullptr) {
        return EAGAIN;
    }
    const int started = real(thread, attributes, seen_at_its_end, what);
    if (started != 0) {
        delete what;
    }
    return started;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void* mmap(void* place, size_t length, int protection, int flags, int fd, off_t offset) {
    static const auto real =
        reinterpret_cast<mmap_call>(dlsym(RTLD_NEXT, wide_offsets ? "mmap64" : "mmap"));
    void* const data = real(place, length, protection, flags, fd, offset);
    if (data != MAP_FAILED && fd >= 0 && !on_first_thread()) {
        struct stat file {};
        if (made < most_mappings && real_fstat()(fd, &file) == 0) {
            mappings[made++] = {data, static_cast<unsigned long>(file.st_ino)};
        }
        pthread_mutex_lock(&gate);
        helper_mapped = true;
        pthread_cond_broadcast(&mapped_by_helper);
        pthread_mutex_unlock(&gate);
    }
    return data;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstat(int fd, struct stat* status) {
    const int result = real_fstat()(fd, status);
    // Standard streams are not FILEs, even where they are files.
    if (result == 0 && fd > 2 && S_ISREG(status->st_mode) && on_first_thread() &&
        !std::exchange(checked_before, true)) {
        pthread_mutex_lock(&gate);
        while (!helper_mapped) {
            pthread_cond_wait(&mapped_by_helper, &gate);
        }
        pthread_mutex_unlock(&gate);
    }
    return result;
}
