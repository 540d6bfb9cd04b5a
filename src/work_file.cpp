#include "work_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "files over 4 GiB need 64-bit offsets");

namespace {

// The mapped stores of the window being walked, as the SIGBUS handler sees them. A fault inside
// is noted and papered over with a blank private page, so the walk runs on to the end of the
// window with its stores there lost; the owner then redoes the file from the first faulting
// page on with pwrite, where the failure, if it lasts, comes back with its errno.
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
    if (opts_.map_stores && install_sigbus_guard()) {
        opts_.mapping_size = (opts_.mapping_size + page_size - 1) & ~(page_size - 1);
    } else {
        opts_.map_stores = false;
    }
}

work_file::~work_file() {
    if (is_open()) {
        close();
    }
}

work_file::window work_file::next_window() {
    release_window();
    if (fail() || next_offset_ >= size_) {
        return {};
    }
    if (next_offset_ >= hole_end_ && next_offset_ >= data_end_) {
        find_data();
    }
    window_offset_ = next_offset_;
    if (next_offset_ < hole_end_) {
        next_offset_ = hole_end_;
        return {{}, hole_end_ - window_offset_};
    }
    const auto length = static_cast<std::size_t>(
        std::min<off_t>(static_cast<off_t>(opts_.window_size), data_end_ - next_offset_));
    if (!buffer_) {
        buffer_ = allocate(opts_.window_size);
        if (!buffer_) {
            set_error(ENOMEM);
            return {};
        }
    }
    const ssize_t n = read_fully(fd_, buffer_.get(), length, next_offset_);
    if (n < 0) {
        set_error(errno);
        return {};
    }
    if (static_cast<std::size_t>(n) < length) {
        size_ = next_offset_ + n; // the file got shorter: it ends here now
    }
    window_ = {buffer_.get(), static_cast<std::size_t>(n)};
    next_offset_ += n;
    return {window_};
}

// Holes read as zeros: they need no reading, and writing them whole is far cheaper than
// storing into the pages that reading them would have cached.
void work_file::find_data() {
    off_t data = lseek(fd_, next_offset_, SEEK_DATA);
    if (data < 0 && errno != ENXIO) {
        hole_end_ = next_offset_; // holes are not to be found here: all of it is data
        data_end_ = size_;
        return;
    }
    hole_end_ = data < 0 ? size_ : std::min(data, size_);
    const off_t hole = hole_end_ < size_ ? lseek(fd_, hole_end_, SEEK_HOLE) : size_;
    data_end_ = hole < 0 ? size_ : std::min(hole, size_);
}

