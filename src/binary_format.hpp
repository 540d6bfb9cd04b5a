#pragma once

// Whether a file is surely not text: its first bytes are the signature of a well-known binary
// format. In such a file the zero bytes are part of what it is (lengths, offsets, compressed
// data), so zeroscrub-file leaves it alone unless told to clean it all the same: replacing them
// would break it, with no way back.
//
// Each format is recognised strictly, by its whole signature and, where that is short enough to
// begin a line of text or a record by chance, by the structure that must follow it: "MZ" only
// with a pointer within the bytes looked at to a "PE\0\0" header, gzip's three bytes only with
// flags that may be set, and so on. A file that only looks a little like one is cleaned.

#include <cstddef>
#include <span>
#include <string_view>

// How many of a file's first bytes binary_format_of() needs at most: a PE header further in than
// this is not found, which no linker writes.
constexpr std::size_t binary_format_head = 4096;

// The format that head, the first bytes of a file (all of it where it is shorter), is the start
// of, in words for a line that says so ("gzip data", "an ELF binary"); empty where it is none.
std::string_view binary_format_of(std::span<const unsigned char> head);
