// The POSIX layer's open file, on a descriptor that os_unix_open.cpp opened and checked.
//
//   times        the access and modification times as they were at the open
//   unix_file    reads and writes at an offset, the page cache, holes and their blocks, guarded
//                mappings, the times set back, the flush and the close

#include "os.hpp"
#include "os_unix_calls.hpp"
#include "os_unix_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "files over 4 GiB need 64-bit offsets");

namespace {

using os_unix::guard_for;
using os_unix::guarded;

// The access and modification times of a file, as futimens takes them.
struct file_times {
    timespec times[2];
};

file_times times_of(const struct stat& st) {
#if defined(__APPLE__)
    return {{st.st_atimespec, st.st_mtimespec}};
#else
    return {{st.st_atim, st.st_mtim}};
#endif
}

bool same_times(const file_times& a, const file_times& b) {
    return std::ranges::equal(a.times, b.times, [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    });
}

class unix_file final : public os_file {
  public:
    unix_file(int fd, const struct stat& opened)
        : fd_(fd), opened_times_(times_of(opened)),
          opened_length_(static_cast<std::uint64_t>(opened.st_size)) {}
    // The standard allocation throws where memory runs out, even where asked not to (it
    // catches its own exception, which itself may find no memory); malloc only says so.
    static void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* file) noexcept { std::free(file); }
    ~unix_file() override {
        if (fd_ >= 0) {
            close();
        }
    }
    unix_file(const unix_file&) = delete;
    unix_file& operator=(const unix_file&) = delete;

