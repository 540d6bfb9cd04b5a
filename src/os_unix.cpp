// The file below the work file, for POSIX systems: Linux, macOS and the BSDs.

#include "allocation.hpp"
#include "os.hpp"
#include "os_fault_line.hpp"
#include "os_unix_calls.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <pthread.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
// After <getopt.h>, whose declarations it uses.
#include "os_options.hpp"

static_assert(sizeof(off_t) >= 8, "files over 4 GiB need 64-bit offsets");

const os_error os_no_memory = ENOMEM;
const os_error os_is_a_directory = EISDIR;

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
};
os_unix_calls os_unix_calls_in_use = os_unix_system_calls;

namespace {

// The guarded mappings of a thread, one for reading and one for stores, as the SIGBUS handler
// sees them. A fault in one is noted and papered over: the mapping from the faulting page to its
// end becomes private memory, so the walk runs on to the end of its window, and what it stores
// from there on is all that those pages hold; the owner then reads again or writes what was
// stored.
struct guarded {
    std::atomic<unsigned char*> begin{nullptr};
    std::atomic<std::size_t> length{0};
    std::atomic<std::size_t> first_fault{os_file::no_fault};
    // The file that mapped it; the handler has no use for it.
    const os_file* owner = nullptr;
};
// A fault is delivered to the thread that faulted, so each thread's handler finds its own
// mappings here. Initial-exec: the variables lie in the static TLS block, set up with the
// thread, so the handler reaches them without a call that may allocate.
[[gnu::tls_model("initial-exec")]] thread_local guarded guards[2];
guarded& guard_for(os_file::access kind) {
    return guards[static_cast<std::size_t>(kind)];
}
// What the private memory holds: zeros where stores go, and where reads go, a byte that is not
// zero, so that the scan finds nothing to store for it.
int fill_of(const guarded& guard) {
    return &guard == &guard_for(os_file::access::read) ? 0xff : 0;
}
std::size_t page_size = 4096;
struct sigaction previous_sigbus {};
// False once SIGBUS went back to its previous action: nothing more is mapped then.
std::atomic<bool> guarding{false};

static_assert(std::atomic<unsigned char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// What the handler writes when it cannot go on: it may not format anything, so the line and
// the likely reasons are made beforehand. The line is each thread's own, as a fault is
// delivered to the thread that faulted, and several threads may work on several files; in the
// static TLS block, as the guards are.
[[gnu::tls_model("initial-exec")]] thread_local fault_line_text fault_line;
const char* no_memory_text = "";

// All of the pieces, in one write where the system takes them so, as a line from another
// process could come between two writes. Only calls that are safe in a signal handler.
os_error write_all(int fd, std::initializer_list<std::string_view> pieces) {
    constexpr std::size_t batch = 16;
    iovec parts[batch];
    const auto* next = pieces.begin();
    while (next != pieces.end()) {
        std::size_t count = 0;
        for (; next != pieces.end() && count < batch; ++next) {
            if (!next->empty()) {
                parts[count++] = {const_cast<char*>(next->data()), next->size()};
            }
        }
        iovec* part = parts;
        while (count > 0) {
            const ssize_t n = writev(fd, part, static_cast<int>(count));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return n < 0 ? errno : EIO;
            }
            auto done = static_cast<std::size_t>(n);
            for (; count > 0 && done >= part->iov_len; ++part, --count) {
                done -= part->iov_len;
            }
            if (count > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + done;
                part->iov_len -= done;
            }
        }
    }
    return 0;
}

[[noreturn]] void die_of_fault(int error) {
    const char* reason = error == ENOMEM ? no_memory_text : "Cannot map a page over a fault";
    write_all(STDERR_FILENO, {fault_line.text(), reason, "\n"});
    _exit(2);
}

// Puts private memory in place of the guarded mapping from offset to its end. Only calls that
// are safe in a signal handler.
void replace_rest(guarded& guard, std::size_t offset) {
    unsigned char* const begin = guard.begin.load(std::memory_order_relaxed);
    const std::size_t length = guard.length.load(std::memory_order_relaxed) - offset;
    void* rest = mmap(begin + offset, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (rest == MAP_FAILED) {
        die_of_fault(errno);
    }
    if (const int fill = fill_of(guard); fill != 0) {
        std::memset(rest, fill, length);
    }
    if (offset < guard.first_fault.load(std::memory_order_relaxed)) {
        guard.first_fault.store(offset, std::memory_order_relaxed);
    }
}

extern "C" void on_sigbus(int signo, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    // Only a fault that the kernel raised in a mapping is ours; a SIGBUS sent by a process
    // (si_code 0 or less) or a fault elsewhere meets whatever handled SIGBUS before.
    for (guarded& guard : guards) {
        const auto start = reinterpret_cast<std::uintptr_t>(guard.begin.load());
        if (info->si_code > 0 && start != 0 && address >= start &&
            address - start < guard.length.load()) {
            replace_rest(guard, (address - start) & ~(page_size - 1));
            errno = saved_errno;
            return;
        }
    }
    if (info->si_code <= 0 && previous_sigbus.sa_handler == SIG_IGN) {
        errno = saved_errno; // sent, and ignored as it was before
        return;
    }
    guarding.store(false);
    sigaction(SIGBUS, &previous_sigbus, nullptr);
    if (info->si_code <= 0) {
        raise(signo); // delivered once this handler returns
    }
    errno = saved_errno; // a fault runs the access again, and faults again under that action
}

// Small mappings, such as those of small files, go into a stretch of address space that each
// thread keeps for them, and are unmapped all together once the stretch is full, or once a
// FILE longer than they are is done. Unmapping pages that were touched makes the system flush what
// every processor that runs one of the process's threads holds of its page tables, interrupting
// each: with eight threads each at files of a page, a store mapping a file cost ten times the
// file's other work, and 10,000 files of 4 KiB of UTF-16 took 0.68 s, against 0.16 s unmapped in
// stretches of 1 MiB. A mapping given back stays until then, touched no more. Whether this thread
// may keep memory or address space for its next work (below): once it has a key that gives them
// back when it ends.
bool may_keep();

// length in whole pages.
std::size_t pages_for(std::size_t length) {
    const std::size_t unit = os_map_granularity();
    return (length + unit - 1) / unit * unit;
}

class small_mappings {
  public:
    small_mappings() = default;
    small_mappings(const small_mappings&) = delete;
    small_mappings& operator=(const small_mappings&) = delete;

    // Where a mapping of length bytes is to go, or null where anywhere the system chooses:
    // one too large, or one while the stretch is full and holds a mapping in use.
    unsigned char* place(std::size_t length) {
        if (length > largest) {
            return nullptr;
        }
        // Each mapping starts on a page, as the system requires of a place it is given: one whose
        // length is no multiple of a page takes the rest of its last page too.
        const std::size_t room = pages_for(length);
        if (base_ != nullptr && size - used_ < room && !release_unused()) {
            return nullptr;
        }
        if (base_ == nullptr) {
            if (!may_keep()) {
                return nullptr;
            }
            void* stretch = mmap(nullptr, size, PROT_NONE, reservation, -1, 0);
            if (stretch == MAP_FAILED) {
                return nullptr;
            }
            base_ = static_cast<unsigned char*>(stretch);
            used_ = 0;
        }
        unsigned char* const at = base_ + used_;
        used_ += room;
        return at;
    }

    // A mapping of length bytes that the system refused at the place given: that place may have
    // been unmapped all the same, for another mapping to take, and is reserved again.
    void refused(unsigned char* at, std::size_t length) { reserve(at, pages_for(length)); }

    // Once a FILE of that length is done, what is mapped of it would hold all of its space,
    // should it be deleted, until the stretch is full or the run ends: the mappings no longer in
    // use are given back, and their place reserved again for the next, where the file is longer
    // than a small mapping (such as the tail of a large file). A small one, mapped whole, holds no
    // more than the place of its mappings, and waits for the stretch to fill: a thread keeps no
    // more than the stretch's 1 MiB of the small files it is done with, and gives nothing back
    // for each, which with several threads would cost what the stretch saves (10,000 files of
    // 4 KiB of UTF-16 with -j 8: 0.34 s given back one by one, against 0.13 s).
    void file_done(std::uint64_t length) {
        if (length > largest && used_ != 0 && !in_use()) {
            reserve(base_, used_);
            used_ = 0;
        }
    }

    [[nodiscard]] bool holds_any() const { return base_ != nullptr; }

    [[nodiscard]] bool holds(const unsigned char* address) const {
        return base_ != nullptr && address >= base_ && address < base_ + size;
    }

    void release() {
        if (base_ != nullptr) {
            munmap(base_, size);
            base_ = nullptr;
        }
    }

    // Releases the stretch unless a mapping in it is in use; whether it is gone.
    bool release_unused() {
        if (in_use()) {
            return false;
        }
        release();
        return true;
    }

  private:
    static constexpr std::size_t size = std::size_t{1} << 20;
    static constexpr std::size_t largest = std::size_t{64} << 10;
    static constexpr int reservation = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

    [[nodiscard]] bool in_use() const {
        return std::ranges::any_of(
            guards, [this](const guarded& guard) { return holds(guard.begin.load()); });
    }

    // Where the system will not reserve the place again, the stretch is left as it is and
    // forgotten, as a place in it may be another mapping's by now: its mappings in use are then
    // unmapped alone, and nothing goes there again.
    void reserve(unsigned char* at, std::size_t length) {
        if (mmap(at, length, PROT_NONE, reservation | MAP_FIXED, -1, 0) == MAP_FAILED) {
            base_ = nullptr;
        }
    }

    unsigned char* base_ = nullptr;
    std::size_t used_ = 0;
};
// The blocks that the thread freed last, kept for its next allocations: a walk's cursor takes
// two, for its windows and for their stores, and one kept alone left the other to the heap,
// whose arenas then grew with each stretch (256 MiB read and written by four threads in
// stretches of 2 MiB: 16 MiB of private memory, 64 MiB: 10 MiB; both kept: 3 MiB).
struct spare_block {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

void release_spare(spare_block& block) {
    std::free(block.bytes);
    block = {};
}

// What a thread keeps, given back when it ends by a key's destructor, not by a thread_local's:
// glibc allocates to register those, and ends the process where it cannot, as under a tight
// limit on memory; a key's value is kept in the thread itself.
struct kept_by_thread {
    small_mappings small;
    spare_block spares[2];
};
thread_local kept_by_thread kept;
pthread_key_t kept_key;

void give_back(kept_by_thread& thread) {
    thread.small.release();
    for (spare_block& spare : thread.spares) {
        release_spare(spare);
    }
}

// Where memory runs short, what this thread keeps and does not use now may be what is missing:
// gives it back, and says whether there was any.
bool give_back_unused() {
    bool any = false;
    for (spare_block& spare : kept.spares) {
        any = any || spare.bytes != nullptr;
        release_spare(spare);
    }
    return (kept.small.holds_any() && kept.small.release_unused()) || any;
}

bool may_keep() {
    static const bool key_made = pthread_key_create(&kept_key, [](void* what) {
                                     give_back(*static_cast<kept_by_thread*>(what));
                                 }) == 0;
    return key_made &&
           (pthread_getspecific(kept_key) != nullptr || pthread_setspecific(kept_key, &kept) == 0);
}

// Takes SIGBUS, and unblocks it: a fault raised while it is blocked, as whoever started the
// process may have left it, would kill the process whatever its handler.
bool install_guard() {
    static const bool installed = [] {
        page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        no_memory_text = std::strerror(ENOMEM);
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        const bool taken = sigaction(SIGBUS, &action, &previous_sigbus) == 0;
        guarding.store(taken);
        return taken;
    }();
    sigset_t bus{};
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    return installed && guarding.load() && pthread_sigmask(SIG_UNBLOCK, &bus, nullptr) == 0;
}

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

// Reads length bytes into data with read_some(to, count), which answers as read(2) does, until
// all are there or the end is met, and says in done how many came: a call that a signal
// interrupted is made again, and a short one followed by another for the rest.
template <class reader>
os_error read_fully(unsigned char* data, std::size_t length, std::size_t& done, reader read_some) {
    done = 0;
    while (done < length) {
        const auto n = read_some(data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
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
        return read_fully(data, length, done, [&](unsigned char* to, std::size_t count) {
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

    cache_state cached(std::uint64_t offset) override {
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

    unsigned char* map(access kind, std::uint64_t offset, std::size_t length,
                       os_error& error) override {
        // While the guard is not in place, nothing is mapped; and it guards one mapping of each
        // kind in each thread.
        guarded& guard = guard_for(kind);
        if (!install_guard() || guard.begin.load() != nullptr) {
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
        unsigned char* const place = kept.small.place(length);
        void* data = MAP_FAILED;
        if (place != nullptr) {
            data = mmap(place, length, protection, MAP_SHARED | MAP_FIXED, fd_,
                        static_cast<off_t>(offset));
            if (data == MAP_FAILED) {
                const int refusal = errno;
                kept.small.refused(place, length);
                errno = refusal;
            }
        }
        // Refused for its place alone (a file system whose mappings need a wider alignment, or
        // no mapping left to split the kept stretch with): where the system chooses, it may be had.
        if (data == MAP_FAILED && (place == nullptr || errno == EINVAL || errno == ENOMEM)) {
            data = mmap(nullptr, length, protection, MAP_SHARED, fd_, static_cast<off_t>(offset));
            if (data == MAP_FAILED && errno == ENOMEM && give_back_unused()) {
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
        if (kept.small.holds(begin)) {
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
        kept.small.file_done(opened_length_);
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

// The kernel's rule for links in shared sticky directories, such as /tmp: another user's link
// there is not followed, so nobody can aim a program run by someone else at that one's files.
// The directory is the part of path before its last slash.
bool link_may_be_followed(const char* path, const struct stat& link) {
    char directory[PATH_MAX];
    const std::string_view name(path);
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string_view::npos) {
        std::strcpy(directory, ".");
    } else if (slash >= sizeof directory) {
        return false;
    } else {
        const std::size_t length = slash == 0 ? 1 : slash;
        std::memcpy(directory, path, length);
        directory[length] = '\0';
    }
    struct stat dir {};
    if (stat(directory, &dir) != 0) {
        return false;
    }
    const bool shared_sticky = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared_sticky || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// A signal that would end the process when a write reaches the limit on file sizes; ignored,
// the write fails with EFBIG instead, which is reported.
void ignore_file_size_signal() {
    static const bool ignored = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGXFSZ, &action, nullptr) == 0;
    }();
    static_cast<void>(ignored);
}

int open_retrying(const char* path, int flags) {
    int fd = -1;
    do {
        fd = os_unix_calls_in_use.open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether fd is open on a regular file, and on the one that the name led to when it was
// checked.
os_error check_opened(int fd, const struct stat& named, struct stat& opened) {
    if (fstat(fd, &opened) != 0) {
        return errno;
    }
    if (!S_ISREG(opened.st_mode)) {
        return os_not_regular_file;
    }
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return EAGAIN; // the name was given to another file meanwhile
    }
    return 0;
}

// Opens path for the use given, checks what it opened, which opened then holds, and makes its
// reads and writes blocking again; -1 on failure, with error set. O_NONBLOCK and O_NOFOLLOW: should
// the name be swapped for a FIFO or a link after the check, the open neither waits nor follows, and
// what it opened is refused.
int open_for_work(const char* path, int follow, os_open_for use, const struct stat& named,
                  struct stat& opened, os_error& error) {
    const int access = use == os_open_for::reading ? O_RDONLY : O_RDWR;
    const int flags = access | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | follow;
    int fd = open_retrying(path, flags);
    if (fd < 0 && errno == EWOULDBLOCK) {
        // A lease that another process holds on the file (a file server's, say) is broken by
        // waiting, which O_NONBLOCK refuses; what is opened is checked all the same.
        fd = open_retrying(path, flags & ~O_NONBLOCK);
    }
    if (fd < 0) {
        error = errno;
        return -1;
    }
    error = check_opened(fd, named, opened);
    if (error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens the regular file that the name was checked to lead to, which opened then holds; -1 on
// failure, with error set.
int open_checked(const char* path, bool link, os_open_for use, const struct stat& named,
                 struct stat& opened, os_error& error) {
    const int follow = link ? 0 : O_NOFOLLOW;
#if defined(__linux__) && defined(O_PATH)
    // A handle on what the name leads to that opens nothing: no FIFO or device acts on it, and
    // it breaks no lease. Once it is checked, that very file is opened through it, so a name
    // swapped meanwhile changes nothing.
    const int handle = open_retrying(path, O_PATH | O_CLOEXEC | follow);
    if (handle < 0) {
        error = errno;
        return -1;
    }
    int fd = -1;
    error = check_opened(handle, named, opened);
    if (error == 0) {
        char through[32];
        std::snprintf(through, sizeof through, "/proc/self/fd/%d", handle);
        fd = open_for_work(through, 0, use, named, opened, error);
        if (fd < 0 && error == ENOENT) {
            // No /proc: by the name, as elsewhere.
            fd = open_for_work(path, follow, use, named, opened, error);
        }
    }
    ::close(handle);
    return fd;
#else
    return open_for_work(path, follow, use, named, opened, error);
#endif
}

} // namespace

std::unique_ptr<os_file> os_open(const char* path, os_error& error, os_open_for use) {
    ignore_file_size_signal();
    struct stat named {};
    if (lstat(path, &named) != 0) {
        error = errno;
        return nullptr;
    }
    const bool link = S_ISLNK(named.st_mode);
    if (link && !link_may_be_followed(path, named)) {
        error = EACCES;
        return nullptr;
    }
    if (link && stat(path, &named) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(named.st_mode)) {
        error = S_ISDIR(named.st_mode) ? os_is_a_directory : os_not_regular_file;
        return nullptr;
    }
    struct stat opened {};
    const int fd = open_checked(path, link, use, named, opened, error);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<os_file> file(new (std::nothrow) unix_file(fd, opened));
    if (file == nullptr) {
        ::close(fd);
        error = ENOMEM;
        return nullptr;
    }
    error = 0;
    return file;
}

namespace {

class unix_input final : public os_input {
  public:
    explicit unix_input(int fd) : fd_(fd) {}
    static void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* input) noexcept { std::free(input); }
    ~unix_input() override {
        if (fd_ != STDIN_FILENO) {
            ::close(fd_);
        }
    }
    unix_input(const unix_input&) = delete;
    unix_input& operator=(const unix_input&) = delete;

    os_error read(unsigned char* data, std::size_t length, std::size_t& done) override {
        return read_fully(data, length, done, [&](unsigned char* to, std::size_t count) {
            return ::read(fd_, to, count);
        });
    }

  private:
    int fd_;
};

} // namespace

std::unique_ptr<os_input> os_open_input(const char* path, os_error& error) {
    const int fd =
        path == nullptr ? STDIN_FILENO : open_retrying(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    std::unique_ptr<os_input> input(new (std::nothrow) unix_input(fd));
    if (input == nullptr) {
        if (fd != STDIN_FILENO) {
            ::close(fd);
        }
        error = ENOMEM;
        return nullptr;
    }
    error = 0;
    return input;
}

os_error os_identity_of(const char* path, os_identity& identity) {
    struct stat st {};
    if (stat(path, &st) != 0) {
        return errno;
    }
    identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return 0;
}

const char* os_error_text(os_error error) {
    if (error == os_not_regular_file) {
        return "Not a regular file";
    }
    return std::strerror(error);
}

namespace {

// Under a limit on address space, buffers are mapped afresh each time and unmapped as they are
// freed, neither taken from the heap nor kept: the heap gives back no room in its middle, and
// the buffers that threads took and gave back in turn left it in pieces, so that the thread
// that walked on alone found less room than one thread alone (64 MiB of records with -j 8
// failed under 5,880 KiB, which -j 1 cleaned). What the heap holds unused at its top is given
// back for them at the first. Without a limit, the heap and the spares are faster.
bool buffers_mapped() {
    static const bool mapped = [] {
        if (!os_address_space_limited()) {
            return false;
        }
#if defined(__GLIBC__)
        mallopt(M_TOP_PAD, 0);
        malloc_trim(0);
#endif
        return true;
    }();
    return mapped;
}

unsigned char* map_buffer(std::size_t size) {
    void* const bytes =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return bytes != MAP_FAILED ? static_cast<unsigned char*>(bytes) : nullptr;
}

} // namespace

unsigned char* os_allocate(std::size_t size) {
    if (buffers_mapped()) {
        unsigned char* const bytes = map_buffer(size);
        return bytes != nullptr || !give_back_unused() ? bytes : map_buffer(size);
    }
    for (spare_block& spare : kept.spares) {
        if (spare.bytes != nullptr && spare.size >= size) {
            spare.size = 0;
            return std::exchange(spare.bytes, nullptr);
        }
    }
    // Spares too small are given back first: where memory is short, they may be what is missing.
    for (spare_block& spare : kept.spares) {
        release_spare(spare);
    }
    void* bytes = nullptr;
    int error = os_unix_calls_in_use.posix_memalign(&bytes, os_map_granularity(), size);
    if (error == ENOMEM && give_back_unused()) {
        error = os_unix_calls_in_use.posix_memalign(&bytes, os_map_granularity(), size);
    }
    return error == 0 ? static_cast<unsigned char*>(bytes) : nullptr;
}

void os_free(unsigned char* bytes, std::size_t size) {
    if (buffers_mapped()) {
        if (bytes != nullptr) {
            munmap(bytes, size);
        }
        return;
    }
    // In place of an empty spare, or else of the smaller one where that is smaller.
    spare_block* place = &kept.spares[0];
    for (spare_block& spare : kept.spares) {
        if (spare.bytes == nullptr || (place->bytes != nullptr && spare.size < place->size)) {
            place = &spare;
        }
    }
    if (bytes != nullptr && (place->bytes == nullptr || place->size < size) && may_keep()) {
        release_spare(*place);
        *place = {bytes, size};
    } else {
        std::free(bytes);
    }
}

void os_give_back_kept() {
    give_back(kept);
}

bool os_address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

struct os_thread {
    void (*run)(void*);
    void* context;
    pthread_t id;
    unsigned char* stack; // its lowest page the guard
    std::size_t stack_size;
};

namespace {

// The size of a thread's stack: where address space is limited, as small as the walk needs, as
// its deepest calls, the system's included, take a few KiB; else the system's default.
std::size_t thread_stack_size() {
    if (os_address_space_limited()) {
        return std::size_t{64} << 10;
    }
    std::size_t size = std::size_t{8} << 20;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

void* run_thread(void* given) {
    const os_thread& thread = *static_cast<os_thread*>(given);
    thread.run(thread.context);
    return nullptr;
}

} // namespace

// The stack is the program's own, mapped here and unmapped once the thread is joined, so that
// nothing of a thread that ended stays taken.
os_thread* os_start_thread(void (*run)(void*), void* context) {
    const std::size_t stack_size = thread_stack_size() + os_map_granularity();
    os_thread* const thread =
        allocate_one<os_thread>(run, context, pthread_t{}, nullptr, stack_size).release();
    if (thread == nullptr) {
        return nullptr;
    }
#if defined(MAP_STACK)
    constexpr int stack_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
#else
    constexpr int stack_flags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif
    void* const stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, stack_flags, -1, 0);
    if (stack == MAP_FAILED) {
        freed<os_thread>{}(thread);
        return nullptr;
    }
    thread->stack = static_cast<unsigned char*>(stack);
    pthread_attr_t attributes;
    bool started = mprotect(stack, os_map_granularity(), PROT_NONE) == 0 &&
                   pthread_attr_init(&attributes) == 0;
    if (started) {
        started = pthread_attr_setstack(&attributes, stack, stack_size) == 0 &&
                  pthread_create(&thread->id, &attributes, run_thread, thread) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        munmap(stack, stack_size);
        freed<os_thread>{}(thread);
        return nullptr;
    }
    return thread;
}

void os_join_thread(os_thread* thread) {
    pthread_join(thread->id, nullptr);
    munmap(thread->stack, thread->stack_size);
    freed<os_thread>{}(thread);
}

std::size_t os_map_granularity() {
    static const auto unit = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return unit;
}

void os_set_fault_line(std::initializer_list<std::string_view> prefix) {
    fault_line.set(prefix);
}

std::string_view os_fault_line() {
    return fault_line.text();
}

os_error os_arguments(int& /*argc*/, char**& /*argv*/) {
    return 0;
}

os_option_found os_next_option(int argc, char** argv, const char* short_options,
                               std::span<const os_option> long_options) {
    return next_option_of(argc, argv, short_options, long_options);
}

namespace {
// Whether anything was written to standard output, by whichever thread.
std::atomic<bool> output_written{false};
} // namespace

os_error os_write(os_stream stream, std::initializer_list<std::string_view> pieces) {
    if (stream == os_stream::output) {
        output_written.store(true, std::memory_order_relaxed);
    }
    return write_all(stream == os_stream::output ? STDOUT_FILENO : STDERR_FILENO, pieces);
}

bool os_error_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}

std::size_t os_error_columns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

os_error os_close_output() {
    if (!output_written.load(std::memory_order_relaxed)) {
        return 0;
    }
    // As for files: the descriptor is gone even where close was interrupted.
    return ::close(STDOUT_FILENO) == 0 || errno == EINTR ? 0 : errno;
}

os_error os_open_standard_streams() {
    // From 0 up, so that each open, which takes the lowest number free, takes the one missing.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int use = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
        if (open_retrying("/dev/null", use | O_NOCTTY) < 0) {
            return errno;
        }
    }
    return 0;
}
