#include "stretch_cursor.hpp"

// Stores go to a second, writable shared mapping where the system allows one, straight into the
// cached file. Loads never go through it, so the first store to a folio of the cached file maps
// all of it writable at once. The holes are read too, a window at a time, and their spaces are
// stored as any others, which can never grow a file that another process shortened meanwhile;
// only where stores are not mapped are they written, a window with one write. Where a mapping
// faults, the window's stores from the faulting page on are written when it is given back, and
// later windows keep their stores in a buffer; a window whose loads faulted is read again from
// there into the buffer, which either gives the bytes or says why not.

#include <algorithm>
#include <cstring>
#include <utility>

stretch_cursor::stretch_cursor(open_file& file) : stretch_cursor(file, 0, file.length()) {}

stretch_cursor::stretch_cursor(open_file& file, std::uint64_t begin, std::uint64_t end,
                               no_memory when_out_of_memory)
    : file_(file.file_.get()), shared_(file.shared_), settings_(file.settings_),
      gives_way_(when_out_of_memory == no_memory::gives_way),
      size_(std::min(end, shared_.length.load())), next_offset_(begin), data_begin_(begin),
      data_end_(begin) {
    settings_.window_size = open_file::fitted_window(settings_.window_size, end - begin);
}

stretch_cursor::~stretch_cursor() {
    if (file_ != nullptr) {
        close();
    }
}

