/*
 * Passes calls on to the real file between two hooks. enter numbers the call, runs the actions
 * planned before it and looks up a planned error; leave runs the actions planned after it. A
 * planned error ends the call there, with the real file not reached and leave not run, except in
 * close. The number travels from enter to leave in a local nth, because other threads may have
 * moved the shared count on by then.
 */
#include "faulty_file.hpp"

#include <algorithm>

namespace {

void run_planned(const std::vector<fault_plan::action>& actions, call kind, int nth,
                 std::mutex& acting) {
    for (const fault_plan::action& action : actions) {
        if (action.kind == kind && action.nth == nth) {
            // Held while the action runs, and not recursive: an action must not make a call on
            // this file that has an action planned for it too, or its thread would wait for
            // itself.
            const std::lock_guard<std::mutex> one_at_a_time(acting);
            action.run();
        }
    }
}

} // namespace

os_error faulty_file::enter(call kind, int& nth) {
    // The atomic increment gives each of several threads its own number, the first call being 1.
    nth = ++counts_[static_cast<std::size_t>(kind)];
    run_planned(plan_.actions, kind, nth, acting_);
    // Looked up after the actions, so a call planned to fail still runs those before it. Of two
    // failures for the same call, the first in the list counts.
    for (const fault_plan::failure& failure : plan_.failures) {
        if (failure.kind == kind && failure.nth == nth) {
            return failure.error;
        }
    }
    return 0;
}

void faulty_file::leave(call kind, int nth) {
    run_planned(plan_.actions_after, kind, nth, acting_);
}

os_error faulty_file::size(std::uint64_t& length) {
    int nth = 0;
    if (const os_error error = enter(call::size, nth); error != 0) {
        return error;
    }
    const os_error error = real_->size(length);
    leave(call::size, nth);
    return error;
}

os_error faulty_file::read(std::uint64_t offset, unsigned char* data, std::size_t length,
                           std::size_t& done) {
    // Set before enter, so that a planned failure reports no bytes.
    done = 0;
    int nth = 0;
    if (const os_error error = enter(call::read, nth); error != 0) {
        return error;
    }
    // With read_piece 3, a read of 10 bytes asks the real file for 3, and the caller has to come
    // back for the rest.
    const os_error error = real_->read(offset, data, std::min(length, plan_.read_piece), done);
    bytes_read_ += done;
    leave(call::read, nth);
    return error;
}

os_error faulty_file::write(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    int nth = 0;
    if (const os_error error = enter(call::write, nth); error != 0) {
        return error;
    }
    const os_error error = real_->write(offset, data, length);
    leave(call::write, nth);
    return error;
}

os_error faulty_file::find_data(std::uint64_t offset, std::uint64_t& begin, std::uint64_t& end) {
    int nth = 0;
    if (const os_error error = enter(call::find_data, nth); error != 0) {
        return error;
    }
    os_error error = 0;
    switch (plan_.holes) {
    case fault_plan::holes::none:
        begin = offset;
        end = UINT64_MAX;
        break;
    case fault_plan::holes::everywhere:
        // An empty range at the largest offset: no data from here on.
        begin = end = UINT64_MAX;
        break;
    case fault_plan::holes::no_progress_once:
        // exchange gives the old value, so among threads just one gets the empty range.
        if (!progress_refused_.exchange(true)) {
            // As when a page is punched out between the question for data and the one for the
            // hole after it: data begins where it ends.
            begin = end = offset;
            break;
        }
        error = real_->find_data(offset, begin, end);
        break;
    case fault_plan::holes::as_reported:
        error = real_->find_data(offset, begin, end);
        break;
    }
    leave(call::find_data, nth);
    return error;
}

void faulty_file::give_blocks(std::uint64_t offset, std::uint64_t length) {
    {
        // Noted before enter, so that ranges refused by a planned failure are listed too. The lock
        // ends with the block and is not held while actions run.
        const std::lock_guard<std::mutex> noted(asking_);
        blocks_asked_.emplace_back(offset, length);
    }
    int nth = 0;
    if (enter(call::give_blocks, nth) != 0) {
        return;
    }
    real_->give_blocks(offset, length);
    leave(call::give_blocks, nth);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> faulty_file::blocks_asked() const {
    const std::lock_guard<std::mutex> noted(asking_);
    return blocks_asked_;
}

unsigned char* faulty_file::map(access kind, std::uint64_t offset, std::size_t length,
                                os_error& error) {
    int nth = 0;
    if ((error = enter(call::map, nth)) != 0) {
        return nullptr;
    }
    // A length equal to largest_mapping still passes. A refusal here has used up its number, but
    // runs no actions after it.
    if ((plan_.out_of_memory && plan_.out_of_memory()) || length > plan_.largest_mapping) {
        error = os_no_memory;
        return nullptr;
    }
    unsigned char* const begin = real_->map(kind, offset, length, error);
    leave(call::map, nth);
    return begin;
}

os_error faulty_file::unmap(access kind) {
    int nth = 0;
    if (const os_error error = enter(call::unmap, nth); error != 0) {
        return error;
    }
    const os_error error = real_->unmap(kind);
    leave(call::unmap, nth);
    return error;
}

os_error faulty_file::keep_times() {
    int nth = 0;
    if (const os_error error = enter(call::keep_times, nth); error != 0) {
        return error;
    }
    const os_error error = real_->keep_times();
    leave(call::keep_times, nth);
    return error;
}

os_error faulty_file::flush() {
    int nth = 0;
    if (const os_error error = enter(call::flush, nth); error != 0) {
        return error;
    }
    const os_error error = real_->flush();
    leave(call::flush, nth);
    return error;
}

os_error faulty_file::close() {
    int nth = 0;
    const os_error error = enter(call::close, nth);
    // Closed even when a failure is planned, so that the real file does not stay open; the planned
    // error then hides the real one.
    const os_error closed = real_->close();
    leave(call::close, nth);
    return error != 0 ? error : closed;
}
