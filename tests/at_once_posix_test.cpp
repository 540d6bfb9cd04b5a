// zeroscrub-file's threads as the system shows them: how many walk a lone FILE, what the thread
// that tells the lines does while it waits, and threads that cannot start or cannot get memory,
// with several FILEs worked on at once.

#include "os.hpp"
#include "support.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using std::chrono::steady_clock;

// How many threads the process has now; 0 once it has ended.
std::size_t threads_of(int pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// The system call that the process's first thread is in, as /proc tells it; -1 where it runs.
long system_call_of_first_thread(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/syscall");
    std::string first;
    file >> first;
    return !first.empty() && first != "running" ? std::strtol(first.c_str(), nullptr, 10) : -1;
}

// The perms of the mapping of this process that holds address, as /proc/self/maps shows them
// ("---p" where no access is allowed), and where it ends; empty where none holds it.
struct mapping_seen {
    std::string perms;
    std::uintptr_t end = 0;
};

mapping_seen mapping_holding(std::uintptr_t address) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::string perms;
        fields >> std::hex >> begin >> dash >> end >> perms;
        if (begin <= address && address < end) {
            return {perms, end};
        }
    }
    return {};
}

// A thread that the walk starts has a page below its stack that it may not touch, so that a
// stack that runs over faults there, rather than writing over whatever mapping lies below.
TEST(started_threads, have_a_guard_page_below_their_stack) {
    struct seen {
        std::uintptr_t lowest = 0;
        mapping_seen guard;
    } thread_saw;
    os_thread* const thread = os_start_thread(
        [](void* given) {
            seen& saw = *static_cast<seen*>(given);
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
                return;
            }
            void* lowest = nullptr;
            std::size_t size = 0;
            pthread_attr_getstack(&attributes, &lowest, &size);
            pthread_attr_destroy(&attributes);
            saw.lowest = reinterpret_cast<std::uintptr_t>(lowest);
            saw.guard = mapping_holding(saw.lowest);
        },
        &thread_saw);
    ASSERT_NE(thread, nullptr);
    os_join_thread(thread);

    ASSERT_NE(thread_saw.lowest, 0U) << "no stack told";
    EXPECT_EQ(thread_saw.guard.perms, "---p");
    EXPECT_EQ(thread_saw.guard.end, thread_saw.lowest + os_map_granularity());
}

// With a lone FILE, -j asks for the threads that walk it: they show while the walk lasts. It is
// held at the gate of tests/preload_walk_gate.cpp, let on for its open and a few of the 32
// stretches of 16 MiB that its check walks (a byte of data, then a hole, each asking the
// length), until they show.
TEST(at_once, a_lone_file_is_walked_by_the_threads_asked_for) {
    if (emulated() || thread_sanitizer) {
        GTEST_SKIP() << "the emulator and ThreadSanitizer have threads of their own";
    }
    const scratch_dir dir;
    const std::string path = dir / "big.dat";
    constexpr std::uint64_t size = std::uint64_t{512} << 20;
    constexpr std::uint64_t stretch = std::uint64_t{16} << 20;
    const int laid = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(laid, 0) << std::strerror(errno);
    for (std::uint64_t at = 0; at < size; at += stretch) {
        ASSERT_EQ(pwrite(laid, "x", 1, static_cast<off_t>(at)), 1) << std::strerror(errno);
    }
    ASSERT_EQ(ftruncate(laid, static_cast<off_t>(size)), 0) << std::strerror(errno);
    close(laid);
    const std::string gate = dir / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
    // For reading too, so that the open waits for no reader; closed, it opens the gate for good.
    const int steps = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(steps, 0) << std::strerror(errno);
    ASSERT_EQ(write(steps, "gggggggg", 8), 8);

    child run(dir.path(),
              {.args = {"--check", "-j", "4", "big.dat"},
               .program = ZEROSCRUB_FILE_PATH,
               .environment = {"WALK_GATE=" + gate, "LD_PRELOAD=" PRELOAD_WALK_GATE_PATH,
                               "ASAN_OPTIONS=verify_asan_link_order=0"}});
    const bool shown = run.wait_until([&run] { return threads_of(run.pid()) >= 2; });
    close(steps);
    const run_result result = run.finish();

    EXPECT_TRUE(shown);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "big.dat: " + std::to_string(size - size / stretch) +
                              " zero bytes, first at offset 1" + line_end);
}

