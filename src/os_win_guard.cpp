// The Windows layer's guard against faults in views: a load or store in a view of a file that
// fails (an I/O error, a full disk) raises an exception, which a vectored handler takes here.
//
//   the guarded views   each thread's two, where the handler finds them through a TLS slot
//   the reason          the system's words for what made the page fail
//   the handler         writes the fault line and the reason, and ends the process
//   installing it       the handler once, and each thread's slot at its first view
//   the fault line      os_set_fault_line(), os_fault_line()

#include "os.hpp"
#include "os_fault_line.hpp"
#include "os_win_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
// The header below needs windows.h first.
#include <winternl.h>

namespace os_win {

namespace {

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

} // namespace

guarded& guard_for(os_file::access kind) {
    return this_thread.guards[static_cast<std::size_t>(kind)];
}

namespace {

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

} // namespace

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

} // namespace os_win

void os_set_fault_line(std::initializer_list<std::string_view> prefix) {
    os_win::this_thread.fault_line.set(prefix);
}

std::string_view os_fault_line() {
    return os_win::this_thread.fault_line.text();
}
