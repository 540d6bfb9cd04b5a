#pragma once

// The scan: every byte of value 0 in a stretch of the file becomes a space (32), at the same
// offset.
//
// It walks the file once, from its first byte to its end, window by window, and stores a space
// over each zero byte it finds and over nothing else, so a window without zeros is written
// back as nothing at all. Any failure is left in the cursor's state, and the open file's; the
// scan stops there.

#include "stretch_cursor.hpp"

#include <cstdint>

// The ways of comparing a block of bytes with zero and storing spaces over its zeros: each with
// the vector instructions of one family of processors, and the portable code, which runs on
// any. A processor has some of them; all give the same file.
enum class scan_path { best, avx512, avx2, sse2, neon, portable };

// Every path but best, the fastest first.
inline constexpr scan_path every_scan_path[] = {scan_path::avx512, scan_path::avx2, scan_path::sse2,
                                                scan_path::neon, scan_path::portable};

struct scan_tuning {
    // best: the path that the environment variable ZEROSCRUB_SCAN names (as
    // scan_path_of_environment() reads it), if the processor has it, else the fastest one it
    // has. A path that the processor lacks gives way to the fastest one it has.
    scan_path path = scan_path::best;
};

// The path that a value of ZEROSCRUB_SCAN names, known to the program or not: best, and known,
// for null and the empty value; best, not known, for any value but a path's name.
struct scan_path_named {
    scan_path path = scan_path::best;
    bool known = true;
};
scan_path_named scan_path_of(const char* value);

// What ZEROSCRUB_SCAN names, read once a run, at the first call, from any thread: every later
// call, and every scan that leaves the choice to it, takes that.
scan_path_named scan_path_of_environment();

// The path that scrub_zero_bytes takes for tuning on this processor, never best.
scan_path scan_path_taken(const scan_tuning& tuning);

// The path's name, as ZEROSCRUB_SCAN gives it: "avx512", "avx2", "sse2", "neon", "portable";
// "best" for best, a name that ZEROSCRUB_SCAN does not know.
const char* scan_path_name(scan_path path);

// Walks cursor to the end of its stretch, storing a space over each zero, and returns how many
// zero bytes it replaced; the cursor is left to close.
std::uint64_t scrub_zero_bytes(stretch_cursor& cursor, const scan_tuning& tuning = {});

// How many zero bytes a file holds, and the offset of the first, from a walk that changes
// nothing: of a file opened read_only, whose holes are counted unread.
struct zeros_found {
    std::uint64_t count = 0;
    std::uint64_t first = UINT64_MAX; // none
};
// Walks cursor to the end of its stretch, changing nothing.
zeros_found count_zero_bytes(stretch_cursor& cursor);
