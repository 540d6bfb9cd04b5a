#pragma once

// What the files of the Windows layer share; nothing outside the layer includes it.
//
//   os_win_guard.cpp    the guard against faults in views (an exception handler), the fault line
//   os_win_memory.cpp   allocation, threads, the granularity of views
//   os_win_file.cpp     the open file, and the one loop that reads to the end of data
//   os_win_open.cpp     paths in UTF-16, opening a file or a list to read, codes in words
//   os_win_streams.cpp  arguments in UTF-8, standard output and error, the standard handles

#include "os.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX // libstdc++ defines it already
#endif
#include <windows.h>

namespace os_win {

// The code of the call that just failed; never 0, which would read as success.
inline os_error last_error() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<os_error>(error) : static_cast<os_error>(ERROR_GEN_FAILURE);
}

// The system's words for code, in UTF-8, without the line end and the full stop, so that they
// read like strerror's; their length in text, 0 where the system has no words for code. All of
// it in the caller's buffers, as the exception handler needs it too.
std::size_t format_error(DWORD code, char* text, std::size_t capacity);

// The guarded views of a thread, one for reading and one for stores, as the exception handler
// sees them. Windows refuses to shorten a file while a view of it exists, so a fault in one is an
// I/O error or a full disk rather than a file that shrank under the walk, and nothing would be
// gained by papering over it and going on as the POSIX layer does: the process reports it and
// ends. Each thread's own.
struct guarded {
    std::atomic<unsigned char*> begin{nullptr};
    std::atomic<std::size_t> length{0};
    // The file that mapped it, and its mapping; the handler has no use for them.
    const os_file* owner = nullptr;
    HANDLE section = nullptr;
};
// This thread's guarded view of that kind.
guarded& guard_for(os_file::access kind);
// Puts the handler in place, and lets it find this thread's views; false where nothing may be
// mapped.
bool install_guard();

inline DWORD low_part(std::uint64_t value) {
    return static_cast<DWORD>(value);
}
inline DWORD high_part(std::uint64_t value) {
    return static_cast<DWORD>(value >> 32);
}

// A transfer's count is a DWORD: longer ones go in pieces of this size.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

inline DWORD piece(std::size_t length) {
    return static_cast<DWORD>(std::min(length, max_transfer));
}

// Reads length bytes into data, fewer only where the data ends; done is the count. At offset
// where one is given, as a file is read, each piece with its OVERLAPPED; else from where the
// handle stands, as a list is read once (a file, a pipe, a console).
os_error read_fully(HANDLE handle, std::optional<std::uint64_t> offset, unsigned char* data,
                    std::size_t length, std::size_t& done);

// The open file on handle, with the times it has now as those to keep; null on failure, with
// error set, and the handle closed.
std::unique_ptr<os_file> file_on(HANDLE handle, os_error& error);

} // namespace os_win
