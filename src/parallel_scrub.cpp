#include "parallel_scrub.hpp"

#include "allocation.hpp"
#include "os.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

namespace {

// Measured on files cached in memory: below about 8 MiB, threads save nothing (8 MiB of
// records took 7 ms with one and 6 ms with eight; 16 MiB, 11 ms and 7 ms), and on 1 GiB more
// than about eight got slower on records (136 ms with eight, 185 ms with fifteen), as they
// contend for the memory bus and the page cache's locks.
constexpr std::uint64_t parallel_from = std::uint64_t{8} << 20;
constexpr unsigned threads_that_pay = 8;

// On a GiB not in the page cache, eight threads took 1.25 to 2.8 times as long as one, as the
// disk served their eight streams in turns and their faults queued on the page cache's lock for
// the read-ahead; with half of it cached they took 0.4 to 1.1 times as long, steadier than one
// (0.13 to 0.35 s, one thread 0.09 to 0.78 s), as those on the cached half are soon done. A
// probe of the page cache costs 1 to 6 us, so a few of them tell a file read in from one that
// is not in less than a thread takes to start.
constexpr unsigned cold_probes = 8;

// Stretches are long, as each costs two mappings, but a thread has a few of them, so that one
// that the system holds up is not left with much of the file when the others are done.
constexpr unsigned stretches_a_thread = 4;

} // namespace

void helper_threads::end() {
    for (; started_ > 0; --started_) {
        os_join_thread(threads_[started_ - 1]);
    }
}

void with_helpers(unsigned helpers, void (*help)(void*), void (*own_part)(void*, helper_threads&),
                  void* context) {
    // A fault in a helper's mapping names the file as one in this thread's would.
    struct start {
        void (*help)(void*);
        void* context;
        std::string_view fault_line;
    } what{help, context, os_fault_line()};
    const auto helper = [](void* given) {
        const start& begun = *static_cast<start*>(given);
        os_set_fault_line({begun.fault_line});
        begun.help(begun.context);
    };
    // As many as asked for; where even their array cannot be had, none, and own_part does all.
    const owned_array<os_thread*> threads = allocate_array<os_thread*>(helpers);
    helper_threads started(threads.get());
    while (threads != nullptr && started.started_ < helpers &&
           (threads[started.started_] = os_start_thread(helper, &what)) != nullptr) {
        ++started.started_;
    }
    own_part(context, started);
    started.end();
}

unsigned walk_threads(std::uint64_t length, unsigned asked) {
    if (asked != 0) {
        return asked;
    }
    // Each thread takes address space for its stack and buffers while it works; under a limit on
    // address space, threads would take what the mappings need, and save nothing unasked.
    if (length < parallel_from || os_address_space_limited()) {
        return 1;
    }
    return std::clamp(std::thread::hardware_concurrency(), 1U, threads_that_pay);
}

unsigned walk_threads(const work_file& file, unsigned asked) {
    const unsigned threads = walk_threads(file.length(), asked);
    return asked == 0 && threads > 1 && file.mostly_cold(cold_probes) ? 1 : threads;
}

unsigned thread_count_of(const char* text) {
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    unsigned count = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || count > 4096 / 10) {
            return 0;
        }
        count = count * 10 + static_cast<unsigned>(*text - '0');
    }
    return count <= 4096 ? count : 0;
}

namespace {

// Walks file with that many threads, each stretch with walk_one(cursor), or the whole file with
// walk_one(file) where one thread is asked for or the file is one stretch long.
template <class walk_stretch>
void in_parallel(work_file& file, unsigned threads, const walk_stretch& walk_one) {
    const std::uint64_t length = file.length();
    if (threads > 1) {
        file.fit_stretch(length / (std::uint64_t{threads} * stretches_a_thread));
    }
    const std::uint64_t stretch = file.stretch_size();
    const std::uint64_t stretches = length / stretch + (length % stretch != 0 ? 1 : 0);
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, stretches));
    if (threads <= 1) {
        walk_one(file);
        return;
    }
    // The next stretch to take; then, for the stretches whose threads found no memory for them,
    // where each one's rest begins and ends: a thread gives way once at most, and it writes its
    // slot alone, which this thread reads once the others have ended.
    std::atomic<std::uint64_t> next{0};
    struct rest {
        std::uint64_t begin;
        std::uint64_t end;
    };
    // A slot a thread; without memory for them, the file is walked by this thread alone.
    const owned_array<rest> given_back = allocate_array<rest>(threads);
    if (given_back == nullptr) {
        walk_one(file);
        return;
    }
    std::atomic<unsigned> giving_way{0};
    auto walk = [&] {
        for (std::uint64_t i = next.fetch_add(1); i < stretches; i = next.fetch_add(1)) {
            const std::uint64_t end = std::min((i + 1) * stretch, length);
            work_file part(file, i * stretch, end, work_file::no_memory::gives_way);
            walk_one(part);
            const bool walked = part.close();
            if (part.gave_way()) {
                given_back[giving_way.fetch_add(1)] = {part.given_back_from(), end};
                return; // the others go on without it
            }
            if (!walked) {
                return; // the first failure stops every cursor
            }
        }
    };
    auto own_part = [&](helper_threads& /*started*/) { walk(); };
    with_helpers(threads - 1, walk, own_part);
    // What the others left, this thread walks alone, with the memory that they held: the last
    // worker, for which memory that cannot be had is a failure as for one thread.
    const auto walk_alone = [&](std::uint64_t begin, std::uint64_t end) {
        work_file part(file, begin, end);
        walk_one(part);
        return part.close();
    };
    const unsigned gave_way = giving_way.load();
    bool walked = true;
    for (unsigned k = 0; k < gave_way && walked; ++k) {
        walked = walk_alone(given_back[k].begin, given_back[k].end);
    }
    for (std::uint64_t i = next.load(); i < stretches && walked; ++i) {
        walked = walk_alone(i * stretch, std::min((i + 1) * stretch, length));
    }
}

} // namespace

std::uint64_t scrub_in_parallel(work_file& file, unsigned threads, const scan_tuning& tuning) {
    std::atomic<std::uint64_t> count{0};
    in_parallel(file, threads, [&](work_file& part) {
        count.fetch_add(scrub_zero_bytes(part, tuning), std::memory_order_relaxed);
    });
    return count.load();
}

zeros_found count_in_parallel(work_file& file, unsigned threads) {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> first{UINT64_MAX};
    // A file of holes alone is counted unread, in less time than threads take to start: 1 GiB
    // of holes took 3 ms with one thread, as an empty file, and 5 to 10 ms more with eight.
    in_parallel(file, file.all_hole() ? 1 : threads, [&](work_file& part) {
        const zeros_found found = count_zero_bytes(part);
        count.fetch_add(found.count, std::memory_order_relaxed);
        lower_to(first, found.first);
    });
    return {count.load(), first.load()};
}
