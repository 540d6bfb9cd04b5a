#include "several_files.hpp"

#include "allocation.hpp"
#include "os.hpp"
#include "parallel_scrub.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {

// Where each FILE is among several worked on at once.
enum class file_state {
    untaken,
    working,
    deferred, // one file with an earlier FILE not done then: to be worked on when told
    left,     // short of memory while others worked: to be done again when told
    done,
};

// The turn of a FILE among several worked on at once: under the lock of the schedule.
struct job {
    file_state state = file_state::untaken;
    bool identity_asked = false;
    bool identified = false;
    os_identity identity{};
    // The taken FILEs not done, in the order given: the next and the one before, or none.
    std::size_t later = SIZE_MAX;
    std::size_t earlier = SIZE_MAX;
};

// Every thread takes the next FILE in turn; the thread that tells each in turn works, while the
// one to tell is not done, on the next that no thread has taken, and sleeps only when none is
// left. A deferred FILE, and one left short of memory, are worked on by that thread when their
// turn to be told comes; the helpers take no more once memory ran short.
// Threads: the helpers and the telling thread share jobs_ and the members after lock_, under
// lock_; names_, files_ and turns_ are set once, before any helper starts.
class schedule {
  public:
    schedule(char** names, std::size_t files, file_turns& turns, job* jobs)
        : names_(names), files_(files), turns_(turns), jobs_(jobs) {}

    // What a helper does: FILEs in turn until none is left or memory ran short.
    void help() {
        std::unique_lock hold(lock_);
        while (next_ < files_ && !memory_short_) {
            work_on_next(hold, true);
        }
    }

    // What the calling thread does: each FILE told in turn, worked on meanwhile.
    void tell_in_order(helper_threads& helpers) {
        for (std::size_t i = 0; i < files_; ++i) {
            std::unique_lock hold(lock_);
            wait_for(hold, i, helpers);
            hold.unlock();
            turns_.tell(i);
        }
    }

  private:
    // Returns once FILE i is done, working on what is left meanwhile. A FILE left is worked on
    // once the helpers have ended, which they do once none is at work: by then the memory that
    // they held, their stacks included, is free.
    void wait_for(std::unique_lock<std::mutex>& hold, std::size_t i, helper_threads& helpers) {
        job& turn = jobs_[i];
        while (turn.state != file_state::done) {
            if (turn.state == file_state::left && working_helpers_ == 0) {
                hold.unlock();
                helpers.end();
                hold.lock();
                work_as_last(hold, i);
            } else if (turn.state == file_state::deferred) {
                work_as_last(hold, i);
            } else if (next_ < files_) {
                work_on_next(hold, false);
            } else {
                told_waits_ = true;
                changed_.wait(hold);
                told_waits_ = false;
            }
        }
    }

    // Takes the next FILE and works on it unless it is deferred.
    void work_on_next(std::unique_lock<std::mutex>& hold, bool helper) {
        const std::size_t i = take_next(helper);
        identify(hold, i);
        if (is_one_with_earlier(i)) {
            jobs_[i].state = file_state::deferred;
        } else {
            work(hold, i);
        }
        end_turn(helper);
    }

    // The next FILE, now at work and last of those taken.
    std::size_t take_next(bool helper) {
        const std::size_t i = next_++;
        job& taken = jobs_[i];
        taken.state = file_state::working;
        taken.earlier = last_;
        (last_ != SIZE_MAX ? jobs_[last_].later : first_) = i;
        last_ = i;
        working_helpers_ += helper ? 1 : 0;
        return i;
    }

    // Learns the identity of FILE i, unless another thread did meanwhile.
    void identify(std::unique_lock<std::mutex>& hold, std::size_t i) {
        hold.unlock();
        // Asked outside the lock, as most of the time no other thread needs it.
        os_identity identity;
        const bool identified = os_identity_of(names_[i], identity) == 0;
        hold.lock();
        job& taken = jobs_[i];
        if (!taken.identity_asked) {
            taken.identity_asked = true;
            taken.identified = identified;
            taken.identity = identity;
        }
    }

    // Works on FILE i, taken, outside the lock; it is done, or left where memory ran short.
    void work(std::unique_lock<std::mutex>& hold, std::size_t i) {
        hold.unlock();
        const bool worked = turns_.work_on(i);
        hold.lock();
        if (!worked) {
            jobs_[i].state = file_state::left;
            memory_short_ = true;
        } else {
            finish(i);
        }
    }

    // The end of a thread's turn on a FILE: the waiting thread told of what changed.
    void end_turn(bool helper) {
        if (helper && (next_ >= files_ || memory_short_)) {
            // A FILE left is worked on once no helper is at work: by then none may hold the
            // memory that it may need.
            os_give_back_kept();
        }
        working_helpers_ -= helper ? 1 : 0;
        if (told_waits_) {
            changed_.notify_one();
        }
    }

    // Works on FILE i as if alone, every FILE before it done.
    void work_as_last(std::unique_lock<std::mutex>& hold, std::size_t i) {
        jobs_[i].state = file_state::working;
        hold.unlock();
        turns_.work_on_last(i);
        hold.lock();
        finish(i);
    }

    // Whether an earlier FILE not done is the same file as FILE i. An earlier one whose thread has
    // not yet asked is asked here.
    bool is_one_with_earlier(std::size_t i) {
        const job& taken = jobs_[i];
        if (!taken.identified) {
            return false;
        }
        for (std::size_t e = first_; e != i; e = jobs_[e].later) {
            job& other = jobs_[e];
            if (!other.identity_asked) {
                other.identity_asked = true;
                other.identified = os_identity_of(names_[e], other.identity) == 0;
            }
            if (other.identified && other.identity == taken.identity) {
                return true;
            }
        }
        return false;
    }

    void finish(std::size_t i) {
        job& turn = jobs_[i];
        turn.state = file_state::done;
        (turn.earlier != SIZE_MAX ? jobs_[turn.earlier].later : first_) = turn.later;
        (turn.later != SIZE_MAX ? jobs_[turn.later].earlier : last_) = turn.earlier;
    }

    char** names_;
    std::size_t files_;
    file_turns& turns_;
    job* jobs_;
    std::mutex lock_;
    // Notified, where the telling thread waits, when a FILE is done, deferred or left, or the
    // last helper at work stops.
    std::condition_variable changed_;
    // The rest under lock_.
    bool told_waits_ = false;
    std::size_t next_ = 0; // the first FILE not taken
    std::size_t first_ = SIZE_MAX;
    std::size_t last_ = SIZE_MAX;
    unsigned working_helpers_ = 0;
    bool memory_short_ = false;
};

} // namespace

bool several_at_once(char** names, std::size_t files, unsigned threads, file_turns& turns) {
    const owned_array<job> jobs = allocate_array<job>(files);
    if (jobs == nullptr) {
        return false;
    }
    schedule order(names, files, turns, jobs.get());
    auto help = [&] { order.help(); };
    auto tell_in_order = [&](helper_threads& helpers) { order.tell_in_order(helpers); };
    with_helpers(static_cast<unsigned>(std::min<std::size_t>(threads, files)) - 1, help,
                 tell_in_order);
    return true;
}
