#pragma once

// What the files of the POSIX layer share; nothing outside the layer includes it.
//
//   os_unix_guard.cpp    the guard against faults in mappings (SIGBUS), the fault line
//   os_unix_memory.cpp   the small mappings' stretch, the kept blocks, allocation, threads
//   os_unix_file.cpp     the open file: reads, writes, holes, mappings, times, flush
//   os_unix_open.cpp     opening a file, or a list to read, and the system's codes in words
//   os_unix_streams.cpp  arguments, standard output and error, and the standard descriptors
//   os_unix_calls.cpp    the table of calls that tests may put faulty ones in place of

#include "os.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace os_unix {

// The guarded mappings of a thread, one for reading and one for stores, as the SIGBUS handler
// sees them. A fault in one is noted and papered over: the mapping from the faulting page to its
// end becomes private memory, so the walk runs on to the end of its window, and what it stores
// from there on is all that those pages hold; the owner then reads again or writes what was
// stored. Each thread's own: the handler runs on the thread that faulted.
struct guarded {
    std::atomic<unsigned char*> begin{nullptr};
    std::atomic<std::size_t> length{0};
    std::atomic<std::size_t> first_fault{os_file::no_fault};
    // The file that mapped it; the handler has no use for it.
    const os_file* owner = nullptr;
};
// This thread's guarded mapping of that kind.
guarded& guard_for(os_file::access kind);
// Takes SIGBUS for this thread's mappings; false where nothing may be mapped.
bool install_guard();

// Where this thread's stretch of small mappings places a mapping of length bytes, or null where
// the system is to choose (see os_unix_memory.cpp).
unsigned char* small_mapping_place(std::size_t length);
// A mapping that the system refused at the place given.
void small_mapping_refused(unsigned char* at, std::size_t length);
// Whether address lies in this thread's stretch, whose mappings are unmapped all together.
bool small_mapping_holds(const unsigned char* address);
// A FILE of that length is done with.
void small_mappings_file_done(std::uint64_t length);
// Gives back what this thread keeps and does not use now; whether there was any.
bool give_back_unused();

// The open file on fd, which opened describes; null where there is no memory for it.
std::unique_ptr<os_file> file_on(int fd, const struct stat& opened);

// open(2) of os_unix_calls, made again where a signal interrupted it.
int open_retrying(const char* path, int flags);

// All of the pieces to fd, in one write where the system takes them so, as a line from another
// process could come between two writes. Safe in a signal handler.
os_error write_all(int fd, std::initializer_list<std::string_view> pieces);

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

} // namespace os_unix
