// The POSIX layer's guard against faults in mappings: a load or store in a mapped file that
// faults (the file shrank, the disk is full, an I/O error) raises SIGBUS, which is taken here.
//
//   the guarded mappings   each thread's two, where the handler finds them
//   the fault line         what is written where a fault cannot be survived
//   the handler            private memory in place of the rest of a mapping that faulted
//   installing it          SIGBUS taken once, and unblocked in each thread that maps

#include "os.hpp"
#include "os_fault_line.hpp"
#include "os_unix_internal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <pthread.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace os_unix {

namespace {

// A fault is delivered to the thread that faulted, so each thread's handler finds its own
// mappings here. Initial-exec: the variables lie in the static TLS block, set up with the
// thread, so the handler reaches them without a call that may allocate.
[[gnu::tls_model("initial-exec")]] thread_local guarded guards[2];

} // namespace

guarded& guard_for(os_file::access kind) {
    return guards[static_cast<std::size_t>(kind)];
}

namespace {

// What the private memory holds: zeros where stores go, and where reads go, a byte that is not
// zero, so that the scan finds nothing to store for it.
int fill_of(const guarded& guard) {
    return &guard == &guard_for(os_file::access::read) ? 0xff : 0;
}
std::size_t page_size = 4096;
struct sigaction previous_sigbus {};
// False once SIGBUS went back to its previous action: nothing more is mapped then.
std::atomic<bool> guarding{false};

static_assert(std::atomic<unsigned char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// What the handler writes when it cannot go on: it may not format anything, so the line and
// the likely reasons are made beforehand. The line is each thread's own, as a fault is
// delivered to the thread that faulted, and several threads may work on several files; in the
// static TLS block, as the guards are.
[[gnu::tls_model("initial-exec")]] thread_local fault_line_text fault_line;
const char* no_memory_text = "";

[[noreturn]] void die_of_fault(int error) {
    const char* reason = error == ENOMEM ? no_memory_text : "Cannot map a page over a fault";
    write_all(STDERR_FILENO, {fault_line.text(), reason, "\n"});
    _exit(2);
}

// Puts private memory in place of the guarded mapping from offset to its end. Only calls that
// are safe in a signal handler.
void replace_rest(guarded& guard, std::size_t offset) {
    unsigned char* const begin = guard.begin.load(std::memory_order_relaxed);
    const std::size_t length = guard.length.load(std::memory_order_relaxed) - offset;
    void* rest = mmap(begin + offset, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (rest == MAP_FAILED) {
        die_of_fault(errno);
    }
    if (const int fill = fill_of(guard); fill != 0) {
        std::memset(rest, fill, length);
    }
    if (offset < guard.first_fault.load(std::memory_order_relaxed)) {
        guard.first_fault.store(offset, std::memory_order_relaxed);
    }
}

extern "C" void on_sigbus(int signo, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    // Only a fault that the kernel raised in a mapping is ours; a SIGBUS sent by a process
    // (si_code 0 or less) or a fault elsewhere meets whatever handled SIGBUS before.
    for (guarded& guard : guards) {
        const auto start = reinterpret_cast<std::uintptr_t>(guard.begin.load());
        if (info->si_code > 0 && start != 0 && address >= start &&
            address - start < guard.length.load()) {
            replace_rest(guard, (address - start) & ~(page_size - 1));
            errno = saved_errno;
            return;
        }
    }
    if (info->si_code <= 0 && previous_sigbus.sa_handler == SIG_IGN) {
        errno = saved_errno; // sent, and ignored as it was before
        return;
    }
    guarding.store(false);
    sigaction(SIGBUS, &previous_sigbus, nullptr);
    if (info->si_code <= 0) {
        raise(signo); // delivered once this handler returns
    }
    errno = saved_errno; // a fault runs the access again, and faults again under that action
}

} // namespace

// Takes SIGBUS, and unblocks it: a fault raised while it is blocked, as whoever started the
// process may have left it, would kill the process whatever its handler.
bool install_guard() {
    static const bool installed = [] {
        page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        no_memory_text = std::strerror(ENOMEM);
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        const bool taken = sigaction(SIGBUS, &action, &previous_sigbus) == 0;
        guarding.store(taken);
        return taken;
    }();
    sigset_t bus{};
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    return installed && guarding.load() && pthread_sigmask(SIG_UNBLOCK, &bus, nullptr) == 0;
}

} // namespace os_unix

void os_set_fault_line(std::initializer_list<std::string_view> prefix) {
    os_unix::fault_line.set(prefix);
}

std::string_view os_fault_line() {
    return os_unix::fault_line.text();
}