void work_file::fill_hole(unsigned char value) {
    // One block of value bytes, as pieces of a megabyte a call: writes that large go into large
    // folios of the cached file, measured a third faster than 64 KiB ones.
    static unsigned char block[64 << 10];
    if (block[0] != value || block[sizeof block - 1] != value) {
        std::memset(block, value, sizeof block);
    }
    constexpr std::size_t pieces_per_call = 16;
    iovec pieces[pieces_per_call];
    const off_t end = hole_end_;
    off_t offset = window_offset_;
    while (offset < end && !fail() && learn_length()) {
        const off_t length = std::min<off_t>(std::min(end, size_) - offset,
                                             static_cast<off_t>(sizeof block * pieces_per_call));
        if (length <= 0) {
            return;
        }
        int count = 0;
        for (off_t left = length; left > 0; left -= static_cast<off_t>(sizeof block)) {
            pieces[count++] = {block, std::min(sizeof block, static_cast<std::size_t>(left))};
        }
        const ssize_t n = pwritev(fd_, pieces, count, offset);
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

unsigned char* work_file::stores() {
    if (out_ == nullptr && !fail() && !window_.empty() && !map_window()) {
        buffer_stores();
    }
    return out_;
}

bool work_file::close() {
    if (!is_open()) {
        return false;
    }
    release_window();
    unmap();
    // Linux releases the descriptor even when close is interrupted, so EINTR is no failure.
    if (::close(fd_) != 0 && errno != EINTR) {
        set_error(errno);
    }
    fd_ = -1;
    buffer_.reset();
    stores_.reset();
    return !fail();
}

bool work_file::map_window() {
    if (!opts_.map_stores) {
        return false;
    }
    const off_t window_end = window_offset_ + static_cast<off_t>(window_.size());
    if (mapping_ == nullptr || window_offset_ < mapping_offset_ ||
        window_end > mapping_offset_ + static_cast<off_t>(mapping_length_)) {
        unmap();
        if (fail() || guarded_begin.load() != nullptr) {
            opts_.map_stores = false;
            return false;
        }
        // Aligned like the folios of the cached file, unless the window would not fit.
        const auto size = static_cast<off_t>(opts_.mapping_size);
        off_t offset = window_offset_ / size * size;
        if (window_end > offset + size) {
            offset = window_offset_ / static_cast<off_t>(page_size) * static_cast<off_t>(page_size);
        }
        const auto length =
            static_cast<std::size_t>(std::min(std::max(offset + size, window_end), size_) - offset);
        void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
        if (data == MAP_FAILED) {
            opts_.map_stores = false; // stores from here on are kept in a buffer
            return false;
        }
        mapping_ = static_cast<unsigned char*>(data);
        mapping_offset_ = offset;
        mapping_length_ = length;
        first_fault.store(no_fault);
        guarded_length.store(length);
        guarded_begin.store(mapping_);
    }
    out_ = mapping_ + (window_offset_ - mapping_offset_);
    return true;
}

bool work_file::buffer_stores() {
    if (!stores_) {
        stores_ = allocate(opts_.window_size);
        if (!stores_) {
            set_error(ENOMEM);
            return false;
        }
    }
    std::copy(window_.begin(), window_.end(), stores_.get());
    out_ = stores_.get();
    return true;
}

void work_file::release_window() {
    if (out_ == nullptr) {
        window_ = {};
        return;
    }
    if (mapping_ == nullptr) {
        write_back_stores();
    } else if (const std::size_t fault = first_fault.load(); fault != no_fault) {
        // Stores from the faulting page on were lost: the file goes on from there with its
        // stores in a buffer, unless it has shrunk to end before it.
        const off_t fault_offset = mapping_offset_ + static_cast<off_t>(fault);
        unmap();
        opts_.map_stores = false;
        if (learn_length() && fault_offset < size_) {
            next_offset_ = fault_offset;
        }
    }
    window_ = {};
    out_ = nullptr;
}

void work_file::unmap() {
    if (mapping_ == nullptr) {
        return;
    }
    guarded_begin.store(nullptr);
    if (munmap(mapping_, mapping_length_) != 0) {
        set_error(errno);
    }
    mapping_ = nullptr;
}

void work_file::write_back_stores() {
    const unsigned char* changed = stores_.get();
    const unsigned char* as_read = window_.data();
    const std::size_t length = window_.size();
    bool length_learnt = false;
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
        if (!length_learnt && !(length_learnt = learn_length())) {
            return;
        }
        const off_t begin = window_offset_ + static_cast<off_t>(i);
        const off_t stop = std::min(window_offset_ + static_cast<off_t>(end), size_);
        if (begin < stop &&
            !write_fully(fd_, changed + i, static_cast<std::size_t>(stop - begin), begin)) {
            set_error(errno);
        }
        i = end;
    }
}

work_file::bytes work_file::allocate(std::size_t size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return bytes(
        static_cast<unsigned char*>(std::aligned_alloc(page, (size + page - 1) / page * page)));
}

void work_file::free_bytes::operator()(unsigned char* bytes) const {
    std::free(bytes);
}

// A write past the end would grow a shortened file back, so the walk never goes past where the
// file ends now.
bool work_file::learn_length() {
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        set_error(errno);
        return false;
    }
    size_ = std::min(size_, st.st_size);
    return true;
}

void work_file::set_error(int code) {
    if (error_ == 0) {
        error_ = code;
    }
}
