#include "name_list.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The first chunk: a list of a few hundred names is read in one.
constexpr std::size_t first_chunk = std::size_t{64} << 10;

} // namespace

name_list::~name_list() {
    clear();
}

void name_list::clear() {
    std::free(static_cast<void*>(names_));
    std::free(text_);
    names_ = nullptr;
    text_ = nullptr;
    capacity_ = length_ = count_ = 0;
}

// Doubles the room for the text, keeping what it holds; false where there is no memory for it.
bool name_list::grow() {
    const std::size_t capacity = capacity_ == 0 ? first_chunk : capacity_ * 2;
    if (capacity < capacity_) {
        return false;
    }
    void* const text = std::realloc(text_, capacity);
    if (text == nullptr) {
        return false;
    }
    text_ = static_cast<char*>(text);
    capacity_ = capacity;
    return true;
}

os_error name_list::read_all(os_input& input) {
    clear();
    os_error error = 0;
    for (;;) {
        if (length_ == capacity_ && !grow()) {
            error = os_no_memory;
            break;
        }
        const std::size_t wanted = capacity_ - length_;
        std::size_t done = 0;
        error = input.read(reinterpret_cast<unsigned char*>(text_ + length_), wanted, done);
        length_ += done;
        if (error != 0 || done < wanted) {
            break;
        }
    }
    if (error == 0) {
        error = split();
    }
    if (error != 0) {
        clear();
    }
    return error;
}

// Ends the last name where its NUL is missing, and points at each.
os_error name_list::split() {
    if (length_ != 0 && text_[length_ - 1] != '\0') {
        if (length_ == capacity_ && !grow()) {
            return os_no_memory;
        }
        text_[length_++] = '\0';
    }
    const auto count = static_cast<std::size_t>(std::count(text_, text_ + length_, '\0'));
    if (count >= SIZE_MAX / sizeof(char*)) {
        return os_no_memory;
    }
    names_ = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
    if (names_ == nullptr) {
        return os_no_memory;
    }
    char* name = text_;
    for (std::size_t i = 0; i < count; ++i) {
        names_[i] = name;
        name += std::strlen(name) + 1;
    }
    names_[count] = nullptr;
    count_ = count;
    return 0;
}
