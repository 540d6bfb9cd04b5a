// Preloaded by the tests into zeroscrub-file -j N, to play a limit on memory that the stacks of
// the threads it started take from: while any of those stacks is still mapped, whether its
// thread still runs or has ended, every buffer that the program asks for (posix_memalign(3)) and
// every mapping of a file (mmap(2) of a descriptor) fails with ENOMEM. So helpers get nothing
// and give their work back, and the thread that walks on alone gets its memory only once the
// memory of every thread that it started is given back, as under a limit where that is exactly
// what it lacks.

#include <cerrno>
#include <cstddef>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using create_call = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using memalign_call = int (*)(void**, std::size_t, std::size_t);
using mmap_call = void* (*)(void*, std::size_t, int, int, int, off_t);

// The lowest page of each stack of a thread started, in the order started; all under stacks.
std::mutex stacks;
constexpr std::size_t most_threads = 256;
void* stack_pages[most_threads];
std::size_t started = 0;

// Whether any stack of a thread started is still mapped: msync(2) fails with ENOMEM on a page
// that is not.
bool a_stack_is_mapped() {
    const std::lock_guard hold(stacks);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t i = 0; i < started; ++i) {
        if (msync(stack_pages[i], page, MS_ASYNC) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// The system's header names the parameters in its own reserved words.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    static const auto real = reinterpret_cast<create_call>(dlsym(RTLD_NEXT, "pthread_create"));
    const int made = real(thread, attributes, routine, argument);
    pthread_attr_t of_thread;
    if (made == 0 && pthread_getattr_np(*thread, &of_thread) == 0) {
        void* lowest = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&of_thread, &lowest, &size);
        pthread_attr_destroy(&of_thread);
        // The page above the lowest, which a guard page below the stack does not hide.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::lock_guard hold(stacks);
        if (started < most_threads) {
            stack_pages[started++] = static_cast<unsigned char*>(lowest) + page;
        }
    }
    return made;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int posix_memalign(void** bytes, std::size_t alignment, std::size_t size) {
    static const auto real = reinterpret_cast<memalign_call>(dlsym(RTLD_NEXT, "posix_memalign"));
    return a_stack_is_mapped() ? ENOMEM : real(bytes, alignment, size);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) {
    // Where off_t is wider than long, the program's calls are to mmap64, and so is this
    // definition, by the same declaration.
    static const auto real = reinterpret_cast<mmap_call>(
        dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "mmap64" : "mmap"));
    if (fd >= 0 && a_stack_is_mapped()) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return real(address, length, protection, flags, fd, offset);
}
