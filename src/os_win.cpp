// The file below the work file, for Windows.

#include "allocation.hpp"
#include "os.hpp"
#include "os_fault_line.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <getopt.h>
#include <iterator>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX // libstdc++ defines it already
#endif
#include <windows.h>
// The headers below need windows.h first.
#include <shellapi.h>
#include <winioctl.h>
#include <winternl.h>
// After <getopt.h>, whose declarations it uses.
#include "os_options.hpp"

const os_error os_no_memory = ERROR_NOT_ENOUGH_MEMORY;
// ERROR_DIRECTORY_NOT_SUPPORTED, which older headers lack: its words say what is wrong. Where
// the system has none for it, as under Wine, they are given by os_error_text().
const os_error os_is_a_directory = 336;

namespace {

// The code of the call that just failed; never 0, which would read as success.
os_error last_error() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<os_error>(error) : static_cast<os_error>(ERROR_GEN_FAILURE);
}

// The system's words for code, in UTF-8, without the line end and the full stop, so that they
// read like strerror's; their length in text, 0 where the system has no words for code. All of
// it in the caller's buffers, as the exception handler needs it too.
std::size_t format_error(DWORD code, char* text, std::size_t capacity) {
    wchar_t words[1024];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, words, std::size(words), nullptr);
    while (length > 0 && std::wcschr(L"\r\n .", words[length - 1]) != nullptr) {
        --length;
    }
    if (length == 0) {
        return 0;
    }
    const int done = WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(length), text,
                                         static_cast<int>(capacity), nullptr, nullptr);
    return done > 0 ? static_cast<std::size_t>(done) : 0;
}

// The units of one os_write(), gathered so that a line goes out in one write where it fits, each
// line end made CR LF: bytes for WriteFile, or UTF-16 for WriteConsoleW. The first failure stays.
template <typename unit> class gathered {
  public:
    explicit gathered(HANDLE handle) : handle_(handle) {}

    void put(unit next) {
        if (length_ + 2 > std::size(units_)) {
            flush();
        }
        if (next == unit{'\n'}) {
            units_[length_++] = unit{'\r'};
        }
        units_[length_++] = next;
    }

    os_error flush() {
        const unit* data = units_;
        while (length_ > 0 && error_ == 0) {
            DWORD done = 0;
            const auto count = static_cast<DWORD>(length_);
            BOOL written = FALSE;
            if constexpr (sizeof(unit) == 1) {
                written = WriteFile(handle_, data, count, &done, nullptr);
            } else {
                written = WriteConsoleW(handle_, data, count, &done, nullptr);
            }
            if (written == 0 || done == 0) {
                error_ = written == 0 ? last_error() : ERROR_WRITE_FAULT;
            }
            data += done;
            length_ -= done;
        }
        length_ = 0;
        return error_;
    }

  private:
    HANDLE handle_;
    unit units_[2048];
    std::size_t length_ = 0;
    os_error error_ = 0;
};

// A console shows UTF-16 as it stands, whatever its code page.
os_error write_to_console(HANDLE console, std::initializer_list<std::string_view> pieces) {
    gathered<wchar_t> out(console);
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            // Each part is turned on its own, so it ends where a character does.
            constexpr std::size_t most = 1024;
            std::size_t length = std::min(piece.size(), most);
            while (length > 0 && length < piece.size() &&
                   (static_cast<unsigned char>(piece[length]) & 0xc0) == 0x80) {
                --length;
            }
            if (length == 0) {
                length = std::min(piece.size(), most); // no character ends there: no UTF-8
            }
            wchar_t chars[most];
            const int count = MultiByteToWideChar(CP_UTF8, 0, piece.data(),
                                                  static_cast<int>(length), chars, most);
            for (int i = 0; i < count; ++i) {
                out.put(chars[i]);
            }
            piece.remove_prefix(length);
        }
    }
    return out.flush();
}

os_error write_to_file(HANDLE file, std::initializer_list<std::string_view> pieces) {
    gathered<char> out(file);
    for (const std::string_view piece : pieces) {
        for (const char c : piece) {
            out.put(c);
        }
    }
    return out.flush();
}

