// The table of the POSIX layer's system calls that tests put faulty ones in place of: as it
// starts, the system's own.

#include "os_unix_calls.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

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
        errno = EOPNOTSUPP;
        return -1;
#endif
    },
};
os_unix_calls os_unix_calls_in_use = os_unix_system_calls;