// With several FILEs, -j asks for the FILEs worked on at once, each by one thread, however
// large: never more threads than asked for, all the while the walks last. Each thread started is
// held at its end until it is joined, so that one that found nothing to take is counted too.
TEST(at_once, several_files_take_no_more_threads_than_asked_for) {
    if (emulated() || thread_sanitizer) {
        GTEST_SKIP() << "the emulator and ThreadSanitizer have threads of their own";
    }
    std::vector<std::string> environment;
    if (!address_sanitizer) {
        environment.push_back(std::string("LD_PRELOAD=") + PRELOAD_HELD_ENDS_PATH);
    }
    const scratch_dir dir;
    constexpr std::uint64_t size = std::uint64_t{512} << 20;
    for (const char* name : {"first.dat", "second.dat"}) {
        write_file(dir / name, {});
        std::filesystem::resize_file(dir / name, size);
    }

    child run(dir.path(), {.args = {"--check", "-j", "2", "first.dat", "second.dat"},
                           .program = ZEROSCRUB_FILE_PATH,
                           .environment = environment});
    std::size_t most = 0;
    run.wait_until([&] {
        most = std::max(most, threads_of(run.pid()));
        return false;
    });
    const run_result result = run.finish();

    EXPECT_LE(most, 2U);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "first.dat: " + std::to_string(size) + " zero bytes, first at offset 0" +
                              line_end + "second.dat: " + std::to_string(size) +
                              " zero bytes, first at offset 0" + line_end);
}

// The thread that tells the lines, with nothing left to take, sleeps until the FILE it waits for
// is done. That FILE is one on which the test holds a lease, so that its open waits until the
// lease is given up; the test waits until the system says the open asked for it, then for the
// first thread to sleep in a futex, as it does on a condition variable. Which thread took that
// FILE is chance: where the first thread took it itself, it is left alone with it once the
// helper has done the rest, and the run is tried again.
TEST(at_once, the_telling_thread_sleeps_while_it_waits) {
    if (emulated() || thread_sanitizer) {
        GTEST_SKIP() << "the emulator and ThreadSanitizer have threads of their own";
    }
    int break_time = 0;
    std::ifstream("/proc/sys/fs/lease-break-time") >> break_time;
    if (break_time < 20) {
        GTEST_SKIP() << "leases are broken by force after " << break_time << " s";
    }
    const scratch_dir dir;
    std::vector<std::string> args = {"-v", "-j", "2"};
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        args.push_back(std::string("s").append(std::to_string(i)));
    }
    args.insert(args.end(), {"held", "last"});
    for (std::size_t i = 3; i < args.size(); ++i) {
        expected += replaced_line(args[i], 1);
    }
    // The holder of a lease is told of its break by SIGIO, which would end the tests.
    const auto before = std::signal(SIGIO, SIG_IGN);
    for (int attempt = 0; attempt < 30; ++attempt) {
        for (std::size_t i = 3; i < args.size(); ++i) {
            write_file(dir / args[i], {'a', 0});
        }
        const int held = open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0) << std::strerror(errno);
        if (fcntl(held, F_SETLEASE, F_RDLCK) != 0) {
            const int error = errno;
            close(held);
            std::signal(SIGIO, before);
            GTEST_SKIP() << "no lease on this file system: " << std::strerror(error);
        }
        child run(dir.path(), {.args = args, .program = ZEROSCRUB_FILE_PATH});
        const bool breaking = run.wait_until([held] { return fcntl(held, F_GETLEASE) == F_UNLCK; });
        // Bounded below the time after which the system breaks the lease itself.
        const steady_clock::time_point give_up = steady_clock::now() + std::chrono::seconds(10);
        bool sleeps = false;
        bool took_it_itself = false;
        run.wait_until([&] {
            sleeps = system_call_of_first_thread(run.pid()) == SYS_futex;
            took_it_itself = !sleeps && threads_of(run.pid()) == 1;
            return sleeps || took_it_itself || steady_clock::now() > give_up;
        });
        fcntl(held, F_SETLEASE, F_UNLCK);
        close(held);
        const run_result result = run.finish();
        ASSERT_TRUE(breaking) << "the open never asked for the lease";
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.out, expected);
        if (!took_it_itself) {
            std::signal(SIGIO, before);
            EXPECT_TRUE(sleeps) << "the telling thread kept running while it waited";
            return;
        }
    }
    std::signal(SIGIO, before);
    GTEST_SKIP() << "the telling thread took the FILE held itself every time";
}

// A shell's line run in dir, waited for a minute at most: one that hangs is killed and fails.
run_result run_bounded(const std::string& dir, const std::vector<std::string>& args) {
    child run(dir, {.args = args, .program = "/bin/sh"});
    const steady_clock::time_point give_up = steady_clock::now() + std::chrono::minutes(1);
    if (run.wait_until([&give_up] { return steady_clock::now() > give_up; })) {
        run.kill();
        ADD_FAILURE() << "still running after a minute";
    }
    return run.finish();
}

