// The guarded views of the OS layer on Windows, in process: which faults in a view are taken for
// failed I/O, reported with the fault line and status 2, and which are bugs of the program, left
// to crash it as they would any program.

#include "os.hpp"
#include "support.hpp"

#include <filesystem>
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

constexpr std::size_t kib = 1024;

// A program outside Wine shortens a mapped file, which Windows, and Wine itself, refuse to do:
// truncate, given the file's path on the host, which Wine tells.
constexpr const wchar_t* truncate_program = L"Z:\\usr\\bin\\truncate";
using unix_name_of = char*(CDECL*)(const wchar_t*);

unix_name_of wine_unix_names() {
    // Through void (*)(), the type that stands for any function's.
    return reinterpret_cast<unix_name_of>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

bool can_shorten_from_outside() {
    return wine_unix_names() != nullptr &&
           GetFileAttributesW(truncate_program) != INVALID_FILE_ATTRIBUTES;
}

// Shortens file, at path, to nothing, and waits until it has: Wine does not wait for a program of
// the host to end, so the evidence is the length, asked until it is 0 (for a minute at most,
// should truncate fail).
bool shorten_from_outside(os_file& file, const std::string& path) {
    char* const host_path = wine_unix_names()(file_path(path).wstring().c_str());
    if (host_path == nullptr) {
        return false;
    }
    std::wstring command =
        L"truncate --no-create --size=0 \"" +
        std::filesystem::path(reinterpret_cast<const char8_t*>(host_path)).wstring() + L"\"";
    HeapFree(GetProcessHeap(), 0, host_path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(truncate_program, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &started) == 0) {
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    const ULONGLONG given_up = GetTickCount64() + ULONGLONG{60000};
    std::uint64_t length = 1;
    while (file.size(length) == 0 && length != 0 && GetTickCount64() < given_up) {
        Sleep(1);
    }
    return length == 0;
}

struct view_fault {
    const char* name;
    os_file::access view;  // the kind of view mapped
    os_file::access touch; // a load or a store at its first byte
    bool shortened;        // the file shortened to nothing under the view first
    bool failed_io;        // taken for failed I/O; else a crash by an access violation
};

void PrintTo(const view_fault& fault, std::ostream* os) {
    *os << fault.name;
}

constexpr os_file::access reading = os_file::access::read;
constexpr os_file::access stores = os_file::access::write;

// Wine raises an access violation for a page of a view past the end of a file shortened under
// it, loads and stores alike.
const view_fault view_faults[] = {
    {"store_into_the_view_for_reading", reading, stores, false, false},
    {"load_past_the_end_of_a_shortened_file", reading, reading, true, true},
    {"store_past_the_end_of_a_shortened_file", stores, stores, true, true},
};

// Maps the start of the file at path as asked, touches it, and ends with status 0 should it
// live on; status 3 where the file could not be laid out so.
[[noreturn]] void touch_view(const view_fault& fault, const std::string& path) {
    os_set_fault_line({"fault: "});
    os_error error = 0;
    const std::unique_ptr<os_file> file = os_open(path.c_str(), error);
    unsigned char* const view =
        file != nullptr ? file->map(fault.view, 0, os_map_granularity(), error) : nullptr;
    if (view == nullptr || (fault.shortened && !shorten_from_outside(*file, path))) {
        std::exit(3);
    }
    volatile unsigned char* const at = view;
    if (fault.touch == os_file::access::write) {
        *at = ' ';
    } else {
        static_cast<void>(*at);
    }
    std::exit(0);
}

bool crashed_by_an_access_violation(int status) {
    return static_cast<DWORD>(status) == EXCEPTION_ACCESS_VIOLATION;
}

class in_a_view : public testing::TestWithParam<view_fault> {};

TEST_P(in_a_view, only_a_fault_that_stands_for_failed_io_is_reported) {
    const view_fault& fault = GetParam();
    if (fault.shortened && !can_shorten_from_outside()) {
        GTEST_SKIP() << "no program outside Wine to shorten a mapped file: Windows never does";
    }
    const scratch_dir dir;
    const std::string path = dir / "records.dat";
    write_file(path, bytes(64 * kib, 'x'));

    if (fault.failed_io) {
        EXPECT_EXIT(touch_view(fault, path), testing::ExitedWithCode(2), "^fault: ");
    } else {
        EXPECT_EXIT(touch_view(fault, path), crashed_by_an_access_violation, "");
    }
}

INSTANTIATE_TEST_SUITE_P(cases, in_a_view, testing::ValuesIn(view_faults),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
