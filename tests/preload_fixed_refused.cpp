// Preloaded by the tests into the programs they start: every mapping of a file at a place given
// (MAP_FIXED) is refused with the error that REFUSED_AT_PLACE names, EINVAL or ENOMEM, as by a
// file system whose mappings need a wider alignment than a page, or where no mapping is left to
// split a reservation with; the same mapping where the system chooses is made. Every write
// fails with EIO, so that a window whose stores fall back to writes fails the run.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Where off_t is wider than long, the program's calls are to the names with 64, and so are the
// definitions below, by the same declarations.
const bool wide_offsets = sizeof(off_t) > sizeof(long);

using mmap_call = void* (*)(void*, size_t, int, int, int, off_t);

mmap_call real_mmap() {
    static const auto real =
        reinterpret_cast<mmap_call>(dlsym(RTLD_NEXT, wide_offsets ? "mmap64" : "mmap"));
    return real;
}

int refusal() {
    const char* name = std::getenv("REFUSED_AT_PLACE");
    return name != nullptr && std::strcmp(name, "ENOMEM") == 0 ? ENOMEM : EINVAL;
}

} // namespace

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void* mmap(void* place, size_t length, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_FIXED) != 0 && (flags & MAP_ANONYMOUS) == 0 && fd >= 0) {
        errno = refusal();
        return MAP_FAILED;
    }
    return real_mmap()(place, length, protection, flags, fd, offset);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pwrite(int /*fd*/, const void* /*data*/, size_t /*length*/, off_t /*offset*/) {
    errno = EIO;
    return -1;
}
