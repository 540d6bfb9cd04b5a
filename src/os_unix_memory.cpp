// The POSIX layer's memory: what each thread keeps of it for its next work, and its threads.
//
//   small mappings    a stretch of address space per thread for the mappings of small files
//   kept blocks       the last two blocks a thread freed, kept for its next allocations
//   giving back       what a thread keeps, given back when it ends or memory runs short
//   allocation        os_allocate() and os_free(), from the heap, or mapped under ulimit -v
//   threads           started on stacks of the program's own, unmapped once joined

#include "allocation.hpp"
#include "os.hpp"
#include "os_unix_calls.hpp"
#include "os_unix_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace {

using os_unix::guard_for;

// Small mappings, such as those of small files, go into a stretch of address space that each
// thread keeps for them, and are unmapped all together once the stretch is full, or once a
// FILE longer than they are is done. Unmapping pages that were touched makes the system flush what
// every processor that runs one of the process's threads holds of its page tables, interrupting
// each: with eight threads each at files of a page, a store mapping a file cost ten times the
// file's other work, and 10,000 files of 4 KiB of UTF-16 took 0.68 s, against 0.16 s unmapped in
// stretches of 1 MiB. A mapping given back stays until then, touched no more. Whether this thread
// may keep memory or address space for its next work (below): once it has a key that gives them
// back when it ends.
bool may_keep();

// length in whole pages.
std::size_t pages_for(std::size_t length) {
    const std::size_t unit = os_map_granularity();
    return (length + unit - 1) / unit * unit;
}

class small_mappings {
  public:
    small_mappings() = default;
    small_mappings(const small_mappings&) = delete;
    small_mappings& operator=(const small_mappings&) = delete;

    // Where a mapping of length bytes is to go, or null where anywhere the system chooses:
    // one too large, or one while the stretch is full and holds a mapping in use.
    unsigned char* place(std::size_t length) {
        if (length > largest) {
            return nullptr;
        }
        // Each mapping starts on a page, as the system requires of a place it is given: one whose
        // length is no multiple of a page takes the rest of its last page too.
        const std::size_t room = pages_for(length);
        if (base_ != nullptr && size - used_ < room && !release_unused()) {
            return nullptr;
        }
        if (base_ == nullptr) {
            if (!may_keep()) {
                return nullptr;
            }
            void* stretch = mmap(nullptr, size, PROT_NONE, reservation, -1, 0);
            if (stretch == MAP_FAILED) {
                return nullptr;
            }
            base_ = static_cast<unsigned char*>(stretch);
            used_ = 0;
        }
        unsigned char* const at = base_ + used_;
        used_ += room;
        return at;
    }

    // A mapping of length bytes that the system refused at the place given: that place may have
    // been unmapped all the same, for another mapping to take, and is reserved again.
    void refused(unsigned char* at, std::size_t length) { reserve(at, pages_for(length)); }

    // Once a FILE of that length is done, what is mapped of it would hold all of its space,
    // should it be deleted, until the stretch is full or the run ends: the mappings no longer in
    // use are given back, and their place reserved again for the next, where the file is longer
    // than a small mapping (such as the tail of a large file). A small one, mapped whole, holds no
    // more than the place of its mappings, and waits for the stretch to fill: a thread keeps no
    // more than the stretch's 1 MiB of the small files it is done with, and gives nothing back
    // for each, which with several threads would cost what the stretch saves (10,000 files of
    // 4 KiB of UTF-16 with -j 8: 0.34 s given back one by one, against 0.13 s).
    void file_done(std::uint64_t length) {
        if (length > largest && used_ != 0 && !in_use()) {
            reserve(base_, used_);
            used_ = 0;
        }
    }

    [[nodiscard]] bool holds_any() const { return base_ != nullptr; }

    [[nodiscard]] bool holds(const unsigned char* address) const {
        return base_ != nullptr && address >= base_ && address < base_ + size;
    }

    void release() {
        if (base_ != nullptr) {
            munmap(base_, size);
            base_ = nullptr;
        }
    }

