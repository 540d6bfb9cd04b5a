#include "open_file.hpp"

#include <algorithm>
#include <utility>

namespace {

// Below 8 MiB a cold file took as long mapped as read (2 MiB: 7 ms either way; 8 MiB: 10 ms
// mapped, 8 read), and the probes would cost more than they could save. Eight probes of the
// page cache took 4 us (up to 110 us where the system has no cachestat), less than a thread
// takes to start.
constexpr std::uint64_t probed_from = std::uint64_t{8} << 20;
constexpr unsigned cold_probes = 8;

} // namespace

address_space_rule address_space_rule_now() {
    if (os_address_space_limited()) {
        return {.map_reads = false, .threads_unasked = false};
    }
    return {};
}

open_file::open_file(const char* path, options opts) : opts_(opts) {
    file_ = os_open(path, error_,
                    opts.read_only ? os_open_for::reading : os_open_for::reading_and_writing);
    start();
}

open_file::open_file(std::unique_ptr<os_file> file, os_error open_error, options opts)
    : file_(std::move(file)), error_(file_ == nullptr ? open_error : 0), opts_(opts) {
    start();
}

// No window reaches past the length at the open, or past the end of a cursor's stretch, so the
// buffers of a small file or of a file's short tail are no larger than it: small allocations,
// which fit where a window's worth would not (under a limit on address space, the tail of
// 5,000 bytes of a file of 24 MiB walked by eight threads failed where one thread cleaned it).
std::size_t open_file::fitted_window(std::size_t window_size, std::uint64_t length) {
    const std::size_t unit = os_map_granularity();
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(
        length + unit - 1 - (length + unit - 1) % unit, 1, std::max<std::size_t>(window_size, 1)));
}

void open_file::start() {
    if (file_ == nullptr) {
        return;
    }
    if (const os_error error = file_->size(size_); error != 0) {
        error_ = error;
        file_->close();
        file_.reset();
        return;
    }
    shared_.length.store(size_);
    const std::size_t unit = os_map_granularity();
    const std::size_t units =
        std::min(opts_.mapping_size / unit + (opts_.mapping_size % unit != 0), SIZE_MAX / unit);
    // Where threads work on several files at once, each thread one file, windows are read into
    // the buffer: each mapping changes the address space that the threads share, and they wait
    // on its lock. Stores are mapped all the same, as a write for each run of zeros costs far
    // more: 10,000 files of 4 KiB with eight threads took 0.2 s written (records) to 3 s
    // (UTF-16), and 0.15 s mapped.
    settings_ = {.window_size = fitted_window(opts_.window_size, size_),
                 .mapping_size = std::max<std::size_t>(units, 1) * unit,
                 .map_reads = opts_.map_reads && !opts_.several_at_once &&
                              address_space_rule_now().map_reads && !partly_cold(),
                 .map_stores = opts_.map_stores};
}

void open_file::fit_stretch(std::uint64_t size) {
    const std::uint64_t least = std::min<std::uint64_t>(largest_folio, settings_.mapping_size);
    settings_.mapping_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(settings_.mapping_size, std::max(size / least * least, least)));
}

open_file::~open_file() {
    if (is_open()) {
        close();
    }
}

std::span<const unsigned char> open_file::read_head(std::span<unsigned char> room) {
    if (fail()) {
        return {};
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), size_));
    std::size_t done = 0;
    if (const os_error error = file_->read(0, room.data(), wanted, done); error != 0) {
        set_error(error);
        return {};
    }
    return room.first(done);
}

bool open_file::all_hole() const {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    return file_ != nullptr && file_->find_data(0, begin, end) == 0 && begin == UINT64_MAX;
}

// Whether any of the probes, bytes spread evenly over the file, is data not in the page cache,
// as far as the system tells without waiting for the disk; holes are passed over, as the walk
// reads none of them. A hint, taken once: a file evicted or read in while it is walked is
// walked as it was found.
bool open_file::partly_cold() const {
    if (size_ < probed_from) {
        return false;
    }
    for (unsigned k = 0; k < cold_probes; ++k) {
        const std::uint64_t at = size_ / cold_probes * k;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        if (file_->find_data(at, begin, end) == 0 && begin <= at &&
            file_->cached(at) == os_file::cache_state::not_cached) {
            return true;
        }
    }
    return false;
}

bool open_file::close() {
    if (!is_open()) {
        return false;
    }
    // The first failure of the walk, whichever cursor met it.
    if (const os_error first = shared_.error.load(); first != 0) {
        error_ = first;
    }
    if (opts_.keep_times) {
        if (const os_error error = file_->keep_times(); error != 0 && !fail()) {
            error_ = error;
            times_not_kept_ = true;
        }
    }
    if (opts_.flush) {
        if (const os_error error = file_->flush(); error != 0) {
            set_error(error);
        }
    }
    if (const os_error error = file_->close(); error != 0) {
        set_error(error);
    }
    file_.reset();
    return !fail();
}

void open_file::set_error(os_error code) {
    shared_.fail_with(error_, code);
}
