// Preloaded by the tests into the programs they start: every read of the file named by
// READ_FAILS (the last part of its path) fails with EIO, as on a failing disk, once the file is
// open; and it cannot be mapped, as on a file system without mappings (ENODEV: not ENOMEM, which
// the program takes for a lack of address space and answers with smaller mappings), so that the
// program reads it. Every other file goes through untouched.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Where off_t is wider than long, the program's calls are to the names with 64, and so are the
// definitions below, by the same declarations.
const bool wide_offsets = sizeof(off_t) > sizeof(long);

using pread_call = ssize_t (*)(int, void*, size_t, off_t);

pread_call real_pread() {
    static const auto real =
        reinterpret_cast<pread_call>(dlsym(RTLD_NEXT, wide_offsets ? "pread64" : "pread"));
    return real;
}

using mmap_call = void* (*)(void*, size_t, int, int, int, off_t);

mmap_call real_mmap() {
    static const auto real =
        reinterpret_cast<mmap_call>(dlsym(RTLD_NEXT, wide_offsets ? "mmap64" : "mmap"));
    return real;
}

bool fails(int fd) {
    const char* name = std::getenv("READ_FAILS");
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
    return std::strcmp(last == nullptr ? path : last + 1, name) == 0;
}

} // namespace

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* data, size_t length, off_t offset) {
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real_pread()(fd, data, length, offset);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void* mmap(void* place, size_t length, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) == 0 && fails(fd)) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    return real_mmap()(place, length, protection, flags, fd, offset);
}
