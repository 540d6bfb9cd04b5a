#pragma once

// One file walked by several threads: it is cut into stretches of a mapping each, and every
// thread takes the next stretch in turn from a shared counter, so that a slow one holds up no
// other, and walks it with a cursor of its own and the scan as ever. Threads are started here,
// by with_helpers(), and nowhere else, for this walk and for the files that zeroscrub-file works
// on at once; the counter, and the rests of stretches that threads without memory gave back, are
// the walk's only shared state besides what the cursors share.

#include "scrub_zero_bytes.hpp"
#include "stretch_cursor.hpp"

#include <cstdint>
#include <string_view>

// The helpers that with_helpers started, owned by the thread that started them.
class helper_threads {
  public:
    explicit helper_threads(os_thread** threads) : threads_(threads) {}
    // Returns once every helper has returned from help and ended, all that was taken for it (its
    // stack) given back; at once where none is left. For own_part, once no helper has work
    // left, before work that needs what they held.
    void end();

  private:
    friend void with_helpers(unsigned, void (*)(void*), void (*)(void*, helper_threads&), void*);
    os_thread** threads_;
    unsigned started_ = 0;
};

// Runs help on that many threads of their own, or fewer where threads cannot be started, while
// this thread runs own_part, and returns once all of them have ended: own_part must get its work
// done without them, and may end them sooner. Each helper starts with this thread's fault line.
void with_helpers(unsigned helpers, void (*help)(void*), void (*own_part)(void*, helper_threads&),
                  void* context);
template <class help_function, class own_function>
void with_helpers(unsigned helpers, help_function& help, own_function& own_part) {
    struct both {
        help_function& help;
        own_function& own_part;
    } functions{help, own_part};
    with_helpers(
        helpers, [](void* f) { static_cast<both*>(f)->help(); },
        [](void* f, helper_threads& started) { static_cast<both*>(f)->own_part(started); },
        &functions);
}

// How many threads a file of the given length is walked with: the number asked for, where it
// is not 0; else one for a small file, and for a large one as many as pay off,
// no more than the processor has.
unsigned walk_threads(std::uint64_t length, unsigned asked);

// A count of threads as a user writes it (1 to 4096, in decimal), or 0 where text is no such
// count or null.
unsigned thread_count_of(const char* text);

// Says on standard error, a line each, that ZEROSCRUB_SCAN, or ZEROSCRUB_THREADS where the
// program reads it (threads_too), holds a value that the program does not know, and which
// values it knows; nothing of a variable unset, empty or known. Each line starts with
// program's name and ": ", and shows the value in double quotes, or as zeroscrub-file shows
// names (shell_quotes). The walk goes on as without the value.
void tell_unknown_environment(std::string_view program, bool threads_too, bool shell_quotes);

// Scrubs file, open and not yet walked, with that many threads, and returns how many zeros it
// replaced. Failures are left in its state as by scrub_zero_bytes, which this is exactly where
// one thread is asked for or the file is one stretch long. Where a thread cannot be started, or
// cannot get memory for its buffers, the others do its share; only where the thread that walks
// what they left, alone once they have ended, cannot get it either is that a failure.
std::uint64_t scrub_in_parallel(open_file& file, unsigned threads, const scan_tuning& tuning = {});

// The same walk by count_zero_bytes, of a file opened read_only: the counts of the stretches
// added up, and the lowest of their first offsets.
zeros_found count_in_parallel(open_file& file, unsigned threads);