// With room for no second thread's stack, no helper starts, and the telling thread works on
// every FILE itself.
TEST(at_once, the_telling_thread_works_alone_where_no_helper_starts) {
    if (address_sanitizer || thread_sanitizer || emulated()) {
        GTEST_SKIP() << "the sanitizers and the emulator need more address space than this";
    }
    const scratch_dir dir;
    const bytes content = records(100000);
    std::string expected;
    for (const char* name : {"g1", "g2", "g3"}) {
        write_file(dir / name, content);
        expected += replaced_line(
            name, static_cast<std::size_t>(std::count(content.begin(), content.end(), 0)));
    }

    const run_result run =
        run_bounded(dir.path(), {"-c", std::string("ulimit -v 12000 && exec ") +
                                           ZEROSCRUB_FILE_PATH + " -v -j 3 g1 g2 g3"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    for (const char* name : {"g1", "g2", "g3"}) {
        EXPECT_TRUE(read_file(dir / name) == scrubbed(content)) << name;
    }
}

// Under a limit on address space that lets one thread work, with stacks small enough that all
// eight threads start: helpers that then cannot get their buffers leave their FILEs to the
// telling thread, which works on them once it is the last worker. The limit is found for the
// run at hand: the lowest, in steps of 250 KiB, at which -j 1 cleans every FILE, and 1.5 MiB on
// top, room for the stacks and for one thread's buffers but not for eight. With each helper
// held at its end until it is joined, what a helper keeps for its next work (its spare buffers,
// its stretch for small mappings) is held meanwhile unless it gave it back as it stopped.
class at_once_short_of_memory : public testing::TestWithParam<const char*> {};

TEST_P(at_once_short_of_memory, helpers_leave_their_files_to_the_last_worker) {
    if (address_sanitizer || thread_sanitizer || emulated()) {
        GTEST_SKIP() << "the sanitizers and the emulator need more address space than this";
    }
    const std::string preload =
        GetParam() == nullptr ? "" : std::string("LD_PRELOAD=") + GetParam() + " ";
    const scratch_dir dir;
    std::vector<std::string> names;
    std::vector<bytes> contents;
    for (std::size_t i = 0; i < 200; ++i) {
        names.push_back(std::string("r").append(std::to_string(i)));
        contents.push_back(records((64 << 10) + (i * 7919) % (192 << 10)));
        write_file(dir / names.back(), contents.back());
    }
    const auto run_under = [&](int kib, const char* jobs) {
        std::vector<std::string> args = {"-c",
                                         "ulimit -v " + std::to_string(kib) +
                                             " && ulimit -s 64 && " + preload + "exec " +
                                             ZEROSCRUB_FILE_PATH + " -j " + jobs + " \"$@\"",
                                         "sh"};
        args.insert(args.end(), names.begin(), names.end());
        return run_bounded(dir.path(), args);
    };
    int one_thread_works = 0;
    for (int kib = 4000; kib <= 32000 && one_thread_works == 0; kib += 250) {
        one_thread_works = run_under(kib, "1").status == 0 ? kib : 0;
    }
    ASSERT_NE(one_thread_works, 0) << "-j 1 failed under every limit up to 32000 KiB";
    for (std::size_t i = 0; i < names.size(); ++i) {
        write_file(dir / names[i], contents[i]);
    }

    const run_result run = run_under(one_thread_works + 1500, "8");

    EXPECT_EQ(run.status, 0) << one_thread_works + 1500 << " KiB";
    EXPECT_EQ(run.err, "") << one_thread_works + 1500 << " KiB";
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(read_file(dir / names[i]) == scrubbed(contents[i])) << names[i];
    }
}

INSTANTIATE_TEST_SUITE_P(helpers, at_once_short_of_memory,
                         testing::Values(nullptr, PRELOAD_HELD_ENDS_PATH), [](const auto& info) {
                             return std::string(info.param == nullptr ? "as_they_come"
                                                                      : "held_at_their_end");
                         });

// More memory never fails a FILE that less cleans: above the least limit under which a large
// FILE is cleaned, so is it under every limit, alone or after small FILEs. What a thread keeps
// for its next work (its spare buffer, its stretch for small mappings) gives way where memory
// runs short, and a window whose stores find no room is handed out again, halved, as one whose
// bytes find none is.
TEST(at_once, more_memory_fails_no_file_that_less_cleans) {
    if (address_sanitizer || thread_sanitizer || emulated()) {
        GTEST_SKIP() << "the sanitizers and the emulator need more address space than this";
    }
    const scratch_dir dir;
    const bytes small = records(32 << 10);
    const bytes large = records(4 << 20);
    const auto run_under = [&](int kib, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            write_file(dir / name, name == "large" ? large : small);
        }
        std::vector<std::string> args = {"-c",
                                         "ulimit -v " + std::to_string(kib) + " && exec " +
                                             ZEROSCRUB_FILE_PATH + " -j 1 \"$@\"",
                                         "sh"};
        args.insert(args.end(), names.begin(), names.end());
        return run_bounded(dir.path(), args);
    };
    int least = 0;
    for (int kib = 4000; kib <= 32000 && least == 0; kib += 100) {
        least = run_under(kib, {"large"}).status == 0 ? kib : 0;
    }
    ASSERT_NE(least, 0) << "the large FILE failed under every limit up to 32000 KiB";

    for (int kib = least; kib <= least + 1500; kib += 100) {
        for (const std::vector<std::string>& names :
             {std::vector<std::string>{"large"},
              std::vector<std::string>{"small1", "small2", "large"}}) {
            const run_result run = run_under(kib, names);
            EXPECT_EQ(run.status, 0) << kib << " KiB, " << names.size() << " FILEs";
            EXPECT_EQ(run.err, "") << kib << " KiB, " << names.size() << " FILEs";
            EXPECT_TRUE(read_file(dir / "large") == scrubbed(large)) << kib << " KiB";
        }
    }
}

