// Preloaded by the tests into the programs they start: the first shared mapping of a file for
// stores shortens that file to nothing, so that the first store into it faults, and from then
// on no page can be put in place of a faulting one, as where memory or mappings run out.

#include <cerrno>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using mmap_call = void* (*)(void*, size_t, int, int, int, off_t);

// Where off_t is wider than long, the program's calls of mmap are to mmap64, and so is the
// definition below, by the same declaration.
mmap_call real_mmap() {
    static const auto real = reinterpret_cast<mmap_call>(
        dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "mmap64" : "mmap"));
    return real;
}

bool shortened = false;

} // namespace

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
    if (shortened && (flags & MAP_FIXED) != 0 && (flags & MAP_ANONYMOUS) != 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    if (!shortened && (flags & MAP_SHARED) != 0 && (protection & PROT_WRITE) != 0 && fd >= 0) {
        shortened = ftruncate(fd, 0) == 0;
    }
    return real_mmap()(address, length, protection, flags, fd, offset);
}
