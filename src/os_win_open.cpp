// The Windows layer's opening of files, and the system's codes in words.
//
//   paths            UTF-8 made UTF-16, in the \\?\ form, whole
//   the open         os_open(): through a probe handle, checked, then opened again through it
//   the list         os_open_input(): a file read once from its start, or standard input
//   identity, codes  os_identity_of(), format_error(), os_error_text()
//
// The name is opened first with no access rights, a probe that lets only its attributes be
// asked, not a device be read or written; the probe is checked, and only a file on a disk is
// opened again through it (ReOpenFile) for the use asked, so the file opened is the one that
// was checked. A named pipe, though, is connected to by any open, the probe's too.

#include "os.hpp"
#include "os_win_internal.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

const os_error os_no_memory = ERROR_NOT_ENOUGH_MEMORY;
// ERROR_DIRECTORY_NOT_SUPPORTED, which older headers lack: its words say what is wrong. Where
// the system has none for it, as under Wine, they are given by os_error_text().
const os_error os_is_a_directory = 336;

std::size_t os_win::format_error(DWORD code, char* text, std::size_t capacity) {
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

namespace {

using os_win::last_error;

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
    return os_win::file_on(handle, error);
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
        return os_win::read_fully(handle_, std::nullopt, data, length, done);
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
    const std::size_t length =
        os_win::format_error(static_cast<DWORD>(error), text, sizeof text - 1);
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
