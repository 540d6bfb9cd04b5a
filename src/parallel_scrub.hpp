#pragma once

// One file walked by several threads: it is cut into stretches of a mapping each, and every
// thread takes the next stretch in turn from a shared counter, so that a slow one holds up no
// other, and walks it with a cursor of its own and the scan as ever. Threads are started here
// and nowhere else; the counter is their only shared state besides what the cursors share.

#include "scrub_zero_bytes.hpp"
#include "work_file.hpp"

#include <cstdint>

// How many threads a file of the given length is walked with: the number asked for, where it
// is not 0, up to a limit; else one for a small file, and for a large one as many as pay off,
// no more than the processor has.
unsigned walk_threads(std::uint64_t length, unsigned asked);

// A count of threads as a user writes it (1 to 4096, in decimal), or 0 where text is no such
// count or null.
unsigned thread_count_of(const char* text);

// Scrubs file, open and not yet walked, with that many threads, and returns how many zeros it
// replaced. Failures are left in its state as by scrub_zero_bytes, which this is exactly where
// one thread is asked for or the file is one stretch long. Where a thread cannot be started, the
// others do its share.
std::uint64_t scrub_in_parallel(work_file& file, unsigned threads, const scan_tuning& tuning = {});

// The same walk by count_zero_bytes, of a file opened read_only: the counts of the stretches
// added up, and the lowest of their first offsets.
zeros_found count_in_parallel(work_file& file, unsigned threads);