    // Releases the stretch unless a mapping in it is in use; whether it is gone.
    bool release_unused() {
        if (in_use()) {
            return false;
        }
        release();
        return true;
    }

  private:
    static constexpr std::size_t size = std::size_t{1} << 20;
    static constexpr std::size_t largest = std::size_t{64} << 10;
    static constexpr int reservation = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

    [[nodiscard]] bool in_use() const {
        return std::ranges::any_of(
            std::initializer_list<os_file::access>{os_file::access::read, os_file::access::write},
            [this](os_file::access kind) { return holds(guard_for(kind).begin.load()); });
    }

    // Where the system will not reserve the place again, the stretch is left as it is and
    // forgotten, as a place in it may be another mapping's by now: its mappings in use are then
    // unmapped alone, and nothing goes there again.
    void reserve(unsigned char* at, std::size_t length) {
        if (mmap(at, length, PROT_NONE, reservation | MAP_FIXED, -1, 0) == MAP_FAILED) {
            base_ = nullptr;
        }
    }

    unsigned char* base_ = nullptr;
    std::size_t used_ = 0;
};
// The blocks that the thread freed last, kept for its next allocations: a walk's cursor takes
// two, for its windows and for their stores, and one kept alone left the other to the heap,
// whose arenas then grew with each stretch (256 MiB read and written by four threads in
// stretches of 2 MiB: 16 MiB of private memory, 64 MiB: 10 MiB; both kept: 3 MiB).
struct spare_block {
    unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

void release_spare(spare_block& block) {
    std::free(block.bytes);
    block = {};
}

// What a thread keeps, given back when it ends by a key's destructor, not by a thread_local's:
// glibc allocates to register those, and ends the process where it cannot, as under a tight
// limit on memory; a key's value is kept in the thread itself.
struct kept_by_thread {
    small_mappings small;
    spare_block spares[2];
};
thread_local kept_by_thread kept;
pthread_key_t kept_key;

void give_back(kept_by_thread& thread) {
    thread.small.release();
    for (spare_block& spare : thread.spares) {
        release_spare(spare);
    }
}

bool may_keep() {
    static const bool key_made = pthread_key_create(&kept_key, [](void* what) {
                                     give_back(*static_cast<kept_by_thread*>(what));
                                 }) == 0;
    return key_made &&
           (pthread_getspecific(kept_key) != nullptr || pthread_setspecific(kept_key, &kept) == 0);
}

} // namespace

namespace os_unix {

unsigned char* small_mapping_place(std::size_t length) {
    return kept.small.place(length);
}

void small_mapping_refused(unsigned char* at, std::size_t length) {
    kept.small.refused(at, length);
}

bool small_mapping_holds(const unsigned char* address) {
    return kept.small.holds(address);
}

void small_mappings_file_done(std::uint64_t length) {
    kept.small.file_done(length);
}

// Where memory runs short, what this thread keeps and does not use now may be what is missing:
// gives it back, and says whether there was any.
bool give_back_unused() {
    bool any = false;
    for (spare_block& spare : kept.spares) {
        any = any || spare.bytes != nullptr;
        release_spare(spare);
    }
    return (kept.small.holds_any() && kept.small.release_unused()) || any;
}

} // namespace os_unix

namespace {

// Under a limit on address space, buffers are mapped afresh each time and unmapped as they are
// freed, neither taken from the heap nor kept: the heap gives back no room in its middle, and
// the buffers that threads took and gave back in turn left it in pieces, so that the thread
// that walked on alone found less room than one thread alone (64 MiB of records with -j 8
// failed under 5,880 KiB, which -j 1 cleaned). What the heap holds unused at its top is given
// back for them at the first. Without a limit, the heap and the spares are faster.
bool buffers_mapped() {
    static const bool mapped = [] {
        if (!os_address_space_limited()) {
            return false;
        }
#if defined(__GLIBC__)
        mallopt(M_TOP_PAD, 0);
        malloc_trim(0);
#endif
        return true;
    }();
    return mapped;
}

unsigned char* map_buffer(std::size_t size) {
    void* const bytes =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return bytes != MAP_FAILED ? static_cast<unsigned char*>(bytes) : nullptr;
}

} // namespace

