#pragma once

// A cursor over one stretch of an open file: it reads the stretch a window at a time and writes
// back, in place, the stores made to each window. A walk by one thread is one cursor over the
// whole file; by several, one cursor a stretch (parallel_scrub.hpp). The open file must outlive
// every cursor over it, and be closed only after them.
//
// next_window() hands out the next stretch of the file, of a fixed size at most: straight from
// a read-only mapping where the system allows one, else read into a buffer. stores() gives a
// place for changes to that window: out[i] stands for the window's byte i. What is stored there
// reaches the file at the same offset before the next window is handed out, or at the latest by
// close().
//
// Only bytes that were read as zero in the window are ever written, and only where they were
// changed: a window left alone costs no write. The length never changes: a window never reaches
// past where the file ends now, stores go through a mapping wherever one can be had, which
// cannot grow the file, and right before each write the file's length is asked again and the
// write ends there, so a file that another process shortens is not grown back, unless it is
// shortened between that question and a write. Where a mapping is refused for want of memory,
// mappings and windows are halved, down to the system's unit, before stores fall back to
// writes.
//
// The stretches that the system reports as holes are handed out whole, to be filled
// (fill_hole()) or, by a walk that only looks, counted unread (count_hole()). A load or store in
// a mapping that faults (the file shrank, the disk is full, an I/O error) does not kill the
// process (on POSIX systems; on Windows it ends the run, status 2): the window's stores from
// the faulting page on are written when the window is given back, which either succeeds or says
// why, and the window's bytes from there on are read again into the buffer. The page-level
// detail of both is told in stretch_cursor.cpp.
//
// Failures travel as state: the first failure of any cursor is the open file's, and every cursor
// stops at its next window: next_window() then hands out nothing more, and close() returns false.
//
// Threads: a cursor is used by one thread alone, which owns its windows, mappings and buffers;
// what it shares with the other cursors of the walk is the open file's atomics. The system guards
// one mapping of each kind at a time in each thread, so where one cursor maps, another in the
// same thread reads into its buffer and keeps its stores there.

#include "open_file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class stretch_cursor {
  public:
    // Memory that a cursor cannot get for its buffers fails the walk, unless the cursor gives
    // way: it then stops alone, and gave_way() tells from where on its stretch is left for
    // another to walk.
    enum class no_memory { fails, gives_way };
    // A cursor over all of file, as it was at the open.
    explicit stretch_cursor(open_file& file);
    // A cursor over the stretch [begin, end) of file.
    stretch_cursor(open_file& file, std::uint64_t begin, std::uint64_t end,
                   no_memory when_out_of_memory = no_memory::fails);
    ~stretch_cursor();
    stretch_cursor(const stretch_cursor&) = delete;
    stretch_cursor& operator=(const stretch_cursor&) = delete;

    // Whether this cursor met a failure, or gave way: error() holds its code. The first failure
    // of the walk as a whole is the open file's error().
    [[nodiscard]] bool fail() const { return error_ != 0; }
    [[nodiscard]] os_error error() const { return error_; }
    // Whether this cursor gave way for want of memory, and where the part of its stretch that it
    // left begins; nothing before there is left to do.
    [[nodiscard]] bool gave_way() const { return given_back_ != UINT64_MAX; }
    [[nodiscard]] std::uint64_t given_back_from() const { return given_back_; }

    struct window {
        std::span<const unsigned char> bytes; // the bytes read, or none in a hole
        std::uint64_t hole = 0;               // the length of the hole, or 0
        std::uint64_t offset = 0;             // where it starts in the file
        [[nodiscard]] bool empty() const { return bytes.empty() && hole == 0; }
    };

    // Writes back the window handed out before, then hands out the next one; empty at the end
    // of the stretch or after a failure of the walk, and only then.
    window next_window();

    // Where stores to the bytes of the window handed out last go; null after a failure, and
    // where memory runs short for them: the window is then taken back, nothing stored in it,
    // and handed out again, smaller, by the next call of next_window().
    unsigned char* stores();

    // Sets to value every byte of the hole handed out last that reads as zero: its blocks are
    // asked for first, in one go (os_file::give_blocks), then it is read a window at a time, and
    // each window's zeros are stored or written before the next is read. Returns how many were
    // set.
    std::uint64_t fill_hole(unsigned char value);

    // How many bytes of the hole handed out last lie within the file's length now: all of
    // them zeros, counted without a read. For a walk that only looks (read_only).
    std::uint64_t count_hole();

    // Writes back the last window, reads once more what a fault left unread (so that an error
    // there is told) and gives back the mappings and buffers; the file stays open. False if
    // the walk failed, by this cursor or another.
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

    void find_data();
    void give_hole_blocks();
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

    os_file* file_; // null once closed
    open_file::shared_state& shared_;
    walk_settings settings_; // the open file's, as this cursor lowers them
    os_error error_ = 0;
    bool gives_way_ = false;                // for want of memory, rather than fail the walk
    std::uint64_t given_back_ = UINT64_MAX; // where it gave way, if it did
    std::uint64_t size_ = 0;        // where the walk ends: the end of the stretch, or less once
                                    // the file shrank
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
