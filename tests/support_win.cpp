// The Windows side of the test support: children by CreateProcessW, their standard output and
// error captured in temporary files, as a pipe would need a reader while the child runs.

#include "support.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <windows.h>

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    std::wstring wide(
        static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
        L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

// One argument as the C runtime's parser splits a command line back into argv: quoted when it
// holds a blank or a quote or is empty, a quote escaped by a backslash, and backslashes doubled
// where they come before a quote.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        text.push_back(c);
        backslashes = 0;
    }
    text.append(2 * backslashes, L'\\');
    text.push_back(L'"');
    return text;
}

// A child's standard input, the file path or, where it is empty, NUL, which reads as empty: one
// that it can inherit, as STARTF_USESTDHANDLES requires of every handle it hands over.
HANDLE input_from(const std::string& path) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::filesystem::path name =
        path.empty() ? std::filesystem::path(L"NUL") : file_path(path);
    const HANDLE input = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherited, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(input, INVALID_HANDLE_VALUE) << name << ": error " << GetLastError();
    return input;
}

// The writing end of a pipe whose reading end is closed: every write to it fails.
HANDLE unread_pipe() {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reading = nullptr;
    HANDLE writing = nullptr;
    EXPECT_NE(CreatePipe(&reading, &writing, &inherited, 0), 0) << "pipe: error " << GetLastError();
    CloseHandle(reading);
    return writing;
}

// A file that the child inherits as standard output or error, gone once the last handle closes.
HANDLE capture_file() {
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"zst", 0, name) == 0) {
        ADD_FAILURE() << "no temporary file: error " << GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherited, TRUNCATE_EXISTING,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << "temporary file: error " << GetLastError();
    return file;
}

// Everything the child wrote to a capture file; it shares the file position with us.
std::string drain(HANDLE file) {
    std::string text;
    SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) != 0 && n > 0) {
        text.append(chunk, n);
    }
    return text;
}

} // namespace

const int file_not_found = ERROR_FILE_NOT_FOUND;

int output_failure(standard_output output) {
    return output == standard_output::full ? ERROR_NO_DATA : ERROR_INVALID_HANDLE;
}

std::filesystem::path file_path(const std::string& path) {
    std::wstring name = widen(path);
    const bool absolute =
        name.size() >= 3 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/');
    if (!absolute) {
        return name;
    }
    std::replace(name.begin(), name.end(), L'/', L'\\');
    return L"\\\\?\\" + name;
}

struct child::process {
    HANDLE handle = nullptr;
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE err = INVALID_HANDLE_VALUE;
    bool killed = false;

    process() = default;
    process(const process&) = delete;
    process& operator=(const process&) = delete;
    ~process() {
        for (const HANDLE file : {out, err}) {
            if (file != INVALID_HANDLE_VALUE) {
                CloseHandle(file);
            }
        }
    }
};

child::child(const std::string& dir, const run_options& options)
    : process_(std::make_unique<process>()) {
    // CreateProcessW finds a relative program from our directory, not from the child's, and
    // under Wine a Unix path only from a drive that maps the Unix root: absolute leaves no doubt.
    std::error_code ignored;
    const std::wstring program =
        std::filesystem::absolute(std::filesystem::path(widen(program_of(options))), ignored)
            .wstring();
    std::wstring command_line = quoted(program);
    for (const std::string& arg : options.args) {
        command_line += L" " + quoted(widen(arg));
    }
    process_->out = capture_file();
    process_->err = capture_file();

    const HANDLE input = input_from(options.input);
    const HANDLE unread = options.output == standard_output::full ? unread_pipe() : nullptr;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = options.output == standard_output::captured ? process_->out : unread;
    startup.hStdError = process_->err;
    PROCESS_INFORMATION started{};
    const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                                        TRUE, 0, nullptr, widen(dir).c_str(), &startup, &started);
    const DWORD error = GetLastError();
    for (const HANDLE given : {input, unread}) {
        if (given != nullptr && given != INVALID_HANDLE_VALUE) {
            CloseHandle(given);
        }
    }
    if (created == 0) {
        ADD_FAILURE() << "CreateProcessW " << program_of(options) << ": error " << error;
        return;
    }
    CloseHandle(started.hThread);
    process_->handle = started.hProcess;
}

struct own_input_from::saved {
    HANDLE before = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
};

own_input_from::own_input_from(const std::string& path, const bytes& content)
    : saved_(std::make_unique<saved>()) {
    write_file(path, content);
    saved_->before = GetStdHandle(STD_INPUT_HANDLE);
    saved_->file = CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(saved_->file != INVALID_HANDLE_VALUE &&
                SetStdHandle(STD_INPUT_HANDLE, saved_->file) != 0)
        << path << ": error " << GetLastError();
}

own_input_from::~own_input_from() {
    SetStdHandle(STD_INPUT_HANDLE, saved_->before);
    if (saved_->file != INVALID_HANDLE_VALUE) {
        CloseHandle(saved_->file);
    }
}

void child::kill() {
    if (process_->handle != nullptr && TerminateProcess(process_->handle, 1) != 0) {
        process_->killed = true;
    }
}

child::~child() {
    finish();
}

run_result child::finish() {
    run_result result;
    if (process_->handle == nullptr) {
        return result;
    }
    WaitForSingleObject(process_->handle, INFINITE);
    DWORD status = 0;
    if (!process_->killed && GetExitCodeProcess(process_->handle, &status) != 0) {
        result.status = static_cast<int>(status);
    }
    CloseHandle(process_->handle);
    process_->handle = nullptr;
    result.out = drain(process_->out);
    result.err = drain(process_->err);
    return result;
}

// Windows holds no empty variable: setting one to nothing removes it.
void set_environment(const std::string& name, const char* value) {
    ASSERT_EQ(_putenv_s(name.c_str(), value == nullptr ? "" : value), 0) << name;
}

std::pair<std::uint64_t, std::uint64_t> file_identity(const std::string& path) {
    const HANDLE file = CreateFileW(file_path(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info) != 0)
        << path << ": error " << GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return {info.dwVolumeSerialNumber,
            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}
