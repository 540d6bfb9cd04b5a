// Preloaded by the tests into zeroscrub-file -j N, to hold every thread that it starts at its
// end: once its work is done, before it ends and so before the system runs what it runs at a
// thread's end, until the thread that started it joins it. What a helper still holds at its end
// is then held while the telling thread does the rest of the run alone.

#include <cerrno>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <pthread.h>

namespace {

using create_call = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using join_call = int (*)(pthread_t, void**);

std::mutex ends;
std::condition_variable joined;
bool joining = false;

struct start {
    void* (*routine)(void*);
    void* argument;
};

void* held_at_its_end(void* given) {
    const start what = *static_cast<start*>(given);
    delete static_cast<start*>(given);
    void* const result = what.routine(what.argument);
    std::unique_lock hold(ends);
    joined.wait(hold, [] { return joining; });
    return result;
}

} // namespace

// The system's header names the parameters in its own reserved words.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    static const auto real = reinterpret_cast<create_call>(dlsym(RTLD_NEXT, "pthread_create"));
    auto* const what = new (std::nothrow) start{routine, argument};
    if (what == nullptr) {
        return EAGAIN;
    }
    const int made = real(thread, attributes, held_at_its_end, what);
    if (made != 0) {
        delete what;
    }
    return made;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_join(pthread_t thread, void** result) {
    static const auto real = reinterpret_cast<join_call>(dlsym(RTLD_NEXT, "pthread_join"));
    {
        const std::lock_guard hold(ends);
        joining = true;
    }
    joined.notify_all();
    return real(thread, result);
}
