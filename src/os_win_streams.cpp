// The Windows layer's side of the program's surroundings: its arguments, and its standard
// handles.
//
//   writing            lines gathered, each end made CR LF, in UTF-16 to a console
//   arguments          the command line as it was given, made UTF-8
//   output and error   os_write(), the console and its width, the close of standard output
//   the standard three handles that the process was started with but not given, forgotten

#include "os.hpp"
#include "os_win_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
// The header below needs windows.h first.
#include <shellapi.h>

using os_win::last_error;

namespace {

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

} // namespace

// Windows hands main() its arguments in the ANSI code page, which has a look-alike or a '?' for
// every character it lacks, so that a name would lead to another file or to none: they are taken
// from the command line as it was given.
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

// A new handle could be given the value of a standard handle that the process was started with
// but not given: such a handle is forgotten, so that nothing meant for it lands in a file.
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
