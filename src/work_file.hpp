#pragma once

// The work file: one regular file, read and rewritten in place one window at a time.
//
// The file is walked once, from its first byte up to the shortest length it has been seen to
// have: at the open, and again before every new mapping and every read into the buffer. Bytes
// appended after the open are not visited. next_window() hands out the next stretch of the file,
// of a fixed size at most: straight from a read-only mapping where the system allows one, else
// read into a buffer. stores() gives a place for changes to that window: out[i] stands for the
// window's byte i. What is stored there reaches the file at the same offset before the next
// window is handed out, or at the latest by close().
//
// Only bytes that were read as zero in the window are ever written, and only where they were
// changed: a window left alone costs no write. The length never changes: a window never
// reaches past where the file ends now, stores go through a mapping wherever one can be had,
// which cannot grow the file, and right before each write the file's length is asked again and
// the write ends there, so a file that another process shortens is not grown back, unless it is
// shortened between that question and a write. Where a mapping is refused for want of memory,
// mappings and windows are halved, down to the system's unit, before stores fall back to
// writes.
//
// Stores go to a second, writable shared mapping where the system allows one, straight into
// the cached file. Loads never go through it, so the first store to a folio of the cached file
// maps all of it writable at once. The stretches that the system reports as holes are handed
// out whole, to be filled: they are read too, a window at a time, and their spaces are stored
// as any others, which can never grow a file that another process shortened meanwhile; only
// where stores are not mapped are they written, a window with one write. A walk that only
// looks counts them as the zeros they read as, unread. A load or store in a
// mapping that faults (the file shrank, the disk is full, an I/O error) does not kill the
// process (on POSIX systems; on Windows it ends the run, status 2): the window's stores from the
// faulting page on are written when the window is given back, which either succeeds or says
// why, and later windows keep their stores in a buffer; a window whose loads faulted is read
// again from there into the buffer, which either gives the bytes or says why not.
//
// Failures travel as state: after the first one, fail() is true, error() holds its code,
// next_window() hands out nothing more, and close() returns false. When the open fails,
// is_open() is false and error() says why.
//
// Several threads walk one file through cursors, one each, over stretches of it: a cursor shares
// the open file, the shortest length seen and the first failure with the work_file that opened
// it (atomics, in the shared state that the opening work_file owns), and has windows, mappings
// and buffers of its own, used by one thread. The system guards one mapping of each kind at a
// time in each thread, so where one work_file maps, another in the same thread reads into its
// buffer and keeps its stores there.

#include "os.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Lowers value to candidate where that is lower, atomically: of several threads that lower it
// at once, the lowest candidate wins, whatever the order, and none raises it again.
template <class atomic_number> void lower_to(atomic_number& value, std::uint64_t candidate) {
    std::uint64_t known = value.load();
    while (candidate < known && !value.compare_exchange_weak(known, candidate)) {
    }
}

class work_file {
  public:
    // A window fits the processor's second-level cache, so that it is still there when the
    // scan reads it. A mapping is aligned to the largest folio of the cached file, which a store
    // can then map whole, and spans several: each mapping costs the lock on the address space
    // twice, and with several threads each unmapping interrupts every processor that runs one
    // (1 GiB of text with eight threads: 50 ms in mappings of 2 MiB, 23 ms in mappings of
    // 16 MiB, 21 ms in mappings of 32 MiB). Two mappings of 16 MiB a thread hold as much of the
    // cached file as one thread keeps resident at most.
    static constexpr std::size_t default_window_size = std::size_t{256} << 10;
    static constexpr std::size_t largest_folio = std::size_t{2} << 20;
    static constexpr std::size_t default_mapping_size = std::size_t{16} << 20;

    struct options {
        // Bytes per window.
        std::size_t window_size = default_window_size;
        // Bytes per mapping, rounded up to the system's unit; a mapping holds as many windows as
        // fit.
        std::size_t mapping_size = default_mapping_size;
        // Off: stores are always kept in the buffer and written.
        bool map_stores = true;
        // Off: windows are always read into the buffer.
        bool map_reads = true;
        // On: the file is opened for reading only, to be looked at and not changed; the walk
        // asks for no stores, and its holes are counted by count_hole(), not read.
        bool read_only = false;
        // On: the close sets the file's access and modification times back to those at the
        // open (os_file::keep_times()), and makes what was written reach the disk
        // (os_file::flush()), after all of the walk's writes and stores.
        bool keep_times = false;
        bool flush = false;
    };

