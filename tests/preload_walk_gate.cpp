// Preloaded by the tests into a program whose walk they hold and let on, step by step: each
// fstat(2) of a file the program opened (the walk asks a file's length before each mapping and
// each read into its buffer) first takes one byte from the FIFO named by WALK_GATE, waiting for
// it where there is none yet, and so says that it waits by creating the file WALK_GATE.held.
// Once the FIFO gives anything else, or its end (the test closed it), the gate stays open.

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fstat_call = int (*)(int, struct stat*);

// Where off_t is wider than long, the program's calls of fstat are to fstat64, and so is the
// definition below, by the same declaration.
fstat_call real_fstat() {
    static const auto real = reinterpret_cast<fstat_call>(
        dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "fstat64" : "fstat"));
    return real;
}

std::atomic<bool> open_for_good{false};
std::mutex one_step_at_a_time;

void pass_the_gate() {
    const char* gate = std::getenv("WALK_GATE");
    if (gate == nullptr || open_for_good.load()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(one_step_at_a_time);
    static const int fifo = open(gate, O_RDONLY | O_CLOEXEC);
    int ready = 0;
    if (fifo >= 0 && ioctl(fifo, FIONREAD, &ready) == 0 && ready == 0) {
        static const int held =
            open((std::string(gate) + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        static_cast<void>(held);
    }
    char step = 0;
    if (fifo < 0 || read(fifo, &step, 1) != 1 || step != 'g') {
        open_for_good.store(true);
    }
}

} // namespace

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int fstat(int fd, struct stat* status) {
    if (fd > STDERR_FILENO) {
        pass_the_gate();
    }
    return real_fstat()(fd, status);
}
