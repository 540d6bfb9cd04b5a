#pragma once

// Objects and arrays in memory from malloc, which says so where it has none. The standard's
// nothrow new catches an exception of its own, which itself may find no memory: then the process
// ends (under a tight limit on address space, -j 8 on 24 FILEs ended so, status 134). Callers
// test the result for null, as with nothrow new. Any thread may allocate and free.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

// Destroys and frees what allocate_one or allocate_array made.
template <class type> struct freed {
    std::size_t count = 1;
    void operator()(type* items) const noexcept {
        std::destroy_n(items, count);
        std::free(items);
    }
};

template <class type> using owned = std::unique_ptr<type, freed<type>>;
template <class type> using owned_array = std::unique_ptr<type[], freed<type>>;

// One object made from arguments, as by new type{arguments...}; null where there is no memory.
template <class type, class... arguments> owned<type> allocate_one(arguments&&... given) noexcept {
    static_assert(alignof(type) <= alignof(std::max_align_t));
    void* const room = std::malloc(sizeof(type));
    if (room == nullptr) {
        return nullptr;
    }
    return owned<type>(::new (room) type{std::forward<arguments>(given)...});
}

// count objects, each as by new type[count]; null where there is no memory, or none is asked.
template <class type> owned_array<type> allocate_array(std::size_t count) noexcept {
    static_assert(alignof(type) <= alignof(std::max_align_t));
    // type may be a pointer, where an array of pointers is asked for.
    constexpr std::size_t size = sizeof(type); // NOLINT(bugprone-sizeof-expression)
    if (count == 0 || count > SIZE_MAX / size) {
        return nullptr;
    }
    void* const room = std::malloc(count * size);
    if (room == nullptr) {
        return nullptr;
    }
    auto* const items = static_cast<type*>(room);
    std::uninitialized_default_construct_n(items, count);
    return owned_array<type>(items, freed<type>{count});
}
