#include "work_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "files over 4 GiB need 64-bit offsets");

namespace {

// The mapped window being walked, as the SIGBUS handler sees it. A fault inside it is noted and
// papered over with a blank private page, so the walk runs on to the end of the window without
// touching the file there; the owner then redoes everything from the first faulting page on
// through the buffer, where the failure, if it lasts, comes back with its errno.
std::atomic<unsigned char*> guarded_begin{nullptr};
std::atomic<std::size_t> guarded_length{0};
std::atomic<std::size_t> first_fault{0};
constexpr std::size_t no_fault = SIZE_MAX;
std::size_t page_size = 4096;
struct sigaction previous_sigbus {};

static_assert(std::atomic<unsigned char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

extern "C" void on_sigbus(int /*signo*/, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    unsigned char* const begin = guarded_begin.load(std::memory_order_relaxed);
    const auto start = reinterpret_cast<std::uintptr_t>(begin);
    const std::size_t length = guarded_length.load(std::memory_order_relaxed);
    if (begin != nullptr && address >= start && address - start < length) {
        const std::size_t offset = (address - start) & ~(page_size - 1);
        // mmap is a bare system call, safe in a signal handler.
        void* blank = mmap(begin + offset, page_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (blank != MAP_FAILED) {
            if (offset < first_fault.load(std::memory_order_relaxed)) {
                first_fault.store(offset, std::memory_order_relaxed);
            }
            errno = saved_errno;
            return;
        }
    }
    // Not one of ours: the faulting access runs again under whatever handled SIGBUS before.
    sigaction(SIGBUS, &previous_sigbus, nullptr);
    errno = saved_errno;
}

bool install_sigbus_guard() {
    static const bool installed = [] {
        page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, &previous_sigbus) == 0;
    }();
    return installed;
}

// Reads up to length bytes at offset, fewer only at the end of the file. Returns the count, or
// -1 with errno set.
ssize_t read_fully(int fd, unsigned char* data, std::size_t length, off_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, data + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes all length bytes at offset. Returns false with errno set.
bool write_fully(int fd, const unsigned char* data, std::size_t length, off_t offset) {
    while (length > 0) {
        const ssize_t n = pwrite(fd, data, length, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

} // namespace

work_file::work_file(const char* path, options opts) : opts_(opts) {
    int fd = -1;
    do {
        fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    size_ = st.st_size;
    opts_.window_size = std::max<std::size_t>(opts_.window_size, 1);
    if (opts_.map_windows && install_sigbus_guard()) {
        opts_.window_size = (opts_.window_size + page_size - 1) & ~(page_size - 1);
    } else {
        opts_.map_windows = false;
    }
}

work_file::~work_file() {
    if (is_open()) {
        close();
    }
}

std::span<unsigned char> work_file::next_window() {
    release_window();
    if (fail() || next_offset_ >= size_) {
        return {};
    }
    const auto length = static_cast<std::size_t>(
        std::min<off_t>(static_cast<off_t>(opts_.window_size), size_ - next_offset_));
    window_offset_ = next_offset_;
    window_ = opts_.map_windows ? map_window(length) : read_window(length);
    next_offset_ = window_offset_ + static_cast<off_t>(window_.size());
    return window_;
}

bool work_file::close() {
    if (!is_open()) {
        return false;
    }
    release_window();
    // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
    if (::close(fd_) != 0 && errno != EINTR) {
        set_error(errno);
    }
    fd_ = -1;
    buffer_.reset();
    original_.reset();
    return !fail();
}

std::span<unsigned char> work_file::map_window(std::size_t length) {
    if (guarded_begin.load() == nullptr) {
        void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, window_offset_);
        if (data != MAP_FAILED) {
            first_fault.store(no_fault);
            guarded_length.store(length);
            guarded_begin.store(static_cast<unsigned char*>(data));
            window_mapped_ = true;
            return {static_cast<unsigned char*>(data), length};
        }
    }
    // No mapping to be had: this window and the rest go through the buffer.
    opts_.map_windows = false;
    return read_window(length);
}

std::span<unsigned char> work_file::read_window(std::size_t length) {
    if (!buffer_) {
        buffer_.reset(new (std::nothrow) unsigned char[opts_.window_size]);
        original_.reset(new (std::nothrow) unsigned char[opts_.window_size]);
        if (!buffer_ || !original_) {
            set_error(ENOMEM);
            return {};
        }
    }
    const ssize_t n = read_fully(fd_, buffer_.get(), length, window_offset_);
    if (n < 0) {
        set_error(errno);
        return {};
    }
    const auto count = static_cast<std::size_t>(n);
    if (count < length) {
        size_ = window_offset_ + n; // the file got shorter: it ends here now
    }
    std::copy_n(buffer_.get(), count, original_.get());
    return {buffer_.get(), count};
}

void work_file::release_window() {
    if (window_mapped_) {
        unmap_window();
    } else if (!window_.empty()) {
        write_back_window();
    }
    window_ = {};
}

void work_file::prepare_stores(std::span<unsigned char> range) const {
#ifdef MADV_POPULATE_WRITE
    if (window_mapped_) {
        // Only a hint: where it fails (an older kernel, a full disk, a shortened file), the
        // stores fault one page at a time, and the SIGBUS handler sees to those that fail.
        const std::size_t into_page =
            reinterpret_cast<std::uintptr_t>(range.data()) & (page_size - 1);
        madvise(range.data() - into_page, range.size() + into_page, MADV_POPULATE_WRITE);
    }
#endif
}

void work_file::write_run(std::span<unsigned char> run, unsigned char value) {
    // After a fault, the window holds blank pages whose zeros are not the file's: only stores
    // are safe there, and the rest of the window is redone anyway.
    if (first_fault.load() != no_fault || fail()) {
        std::memset(run.data(), value, run.size());
        return;
    }
    // Pieces of one block of value bytes, enough to cover a long window in one call.
    static unsigned char block[64 << 10];
    if (block[0] != value || block[sizeof block - 1] != value) {
        std::memset(block, value, sizeof block);
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        set_error(errno);
        return;
    }
    // A write past the end would grow a shortened file back: the run ends where the file does.
    size_ = std::min(size_, st.st_size);
    off_t offset = window_offset_ + (run.data() - window_.data());
    const off_t end = std::min(offset + static_cast<off_t>(run.size()), size_);
    while (offset < end) {
        constexpr std::size_t max_pieces = 16;
        iovec pieces[max_pieces];
        std::size_t count = 0;
        off_t length = 0;
        for (; count < max_pieces && length < end - offset; ++count) {
            const auto piece = static_cast<std::size_t>(
                std::min<off_t>(static_cast<off_t>(sizeof block), end - offset - length));
            pieces[count] = {block, piece};
            length += static_cast<off_t>(piece);
        }
        const ssize_t n = pwritev(fd_, pieces, static_cast<int>(count), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            set_error(n == 0 ? EIO : errno);
            return;
        }
        offset += n;
    }
}

void work_file::unmap_window() {
    guarded_begin.store(nullptr);
    window_mapped_ = false;
    const std::size_t fault = first_fault.load();
    if (munmap(window_.data(), window_.size()) != 0) {
        set_error(errno);
        return;
    }
    if (fault == no_fault) {
        return;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        set_error(errno);
        return;
    }
    const off_t fault_offset = window_offset_ + static_cast<off_t>(fault);
    if (st.st_size <= fault_offset) {
        size_ = std::min(size_, st.st_size); // the file got shorter: it ends there now
        return;
    }
    opts_.map_windows = false;
    next_offset_ = fault_offset;
}

void work_file::write_back_window() {
    const unsigned char* changed = buffer_.get();
    const unsigned char* as_read = original_.get();
    const std::size_t length = window_.size();
    off_t limit = -1; // the file's length now, learnt before the first write
    std::size_t i = 0;
    while (!fail()) {
        i = static_cast<std::size_t>(
            std::mismatch(changed + i, changed + length, as_read + i).first - changed);
        if (i == length) {
            return;
        }
        std::size_t end = i + 1;
        while (end < length && changed[end] != as_read[end]) {
            ++end;
        }
        if (limit < 0) {
            struct stat st {};
            if (fstat(fd_, &st) != 0) {
                set_error(errno);
                return;
            }
            limit = st.st_size;
            size_ = std::min(size_, limit);
        }
        // A write past the end would grow a shortened file back: those bytes are gone.
        const off_t begin = window_offset_ + static_cast<off_t>(i);
        const off_t stop = std::min(window_offset_ + static_cast<off_t>(end), limit);
        if (begin < stop &&
            !write_fully(fd_, changed + i, static_cast<std::size_t>(stop - begin), begin)) {
            set_error(errno);
        }
        i = end;
    }
}

void work_file::set_error(int code) {
    if (error_ == 0) {
        error_ = code;
    }
}