// A helper short of memory leaves its FILE while the other still works on its own, held by the
// preload until the telling thread has waited twice: once for the FILE left, and once more, as
// it is left, for the last helper at work to end. Any check of a FILE by the telling thread in
// between fails with ENOMEM, as it would where the memory that the working helper holds is what
// is missing; worked on only once the helpers have ended, every FILE is cleaned.
TEST(at_once, a_file_left_waits_for_every_helper_at_work) {
    if (address_sanitizer || thread_sanitizer) {
        GTEST_SKIP() << "the sanitizers' own fstat and pthread_cond_wait come before the preload's";
    }
    const scratch_dir dir;
    const bytes content = records(100000);
    for (const char* name : {"a", "b", "c"}) {
        write_file(dir / name, content);
    }

    const run_result run = run_zeroscrub(
        dir.path(), {.args = {"-j", "3", "a", "b", "c"},
                     .program = ZEROSCRUB_FILE_PATH,
                     .environment = {std::string("LD_PRELOAD=") + PRELOAD_LAST_WORKER_PATH}});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_TRUE(read_file(dir / name) == scrubbed(content)) << name;
    }
}

// A helper that runs short of memory halfway through its FILE, its first window's zeros
// replaced or counted, leaves the FILE to the telling thread: the line of -v counts the zeros of
// both turns, every zero the FILE held, and that of --check those of the last turn alone, which
// counts them all again; each as a run that was never short would.
struct halfway_case {
    const char* name;
    const char* option;
    int status;
    std::string line; // of each FILE, after its name
};

void PrintTo(const halfway_case& c, std::ostream* os) {
    *os << c.name;
}

class left_halfway : public testing::TestWithParam<halfway_case> {};

