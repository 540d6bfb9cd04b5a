// The Windows layer's memory and threads: the system keeps nothing for a thread here, and gives
// a thread's stack back as the thread ends.
//
//   allocation     os_allocate() and os_free(), aligned to pages
//   threads        os_start_thread(), os_join_thread()
//   granularity    the unit of views

#include "allocation.hpp"
#include "os.hpp"
#include "os_win_internal.hpp"

#include <cstddef>
#include <malloc.h>

unsigned char* os_allocate(std::size_t size) {
    return static_cast<unsigned char*>(_aligned_malloc(size, os_map_granularity()));
}

void os_free(unsigned char* bytes, std::size_t /*size*/) {
    _aligned_free(bytes);
}

void os_give_back_kept() {
    // A thread keeps nothing here.
}

bool os_address_space_limited() {
    return false; // a job's limit on memory is not one on address space
}

struct os_thread {
    void (*run)(void*);
    void* context;
    HANDLE handle;
};

namespace {

DWORD WINAPI run_thread(void* given) {
    const os_thread& thread = *static_cast<os_thread*>(given);
    thread.run(thread.context);
    return 0;
}

} // namespace

// The system gives a thread's stack back as the thread ends.
os_thread* os_start_thread(void (*run)(void*), void* context) {
    os_thread* const thread = allocate_one<os_thread>(run, context, nullptr).release();
    if (thread == nullptr) {
        return nullptr;
    }
    thread->handle = CreateThread(nullptr, 0, run_thread, thread, 0, nullptr);
    if (thread->handle == nullptr) {
        freed<os_thread>{}(thread);
        return nullptr;
    }
    return thread;
}

void os_join_thread(os_thread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    freed<os_thread>{}(thread);
}

std::size_t os_map_granularity() {
    static const std::size_t unit = [] {
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        return static_cast<std::size_t>(system.dwAllocationGranularity);
    }();
    return unit;
}
