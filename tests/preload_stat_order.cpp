// Preloaded by the tests into a program whose order of stat(2) calls they set: the first stat of
// the path named by STAT_HELD waits until the program asks stat of that path once more, from
// another thread, or of the path named by STAT_RELEASED_BY. So a thread that asked first can be
// made to learn the answer last.

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

using stat_call = int (*)(const char*, struct stat*);

// Where off_t is wider than long, the program's calls of stat are to stat64, and so is the
// definition below, by the same declaration.
stat_call real_stat() {
    static const auto real = reinterpret_cast<stat_call>(
        dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "stat64" : "stat"));
    return real;
}

std::mutex order;
std::condition_variable released_now;
bool held_asked = false;
bool released = false;

bool is(const char* path, const char* variable) {
    const char* name = std::getenv(variable);
    return name != nullptr && std::strcmp(path, name) == 0;
}

void keep_order(const char* path) {
    const bool held = is(path, "STAT_HELD");
    if (!held && !is(path, "STAT_RELEASED_BY")) {
        return;
    }
    std::unique_lock<std::mutex> lock(order);
    if (held && !held_asked) {
        held_asked = true;
        released_now.wait(lock, [] { return released; });
        return;
    }
    released = true;
    released_now.notify_all();
}

} // namespace

// The C library's own names for the parameters are reserved ones.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int stat(const char* path, struct stat* status) {
    keep_order(path);
    return real_stat()(path, status);
}
