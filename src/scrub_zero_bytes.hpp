#pragma once

// The scan: every byte of value 0 in the work file becomes a space (32), at the same offset.
//
// It walks the file once, from its first byte to its end, window by window, and stores a space
// over each zero byte it finds and over nothing else, so a window without zeros is written
// back as nothing at all. Any failure is left in the work file's state; the scan stops there.

#include "work_file.hpp"

#include <cstddef>

// How the scan hands zeros to the work file: stored into the window's out, which costs a page
// fault for the first store to a folio of the cached file, or set with work_file::fill, which
// costs a system call for each run. The defaults are what measured fastest; tests and the
// fuzzer vary them.
struct scan_tuning {
    // A zero with no other one this near after it is filled by itself.
    std::size_t near = 256;
    // A run of zeros at least this long is filled whole.
    std::size_t long_run = 1024;
    // Compare and store with the processor's vector instructions where it has them.
    bool vector_blocks = true;
};

void scrub_zero_bytes(work_file& file, const scan_tuning& tuning = {});
