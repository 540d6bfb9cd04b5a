// The Windows layer's open file, on a handle that os_win_open.cpp opened and checked, and the
// one loop that reads to the end of data, for the file and for a list read once.
//
//   reading        read_fully(): at an offset or from where the handle stands
//   times          the last access and last write times as they were at the open
//   win_file       reads and writes at an offset, allocated ranges, guarded views, the times
//                  set back, the flush and the close

#include "os.hpp"
#include "os_win_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
// The header below needs windows.h first.
#include <winioctl.h>

namespace {

using os_win::guard_for;
using os_win::guarded;
using os_win::high_part;
using os_win::install_guard;
using os_win::last_error;
using os_win::low_part;
using os_win::piece;

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = low_part(offset);
    at.OffsetHigh = high_part(offset);
    return at;
}

// The last access and last write times of a file, as GetFileTime gives them.
struct file_times {
    FILETIME access{};
    FILETIME write{};
    [[nodiscard]] bool same_as(const file_times& other) const {
        return CompareFileTime(&access, &other.access) == 0 &&
               CompareFileTime(&write, &other.write) == 0;
    }
};

class win_file final : public os_file {
  public:
    win_file(HANDLE handle, const file_times& opened) : handle_(handle), opened_times_(opened) {}
    // The standard allocation throws where memory runs out, even where asked not to (it
    // catches its own exception, which itself may find no memory); malloc only says so.
    static void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* file) noexcept { std::free(file); }
    ~win_file() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            close();
        }
    }
    win_file(const win_file&) = delete;
    win_file& operator=(const win_file&) = delete;

    os_error size(std::uint64_t& length) override {
        LARGE_INTEGER size{};
        if (GetFileSizeEx(handle_, &size) == 0) {
            return last_error();
        }
        length = static_cast<std::uint64_t>(size.QuadPart);
        return 0;
    }

    os_error read(std::uint64_t offset, unsigned char* data, std::size_t length,
                  std::size_t& done) override {
        return os_win::read_fully(handle_, offset, data, length, done);
    }

    os_error write(std::uint64_t offset, const unsigned char* data, std::size_t length) override {
        written_.store(true, std::memory_order_relaxed);
        while (length > 0) {
            OVERLAPPED at = at_offset(offset);
            DWORD n = 0;
            if (WriteFile(handle_, data, piece(length), &n, &at) == 0) {
                return last_error();
            }
            if (n == 0) {
                return ERROR_WRITE_FAULT;
            }
            data += n;
            length -= n;
            offset += n;
        }
        return 0;
    }

    // Windows says nothing of what its cache holds short of reading it.
    cache_state cached(std::uint64_t /*offset*/) override { return cache_state::unknown; }

    // Windows gives a file's blocks ahead, short of its length, only with SetFileValidData,
    // which leaves in them what the disk held before; the stores claim the blocks.
    void give_blocks(std::uint64_t /*offset*/, std::uint64_t /*length*/) override {}

    os_error find_data(std::uint64_t offset, std::uint64_t& begin, std::uint64_t& end) override {
        begin = offset;
        end = UINT64_MAX;
        std::uint64_t length = 0;
        if (const os_error error = size(length); error != 0) {
            return error;
        }
        if (offset >= length) {
            begin = UINT64_MAX; // the file ends before offset now: there is no data after it
            return 0;
        }
        FILE_ALLOCATED_RANGE_BUFFER asked{};
        asked.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
        asked.Length.QuadPart = static_cast<LONGLONG>(length - offset);
        FILE_ALLOCATED_RANGE_BUFFER first{};
        DWORD returned = 0;
        // ERROR_MORE_DATA: more ranges follow the first, the only one the walk asks for.
        if (DeviceIoControl(handle_, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, &first,
                            sizeof first, &returned, nullptr) == 0 &&
            GetLastError() != ERROR_MORE_DATA) {
            return 0; // the file system cannot tell holes apart: all of it is data
        }
        if (returned < sizeof first) {
            begin = UINT64_MAX; // nothing but a hole from offset to the end
            return 0;
        }
        // The file system may round the range it looked at out to its own units.
        const auto range_begin = static_cast<std::uint64_t>(first.FileOffset.QuadPart);
        begin = std::max(offset, range_begin);
        end = range_begin + static_cast<std::uint64_t>(first.Length.QuadPart);
        return 0;
    }

    unsigned char* map(access kind, std::uint64_t offset, std::size_t length,
                       os_error& error) override {
        // While the guard is not in place, nothing is mapped; and it guards one view of each
        // kind in each thread.
        guarded& guard = guard_for(kind);
        if (!install_guard() || guard.owner != nullptr) {
            error = ERROR_BUSY;
            return nullptr;
        }
        // Sized 0, the mapping is as long as the file is now: a longer one would grow the
        // file, and no view reaches past it.
        const DWORD protection = kind == access::read ? PAGE_READONLY : PAGE_READWRITE;
        if (kind == access::write) {
            written_.store(true, std::memory_order_relaxed);
        }
        const HANDLE section = CreateFileMappingW(handle_, nullptr, protection, 0, 0, nullptr);
        if (section == nullptr) {
            error = last_error();
            return nullptr;
        }
        const DWORD rights = kind == access::read ? FILE_MAP_READ : FILE_MAP_WRITE;
        void* begin = MapViewOfFile(section, rights, high_part(offset), low_part(offset), length);
        if (begin == nullptr) {
            error = last_error();
            CloseHandle(section);
            return nullptr;
        }
        guard.owner = this;
        guard.section = section;
        guard.length.store(length);
        guard.begin.store(static_cast<unsigned char*>(begin));
        return static_cast<unsigned char*>(begin);
    }

    // The mapping goes with its view, so that another process may shorten the file again
    // between two views: Windows refuses to while one exists.
    os_error unmap(access kind) override {
        guarded& guard = guard_for(kind);
        if (guard.owner != this) {
            return 0;
        }
        unsigned char* const begin = guard.begin.load();
        guard.begin.store(nullptr);
        os_error error = UnmapViewOfFile(begin) != 0 ? 0 : last_error();
        if (CloseHandle(guard.section) == 0 && error == 0) {
            error = last_error();
        }
        guard.section = nullptr;
        guard.owner = nullptr;
        return error;
    }

    // A fault in a view ends the process, so none is ever left to report.
    [[nodiscard]] std::size_t first_fault(access /*kind*/) const override { return no_fault; }

    os_error keep_times() override {
        file_times now;
        if (GetFileTime(handle_, nullptr, &now.access, &now.write) == 0) {
            return last_error();
        }
        if (now.same_as(opened_times_)) {
            return 0;
        }
        return SetFileTime(handle_, nullptr, &opened_times_.access, &opened_times_.write) != 0
                   ? 0
                   : last_error();
    }

    // The views are gone by now, and what was stored through them lies in the file's cached
    // pages, which FlushFileBuffers writes with those of the writes and the file's metadata.
    os_error flush() override {
        if (!written_.load(std::memory_order_relaxed)) {
            return 0;
        }
        return FlushFileBuffers(handle_) != 0 ? 0 : last_error();
    }

    os_error close() override {
        const os_error unmapped_reads = unmap(access::read);
        const os_error unmapped_stores = unmap(access::write);
        os_error error = unmapped_reads != 0 ? unmapped_reads : unmapped_stores;
        if (CloseHandle(handle_) == 0 && error == 0) {
            error = last_error();
        }
        handle_ = INVALID_HANDLE_VALUE;
        return error;
    }

  private:
    HANDLE handle_;
    file_times opened_times_;
    // Set by whichever thread of the walk writes or maps for stores first; read by the one that
    // flushes, once they have all ended.
    std::atomic<bool> written_{false};
};

} // namespace

// The data ends at a read of nothing, at ERROR_HANDLE_EOF (at or past a file's end) and at
// ERROR_BROKEN_PIPE (a pipe whose writer has closed it).
os_error os_win::read_fully(HANDLE handle, std::optional<std::uint64_t> offset, unsigned char* data,
                            std::size_t length, std::size_t& done) {
    done = 0;
    while (done < length) {
        OVERLAPPED at = offset.has_value() ? at_offset(*offset + done) : OVERLAPPED{};
        DWORD n = 0;
        if (ReadFile(handle, data + done, piece(length - done), &n,
                     offset.has_value() ? &at : nullptr) == 0) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
                break;
            }
            return last_error();
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return 0;
}

std::unique_ptr<os_file> os_win::file_on(HANDLE handle, os_error& error) {
    file_times opened;
    if (GetFileTime(handle, nullptr, &opened.access, &opened.write) == 0) {
        error = last_error();
        CloseHandle(handle);
        return nullptr;
    }
    std::unique_ptr<os_file> file(new (std::nothrow) win_file(handle, opened));
    if (file == nullptr) {
        CloseHandle(handle);
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    return file;
}
