#pragma once

// The open file of a walk: one regular file, opened to be walked once, from its first byte up to
// the shortest length it has been seen to have (at the open, and again before every new mapping,
// read and write). Bytes appended after the open are not visited. The walk itself is done by
// cursors over stretches of it (stretch_cursor.hpp); this holds what they share and what is done
// once for the whole file: the open, the first failure, the count walked, and the close that
// sets the times back and flushes.
//
// Failures travel as state: after the first one, of the open or of any cursor, fail() is true,
// error() holds its code and close() returns false. When the open fails, is_open() is false and
// error() says why.
//
// Threads: the thread that opened it owns it and alone calls its members, except walked(), which
// any thread may call; the shortest length, the first failure and the count walked are atomics
// that its cursors, one a thread, update.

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

// What a limit on address space changes for a walk, decided here alone (the figures are in
// doc/design.md, "The walk's mappings, and its memory"): windows are read into the buffer, so
// that the room there is goes to the mapping for stores, and a file is walked by one thread
// unless more are asked for, as each takes address space for its stack and buffers.
struct address_space_rule {
    bool map_reads = true;
    bool threads_unasked = true;
};
address_space_rule address_space_rule_now();

// A file of 8 MiB or more that the page cache lacks some of, as found at the open, is read into
// the buffer, window by window, however many threads walk it: each read asks the disk for a
// window at once, where a mapping's faults ask for it a read-ahead at a time and queue on the
// page cache's lock, so that threads mapping a cold file were slower than one thread on some
// days and one thread slower than threads on others. The figures are in doc/design.md, beside
// open_file::partly_cold.

// How the cursors of a walk go through it: taken from the options at the open, and lowered by
// each cursor, in its own copy, as the system gives it less (mappings and windows halved where
// memory runs short, mapped reads or stores given up where they fault or find no room).
struct walk_settings {
    std::size_t window_size = 0;  // bytes per window
    std::size_t mapping_size = 0; // bytes per mapping, in whole units of the system
    bool map_reads = true;        // else windows are read into the buffer
    bool map_stores = true;       // else stores are kept in the buffer and written
};

class open_file {
  public:
    // A window fits the processor's second-level cache; a mapping is aligned to the largest
    // folio of the cached file and spans several. The measured reasons: doc/design.md, "The
    // walk's mappings, and its memory".
    static constexpr std::size_t default_window_size = std::size_t{256} << 10;
    static constexpr std::size_t largest_folio = std::size_t{2} << 20;
    static constexpr std::size_t default_mapping_size = std::size_t{16} << 20;

    // What the caller asks; the walk may take less (walk_settings), never more.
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
        // On: this file is one of several that threads walk at once, one each: its windows are
        // read into the buffer.
        bool several_at_once = false;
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
    explicit open_file(const char* path) : open_file(path, options{}) {}
    open_file(const char* path, options opts);
    // Works on a file already open; null is a failed open with the given error.
    open_file(std::unique_ptr<os_file> file, os_error open_error, options opts);
    ~open_file();
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;

    [[nodiscard]] bool is_open() const { return file_ != nullptr; }
    // The length at the open, the end of the walk.
    [[nodiscard]] std::uint64_t length() const { return size_; }
    // What cursors walk at a time: the stretch of a mapping.
    [[nodiscard]] std::size_t stretch_size() const { return settings_.mapping_size; }
    // Makes stretches, and so mappings, no longer than size, but no shorter than the largest
    // folio (or than they are), in whole folios; before any cursor is made.
    void fit_stretch(std::uint64_t size);
    [[nodiscard]] bool fail() const { return error() != 0; }
    // The first failure since the open: of the open itself, of any cursor, or of the close.
    [[nodiscard]] os_error error() const {
        return error_ != 0 ? error_ : shared_.error.load(std::memory_order_relaxed);
    }
    // How many bytes the walk's cursors have been through so far, for another thread to watch:
    // the windows handed out, and of a hole the windows filled, or all of it once counted.
    [[nodiscard]] std::uint64_t walked() const {
        return shared_.walked.load(std::memory_order_relaxed);
    }
    // Whether the failure that error() holds is that the times could not be set back, all else
    // done.
    [[nodiscard]] bool times_not_kept() const { return times_not_kept_; }

    // Reads the first bytes of the file, before the walk, into room: as many as it holds, fewer
    // where the file was shorter at the open. None after a failure, which then stops the walk.
    std::span<const unsigned char> read_head(std::span<unsigned char> room);

    // Whether the system reports all of the file as one hole, as far as it can tell holes
    // apart: a walk that only looks then reads none of it.
    [[nodiscard]] bool all_hole() const;

    // Closes the file, once every cursor over it is closed: first sets the times back and
    // flushes, as the options ask, even after a failure, as the zeros replaced until then stay
    // replaced. False if anything failed since the open.
    bool close();

  private:
    friend class stretch_cursor;

    // The state that a walk's cursors share.
    struct shared_state {
        std::atomic<std::uint64_t> length{UINT64_MAX}; // the shortest length seen
        std::atomic<os_error> error{0};                // the first failure of any cursor
        std::atomic<std::uint64_t> walked{0};          // as walked() says
        // Keeps code, where it is a failure, as own's first and as the walk's, unless another
        // came first; every cursor then stops at its next window.
        void fail_with(os_error& own, os_error code) {
            if (code == 0) {
                return;
            }
            if (own == 0) {
                own = code;
            }
            os_error none = 0;
            error.compare_exchange_strong(none, code);
        }
    };

    void start();
    [[nodiscard]] bool partly_cold() const;
    void set_error(os_error code);
    // A window of window_size bytes at most, cut to length rounded up to the system's unit.
    static std::size_t fitted_window(std::size_t window_size, std::uint64_t length);

    std::unique_ptr<os_file> file_;
    os_error error_ = 0; // of the open, of read_head or of the close; the cursors' are shared
    bool times_not_kept_ = false;
    options opts_;
    walk_settings settings_; // what each cursor starts from
    std::uint64_t size_ = 0; // the length at the open
    shared_state shared_;
};
