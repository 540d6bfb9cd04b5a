#pragma once

// The scan: every byte of value 0 in the work file becomes a space (32), at the same offset.
//
// It walks the file once, from its first byte to its end, window by window, and stores a space
// over each zero byte it finds and over nothing else, so a window without zeros is written
// back as nothing at all. Any failure is left in the work file's state; the scan stops there.

#include "work_file.hpp"

#include <cstdint>

struct scan_tuning {
    // Compare and store with the processor's vector instructions where it has them; tests and
    // the fuzzer turn them off to try the portable code on such a processor too.
    bool vector_blocks = true;
};

// Returns how many zero bytes it replaced.
std::uint64_t scrub_zero_bytes(work_file& file, const scan_tuning& tuning = {});

// How many zero bytes a file holds, and the offset of the first, from a walk that changes
// nothing: of a work_file opened read_only, whose holes are handed out as data.
struct zeros_found {
    std::uint64_t count = 0;
    std::uint64_t first = UINT64_MAX; // none
};
zeros_found count_zero_bytes(work_file& file);
