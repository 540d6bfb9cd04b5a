#pragma once

// The FILEs of zeroscrub-file --files0-from: names each ended by a NUL, as find -print0 writes
// them, so that any name can be given, a newline in it too. The list is read whole before the
// first FILE is worked on, as the threads that work on several at once take them in any order;
// it is held as read, in chunks that double, each name ended in place, and with it one pointer
// a name. A list whose last name lacks its NUL has that name all the same, as one ended by the
// end of the input. Nothing throws: where memory runs out, that is the failure.

#include "os.hpp"

#include <cstddef>

// Threads: one thread reads the list, before any FILE is worked on; after that the names are
// only read, by any thread.
class name_list {
  public:
    name_list() = default;
    ~name_list();
    name_list(const name_list&) = delete;
    name_list& operator=(const name_list&) = delete;

    // Reads all of input, once: 0, or the failure of a read, or os_no_memory. After a failure
    // the list holds no name, as the last one read may be cut short and name another file.
    os_error read_all(os_input& input);

    // The names in the order of the list, an empty one where two NULs follow each other, then a
    // null pointer.
    [[nodiscard]] char** names() const { return names_; }
    [[nodiscard]] std::size_t size() const { return count_; }

  private:
    bool grow();
    os_error split();
    void clear();

    char* text_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    char** names_ = nullptr;
    std::size_t count_ = 0;
};
