#pragma once

// Several FILEs of zeroscrub-file -j N worked on at once, one thread each, their outcomes told in
// the order given. The schedule promises:
// - each FILE is worked on by one thread at a time, and FILEs that are one file (by identity)
//   never at once: where an earlier FILE not yet done is the same file, the later one waits and
//   is worked on when its turn to be told comes, every FILE before it done, as without -j;
// - a FILE whose work ran short of memory while others worked is worked on again once no helper
//   is at work and all they held is given back, so that only a failure then is the FILE's;
// - FILE i is told once it and every FILE before it are done, always on the calling thread, which
//   works on FILEs no thread has taken while it waits, so that it never waits on helpers that
//   could not be started.
// It relies on the caller's work to keep each FILE's outcome for tell() to find, and to say
// where memory ran short.

#include <cstddef>

// What the schedule asks of its caller for FILE i, 0 for the first given.
// Threads: work_on and work_on_last are called from any of the threads, each i on one thread at
// a time; tell only from the thread that called several_at_once, once FILE i is done. What the
// work on FILE i left reaches that thread through the schedule's lock: it needs no lock of its
// own.
class file_turns {
  public:
    // Works on FILE i; false where memory ran short, and the FILE is to be worked on again.
    virtual bool work_on(std::size_t i) = 0;
    // Works on FILE i as the last worker, every FILE before it done: its outcome now is final,
    // and what an earlier work_on(i) that ran short of memory replaced counts too.
    virtual void work_on_last(std::size_t i) = 0;
    // Tells the outcome of FILE i, every FILE before it told.
    virtual void tell(std::size_t i) = 0;

  protected:
    file_turns() = default;
    file_turns(const file_turns&) = default;
    file_turns& operator=(const file_turns&) = default;
    ~file_turns() = default;
};

// Works on the FILEs, files of them named by names, with that many threads (no more than FILEs),
// this one among them, and tells each in turn through turns. Returns false, having done nothing,
// where there is no memory for the FILEs' turns: the caller works on them one after another then.
bool several_at_once(char** names, std::size_t files, unsigned threads, file_turns& turns);
