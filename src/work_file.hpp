#pragma once

// The work file: one regular file, read and rewritten in place one window at a time.
//
// The file is walked once, from its first byte up to the length it had when it was opened;
// bytes appended later are not visited. next_window() hands out the next stretch of the file
// as writable bytes. What is changed in a window reaches the file at the same offsets before
// the next window is handed out, or at the latest by close(). Only bytes that were changed are
// written: an unchanged window costs no write, and the file's length never changes, not even
// when another process shortens it meanwhile.
//
// Windows are shared mappings of the file where the system allows one. A mapping that faults
// (the file shrank, the disk is full, a read error) does not kill the process: the faulting
// page is replaced by a blank one, and once the window is given back the rest of the file
// goes through a buffer with pread and pwrite, which either succeed or say why. Those calls
// are retried on EINTR and looped over short transfers.
//
// Failures travel as state: after the first one, fail() is true, error() holds its errno,
// next_window() hands out nothing more, and close() returns false.
//
// Not thread-safe. The SIGBUS handler that guards the mappings is installed on first use and
// tracks one window, so only one work_file maps at a time; another one uses its buffer.

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <sys/types.h>

class work_file {
  public:
    static constexpr std::size_t default_window_size = std::size_t{2} << 20;

    struct options {
        // Bytes per window; a mapped window is rounded up to whole pages.
        std::size_t window_size = default_window_size;
        // Off: every window goes through the buffer.
        bool map_windows = true;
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

    // Writes back the window handed out before, then hands out the next one; empty at the
    // end of the file or after a failure.
    std::span<unsigned char> next_window();

    // Sets every byte of run, a stretch of the window handed out last, to value. A mapped
    // window's run is written to the file at once, by a system call that updates the cached
    // file without the page faults that stores into the mapping take.
    void fill(std::span<unsigned char> run, unsigned char value) {
        if (window_mapped_) {
            write_run(run, value);
        } else {
            std::memset(run.data(), value, run.size());
        }
    }

    // Says that range, a stretch of the window handed out last, is about to take many stores:
    // a mapped window has its pages made writable in one call instead of a fault for each.
    void prepare_stores(std::span<unsigned char> range) const;

    // Writes back the last window and closes the file; false if anything failed since the
    // open.
    bool close();

  private:
    std::span<unsigned char> map_window(std::size_t length);
    std::span<unsigned char> read_window(std::size_t length);
    void write_run(std::span<unsigned char> run, unsigned char value);
    void unmap_window();
    void write_back_window();
    void release_window();
    void set_error(int code);

    int fd_ = -1;
    int error_ = 0;
    options opts_;
    off_t size_ = 0;        // the length when opened, or less once the file shrank
    off_t next_offset_ = 0; // where the next window starts
    off_t window_offset_ = 0;
    std::span<unsigned char> window_;
    bool window_mapped_ = false;
    std::unique_ptr<unsigned char[]> buffer_;   // the buffered window, as changed
    std::unique_ptr<unsigned char[]> original_; // the buffered window, as read
};
