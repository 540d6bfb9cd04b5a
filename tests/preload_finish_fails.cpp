// Preloaded by the tests into the programs they start: fsync of the file named by FSYNC_FAILS
// (the last part of its path) fails with EIO, as on a disk that fails to take what the cache
// held, and futimens of the file named by TIMES_FAIL fails with EPERM, as for a file of another
// owner. Each call that fails adds a line to the file named by FINISH_LOG, where it is set, so
// that a test sees that the call was made at all. Every other file goes through untouched.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool fails(int fd, const char* variable) {
    const char* name = std::getenv(variable);
    if (name == nullptr || fd < 0) {
        return false;
    }
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    if (length <= 0) {
        return false;
    }
    path[length] = '\0';
    const char* last = std::strrchr(path, '/');
    if (std::strcmp(last == nullptr ? path : last + 1, name) != 0) {
        return false;
    }
    if (const char* log = std::getenv("FINISH_LOG"); log != nullptr) {
        if (FILE* out = std::fopen(log, "a"); out != nullptr) {
            std::fprintf(out, "%s %s\n", variable, name);
            std::fclose(out);
        }
    }
    return true;
}

template <class call> call real(const char* name) {
    return reinterpret_cast<call>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd) {
    if (fails(fd, "FSYNC_FAILS")) {
        errno = EIO;
        return -1;
    }
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int futimens(int fd, const struct timespec times[2]) {
    if (fails(fd, "TIMES_FAIL")) {
        errno = EPERM;
        return -1;
    }
    static const auto next = real<int (*)(int, const struct timespec*)>("futimens");
    return next(fd, times);
}