    os_error size(std::uint64_t& length) override {
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            return errno;
        }
        length = static_cast<std::uint64_t>(st.st_size);
        return 0;
    }

    os_error read(std::uint64_t offset, unsigned char* data, std::size_t length,
                  std::size_t& done) override {
        return os_unix::read_fully(data, length, done, [&](unsigned char* to, std::size_t count) {
            return os_unix_calls_in_use.pread(fd_, to, count,
                                              static_cast<std::int64_t>(offset + done));
        });
    }

    os_error write(std::uint64_t offset, const unsigned char* data, std::size_t length) override {
        written_.store(true, std::memory_order_relaxed);
        while (length > 0) {
            const long n =
                os_unix_calls_in_use.pwrite(fd_, data, length, static_cast<std::int64_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                return EIO;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
        }
        return 0;
    }

    // cachestat where the system has it: 8 probes of a cold GiB took 4 us, and read nothing in,
    // where 8 reads with RWF_NOWAIT took 50 to 110 us and each started a read-ahead there.
    cache_state cached(std::uint64_t offset) override {
        long pages = 0;
        do {
            pages = os_unix_calls_in_use.cached_pages(fd_, static_cast<std::int64_t>(offset), 1);
        } while (pages < 0 && errno == EINTR);
        if (pages >= 0) {
            return pages > 0 ? cache_state::cached : cache_state::not_cached;
        }
        unsigned char byte = 0;
        long n = 0;
        do {
            n = os_unix_calls_in_use.pread_cached(fd_, &byte, 1, static_cast<std::int64_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            return cache_state::cached;
        }
        return errno == EAGAIN ? cache_state::not_cached : cache_state::unknown;
    }

    os_error find_data(std::uint64_t offset, std::uint64_t& begin, std::uint64_t& end) override {
        begin = offset;
        end = UINT64_MAX;
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
        const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                begin = UINT64_MAX; // nothing but a hole from offset to the end
            }
            return 0; // elsewhere holes are not to be told apart: all of it is data
        }
        begin = static_cast<std::uint64_t>(data);
        const off_t hole = lseek(fd_, data, SEEK_HOLE);
        if (hole >= 0) {
            end = static_cast<std::uint64_t>(hole);
        }
#endif
        return 0;
    }

    // With the size kept, a file that another process shortened since the walk last asked its
    // length is not grown back: blocks past its end are given, if any, and the file keeps its
    // length. What this call gave before it failed stays given, reading as zeros.
    void give_blocks(std::uint64_t offset, std::uint64_t length) override {
        int given = 0;
        do {
            given = os_unix_calls_in_use.give_blocks(fd_, static_cast<std::int64_t>(offset),
                                                     static_cast<std::int64_t>(length));
        } while (given != 0 && errno == EINTR);
    }

    unsigned char* map(access kind, std::uint64_t offset, std::size_t length,
                       os_error& error) override {
        // While the guard is not in place, nothing is mapped; and it guards one mapping of each
        // kind in each thread.
        guarded& guard = guard_for(kind);
        if (!os_unix::install_guard() || guard.begin.load() != nullptr) {
            error = EBUSY;
            return nullptr;
        }
        if (kind == access::write) {
            // A write by another user clears the set-user-ID and set-group-ID bits, so that
            // nobody can change a program that runs with its owner's rights and keep those;
            // stores through a mapping never clear them. Such a file gets writes.
            struct stat st {};
            if (fstat(fd_, &st) != 0) {
                error = errno;
                return nullptr;
            }
            if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
                error = EPERM;
                return nullptr;
            }
            written_.store(true, std::memory_order_relaxed);
        }
        const int protection = kind == access::read ? PROT_READ : PROT_READ | PROT_WRITE;
        unsigned char* const place = os_unix::small_mapping_place(length);
        void* data = MAP_FAILED;
        if (place != nullptr) {
            data = mmap(place, length, protection, MAP_SHARED | MAP_FIXED, fd_,
                        static_cast<off_t>(offset));
            if (data == MAP_FAILED) {
                const int refusal = errno;
                os_unix::small_mapping_refused(place, length);
                errno = refusal;
            }
        }
        // Refused for its place alone (a file system whose mappings need a wider alignment, or
        // no mapping left to split the kept stretch with): where the system chooses, it may be had.
        if (data == MAP_FAILED && (place == nullptr || errno == EINVAL || errno == ENOMEM)) {
            data = mmap(nullptr, length, protection, MAP_SHARED, fd_, static_cast<off_t>(offset));
            if (data == MAP_FAILED && errno == ENOMEM && os_unix::give_back_unused()) {
                data =
                    mmap(nullptr, length, protection, MAP_SHARED, fd_, static_cast<off_t>(offset));
            }
        }
        if (data == MAP_FAILED) {
            error = errno;
            return nullptr;
        }
        guard.owner = this;
        guard.first_fault.store(no_fault);
        guard.length.store(length);
        guard.begin.store(static_cast<unsigned char*>(data));
        return static_cast<unsigned char*>(data);
    }

    os_error unmap(access kind) override {
        guarded& guard = guard_for(kind);
        unsigned char* const begin = guard.begin.load();
        if (begin == nullptr || guard.owner != this) {
            return 0;
        }
        guard.begin.store(nullptr);
        guard.owner = nullptr;
        if (os_unix::small_mapping_holds(begin)) {
            return 0; // unmapped with the others of its stretch
        }
        return munmap(begin, guard.length.load()) == 0 ? 0 : errno;
    }

    [[nodiscard]] std::size_t first_fault(access kind) const override {
        const guarded& guard = guard_for(kind);
        return guard.begin.load() == nullptr || guard.owner != this ? no_fault
                                                                    : guard.first_fault.load();
    }

    os_error keep_times() override {
        struct stat now {};
        if (fstat(fd_, &now) != 0) {
            return errno;
        }
        if (same_times(times_of(now), opened_times_)) {
            return 0;
        }
        return futimens(fd_, opened_times_.times) == 0 ? 0 : errno;
    }

    // fsync rather than fdatasync: the length never changes, but the times do, and a crash
    // should not leave the new bytes under the old modification time, nor undo the times that
    // --keep-date set back. On Linux it writes the pages that stores dirtied through a mapping
    // too, unmapped or still in place.
    os_error flush() override {
        if (!written_.load(std::memory_order_relaxed)) {
            return 0;
        }
        while (fsync(fd_) != 0) {
            if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }

    os_error close() override {
        const os_error unmapped_reads = unmap(access::read);
        const os_error unmapped_stores = unmap(access::write);
        os_error error = unmapped_reads != 0 ? unmapped_reads : unmapped_stores;
        os_unix::small_mappings_file_done(opened_length_);
        // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
        if (::close(fd_) != 0 && errno != EINTR && error == 0) {
            error = errno;
        }
        fd_ = -1;
        return error;
    }

  private:
    int fd_;
    file_times opened_times_;
    std::uint64_t opened_length_;
    // Set by whichever thread of the walk writes or maps for stores first; read by the one that
    // flushes, once they have all ended.
    std::atomic<bool> written_{false};
};

} // namespace

std::unique_ptr<os_file> os_unix::file_on(int fd, const struct stat& opened) {
    return std::unique_ptr<os_file>(new (std::nothrow) unix_file(fd, opened));
}