TEST_P(left_halfway, counts_every_zero_once) {
    if (thread_sanitizer) {
        GTEST_SKIP() << "ThreadSanitizer's own fstat and pread come before the preload's";
    }
    const halfway_case& c = GetParam();
    const scratch_dir dir;
    const bytes content = utf16(600000); // zeros in every window
    for (const char* name : {"a", "b"}) {
        write_file(dir / name, content);
    }

    const run_result run = run_zeroscrub(
        dir.path(), {.args = {c.option, "-j", "2", "a", "b"},
                     .program = ZEROSCRUB_FILE_PATH,
                     .environment = {std::string("LD_PRELOAD=") + PRELOAD_SHORT_MIDWAY_PATH,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"}});

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "a: " + c.line + "b: " + c.line);
    const bool cleaned = std::string_view(c.option) == "-v";
    for (const char* name : {"a", "b"}) {
        EXPECT_TRUE(read_file(dir / name) == (cleaned ? scrubbed(content) : content)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(files, left_halfway,
                         testing::Values(halfway_case{"cleaned", "-v", 0,
                                                      "300000 zero bytes replaced\n"},
                                         halfway_case{"checked", "--check", 1,
                                                      "300000 zero bytes, first at offset 1\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A helper gives back what it keeps for its next work (its stretch of small mappings) as it
// takes its last turn, not when its thread ends: else the small FILEs it was done with would stay
// mapped, and the space of those deleted meanwhile taken, for as long as its end waits. The
// preload names a mapping of a file that a helper still holds once its work is done.
TEST(at_once, a_helper_keeps_no_mapping_of_its_files_past_its_work) {
    if (thread_sanitizer) {
        GTEST_SKIP() << "ThreadSanitizer's own pthread_create and mmap come before the preload's";
    }
    const scratch_dir dir;
    const bytes content = utf16(60001);
    std::vector<std::string> args = {"-j", "2"};
    for (int i = 0; i < 8; ++i) {
        args.push_back(std::string("s").append(std::to_string(i)));
        write_file(dir / args.back(), content);
    }

    const run_result run = run_zeroscrub(
        dir.path(), {.args = args,
                     .program = ZEROSCRUB_FILE_PATH,
                     .environment = {std::string("LD_PRELOAD=") + PRELOAD_KEPT_AT_END_PATH,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"}});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (std::size_t i = 2; i < args.size(); ++i) {
        EXPECT_TRUE(read_file(dir / args[i]) == scrubbed(content)) << args[i];
    }
}

// The thread that walks on alone gets the memory of every thread that it started, their stacks
// included, whether they ended or not: the preload fails every buffer and every mapping of a
// file while any of those stacks is still mapped. Helpers then get nothing and give their work
// back, and so does the telling thread while they are there; once they are joined, their stacks
// unmapped, the rest is done, a lone FILE's stretches as several FILEs.
struct stacks_case {
    const char* name;
    const char* jobs;
    std::vector<std::size_t> sizes; // of the FILEs, records
};

class held_stacks : public testing::TestWithParam<stacks_case> {};

TEST_P(held_stacks, the_last_worker_gets_what_every_thread_started_held) {
    if (address_sanitizer || thread_sanitizer) {
        GTEST_SKIP() << "the sanitizers' own pthread_create and mmap come before the preload's";
    }
    if (emulated()) {
        GTEST_SKIP() << "the emulator keeps the room that the program unmaps, so that a stack "
                        "given back still answers msync as mapped";
    }
    const scratch_dir dir;
    std::vector<std::string> args = {"-v", "-j", GetParam().jobs};
    std::vector<bytes> contents;
    std::string expected;
    for (const std::size_t size : GetParam().sizes) {
        const std::string name = std::string("f").append(std::to_string(contents.size()));
        contents.push_back(records(size));
        write_file(dir / name, contents.back());
        args.push_back(name);
        expected += replaced_line(name, static_cast<std::size_t>(std::count(
                                            contents.back().begin(), contents.back().end(), 0)));
    }

    const run_result run = run_zeroscrub(
        dir.path(), {.args = args,
                     .program = ZEROSCRUB_FILE_PATH,
                     .environment = {std::string("LD_PRELOAD=") + PRELOAD_HELD_STACKS_PATH}});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_TRUE(read_file(dir / std::string("f").append(std::to_string(i))) ==
                    scrubbed(contents[i]))
            << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, held_stacks,
    testing::Values(stacks_case{"a_lone_file_by_four_threads", "4", {(16 << 20) + 5000}},
                    stacks_case{"several_files_at_once", "3", {4095, 60001, 100000, 5000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two names of one file, a and its hard link b, then c: the thread that took a learns what a is
// only once the thread that took b has asked about a itself, as it must before it works on b,
// or once it asks about c, where it did not. b must wait for a all the same, as without -j.
TEST(at_once, a_later_name_waits_for_an_earlier_one_not_yet_asked_about) {
    const scratch_dir dir;
    const bytes content = records(300000);
    write_file(dir / "a", content);
    std::filesystem::create_hard_link(dir / "a", dir / "b");
    write_file(dir / "c", content);
    const std::size_t zeros =
        static_cast<std::size_t>(std::count(content.begin(), content.end(), 0));
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + PRELOAD_STAT_ORDER_PATH,
                                            "STAT_HELD=a", "STAT_RELEASED_BY=c"};
    if (address_sanitizer) {
        environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }

    const run_result run = run_zeroscrub(dir.path(), {.args = {"-v", "-j", "2", "a", "b", "c"},
                                                      .program = ZEROSCRUB_FILE_PATH,
                                                      .environment = environment});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              replaced_line("a", zeros) + replaced_line("b", 0) + replaced_line("c", zeros));
    EXPECT_TRUE(read_file(dir / "a") == scrubbed(content));
}

} // namespace