    // Opens path as os_open() does.
    explicit work_file(const char* path) : work_file(path, options{}) {}
    work_file(const char* path, options opts);
    // Works on a file already open; null is a failed open with the given error.
    work_file(std::unique_ptr<os_file> file, os_error open_error, options opts);
    // A cursor over the stretch [begin, end) of the file that whole opened, for one thread to
    // walk while whole is not walked. close() writes back its last window and leaves the file
    // open; the walk's first failure then stops every cursor at its next window, and whole's
    // close() reports it. Memory that a cursor cannot get for its buffers fails the walk, unless
    // the cursor gives way: it then stops alone, and gave_way() tells from where on its stretch
    // is left for another to walk.
    enum class no_memory { fails, gives_way };
    work_file(work_file& whole, std::uint64_t begin, std::uint64_t end,
              no_memory when_out_of_memory = no_memory::fails);
    ~work_file();
    work_file(const work_file&) = delete;
    work_file& operator=(const work_file&) = delete;

    [[nodiscard]] bool is_open() const { return file_ != nullptr; }
    // The length at the open, the end of the walk.
    [[nodiscard]] std::uint64_t length() const { return size_; }
    // What cursors walk at a time: the stretch of a mapping.
    [[nodiscard]] std::size_t stretch_size() const { return opts_.mapping_size; }
    // Makes stretches, and so mappings, no longer than size, but no shorter than the largest
    // folio (or than they are), in whole folios; before any cursor is made.
    void fit_stretch(std::uint64_t size);
    [[nodiscard]] bool fail() const { return error_ != 0; }
    // How many bytes the walk's cursors have been through so far, for another thread to watch:
    // the windows handed out, and of a hole the windows filled, or all of it once counted.
    [[nodiscard]] std::uint64_t walked() const {
        return shared_->walked.load(std::memory_order_relaxed);
    }
    [[nodiscard]] os_error error() const { return error_; }
    // Whether the failure that error() holds is that the times could not be set back, all else
    // done.
    [[nodiscard]] bool times_not_kept() const { return times_not_kept_; }
    // Whether this cursor gave way for want of memory, and where the part of its stretch that it
    // left begins; nothing before there is left to do.
    [[nodiscard]] bool gave_way() const { return given_back_ != UINT64_MAX; }
    [[nodiscard]] std::uint64_t given_back_from() const { return given_back_; }

    // Reads the first bytes of the file, before the walk, into room: as many as it holds, fewer
    // where the file was shorter at the open. None after a failure, which then stops the walk.
    std::span<const unsigned char> read_head(std::span<unsigned char> room);

    struct window {
        std::span<const unsigned char> bytes; // the bytes read, or none in a hole
        std::uint64_t hole = 0;               // the length of the hole, or 0
        std::uint64_t offset = 0;             // where it starts in the file
        [[nodiscard]] bool empty() const { return bytes.empty() && hole == 0; }
    };

    // Writes back the window handed out before, then hands out the next one; empty at the end
    // of the file or after a failure, and only then.
    window next_window();

    // Where stores to the bytes of the window handed out last go; null after a failure, and
    // where memory runs short for them: the window is then taken back, nothing stored in it,
    // and handed out again, smaller, by the next call of next_window().
    unsigned char* stores();

    // Sets to value every byte of the hole handed out last that reads as zero: it is read a
    // window at a time, and each window's zeros are stored or written before the next is read.
    // Returns how many were set.
    std::uint64_t fill_hole(unsigned char value);

    // How many bytes of the hole handed out last lie within the file's length now: all of
    // them zeros, counted without a read. For a walk that only looks (read_only).
    std::uint64_t count_hole();

