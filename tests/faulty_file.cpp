#include "faulty_file.hpp"

#include <algorithm>

os_error faulty_file::enter(call kind) {
    const int nth = ++counts_[static_cast<std::size_t>(kind)];
    for (const fault_plan::action& action : plan_.actions) {
        if (action.kind == kind && action.nth == nth) {
            const std::lock_guard<std::mutex> one_at_a_time(acting_);
            action.run();
        }
    }
    for (const fault_plan::failure& failure : plan_.failures) {
        if (failure.kind == kind && failure.nth == nth) {
            return failure.error;
        }
    }
    return 0;
}

os_error faulty_file::size(std::uint64_t& length) {
    if (const os_error error = enter(call::size); error != 0) {
        return error;
    }
    return real_->size(length);
}

os_error faulty_file::read(std::uint64_t offset, unsigned char* data, std::size_t length,
                           std::size_t& done) {
    done = 0;
    if (const os_error error = enter(call::read); error != 0) {
        return error;
    }
    const os_error error = real_->read(offset, data, std::min(length, plan_.read_piece), done);
    bytes_read_ += done;
    return error;
}

os_error faulty_file::write(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    if (const os_error error = enter(call::write); error != 0) {
        return error;
    }
    return real_->write(offset, data, length);
}

os_error faulty_file::find_data(std::uint64_t offset, std::uint64_t& begin, std::uint64_t& end) {
    if (const os_error error = enter(call::find_data); error != 0) {
        return error;
    }
    switch (plan_.holes) {
    case fault_plan::holes::none:
        begin = offset;
        end = UINT64_MAX;
        return 0;
    case fault_plan::holes::everywhere:
        begin = end = UINT64_MAX;
        return 0;
    case fault_plan::holes::no_progress_once:
        if (!progress_refused_.exchange(true)) {
            // As when a page is punched out between the question for data and the one for the
            // hole after it: data begins where it ends.
            begin = end = offset;
            return 0;
        }
        break;
    case fault_plan::holes::as_reported:
        break;
    }
    return real_->find_data(offset, begin, end);
}

unsigned char* faulty_file::map(access kind, std::uint64_t offset, std::size_t length,
                                os_error& error) {
    if ((error = enter(call::map)) != 0) {
        return nullptr;
    }
    if (plan_.out_of_memory && plan_.out_of_memory()) {
        error = os_no_memory;
        return nullptr;
    }
    return real_->map(kind, offset, length, error);
}

os_error faulty_file::unmap(access kind) {
    if (const os_error error = enter(call::unmap); error != 0) {
        return error;
    }
    return real_->unmap(kind);
}

os_error faulty_file::keep_times() {
    if (const os_error error = enter(call::keep_times); error != 0) {
        return error;
    }
    return real_->keep_times();
}

os_error faulty_file::flush() {
    if (const os_error error = enter(call::flush); error != 0) {
        return error;
    }
    return real_->flush();
}

os_error faulty_file::close() {
    const os_error error = enter(call::close);
    const os_error closed = real_->close();
    return error != 0 ? error : closed;
}