// The guarded views of a thread, one for reading and one for stores, as the exception handler
// sees them. Windows refuses to shorten a file while a view of it exists, so a fault in one is an
// I/O error or a full disk rather than a file that shrank under the walk, and nothing would be
// gained by papering over it and going on as the POSIX layer does: the process reports it and
// ends.
struct guarded {
    std::atomic<unsigned char*> begin{nullptr};
    std::atomic<std::size_t> length{0};
    // The file that mapped it, and its mapping; the handler has no use for them.
    const os_file* owner = nullptr;
    HANDLE section = nullptr;
};
// An exception is handled on the thread that raised it, so each thread's handler looks at its
// own views, and writes its own line, as several threads may work on several files. MinGW's
// thread_local may allocate on a thread's first use of it, which a handler must not, so the
// handler finds them through a slot of Windows' own thread-local storage, set by the thread's
// first view, and null in any thread that has none.
struct thread_state {
    guarded guards[2];
    fault_line_text fault_line;
};
thread_local thread_state this_thread;
DWORD thread_slot = TLS_OUT_OF_INDEXES;
guarded& guard_for(os_file::access kind) {
    return this_thread.guards[static_cast<std::size_t>(kind)];
}

static_assert(std::atomic<unsigned char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The reason given where the system has no words for the fault's own: prepared beforehand.
char in_page_text[512] = "In-page error";
std::size_t in_page_text_length = std::strlen(in_page_text);

// The state of the faulting thread, where the access that faulted at address is one that the walk
// makes in a view there: a load in the view for reading, a store in the one for stores; else
// null. Anything else in a view (a store into the view for reading, a load from the one for
// stores, running code) is a bug of the program.
const thread_state* own_access_in_view(ULONG_PTR access, std::uintptr_t address) {
    if (access != EXCEPTION_READ_FAULT && access != EXCEPTION_WRITE_FAULT) {
        return nullptr;
    }
    const DWORD last = GetLastError();
    const auto* state = static_cast<const thread_state*>(TlsGetValue(thread_slot));
    SetLastError(last);
    if (state == nullptr) {
        return nullptr;
    }
    const guarded& guard = state->guards[access == EXCEPTION_READ_FAULT ? 0 : 1];
    static_assert(static_cast<int>(os_file::access::read) == 0 &&
                  static_cast<int>(os_file::access::write) == 1);
    const auto start = reinterpret_cast<std::uintptr_t>(guard.begin.load());
    return start != 0 && address >= start && address - start < guard.length.load() ? state
                                                                                   : nullptr;
}

// The system's words for what made a page of the view fail, in reason; their length.
std::size_t fault_reason(const EXCEPTION_RECORD& record, char* reason, std::size_t capacity) {
    std::size_t length = 0;
    if (record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR && record.NumberParameters >= 3) {
        // An NTSTATUS in the low 32 bits, which has words only once it is a Win32 code.
        const auto status =
            static_cast<NTSTATUS>(static_cast<ULONG>(record.ExceptionInformation[2]));
        length = format_error(RtlNtStatusToDosError(status), reason, capacity);
    }
    if (length == 0) {
        length = std::min(in_page_text_length, capacity);
        std::memcpy(reason, in_page_text, length);
    }
    return length;
}

// Only a fault that stands for failed I/O in a view is ours: an in-page error, or an access
// violation, which is what Wine raises, for loads and stores alike, where a program outside it
// shortened the file under the view. Either counts only for an access of the view's own kind;
// every other exception, and any elsewhere, goes on to whatever handles it, so that a bug
// crashes the program as it would any. The access that faulted holds no lock, so the system's
// calls that word the reason are safe here.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    const bool page_failed = record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
                             record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    const thread_state* const state =
        page_failed && record.NumberParameters >= 2
            ? own_access_in_view(record.ExceptionInformation[0], record.ExceptionInformation[1])
            : nullptr;
    if (state == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    char reason[4096];
    const std::size_t reason_length = fault_reason(record, reason, sizeof reason);
    os_write(os_stream::error, {state->fault_line.text(), {reason, reason_length}, "\n"});
    TerminateProcess(GetCurrentProcess(), 2);
    return EXCEPTION_CONTINUE_SEARCH; // should the process live on, the fault ends it all the same
}

bool install_guard() {
    static const bool installed = [] {
        if (const std::size_t length =
                format_error(ERROR_SWAPERROR, in_page_text, sizeof in_page_text);
            length > 0) {
            in_page_text_length = length;
        }
        thread_slot = TlsAlloc();
        return thread_slot != TLS_OUT_OF_INDEXES &&
               AddVectoredExceptionHandler(1, on_exception) != nullptr;
    }();
    return installed && (TlsGetValue(thread_slot) == &this_thread ||
                         TlsSetValue(thread_slot, &this_thread) != 0);
}

DWORD low_part(std::uint64_t value) {
    return static_cast<DWORD>(value);
}
DWORD high_part(std::uint64_t value) {
    return static_cast<DWORD>(value >> 32);
}

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = low_part(offset);
    at.OffsetHigh = high_part(offset);
    return at;
}

