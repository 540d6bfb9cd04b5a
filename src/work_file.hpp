#pragma once

// The work file: one regular file, read and rewritten in place one window at a time.
//
// The file is walked once, from its first byte up to the length it had when it was opened;
// bytes appended later are not visited. next_window() reads the next stretch of the file into
// a buffer of fixed size and hands it out; a hole, which reads as zeros, is handed out whole
// and unread. stores() gives a place for changes to a window that was read: out[i] stands for
// the window's byte i, and fill_hole() sets a hole's bytes with large writes. Whatever is stored
// there reaches the file at the same offset before the next window is handed out, or at the latest
// by close(). Only bytes stored to or filled are written: a window left alone costs no write, and
// the file's length never changes, not even when another process shortens it meanwhile.
//
// Stores go to a shared mapping of the file where the system allows one, straight into the
// cached file, where a mapping cannot grow the file. Reads never go through the mapping, so
// the first store to a folio of the cached file maps all of it writable at once. A store that
// faults (the file shrank, the disk is full) does not kill the process: the faulting page is
// replaced by a blank one, and once the window is given back, the file from that page on has
// its stores kept in a buffer and written with pwrite, which either succeeds or says why.
// System calls are retried on EINTR and looped over short transfers.
//
// Failures travel as state: after the first one, fail() is true, error() holds its errno,
// next_window() hands out nothing more, and close() returns false.
//
// Not thread-safe. The SIGBUS handler that guards the mappings is installed on first use and
// tracks one mapping, so only one work_file maps at a time; another one keeps its stores in a
// buffer.

#include <cstddef>
#include <memory>
#include <span>
#include <sys/types.h>

class work_file {
  public:
    // A window fits the processor's second-level cache, so that it is still there when the
    // scan reads it. A mapping spans the largest folio of the cached file, which a store can
    // then map whole.
    static constexpr std::size_t default_window_size = std::size_t{256} << 10;
    static constexpr std::size_t default_mapping_size = std::size_t{2} << 20;

    struct options {
        // Bytes per window.
        std::size_t window_size = default_window_size;
        // Bytes per mapping, rounded up to whole pages; a mapping holds as many windows as fit.
        std::size_t mapping_size = default_mapping_size;
        // Off: stores are kept in a buffer and written with pwrite.
        bool map_stores = true;
    };

    // Opens an existing regular file for reading and writing, following links, never
    // creating, truncating or appending. is_open() is false when that fails, or when the
    // name leads to anything but a regular file.
    explicit work_file(const char* path) : work_file(path, options{}) {}
    work_file(const char* path, options opts);
    ~work_file();
    work_file(const work_file&) = delete;
    work_file& operator=(const work_file&) = delete;

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] bool fail() const { return error_ != 0; }
    [[nodiscard]] int error() const { return error_; }

    struct window {
        std::span<const unsigned char> bytes; // the bytes read, or none in a hole
        off_t hole = 0;                       // the length of the hole, or 0
        [[nodiscard]] bool empty() const { return bytes.empty() && hole == 0; }
    };

    // Writes back the window handed out before, then hands out the next one; empty at the end
    // of the file or after a failure.
    window next_window();

    // Where stores to the bytes of the window handed out last go; null after a failure.
    unsigned char* stores();

    // Sets every byte of the hole handed out last to value, with large writes.
    void fill_hole(unsigned char value);

    // Writes back the last window and closes the file; false if anything failed since the
    // open.
    bool close();

  private:
    void find_data();
    bool map_window();
    bool buffer_stores();
    void release_window();
    void unmap();
    void write_back_stores();
    bool learn_length();
    void set_error(int code);

    int fd_ = -1;
    int error_ = 0;
    options opts_;
    off_t size_ = 0;          // the length when opened, or less once the file shrank
    off_t next_offset_ = 0;   // where the next window starts
    off_t hole_end_ = 0;      // where the hole ends that the next window starts in, if it does
    off_t data_end_ = 0;      // where the data ends that the next window starts in, if it does
    off_t window_offset_ = 0; // where the last window starts; it was a hole if before hole_end_
    std::span<unsigned char> window_; // the window as read, in buffer_
    unsigned char* out_ = nullptr;    // its stores, once asked for: mapped, or in stores_
    unsigned char* mapping_ = nullptr;
    off_t mapping_offset_ = 0;
    std::size_t mapping_length_ = 0;
    struct free_bytes {
        void operator()(unsigned char* bytes) const;
    };
    using bytes = std::unique_ptr<unsigned char, free_bytes>;
    static bytes allocate(std::size_t size);
    bytes buffer_; // page-aligned: the kernel copies into it markedly faster
    bytes stores_;
};