unsigned char* os_allocate(std::size_t size) {
    if (buffers_mapped()) {
        unsigned char* const bytes = map_buffer(size);
        return bytes != nullptr || !os_unix::give_back_unused() ? bytes : map_buffer(size);
    }
    for (spare_block& spare : kept.spares) {
        if (spare.bytes != nullptr && spare.size >= size) {
            spare.size = 0;
            return std::exchange(spare.bytes, nullptr);
        }
    }
    // Spares too small are given back first: where memory is short, they may be what is missing.
    for (spare_block& spare : kept.spares) {
        release_spare(spare);
    }
    void* bytes = nullptr;
    int error = os_unix_calls_in_use.posix_memalign(&bytes, os_map_granularity(), size);
    if (error == ENOMEM && os_unix::give_back_unused()) {
        error = os_unix_calls_in_use.posix_memalign(&bytes, os_map_granularity(), size);
    }
    return error == 0 ? static_cast<unsigned char*>(bytes) : nullptr;
}

void os_free(unsigned char* bytes, std::size_t size) {
    if (buffers_mapped()) {
        if (bytes != nullptr) {
            munmap(bytes, size);
        }
        return;
    }
    // In place of an empty spare, or else of the smaller one where that is smaller.
    spare_block* place = &kept.spares[0];
    for (spare_block& spare : kept.spares) {
        if (spare.bytes == nullptr || (place->bytes != nullptr && spare.size < place->size)) {
            place = &spare;
        }
    }
    if (bytes != nullptr && (place->bytes == nullptr || place->size < size) && may_keep()) {
        release_spare(*place);
        *place = {bytes, size};
    } else {
        std::free(bytes);
    }
}

void os_give_back_kept() {
    give_back(kept);
}

bool os_address_space_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

struct os_thread {
    void (*run)(void*);
    void* context;
    pthread_t id;
    unsigned char* stack; // its lowest page the guard
    std::size_t stack_size;
};

namespace {

// The size of a thread's stack: where address space is limited, as small as the walk needs, as
// its deepest calls, the system's included, take a few KiB; else the system's default.
std::size_t thread_stack_size() {
    if (os_address_space_limited()) {
        return std::size_t{64} << 10;
    }
    std::size_t size = std::size_t{8} << 20;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

void* run_thread(void* given) {
    const os_thread& thread = *static_cast<os_thread*>(given);
    thread.run(thread.context);
    return nullptr;
}

} // namespace

// The stack is the program's own, mapped here and unmapped once the thread is joined, so that
// nothing of a thread that ended stays taken.
os_thread* os_start_thread(void (*run)(void*), void* context) {
    const std::size_t stack_size = thread_stack_size() + os_map_granularity();
    os_thread* const thread =
        allocate_one<os_thread>(run, context, pthread_t{}, nullptr, stack_size).release();
    if (thread == nullptr) {
        return nullptr;
    }
#if defined(MAP_STACK)
    constexpr int stack_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK;
#else
    constexpr int stack_flags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif
    void* const stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, stack_flags, -1, 0);
    if (stack == MAP_FAILED) {
        freed<os_thread>{}(thread);
        return nullptr;
    }
    thread->stack = static_cast<unsigned char*>(stack);
    pthread_attr_t attributes;
    bool started = mprotect(stack, os_map_granularity(), PROT_NONE) == 0 &&
                   pthread_attr_init(&attributes) == 0;
    if (started) {
        started = pthread_attr_setstack(&attributes, stack, stack_size) == 0 &&
                  pthread_create(&thread->id, &attributes, run_thread, thread) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        munmap(stack, stack_size);
        freed<os_thread>{}(thread);
        return nullptr;
    }
    return thread;
}

void os_join_thread(os_thread* thread) {
    pthread_join(thread->id, nullptr);
    munmap(thread->stack, thread->stack_size);
    freed<os_thread>{}(thread);
}

std::size_t os_map_granularity() {
    static const auto unit = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return unit;
}