// A transfer's count is a DWORD: longer ones go in pieces of this size.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

DWORD piece(std::size_t length) {
    return static_cast<DWORD>(std::min(length, max_transfer));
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
        done = 0;
        while (done < length) {
            OVERLAPPED at = at_offset(offset + done);
            DWORD n = 0;
            if (ReadFile(handle_, data + done, piece(length - done), &n, &at) == 0) {
                if (GetLastError() == ERROR_HANDLE_EOF) {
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

// UTF-16 text in room fixed when it is made, had without exceptions; NUL-terminated.
class wide_text {
  public:
    // Room for capacity units and the terminating NUL; false where there is no memory for it.
    bool make_room(std::size_t capacity) {
        units_.reset(static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (capacity + 1))));
        capacity_ = units_ != nullptr ? capacity : 0;
        took(0);
        return units_ != nullptr;
    }
    // Where a system call may write the text, capacity units and the NUL; took() says how much.
    wchar_t* room() { return units_.get(); }
    void took(std::size_t length) {
        length_ = std::min(length, capacity_);
        if (units_ != nullptr) {
            units_.get()[length_] = L'\0';
        }
    }
    void append(std::wstring_view text) {
        const std::size_t length = std::min(text.size(), capacity_ - length_);
        std::wmemcpy(units_.get() + length_, text.data(), length);
        took(length_ + length);
    }
    [[nodiscard]] const wchar_t* c_str() const { return units_.get(); }
    [[nodiscard]] std::wstring_view view() const { return {units_.get(), length_}; }

  private:
    struct free_units {
        void operator()(wchar_t* units) const { std::free(units); }
    };
    std::unique_ptr<wchar_t, free_units> units_;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
};

os_error widen(const char* path, wide_text& wide) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length == 0) {
        return last_error();
    }
    if (!wide.make_room(static_cast<std::size_t>(length))) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.room(), length) == 0) {
        return last_error();
    }
    wide.took(static_cast<std::size_t>(length) - 1); // the terminating NUL is counted
    return 0;
}

// The last name of path as it was given, after its last separator or its drive.
std::wstring_view last_name(std::wstring_view path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator != std::wstring_view::npos) {
        return path.substr(separator + 1);
    }
    return path.size() >= 2 && path[1] == L':' ? path.substr(2) : path;
}

// The name as Windows would trim it at the end of a path: without its trailing dots and spaces.
std::wstring_view trimmed(std::wstring_view name) {
    const std::size_t kept = name.find_last_not_of(L". ");
    return name.substr(0, kept == std::wstring_view::npos ? 0 : kept + 1);
}

// The path that the system is given for path (UTF-8): in the \\?\ form, which no rule of Win32
// paths touches, so that its length is not bound by MAX_PATH and nothing is trimmed from it; a
// UNC path becomes \\?\UNC\server\share\... GetFullPathNameW makes it whole first: relative
// to the current directory, with '\' for '/', and without "." and "..". It drops the trailing
// dots and spaces of the last name as well, which are put back, as they tell one file from
// another: "x." is not "x". A path already in the \\?\ form is left as it is, and so is one in
// the device namespace (\\.\...), which GetFullPathNameW also makes of a device's name such as
// NUL, COM7 or nul.txt, refused by the opening as no regular file.
os_error system_path(const char* path, wide_text& result) {
    wide_text given;
    if (const os_error error = widen(path, given); error != 0) {
        return error;
    }
    if (given.view().starts_with(L"\\\\?\\")) {
        result = std::move(given);
        return 0;
    }
    const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0) {
        return last_error();
    }
    wide_text full;
    if (!full.make_room(needed)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    wchar_t* part = nullptr;
    const DWORD length = GetFullPathNameW(given.c_str(), needed, full.room(), &part);
    if (length == 0 || length >= needed) {
        return length == 0 ? last_error() : ERROR_FILENAME_EXCED_RANGE;
    }
    full.took(length);
    std::wstring_view whole = full.view();
    const std::wstring_view name = last_name(given.view());
    std::wstring_view put_back;
    if (part != nullptr && name != part && trimmed(name) == part) {
        whole = whole.substr(0, static_cast<std::size_t>(part - full.c_str()));
        put_back = name;
    }
    std::wstring_view prefix = L"\\\\?\\";
    if (whole.starts_with(L"\\\\.\\") || whole.starts_with(L"\\\\?\\")) {
        prefix = {};
    } else if (whole.starts_with(L"\\\\")) {
        prefix = L"\\\\?\\UNC\\";
        whole.remove_prefix(2);
    }
    if (!result.make_room(prefix.size() + whole.size() + put_back.size())) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    result.append(prefix);
    result.append(whole);
    result.append(put_back);
    return 0;
}

