// The guard of the OS layer's mappings, in process: it guards one mapping of each kind at a
// time, so that two threads that ask for one at once do not both get it.

#include "os.hpp"
#include "support.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Two threads, each with a file of its own, ask for a mapping of one kind over and over. One
// that gets it holds it until the other has asked again, so that a mapping given to both at once
// is seen held by both.
TEST(mapping_guard, gives_one_mapping_of_each_kind_to_one_thread_at_a_time) {
    const scratch_dir dir;
    const std::size_t unit = os_map_granularity();
    write_file(dir / "records.dat", bytes(unit, 'x'));
    constexpr int rounds = 300;

    for (const os_file::access kind : {os_file::access::read, os_file::access::write}) {
        std::atomic<int> holders{0};
        std::atomic<bool> together{false};
        std::atomic<int> asked[2] = {0, 0};
        std::atomic<bool> done[2] = {false, false};
        const auto race = [&](int self) {
            const int other = 1 - self;
            os_error error = 0;
            const std::unique_ptr<os_file> file = os_open((dir / "records.dat").c_str(), error);
            for (int held = 0; file != nullptr && held < rounds && !together;) {
                unsigned char* const mapped = file->map(kind, 0, unit, error);
                ++asked[self];
                if (mapped == nullptr) {
                    continue;
                }
                ++held;
                if (++holders > 1) {
                    together = true;
                }
                const int seen = asked[other];
                while (asked[other] == seen && !done[other] && !together) {
                    std::this_thread::yield();
                }
                --holders;
                file->unmap(kind);
            }
            done[self] = true;
        };
        std::thread first(race, 0);
        std::thread second(race, 1);
        first.join();
        second.join();

        EXPECT_FALSE(together.load()) << "both threads held a mapping of one kind";
    }
}

} // namespace
