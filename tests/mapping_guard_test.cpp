// The guard of the OS layer's mappings, in process: it guards one mapping of each kind at a time
// in each thread, so that the threads of a walk map at once, each with its own, and a file in a
// thread that already holds one is refused and cannot take that one away.

#include "os.hpp"
#include "support.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Two threads, each with a file of its own, map one of each kind and hold them until both have
// asked: both are given theirs.
TEST(mapping_guard, gives_each_thread_mappings_of_its_own) {
    const scratch_dir dir;
    const std::size_t unit = os_map_granularity();
    write_file(dir / "records.dat", bytes(unit, 'x'));

    std::atomic<int> asked{0};
    bool held[2] = {};
    const auto map_both = [&](int self) {
        os_error error = 0;
        const std::unique_ptr<os_file> file = os_open((dir / "records.dat").c_str(), error);
        unsigned char* reads = file ? file->map(os_file::access::read, 0, unit, error) : nullptr;
        unsigned char* stores = file ? file->map(os_file::access::write, 0, unit, error) : nullptr;
        held[self] = reads != nullptr && stores != nullptr && reads[0] == 'x';
        ++asked;
        while (asked.load() < 2) {
            std::this_thread::yield();
        }
        if (file) {
            file->close();
        }
    };
    std::thread first(map_both, 0);
    std::thread second(map_both, 1);
    first.join();
    second.join();

    EXPECT_TRUE(held[0]);
    EXPECT_TRUE(held[1]);
}

// In one thread, a second file's mapping of a kind already held is refused, and unmapping it
// leaves the first file's mapping in place.
TEST(mapping_guard, refuses_a_second_mapping_of_a_kind_in_one_thread) {
    const scratch_dir dir;
    const std::size_t unit = os_map_granularity();
    write_file(dir / "first.dat", bytes(unit, 'a'));
    write_file(dir / "second.dat", bytes(unit, 'b'));
    os_error error = 0;
    const std::unique_ptr<os_file> first = os_open((dir / "first.dat").c_str(), error);
    const std::unique_ptr<os_file> second = os_open((dir / "second.dat").c_str(), error);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    const unsigned char* held = first->map(os_file::access::read, 0, unit, error);
    ASSERT_NE(held, nullptr) << os_error_text(error);
    EXPECT_EQ(second->map(os_file::access::read, 0, unit, error), nullptr);
    EXPECT_EQ(second->unmap(os_file::access::read), 0);

    EXPECT_EQ(held[unit - 1], 'a');
    EXPECT_EQ(first->close(), 0);
    EXPECT_EQ(second->close(), 0);
}

} // namespace