// Every sharing mode, as no lock is taken: others may go on reading, writing, renaming.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 0 where the handle leads to a file on a disk that may be put to the use given: a pipe, a console
// or another device may act on being read or written, and a directory has no bytes to change.
os_error check_regular(HANDLE handle, os_open_for use) {
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return os_not_regular_file;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) {
        return last_error();
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return os_is_a_directory;
    }
    // Windows refuses to open a read-only file for writing, whoever asks; Wine lets root do it,
    // so the attribute is heeded here as well, with the code Windows gives.
    if (use == os_open_for::reading_and_writing &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return 0;
}

} // namespace

std::unique_ptr<os_file> os_open(const char* path, os_error& error, os_open_for use) {
    wide_text name;
    if (error = system_path(path, name); error != 0) {
        return nullptr;
    }
    // With no access rights, as the handle is only asked what it leads to; a directory is let
    // open too, so that it is refused as one.
    const HANDLE probe = CreateFileW(name.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        error = last_error();
        return nullptr;
    }
    // The file checked is the one opened, whatever is done to the name meanwhile.
    error = check_regular(probe, use);
    const DWORD rights = use == os_open_for::reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const HANDLE handle =
        error == 0 ? ReOpenFile(probe, rights, share_all, 0) : INVALID_HANDLE_VALUE;
    if (error == 0 && handle == INVALID_HANDLE_VALUE) {
        error = last_error();
    }
    CloseHandle(probe);
    if (error != 0) {
        return nullptr;
    }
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

namespace {

class win_input final : public os_input {
  public:
    win_input(HANDLE handle, bool owned) : handle_(handle), owned_(owned) {}
    static void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* input) noexcept { std::free(input); }
    ~win_input() override {
        if (owned_) {
            CloseHandle(handle_);
        }
    }
    win_input(const win_input&) = delete;
    win_input& operator=(const win_input&) = delete;

    os_error read(unsigned char* data, std::size_t length, std::size_t& done) override {
        done = 0;
        while (done < length) {
            DWORD n = 0;
            if (ReadFile(handle_, data + done, piece(length - done), &n, nullptr) == 0) {
                // A pipe ends so once its writer has closed it.
                if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) {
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

  private:
    HANDLE handle_;
    bool owned_;
};

} // namespace

std::unique_ptr<os_input> os_open_input(const char* path, os_error& error) {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    if (path != nullptr) {
        wide_text name;
        if (error = system_path(path, name); error != 0) {
            return nullptr;
        }
        handle = CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = last_error();
            return nullptr;
        }
    }
    std::unique_ptr<os_input> input(new (std::nothrow) win_input(handle, path != nullptr));
    if (input == nullptr) {
        if (path != nullptr) {
            CloseHandle(handle);
        }
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    error = 0;
    return input;
}

os_error os_identity_of(const char* path, os_identity& identity) {
    wide_text name;
    if (const os_error error = system_path(path, name); error != 0) {
        return error;
    }
    const HANDLE probe = CreateFileW(name.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const os_error error = GetFileInformationByHandle(probe, &information) != 0 ? 0 : last_error();
    CloseHandle(probe);
    if (error == 0) {
        identity = {information.dwVolumeSerialNumber,
                    (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
    }
    return error;
}

const char* os_error_text(os_error error) {
    if (error == os_not_regular_file) {
        return "Not a regular file";
    }
    // One report is written at a time, after the walk's threads have ended.
    static char text[4096];
    const std::size_t length = format_error(static_cast<DWORD>(error), text, sizeof text - 1);
    if (length == 0) {
        if (error == os_is_a_directory) {
            return "Is a directory";
        }
        std::snprintf(text, sizeof text, "Unknown error %d", error);
        return text;
    }
    text[length] = '\0';
    return text;
}

unsigned char* os_allocate(std::size_t size) {
    return static_cast<unsigned char*>(_aligned_malloc(size, os_map_granularity()));
}

void os_free(unsigned char* bytes, std::size_t /*size*/) {
    _aligned_free(bytes);
}

void os_give_back_kept() {
    // A thread keeps nothing here.
}

bool os_address_space_limited() {
    return false; // a job's limit on memory is not one on address space
}

struct os_thread {
    void (*run)(void*);
    void* context;
    HANDLE handle;
};

namespace {

DWORD WINAPI run_thread(void* given) {
    const os_thread& thread = *static_cast<os_thread*>(given);
    thread.run(thread.context);
    return 0;
}

} // namespace

// The system gives a thread's stack back as the thread ends.
os_thread* os_start_thread(void (*run)(void*), void* context) {
    os_thread* const thread = allocate_one<os_thread>(run, context, nullptr).release();
    if (thread == nullptr) {
        return nullptr;
    }
    thread->handle = CreateThread(nullptr, 0, run_thread, thread, 0, nullptr);
    if (thread->handle == nullptr) {
        freed<os_thread>{}(thread);
        return nullptr;
    }
    return thread;
}

void os_join_thread(os_thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    freed<os_thread>{}(thread);
}

std::size_t os_map_granularity() {
    static const std::size_t unit = [] {
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        return static_cast<std::size_t>(system.dwAllocationGranularity);
    }();
    return unit;
}

void os_set_fault_line(std::initializer_list<std::string_view> prefix) {
    this_thread.fault_line.set(prefix);
}

std::string_view os_fault_line() {
    return this_thread.fault_line.text();
}

os_error os_arguments(int& argc, char**& argv) {
    int count = 0;
    wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return last_error();
    }
    // Text that is no Unicode (a lone surrogate) is refused rather than given a stand-in, which
    // could name another file.
    const auto to_utf8 = [](const wchar_t* arg, char* text, std::size_t capacity) {
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg, -1, text,
                                   static_cast<int>(capacity), nullptr, nullptr);
    };
    os_error error = 0;
    std::size_t total = 0;
    for (int i = 0; i < count && error == 0; ++i) {
        const int length = to_utf8(wide[i], nullptr, 0);
        error = length > 0 ? 0 : last_error();
        total += static_cast<std::size_t>(length);
    }
    // Kept as long as the program runs, as main()'s own are.
    struct free_memory {
        void operator()(void* memory) const { std::free(memory); }
    };
    static std::unique_ptr<char*, free_memory> pointers;
    static std::unique_ptr<char, free_memory> text;
    if (error == 0) {
        pointers.reset(static_cast<char**>(
            std::malloc(sizeof(char*) * (static_cast<std::size_t>(count) + 1))));
        text.reset(static_cast<char*>(std::malloc(total)));
        error = pointers != nullptr && text != nullptr ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    }
    std::size_t used = 0;
    for (int i = 0; i < count && error == 0; ++i) {
        const int length = to_utf8(wide[i], text.get() + used, total - used);
        error = length > 0 ? 0 : last_error();
        pointers.get()[static_cast<std::size_t>(i)] = text.get() + used;
        used += static_cast<std::size_t>(length);
    }
    LocalFree(wide);
    if (error != 0) {
        return error;
    }
    pointers.get()[static_cast<std::size_t>(count)] = nullptr;
    argc = count;
    argv = pointers.get();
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
    const HANDLE handle =
        GetStdHandle(stream == os_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0 ? write_to_console(handle, pieces)
                                              : write_to_file(handle, pieces);
}

bool os_error_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t os_error_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) {
        return 0;
    }
    return static_cast<std::size_t>(std::max(info.srWindow.Right - info.srWindow.Left + 1, 0));
}

os_error os_close_output() {
    if (!output_written.load(std::memory_order_relaxed)) {
        return 0;
    }
    return CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE)) != 0 ? 0 : last_error();
}

os_error os_open_standard_streams() {
    // A standard handle is never closed while the program runs, so a file's handle takes its
    // value only where it was never open here; a missing one (null) is no handle at all.
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = GetStdHandle(which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        SetLastError(NO_ERROR);
        if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE &&
            SetStdHandle(which, nullptr) == 0) {
            return last_error();
        }
    }
    return 0;
}