    // Whether the system reports all of the file as one hole, as far as it can tell holes
    // apart: a walk that only looks then reads none of it.
    [[nodiscard]] bool all_hole() const;

    // Whether more than half of probes bytes spread evenly over the file are data not in the
    // page cache, as far as the system tells without waiting for the disk; holes are passed
    // over, as the walk reads none of them.
    [[nodiscard]] bool mostly_cold(unsigned probes) const;

    // Writes back the last window and closes the file; false if anything failed since the
    // open.
    bool close();

  private:
    // A mapping of a stretch of the file.
    struct mapping {
        unsigned char* begin = nullptr;
        std::uint64_t offset = 0;
        std::size_t length = 0;
        [[nodiscard]] bool holds(std::uint64_t from, std::uint64_t to) const {
            return begin != nullptr && from >= offset && to <= offset + length;
        }
    };

    void start();
    void fit_window(std::uint64_t length);
    void find_data();
    bool fill_window(unsigned char value, std::uint64_t& zeros);
    // Where the stores of the window in hand go: into a mapping (out_ is set), into the buffer,
    // or nowhere yet, as even a mapping of the window alone found no room: it is to be read
    // again, halved.
    enum class stores_at { mapping, buffer, window_halved };
    stores_at map_window();
    bool buffer_stores();
    bool halve_window();
    void take_back();
    std::span<const unsigned char> read(std::uint64_t offset, std::uint64_t end);
    std::span<const unsigned char> read_mapped(std::uint64_t offset, std::uint64_t end);
    [[nodiscard]] std::uint64_t edge(std::uint64_t offset) const;
    enum coverage { covered, shorter, smaller, no_room, refused };
    coverage cover(os_file::access kind, std::uint64_t from, std::uint64_t to);
    void release_window();
    void unmap(os_file::access kind);
    void write_back(const unsigned char* changed, std::uint64_t from);
    bool write(std::uint64_t offset, const unsigned char* data, std::size_t length);
    bool learn_length();
    void shorten_to(std::uint64_t length);
    std::uint64_t end_now();
    void set_error(os_error code);
    [[nodiscard]] bool stopped() const;

    // The state that a walk's cursors share, owned by the work_file that opened the file.
    struct shared_state {
        std::atomic<std::uint64_t> length{UINT64_MAX}; // the shortest length seen
        std::atomic<os_error> error{0};                // the first failure of any cursor
        std::atomic<std::uint64_t> walked{0};          // as walked() says
    };

    std::unique_ptr<os_file> owned_; // null in a cursor
    os_file* file_ = nullptr;
    os_error error_ = 0;
    bool times_not_kept_ = false;
    bool gives_way_ = false;                // for want of memory, rather than fail the walk
    std::uint64_t given_back_ = UINT64_MAX; // where it gave way, if it did
    options opts_;
    shared_state own_shared_;
    shared_state* shared_ = &own_shared_;
    std::uint64_t size_ = 0;        // where the walk ends: the length when opened or the end of the
                                    // stretch, or less once the file shrank
    std::uint64_t next_offset_ = 0; // where the next window starts
    std::uint64_t data_begin_ = 0;  // the stretch of data that the next window starts in or
    std::uint64_t data_end_ = 0;    // before; holes lie before it
    std::uint64_t hole_end_ = 0;    // where the hole handed out last ends, if it was one
    std::uint64_t window_offset_ = 0;
    std::span<const unsigned char> window_; // the window as read: mapped, or in buffer_
    unsigned char* out_ = nullptr;          // its stores, once asked for: mapped, or in stores_
    bool unread_ = false; // a read fault left the stretch from next_offset_ on to read again
    mapping mappings_[2]; // for reading and for stores
    mapping& mapped(os_file::access kind) { return mappings_[static_cast<std::size_t>(kind)]; }
    struct free_bytes {
        std::size_t size; // as allocated
        void operator()(unsigned char* bytes) const;
    };
    using bytes = std::unique_ptr<unsigned char, free_bytes>;
    bool allocate(bytes& buffer, std::uint64_t from, std::size_t needed);
    bytes buffer_; // aligned to pages: the kernel copies into it markedly faster
    bytes stores_;
};
