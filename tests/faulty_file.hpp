#pragma once

// A file below the work file that does what the real one does, except where a plan says
// otherwise: it fails a chosen call, reads in short pieces, lies about holes, or lets another
// process act (a function of the test's) right before a chosen call. Safe for the threads of a
// walk to call at once: the counts are atomic, and the actions run one at a time.

#include "os.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

enum class call {
    size,
    read,
    write,
    find_data,
    give_blocks,
    map,
    unmap,
    keep_times,
    flush,
    close,
    count
};

struct fault_plan {
    struct failure {
        call kind;
        int nth; // counted from 1, per kind
        os_error error;
    };
    struct action {
        call kind;
        int nth;
        std::function<void()> run;
    };
    std::vector<failure> failures;
    // Each run right before its call, or right after it returns.
    std::vector<action> actions;
    std::vector<action> actions_after;
    // At most this many bytes a read.
    std::size_t read_piece = SIZE_MAX;
    // Where it says so, in the thread that maps, every mapping is refused for want of memory.
    std::function<bool()> out_of_memory;
    // Mappings longer than this are refused for want of memory, as under a tight limit on
    // address space.
    std::size_t largest_mapping = SIZE_MAX;
    enum class holes { as_reported, none, everywhere, no_progress_once } holes = holes::as_reported;
};

class faulty_file final : public os_file {
  public:
    faulty_file(std::unique_ptr<os_file> real, fault_plan plan)
        : real_(std::move(real)), plan_(std::move(plan)) {}

    os_error size(std::uint64_t& length) override;
    os_error read(std::uint64_t offset, unsigned char* data, std::size_t length,
                  std::size_t& done) override;
    os_error write(std::uint64_t offset, const unsigned char* data, std::size_t length) override;
    cache_state cached(std::uint64_t offset) override { return real_->cached(offset); }
    os_error find_data(std::uint64_t offset, std::uint64_t& begin, std::uint64_t& end) override;
    // A failure planned for it gives no blocks.
    void give_blocks(std::uint64_t offset, std::uint64_t length) override;
    unsigned char* map(access kind, std::uint64_t offset, std::size_t length,
                       os_error& error) override;
    os_error unmap(access kind) override;
    [[nodiscard]] std::size_t first_fault(access kind) const override {
        return real_->first_fault(kind);
    }
    os_error keep_times() override;
    os_error flush() override;
    os_error close() override;

    // How often each kind of call was made.
    [[nodiscard]] int calls(call kind) const {
        return counts_[static_cast<std::size_t>(kind)].load();
    }
    // The ranges that give_blocks was asked for, as offset and length, in the order asked.
    [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_asked() const;
    // How many bytes the reads gave.
    [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_.load(); }

  private:
    // Counts the call, runs the actions planned before it, and gives the error planned for it;
    // nth is its number among the calls of its kind.
    os_error enter(call kind, int& nth);
    // Runs the actions planned after the nth call of kind.
    void leave(call kind, int nth);

    std::unique_ptr<os_file> real_;
    fault_plan plan_;
    std::array<std::atomic<int>, static_cast<std::size_t>(call::count)> counts_{};
    std::atomic<std::uint64_t> bytes_read_{0};
    std::atomic<bool> progress_refused_{false};
    std::mutex acting_;
    mutable std::mutex asking_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_asked_; // under asking_
};