namespace {

bool all_zero(std::span<const unsigned char> bytes) {
    static constexpr unsigned char zeros[4096] = {};
    for (std::size_t i = 0; i < bytes.size(); i += sizeof zeros) {
        const std::size_t length = std::min(sizeof zeros, bytes.size() - i);
        if (std::memcmp(bytes.data() + i, zeros, length) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

stretch_cursor::window stretch_cursor::next_window() {
    release_window();
    hole_end_ = 0;
    if (stopped() || next_offset_ >= end_now()) {
        return {};
    }
    if (next_offset_ >= data_end_) {
        find_data();
    }
    window_offset_ = next_offset_;
    if (next_offset_ < data_begin_) {
        hole_end_ = std::min(data_begin_, size_);
        next_offset_ = hole_end_;
        return {{}, hole_end_ - window_offset_, window_offset_};
    }
    window_ =
        settings_.map_reads ? read_mapped(next_offset_, data_end_) : read(next_offset_, data_end_);
    next_offset_ += window_.size();
    unread_ = false;
    shared_.walked.fetch_add(window_.size(), std::memory_order_relaxed);
    return {window_, 0, window_offset_};
}

// Hands out the window at offset from a mapping for reading, which copies nothing; up to end at
// most, and never across the edge of a mapping's place, so that one mapping holds it whole.
std::span<const unsigned char> stretch_cursor::read_mapped(std::uint64_t offset,
                                                           std::uint64_t end) {
    for (;;) {
        const std::uint64_t to =
            std::min({offset + settings_.window_size, end, edge(offset), size_});
        if (to <= offset) {
            return {}; // the file ends here now
        }
        switch (cover(os_file::access::read, offset, to)) {
        case covered: {
            const mapping& reads = mapped(os_file::access::read);
            return {reads.begin + (offset - reads.offset), static_cast<std::size_t>(to - offset)};
        }
        case shorter:
        case smaller:
            continue;
        case no_room:
        case refused:
            break;
        }
        if (fail()) {
            return {};
        }
        settings_.map_reads = false; // windows from here on are read into the buffer
        return read(offset, end);
    }
}

// Where the place of the mapping that holds offset ends.
std::uint64_t stretch_cursor::edge(std::uint64_t offset) const {
    return (offset / settings_.mapping_size + 1) * settings_.mapping_size;
}

// Makes sure that the mapping of the given kind holds the stretch [from, to) of the file. A new
// mapping is made only after the length was asked again, so that a file shortened meanwhile is
// not walked past its end, where the bytes that another process appends since would be taken
// for the file's own. shorter: the stretch now reaches past the file's end. smaller: a mapping
// of this size could not be had, and mappings are smaller from here on. no_room: not even a
// mapping of the stretch alone could be had, for want of memory.
stretch_cursor::coverage stretch_cursor::cover(os_file::access kind, std::uint64_t from,
                                               std::uint64_t to) {
    mapping& map = mapped(kind);
    if (map.holds(from, to)) {
        return covered;
    }
    unmap(kind);
    if (fail() || !learn_length()) {
        return refused;
    }
    if (to > size_) {
        return shorter;
    }
    // Aligned like the folios of the cached file, unless the stretch would not fit; never past
    // the end of the file, where a load or store would fault.
    const std::uint64_t size = settings_.mapping_size;
    const std::uint64_t unit = os_map_granularity();
    std::uint64_t offset = from / size * size;
    if (to > offset + size) {
        offset = from / unit * unit;
    }
    const auto length =
        static_cast<std::size_t>(std::min(std::max(offset + size, to), size_) - offset);
    os_error error = 0;
    unsigned char* begin = file_->map(kind, offset, length, error);
    if (begin == nullptr) {
        // Out of address space or of mappings, as under a limit on either: smaller ones may
        // still be had, down to a page, and are far faster than writes. Windows read from a
        // mapping are cut to it; one for stores holds its window whole, and no less.
        if (error != os_no_memory) {
            return refused;
        }
        const std::uint64_t least =
            kind == os_file::access::read ? unit : (to - from + unit - 1) / unit * unit;
        if (settings_.mapping_size <= least) {
            return no_room;
        }
        settings_.mapping_size = static_cast<std::size_t>(
            std::max<std::uint64_t>(settings_.mapping_size / 2 / unit * unit, least));
        return smaller;
    }
    map = {begin, offset, length};
    return covered;
}

// Reads a window at offset into the buffer, up to end at most; what it reads is all there is
// from offset on when it is short. The length is asked first, so that the walk ends where a file
// shortened meanwhile now ends.
std::span<const unsigned char> stretch_cursor::read(std::uint64_t offset, std::uint64_t end) {
    if (fail() || !learn_length() || offset >= size_ || !allocate(buffer_, offset, 0)) {
        return {};
    }
    // Never across the edge of a mapping's place either, so that a mapping for its stores
    // holds no more than one.
    const auto length = static_cast<std::size_t>(
        std::min({offset + settings_.window_size, end, edge(offset), size_}) - offset);
    std::size_t done = 0;
    if (const os_error error = file_->read(offset, buffer_.get(), length, done); error != 0) {
        set_error(error);
        return {};
    }
    // A short read: the file may have got shorter, or the read was only cut short. A read of
    // nothing, though, means the file ends here now.
    if (done < length && !learn_length()) {
        return {};
    }
    if (done == 0) {
        shorten_to(offset);
    }
    return {buffer_.get(), done};
}

std::uint64_t stretch_cursor::fill_hole(unsigned char value) {
    if (hole_end_ == 0 || fail()) {
        return 0;
    }
    give_hole_blocks();
    std::uint64_t zeros = 0;
    for (std::uint64_t offset = window_offset_;
         offset < std::min(hole_end_, end_now()) && !stopped();) {
        window_offset_ = offset;
        window_ = read(offset, hole_end_);
        if (window_.empty()) {
            break;
        }
        const std::size_t filled = window_.size();
        if (!fill_window(value, zeros)) {
            continue; // read again, halved
        }
        offset += filled;
        // Counted as it is filled, not when handed out: filling takes far longer than finding.
        shared_.walked.fetch_add(filled, std::memory_order_relaxed);
    }
    window_ = {};
    hole_end_ = 0;
    return zeros;
}

// The first store into each page of a hole makes the file system find it a block, under a lock
// of the file that the threads of a walk queue on: 1 GiB of holes took 0.37 to 0.45 s by eight
// threads, 0.19 to 0.30 s with each cursor's part given its blocks first in one call (one
// thread: 0.22 to 1.9 s, against 0.17 to 0.34 s; a call a window lost, 0.5 to 0.95 s). So each
// cursor asks once a hole, for its part of the hole up to where the file ends now, the length
// asked right before; none once the walk has stopped, as blocks given then would stay given for
// nothing.
void stretch_cursor::give_hole_blocks() {
    if (!stopped() && learn_length() && window_offset_ < size_) {
        file_->give_blocks(window_offset_, std::min(hole_end_, size_) - window_offset_);
    }
}

// A hole reads as zeros, so its count needs no read: reading 1 GiB of holes through the mapping
// took 0.16 s with eight threads and 0.38 s with one, counting it 3 ms, as an empty file. The
// count is what a read at the moment the system reported the hole would have seen; a byte that
// another process writes into it since is as one written right after the walk went by. The length
// is asked first, so that a hole is not counted past where a file shortened meanwhile now ends.
std::uint64_t stretch_cursor::count_hole() {
    const std::uint64_t hole_end = std::exchange(hole_end_, 0);
    if (hole_end == 0 || fail() || !learn_length() || window_offset_ >= size_) {
        return 0;
    }
    const std::uint64_t zeros = std::min(hole_end, size_) - window_offset_;
    shared_.walked.fetch_add(zeros, std::memory_order_relaxed);
    return zeros;
}

// Sets to value every byte of the window in hand that reads as zero, gives the window back, and
// adds their count to zeros; false where the window is to be read again, halved, as its stores
// found no room. They are stored where stores are mapped: a store never grows a file that
// another process shortened meanwhile, which a write past its new end would. Else each window is
// written whole where all of it reads as zero.
bool stretch_cursor::fill_window(unsigned char value, std::uint64_t& zeros) {
    const stores_at at = map_window();
    if (at == stores_at::window_halved) {
        window_ = {};
        return false;
    }
    if (at == stores_at::buffer && (fail() || !allocate(stores_, window_offset_, window_.size()))) {
        return true;
    }
    const bool zeros_only = all_zero(window_);
    zeros += zeros_only ? window_.size()
                        : static_cast<std::uint64_t>(std::count(window_.begin(), window_.end(), 0));
    if (at == stores_at::mapping) {
        if (zeros_only) {
            std::fill_n(out_, window_.size(), value);
        } else {
            for (std::size_t i = 0; i < window_.size(); ++i) {
                if (window_[i] == 0) {
                    out_[i] = value; // another process wrote into the hole
                }
            }
        }
        release_window();
        return true;
    }
    std::fill_n(stores_.get(), window_.size(), value);
    if (zeros_only) {
        write(window_offset_, stores_.get(), window_.size());
    } else {
        write_back(stores_.get(), window_offset_);
    }
    return true;
}

// Where the holes are decides only how they are written: they are read all the same, so a
// byte that another process wrote into a hole meanwhile is seen as it is. A walk that only looks
// (read_only) counts them instead, unread.
void stretch_cursor::find_data() {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    const os_error error = file_->find_data(next_offset_, begin, end);
    if (error == 0 && begin == UINT64_MAX) {
        data_begin_ = data_end_ = UINT64_MAX; // a hole to the end
    } else if (error == 0 && begin >= next_offset_ && end > begin) {
        data_begin_ = begin;
        data_end_ = end;
    } else {
        // No answer, or one that makes no progress (the file changed between the questions):
        // the next window is taken as data.
        data_begin_ = next_offset_;
        data_end_ = next_offset_ + settings_.window_size;
    }
}

// Stores go through a mapping wherever one can be had, however few the zeros: a mapping cannot
// grow the file, while a write can, where another process shortens the file between the
// question for its length and the write. With two 64 MiB logs at once (-j 2), one of them cut to
// nothing partway, a write for each of the few runs of a window, each right after the length was
// asked, grew it back in 24 runs of 40, to up to 38 MB of zeros; stores mapped, in none. The
// price is paid by files of a few zeros at once: 10,000 files of 4 KiB of text with a zero or
// two, -j 8, took about 0.1 s mapped against 0.05 s written (and 0.27 s with -j 1).
unsigned char* stretch_cursor::stores() {
    if (out_ == nullptr && !fail() && !window_.empty()) {
        const stores_at at = map_window();
        if (at == stores_at::window_halved) {
            take_back();
        } else if (at == stores_at::buffer && !fail()) {
            buffer_stores();
        }
    }
    return fail() ? nullptr : out_;
}

bool stretch_cursor::close() {
    if (file_ == nullptr) {
        return false;
    }
    release_window();
    if (unread_ && next_offset_ < size_) {
        // What a read fault left unread is read once more, so that an error there is told.
        read(next_offset_, size_);
    }
    unmap(os_file::access::read);
    unmap(os_file::access::write);
    // The first failure of the walk, whichever cursor met it, rather than this one's own, which
    // may have come later.
    if (const os_error first = shared_.error.load(); first != 0) {
        error_ = first;
    }
    file_ = nullptr;
    buffer_.reset();
    stores_.reset();
    return !fail();
}

// A window whose stores find no room, even in a mapping of it alone, is halved with its mapping,
// down to a page, before its stores and those of the rest of the file are kept in the buffer and
// written: under a tight limit on address space, 8 MiB of UTF-16 took a write a zero byte,
// 4,194,304 of them in 5 s, where mappings of a few pages store it in milliseconds.
stretch_cursor::stores_at stretch_cursor::map_window() {
    const std::uint64_t window_end = window_offset_ + window_.size();
    if (!settings_.map_stores) {
        return stores_at::buffer;
    }
    coverage result = smaller;
    while (result == smaller) {
        result = cover(os_file::access::write, window_offset_, window_end);
    }
    if (result == shorter) {
        return stores_at::buffer; // this window's stores are kept in the buffer, the next mapped
    }
    if (result == no_room && halve_window()) {
        settings_.mapping_size = settings_.window_size;
        return stores_at::window_halved;
    }
    if (result == no_room) {
        settings_.map_stores = false; // stores from here on are kept in the buffer
        return stores_at::buffer;
    }
    if (result == refused) {
        // Asked again for the next window: a set-ID file is refused stores until its bits are
        // gone, which this window's first write takes away where the user may not keep them.
        return stores_at::buffer;
    }
    const mapping& stores = mapped(os_file::access::write);
    out_ = stores.begin + (window_offset_ - stores.offset);
    return stores_at::mapping;
}

bool stretch_cursor::buffer_stores() {
    if (!stores_ && window_.data() == buffer_.get()) {
        stores_ = bytes(os_allocate(settings_.window_size), free_bytes{settings_.window_size});
        if (!stores_ && halve_window()) {
            take_back();
            return false;
        }
    }
    if (!allocate(stores_, window_offset_, window_.size())) {
        return false;
    }
    // Blank: what the window holds is read from the file as it is when written back, and the
    // stores are all that the buffer holds.
    std::fill_n(stores_.get(), window_.size(), 0);
    out_ = stores_.get();
    return true;
}

// A window whose stores find no room is taken back, to be handed out again halved, down to the
// system's unit, where its bytes and its stores both fit: else a limit on memory that leaves
// room for a window's bytes but not for its stores would fail a file, or write it a run at a
// time, that a lower limit, which halved the window before its bytes were read, cleans.
bool stretch_cursor::halve_window() {
    const std::size_t unit = os_map_granularity();
    if (window_.size() <= unit) {
        return false;
    }
    settings_.window_size = std::max(window_.size() / 2 / unit * unit, unit);
    return true;
}

void stretch_cursor::take_back() {
    shared_.walked.fetch_sub(window_.size(), std::memory_order_relaxed);
    next_offset_ = window_offset_;
    // The buffer that the window was read into goes too, so that it and the stores' buffer are
    // had again at the halved size: kept larger, it left the stores no room, where one thread that
    // had got both smaller to begin with cleaned the file.
    if (window_.data() == buffer_.get()) {
        buffer_.reset();
    }
    window_ = {};
}

void stretch_cursor::release_window() {
    const std::uint64_t window_end = window_offset_ + window_.size();
    const mapping& stores = mapped(os_file::access::write);
    if (out_ != nullptr && out_ == stores_.get()) {
        write_back(out_, window_offset_);
    } else if (const std::size_t fault = file_->first_fault(os_file::access::write);
               out_ != nullptr && fault != os_file::no_fault) {
        // From the faulting page on, the mapping is blank private memory that holds the stores
        // made since: what was read as zero and holds a store there is written, and the rest of
        // the walk keeps its stores in the buffer.
        const std::uint64_t from = std::max(stores.offset + fault, window_offset_);
        if (from < window_end) {
            write_back(out_ + (from - window_offset_), from);
        }
        unmap(os_file::access::write);
        settings_.map_stores = false;
    }
    if (const std::size_t fault = file_->first_fault(os_file::access::read);
        fault != os_file::no_fault) {
        // From the faulting page on, the window was not what the file holds: it is read again,
        // into the buffer, which either gives the bytes or says why not.
        const std::uint64_t from =
            std::max(mapped(os_file::access::read).offset + fault, window_offset_);
        unmap(os_file::access::read);
        settings_.map_reads = false;
        if (from < window_end) {
            next_offset_ = from;
            unread_ = true;
        }
    }
    window_ = {};
    out_ = nullptr;
}

void stretch_cursor::unmap(os_file::access kind) {
    mapping& map = mapped(kind);
    if (map.begin == nullptr) {
        return;
    }
    if (const os_error error = file_->unmap(kind); error != 0) {
        set_error(error);
    }
    map = {};
}

namespace {

// Whether byte i was read as zero and now holds something else: one that must be written.
bool is_changed(const unsigned char* as_read, const unsigned char* changed, std::size_t i) {
    return as_read[i] == 0 && changed[i] != 0;
}

std::uint64_t word_at(const unsigned char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
}

bool has_zero_byte(std::uint64_t word) {
    return ((word - 0x0101010101010101) & ~word & 0x8080808080808080) != 0;
}

// Where the next run of changed bytes starts at or after i, and where it ends: a word at a
// time over the long stretches without any (nothing stored there, or nothing read as zero).
std::size_t next_changed(const unsigned char* as_read, const unsigned char* changed, std::size_t i,
                         std::size_t length) {
    for (;;) {
        while (length - i >= 8 &&
               (word_at(changed + i) == 0 || !has_zero_byte(word_at(as_read + i)))) {
            i += 8;
        }
        for (const std::size_t word_end = std::min(length, i + 8); i < word_end; ++i) {
            if (is_changed(as_read, changed, i)) {
                return i;
            }
        }
        if (i == length) {
            return i;
        }
    }
}

std::size_t end_of_changed(const unsigned char* as_read, const unsigned char* changed,
                           std::size_t i, std::size_t length) {
    while (length - i >= 8 && word_at(as_read + i) == 0 && !has_zero_byte(word_at(changed + i))) {
        i += 8;
    }
    while (i < length && is_changed(as_read, changed, i)) {
        ++i;
    }
    return i;
}

} // namespace

// Writes each run of the window's bytes, from offset from on, that was read as zero and has
// been changed; changed holds the stores for the byte at from. Each write asks the length
// itself, and the first that finds the file ending before its run's end is the last: the runs
// after it lie past that end.
void stretch_cursor::write_back(const unsigned char* changed, std::uint64_t from) {
    const unsigned char* const as_read = window_.data() + (from - window_offset_);
    const std::size_t length = window_offset_ + window_.size() - from;
    for (std::size_t i = next_changed(as_read, changed, 0, length); i < length;
         i = next_changed(as_read, changed, i, length)) {
        const std::size_t end = end_of_changed(as_read, changed, i, length);
        if (!write(from + i, changed + i, end - i)) {
            return;
        }
        i = end;
    }
}

// Every write of the walk, whatever it writes (a window's runs, a hole's window, stores that
// faulted): a write past the end would grow a file that another process shortened, with a hole
// of zeros up to it, so the length is asked right before each and the write ends there, or at
// the shortest length that the walk has seen. Only a shortening between that question and the
// write can still grow the file, up to the end of this one write. False where nothing of the
// window lies past this write any more: the file now ends within or before it, or it failed.
bool stretch_cursor::write(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    if (fail() || !learn_length() || offset >= size_) {
        return false;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    if (const os_error error = file_->write(offset, data, count); error != 0) {
        set_error(error);
        return false;
    }
    return count == length;
}

// Gives buffer a window's worth of bytes, unless it has them, for the window at from, which
// holds needed bytes already. Where memory runs short, windows are halved, down to the system's
// unit, as mappings are. A cursor that may give way and gets none even so leaves its stretch
// from there on to another thread of the walk, which may still find the memory or, once the
// others have ended, have theirs.
bool stretch_cursor::allocate(bytes& buffer, std::uint64_t from, std::size_t needed) {
    const std::size_t unit = os_map_granularity();
    while (!buffer) {
        buffer = bytes(os_allocate(settings_.window_size), free_bytes{settings_.window_size});
        const std::size_t half = settings_.window_size / 2 / unit * unit;
        if (buffer || half < std::max(needed, unit)) {
            break;
        }
        settings_.window_size = half; // the buffers that it has already are larger
    }
    if (buffer) {
        return true;
    }
    if (gives_way_) {
        given_back_ = std::min(given_back_, from);
        error_ = os_no_memory; // this cursor's alone: the walk goes on
    } else {
        set_error(os_no_memory);
    }
    return false;
}

void stretch_cursor::free_bytes::operator()(unsigned char* bytes) const {
    os_free(bytes, size);
}

bool stretch_cursor::learn_length() {
    std::uint64_t length = 0;
    if (const os_error error = file_->size(length); error != 0) {
        set_error(error);
        return false;
    }
    shorten_to(length);
    return true;
}

// The walk never goes past the shortest length that any of its cursors has seen.
void stretch_cursor::shorten_to(std::uint64_t length) {
    lower_to(shared_.length, length);
    end_now();
}

// Where the walk ends now for this cursor: the shortest length that any cursor has seen, which
// another may have learned since this one last asked; each window, write and hole's window is
// held to it.
std::uint64_t stretch_cursor::end_now() {
    size_ = std::min(size_, shared_.length.load());
    return size_;
}

// The first failure of a cursor is the walk's too, unless another cursor failed first; every
// cursor stops at its next window.
void stretch_cursor::set_error(os_error code) {
    shared_.fail_with(error_, code);
}

bool stretch_cursor::stopped() const {
    return fail() || shared_.error.load(std::memory_order_relaxed) != 0;
}
