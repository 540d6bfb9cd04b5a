#include "parallel_scrub.hpp"

#include "allocation.hpp"
#include "os.hpp"
#include "quote_name.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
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
    if (length < parallel_from || !address_space_rule_now().threads_unasked) {
        return 1;
    }
    return std::clamp(std::thread::hardware_concurrency(), 1U, threads_that_pay);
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

void tell_unknown(std::string_view program, std::string_view variable, const char* value,
                  std::string_view known, bool shell_quotes) {
    // As far as the line takes it, as with a FILE's name in the line of a fault.
    char shown[1000];
    if (shell_quotes) {
        quoted_name quoted(value);
        const std::string_view as_shown(shown, quoted.next(shown, sizeof shown));
        os_write(os_stream::error,
                 {program, ": ", variable, " ", as_shown, " is not known; known: ", known, "\n"});
    } else {
        os_write(os_stream::error,
                 {program, ": ", variable, " \"", value, "\" is not known; known: ", known, "\n"});
    }
}

} // namespace

void tell_unknown_environment(std::string_view program, bool threads_too, bool shell_quotes) {
    if (!scan_path_of_environment().known) {
        char known[64];
        std::size_t length = 0;
        for (const scan_path path : every_scan_path) {
            const std::string_view name = scan_path_name(path);
            const std::string_view separator = length == 0 ? "" : ", ";
            separator.copy(known + length, separator.size());
            name.copy(known + length + separator.size(), name.size());
            length += separator.size() + name.size();
        }
        tell_unknown(program, "ZEROSCRUB_SCAN", std::getenv("ZEROSCRUB_SCAN"), {known, length},
                     shell_quotes);
    }
    const char* threads = std::getenv("ZEROSCRUB_THREADS");
    if (threads_too && threads != nullptr && *threads != '\0' && thread_count_of(threads) == 0) {
        tell_unknown(program, "ZEROSCRUB_THREADS", threads, "1 to 4096", shell_quotes);
    }
}

namespace {

// The next stretch to take, and for the stretches whose threads found no memory for them, where
// each one's rest begins and ends: a thread gives way once at most, and it writes its slot
// alone, which the thread that started them reads once the others have ended.
struct stretches_to_walk {
    std::uint64_t length;
    std::uint64_t stretch;
    std::uint64_t count;
    std::atomic<std::uint64_t> next{0};
    struct rest {
        std::uint64_t begin;
        std::uint64_t end;
    };
    owned_array<rest> given_back{};
    std::atomic<unsigned> giving_way{0};
    [[nodiscard]] std::uint64_t end_of(std::uint64_t i) const {
        return std::min((i + 1) * stretch, length);
    }
};

// Takes stretches in turn and walks each, until none is left, the walk failed, or this thread
// found no memory and gave way.
template <class walk_stretch>
void take_stretches(open_file& file, stretches_to_walk& to_walk, const walk_stretch& walk_one) {
    for (std::uint64_t i = to_walk.next.fetch_add(1); i < to_walk.count;
         i = to_walk.next.fetch_add(1)) {
        const std::uint64_t end = to_walk.end_of(i);
        stretch_cursor part(file, i * to_walk.stretch, end, stretch_cursor::no_memory::gives_way);
        walk_one(part);
        const bool walked = part.close();
        if (part.gave_way()) {
            to_walk.given_back[to_walk.giving_way.fetch_add(1)] = {part.given_back_from(), end};
            return; // the others go on without it
        }
        if (!walked) {
            return; // the first failure stops every cursor
        }
    }
}

// Walks the stretch [begin, end) with a cursor that fails for want of memory.
template <class walk_stretch>
bool walk_alone(open_file& file, std::uint64_t begin, std::uint64_t end,
                const walk_stretch& walk_one) {
    stretch_cursor part(file, begin, end);
    walk_one(part);
    return part.close();
}

// Walks file with that many threads, each stretch with walk_one(cursor), or the whole file with
// one cursor where one thread is asked for or the file is one stretch long.
template <class walk_stretch>
void in_parallel(open_file& file, unsigned threads, const walk_stretch& walk_one) {
    const std::uint64_t length = file.length();
    if (threads > 1) {
        file.fit_stretch(length / (std::uint64_t{threads} * stretches_a_thread));
    }
    const std::uint64_t stretch = file.stretch_size();
    stretches_to_walk to_walk{length, stretch, length / stretch + (length % stretch != 0 ? 1 : 0)};
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, to_walk.count));
    // A slot a thread; without memory for them, the file is walked by this thread alone.
    if (threads > 1) {
        to_walk.given_back = allocate_array<stretches_to_walk::rest>(threads);
    }
    if (to_walk.given_back == nullptr) {
        walk_alone(file, 0, length, walk_one);
        return;
    }
    auto walk = [&] { take_stretches(file, to_walk, walk_one); };
    auto own_part = [&](helper_threads& /*started*/) { walk(); };
    with_helpers(threads - 1, walk, own_part);
    // What the others left, this thread walks alone, with the memory that they held: the last
    // worker, for which memory that cannot be had is a failure as for one thread.
    const unsigned gave_way = to_walk.giving_way.load();
    bool walked = true;
    for (unsigned k = 0; k < gave_way && walked; ++k) {
        walked = walk_alone(file, to_walk.given_back[k].begin, to_walk.given_back[k].end, walk_one);
    }
    for (std::uint64_t i = to_walk.next.load(); i < to_walk.count && walked; ++i) {
        walked = walk_alone(file, i * stretch, to_walk.end_of(i), walk_one);
    }
}

} // namespace

std::uint64_t scrub_in_parallel(open_file& file, unsigned threads, const scan_tuning& tuning) {
    std::atomic<std::uint64_t> count{0};
    // Chosen once for the walk, not at each stretch.
    const scan_tuning chosen{scan_path_taken(tuning)};
    in_parallel(file, threads, [&](stretch_cursor& part) {
        count.fetch_add(scrub_zero_bytes(part, chosen), std::memory_order_relaxed);
    });
    return count.load();
}

zeros_found count_in_parallel(open_file& file, unsigned threads) {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> first{UINT64_MAX};
    // A file of holes alone is counted unread, in less time than threads take to start: 1 GiB
    // of holes took 3 ms with one thread, as an empty file, and 5 to 10 ms more with eight.
    in_parallel(file, file.all_hole() ? 1 : threads, [&](stretch_cursor& part) {
        const zeros_found found = count_zero_bytes(part);
        count.fetch_add(found.count, std::memory_order_relaxed);
        lower_to(first, found.first);
    });
    return {count.load(), first.load()};
}
