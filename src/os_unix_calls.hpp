#pragma once

// The system calls of the POSIX layer whose failures and races a test cannot bring about from
// outside: an interrupted or short read or write, another process renaming a file between two
// calls of the open, a page cache that holds a file or not, memory that one thread cannot get while
// another can, a file system that gives no blocks ahead of the stores. The layer makes each of them
// through this table, which holds the system's own calls; a test may put one of its own in place
// for a while, and puts the system's back. Nothing in the program changes it.

#include <cstddef>
#include <cstdint>

struct os_unix_calls {
    // As open(2) with no mode, pread(2) and pwrite(2): -1 and errno on failure.
    int (*open)(const char* path, int flags);
    long (*pread)(int fd, void* data, std::size_t length, std::int64_t offset);
    long (*pwrite)(int fd, const void* data, std::size_t length, std::int64_t offset);
    // As posix_memalign(3): 0, or the error.
    int (*posix_memalign)(void** bytes, std::size_t alignment, std::size_t size);
    // As preadv2(2) of one buffer with RWF_NOWAIT, which reads only what the page cache holds:
    // -1 and EAGAIN where the bytes are not there; -1 and ENOSYS where the system has no such
    // read.
    long (*pread_cached)(int fd, void* data, std::size_t length, std::int64_t offset);
    // As fallocate(2) with FALLOC_FL_KEEP_SIZE: 0, or -1 and errno; -1 and EOPNOTSUPP where the
    // system has no such call.
    int (*give_blocks)(int fd, std::int64_t offset, std::int64_t length);
    // As cachestat(2) of [offset, offset + length): how many of its pages the page cache holds,
    // or -1 and errno; -1 and ENOSYS where the system has no such call (Linux before 6.5, and
    // every other system), and whatever error a filter of system calls gives.
    long (*cached_pages)(int fd, std::int64_t offset, std::int64_t length);
};

// The calls in use.
extern os_unix_calls os_unix_calls_in_use;
// The system's own.
extern const os_unix_calls os_unix_system_calls;
