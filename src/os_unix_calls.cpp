// The table of the POSIX layer's system calls that tests put faulty ones in place of: as it
// starts, the system's own.

#include "os_unix_calls.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/uio.h>
#include <unistd.h>

namespace {

// cachestat(2), which the C library and its headers may not know yet: the call's number is the
// same on every architecture but Alpha.
#if defined(__linux__) && !defined(__alpha__)
#if defined(__NR_cachestat)
constexpr long cachestat_call = __NR_cachestat;
#else
constexpr long cachestat_call = 451;
#endif
// The kernel reads and fills these two structs by position, so the order and width of their fields
// must stay as they are.
struct cachestat_range {
    std::uint64_t offset;
    std::uint64_t length;
};
struct cachestat_pages {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};
#endif

// A length of 0 would ask about everything from offset to the end of the file, so
// unix_file::cached passes 1 and gets the count for the one page that holds offset.
long cached_pages(int fd, std::int64_t offset, std::int64_t length) {
#if defined(__linux__) && !defined(__alpha__)
    const cachestat_range range{static_cast<std::uint64_t>(offset),
                                static_cast<std::uint64_t>(length)};
    cachestat_pages pages{};
    if (::syscall(cachestat_call, fd, &range, &pages, 0U) != 0) {
        return -1;
    }
    return static_cast<long>(pages.cached);
#else
    static_cast<void>(fd);
    static_cast<void>(offset);
    static_cast<void>(length);
    // Any error but EINTR sends unix_file::cached on to pread_cached.
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

// The entries follow the order of the struct's fields. pread and pread_cached have the same type,
// so swapping them would still compile.
constexpr os_unix_calls os_unix_system_calls = {
    [](const char* path, int flags) { return ::open(path, flags); },
    [](int fd, void* data, std::size_t length, std::int64_t offset) -> long {
        return ::pread(fd, data, length, static_cast<off_t>(offset));
    },
    [](int fd, const void* data, std::size_t length, std::int64_t offset) -> long {
        return ::pwrite(fd, data, length, static_cast<off_t>(offset));
    },
    [](void** bytes, std::size_t alignment, std::size_t size) {
        return ::posix_memalign(bytes, alignment, size);
    },
    [](int fd, void* data, std::size_t length, std::int64_t offset) -> long {
#if defined(RWF_NOWAIT)
        iovec into{data, length};
        return ::preadv2(fd, &into, 1, static_cast<off_t>(offset), RWF_NOWAIT);
#else
        static_cast<void>(fd);
        static_cast<void>(data);
        static_cast<void>(length);
        static_cast<void>(offset);
        // unix_file::cached answers unknown for this error; only EAGAIN means not cached.
        errno = ENOSYS;
        return -1;
#endif
    },
    [](int fd, std::int64_t offset, std::int64_t length) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
        return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                           static_cast<off_t>(length));
#else
        static_cast<void>(fd);
        static_cast<void>(offset);
        static_cast<void>(length);
        // unix_file::give_blocks repeats on EINTR alone, so this ends its loop at once, with no
        // blocks given.
        errno = EOPNOTSUPP;
        return -1;
#endif
    },
    cached_pages,
};
// A copy made from a constant, so it is filled before any dynamic initialiser runs. Its pointers
// are not atomic: swap one only while no other thread makes calls through the table.
os_unix_calls os_unix_calls_in_use = os_unix_system_calls;
