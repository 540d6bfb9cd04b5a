// zeroscrub when the system fails it, when it is killed, and when another process changes the
// file under it: no crash, every failure after the open reported, and the file holding nothing
// but its own bytes and spaces where zeros were.

#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A sparse file far larger than the file system: filling its holes runs out of space, which
// the stores into them meet as a fault in their mapping.
TEST_F(tmpfs, full_disk_is_reported_and_only_zeros_change) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string path = dir_ / "content2.txt";
    constexpr std::size_t size = 4 << 20;
    std::vector<std::pair<std::size_t, bytes>> pieces;
    for (std::size_t i = 0; i < size; i += 256 << 10) {
        pieces.emplace_back(i, bytes{'R'});
    }
    const bytes content = write_sparse_file(path, size, pieces);

    const run_result run = run_zeroscrub(dir_.path());

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, error_line(ENOSPC));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(only_zeros_replaced(content, read_file(path)));
}

TEST_F(tmpfs, read_only_file_system_is_not_found_and_nothing_changes) {
    const bytes content = {'a', 0, 'b', 0};
    write_file(dir_ / "content2.txt", content);
    ASSERT_TRUE(remount_read_only(dir_.path())) << std::strerror(errno);

    const run_result run = run_zeroscrub(dir_.path());

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_found_line);
    EXPECT_EQ(read_file(dir_ / "content2.txt"), content);
}

int byte_at(const std::string& path, off_t offset) {
    unsigned char byte = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read_one = fd >= 0 && pread(fd, &byte, 1, offset) == 1;
    if (fd >= 0) {
        close(fd);
    }
    return read_one ? byte : -1;
}

// Big enough that a run takes a while: the moments below fall inside it.
constexpr std::size_t big_file = (192 << 20) / test_size_divisor;
constexpr int moments_us[] = {0, 2000, 10000, 40000};

struct big_shape {
    const char* name;
    bytes (*make)(std::size_t);
};

void PrintTo(const big_shape& shape, std::ostream* os) {
    *os << shape.name;
}

const big_shape big_shapes[] = {
    {"records", records},
    {"zeros", [](std::size_t size) { return bytes(size, 0); }},
};

// The walk by one thread, and by eight, each taking stretches in turn.
const char* const thread_counts[] = {"1", "8"};

run_options with_threads(const char* threads) {
    return {.environment = {std::string("ZEROSCRUB_THREADS=") + threads}};
}

std::string name_of(const char* threads) {
    return std::string(threads) + (std::string_view(threads) == "1" ? "_thread" : "_threads");
}

class interrupted : public testing::TestWithParam<std::tuple<big_shape, const char*>> {
  protected:
    void SetUp() override {
        content_ = std::get<0>(GetParam()).make(big_file);
        path_ = dir_ / "content2.txt";
        options_ = with_threads(std::get<1>(GetParam()));
    }
    scratch_dir dir_;
    std::string path_;
    bytes content_;
    run_options options_;
};

// Killed at any moment, a run leaves only zeros replaced, and the next run finishes the job.
TEST_P(interrupted, kill_at_any_moment_loses_nothing) {
    for (const int moment : moments_us) {
        write_file(path_, content_);
        child run(dir_.path(), options_);
        if (run.wait_for_open(path_)) {
            usleep(moment);
            run.kill();
        }
        run.finish();
        EXPECT_TRUE(only_zeros_replaced(content_, read_file(path_))) << "killed after " << moment;

        EXPECT_EQ(run_zeroscrub(dir_.path()).status, 0);
        EXPECT_TRUE(read_file(path_) == scrubbed(content_)) << "killed after " << moment;
    }
}

// Appended while it runs, bytes past the length at the open are left as they come.
TEST_P(interrupted, bytes_appended_meanwhile_are_left_intact) {
    const bytes tail = mixed_bytes(1 << 20, 3, 5);
    const auto first_zero =
        static_cast<off_t>(std::find(content_.begin(), content_.end(), 0) - content_.begin());
    for (const int moment : moments_us) {
        write_file(path_, content_);
        child run(dir_.path(), options_);
        // The length is learned right after the open, before the first zero is replaced: a
        // byte appended before then is rightly part of the file, so the appends wait for that
        // replacement, the first sign that the run knows where the file ends.
        ASSERT_TRUE(
            run.wait_until([this, first_zero] { return byte_at(path_, first_zero) == ' '; }));
        usleep(moment);
        const int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        close(fd);
        const run_result result = run.finish();

        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 0) << result.err;
        bytes expected = scrubbed(content_);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_TRUE(read_file(path_) == expected) << "appended after " << moment;
    }
}

INSTANTIATE_TEST_SUITE_P(shapes, interrupted,
                         testing::Combine(testing::ValuesIn(big_shapes),
                                          testing::ValuesIn(thread_counts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    name_of(std::get<1>(info.param));
                         });

class shortened : public testing::TestWithParam<const char*> {};

// Shortened while it runs, through stretches that other threads hold: no death by SIGBUS, the
// failure reported or none, and the file is not grown back.
TEST_P(shortened, file_is_not_grown_back) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(big_file);
    constexpr off_t short_length = big_file / 3;
    for (const int moment : moments_us) {
        write_file(path, content);
        child run(dir.path(), with_threads(GetParam()));
        ASSERT_TRUE(run.wait_for_open(path));
        usleep(moment);
        ASSERT_EQ(truncate(path.c_str(), short_length), 0);
        const run_result result = run.finish();

        EXPECT_EQ(result.signal, 0) << "shortened after " << moment;
        EXPECT_TRUE(result.status == 0 ||
                    (result.status == 2 && result.err.starts_with("Error while cleaning")))
            << result.status << " " << result.err;
        const bytes after = read_file(path);
        ASSERT_EQ(after.size(), static_cast<std::size_t>(short_length))
            << "shortened after " << moment;
        EXPECT_TRUE(
            only_zeros_replaced(bytes(content.begin(), content.begin() + short_length), after));
    }
}

INSTANTIATE_TEST_SUITE_P(walks, shortened, testing::ValuesIn(thread_counts),
                         [](const auto& info) { return name_of(info.param); });

// A fault in a mapping that no page can be put in place of: the line names the work, that of
// zeroscrub as that of each file of zeroscrub-file, and the run ends with status 2.
TEST(unsurvivable_fault, is_reported_with_the_work_named) {
    if (address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer takes SIGBUS for itself, and must be loaded first";
    }
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const std::vector<std::string> preload = {std::string("LD_PRELOAD=") +
                                              PRELOAD_NO_FAULT_PAGE_PATH};
    write_file(dir / "content2.txt", mixed_bytes(300000, 3, 8));
    write_file(dir / "first.dat", bytes(300000, 'a'));
    write_file(dir / "second.dat", mixed_bytes(300000, 3, 9));

    const run_result run = run_zeroscrub(dir.path(), {.environment = preload});
    const run_result named = run_zeroscrub(dir.path(), {.args = {"first.dat", "second.dat"},
                                                        .program = ZEROSCRUB_FILE_PATH,
                                                        .environment = preload});

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, error_line(ENOMEM));
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.err,
              "zeroscrub-file: second.dat: " + std::string(std::strerror(ENOMEM)) + "\n");
}

// Threads asked for under a limit on address space, from just above the least that one thread
// needs, where the stacks of the threads started leave the one that walks on alone little room,
// to one with room for all: the run cleans the file as one thread does, whatever each thread
// could get.
TEST(limits, threads_under_a_limit_on_address_space_do_what_one_does) {
    if (address_sanitizer || thread_sanitizer) {
        GTEST_SKIP() << "the sanitizers reserve far more address space than these limits";
    }
    if (emulated()) {
        GTEST_SKIP() << "the emulator needs more address space than these limits leave";
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(64 << 20);
    const bytes clean = scrubbed(content);
    const auto run_under = [&](int kib, const std::string& program) {
        write_file(path, content);
        const std::string script = "ulimit -v " + std::to_string(kib) +
                                   " && export ZEROSCRUB_THREADS=8 && exec " + program;
        return run_zeroscrub(dir.path(), {.args = {"-c", script}, .program = "/bin/sh"});
    };
    const std::string one_thread = std::string(ZEROSCRUB_FILE_PATH) + " -j 1 content2.txt";
    int least = 4000;
    while (least < 24000 && run_under(least, one_thread).status != 0) {
        least += 1000;
    }
    // Each step lets one more thread's default stack in, or the room it leaves shrink.
    std::vector<int> limits;
    for (int kib = least + 1000; kib <= least + 12000; kib += 1000) {
        limits.push_back(kib);
    }
    for (int kib = 38000; kib <= 80000; kib += 14000) {
        limits.push_back(kib);
    }
    for (const int kib : limits) {
        for (const std::string& program : {std::string(ZEROSCRUB_FILE_PATH) + " -j 8 content2.txt",
                                           std::string(ZEROSCRUB_PATH)}) {
            const run_result run = run_under(kib, program);
            EXPECT_EQ(run.status, 0) << kib << " KiB, " << program << ": " << run.err;
            EXPECT_EQ(run.err, "") << kib << " KiB, " << program;
            EXPECT_TRUE(read_file(path) == clean) << kib << " KiB, " << program;
        }
    }
}

// Eight threads clean wherever one does: at the least limit on address space under which
// -j 1 cleans, found for the run at hand by halving to a page, and at limits above it up to
// 1.6 MiB more, -j 8 cleans too, a lone FILE walked by eight threads as FILEs of mixed shapes and
// sizes worked on eight at once. Threads that cannot start or get memory leave their work to the
// thread that walks on alone, which gets then all that they held: their stacks, buffers and
// stretches kept for small mappings. (64 MiB of records failed with -j 8 in bands of 5,850 and
// 5,950 KiB, 10 runs of 10 each, which -j 1 cleaned every time.)
// The contents are made by the test that runs: a parameter is made in every test process, and
// these 40 MiB took most of each one's start under the sanitizers and qemu.
struct limit_case {
    const char* name;
    std::vector<bytes> (*make)();
};

class eight_threads : public testing::TestWithParam<limit_case> {};

TEST_P(eight_threads, clean_under_every_limit_that_one_cleans_under) {
    if (address_sanitizer || thread_sanitizer) {
        GTEST_SKIP() << "the sanitizers reserve far more address space than these limits";
    }
    if (emulated()) {
        GTEST_SKIP() << "the emulator needs more address space than these limits leave";
    }
    const scratch_dir dir;
    const std::vector<bytes> contents = GetParam().make();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        names.push_back(std::string("f").append(std::to_string(i)));
    }
    const auto run_under = [&](int kib, const char* jobs) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            write_file(dir / names[i], contents[i]);
        }
        std::vector<std::string> args = {"-c",
                                         "ulimit -v " + std::to_string(kib) + " && exec " +
                                             ZEROSCRUB_FILE_PATH + " -j " + jobs + " \"$@\"",
                                         "sh"};
        args.insert(args.end(), names.begin(), names.end());
        return run_zeroscrub(dir.path(), {.args = args, .program = "/bin/sh"});
    };
    const auto cleans_under = [&](int kib, const char* jobs) {
        return run_under(kib, jobs).status == 0;
    };
    int fails = 4000;
    int cleans = 32000;
    ASSERT_TRUE(cleans_under(cleans, "1")) << "-j 1 failed under " << cleans << " KiB";
    while (cleans - fails > 4) {
        const int middle = (fails + cleans) / 2;
        (cleans_under(middle, "1") ? cleans : fails) = middle;
    }

    // Just below, where memory runs out for some of what the threads ask, a run fails with its
    // line and status, and never ends the process (the standard nothrow allocation did: status
    // 134, "terminate called without an active exception", 60 KiB below that least limit).
    for (int below = 4; below <= 400; below += 8) {
        const run_result run = run_under(cleans - below, "8");
        if (run.status == 127) {
            continue; // the loader found no room for the libraries: the program never ran
        }
        EXPECT_EQ(run.signal, 0) << cleans - below << " KiB: " << run.err;
        EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 2)
            << cleans - below << " KiB: status " << run.status << ", " << run.err;
    }
    for (const int above : {0,   4,   8,   16,  32,   64,   128,  200,  300,  400,  500,
                            600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500, 1600}) {
        const int kib = cleans + above;
        EXPECT_TRUE(cleans_under(kib, "8")) << kib << " KiB; -j 1 cleans from " << cleans;
        for (std::size_t i = 0; i < names.size(); ++i) {
            ASSERT_TRUE(read_file(dir / names[i]) == scrubbed(contents[i]))
                << names[i] << ", " << kib << " KiB";
        }
    }
}

// FILEs of each shape, of sizes that are no multiple of a page among them.
std::vector<bytes> mixed_files() {
    std::vector<bytes> files;
    const std::size_t sizes[] = {4095, 5000, 60001, 65536, 12345, 200000, (1 << 20) + 1, 3 << 20};
    for (std::size_t i = 0; i < 24; ++i) {
        const std::size_t size = sizes[i % std::size(sizes)];
        bytes content = records(size);
        switch (i % 4) {
        case 1: // UTF-16 text, kept small: under these limits its stores are written a byte apiece
            content.assign(std::min<std::size_t>(size, 60001), 0);
            for (std::size_t k = 0; k < content.size(); k += 2) {
                content[k] = 'a';
            }
            break;
        case 2: // zeros
            std::fill(content.begin(), content.end(), 0);
            break;
        case 3: // text without a zero
            std::replace(content.begin(), content.end(), static_cast<unsigned char>(0),
                         static_cast<unsigned char>('x'));
            break;
        default:
            break;
        }
        files.push_back(std::move(content));
    }
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    limits, eight_threads,
    testing::Values(limit_case{"a_lone_file",
                               [] { return std::vector<bytes>{records((24 << 20) + 5000)}; }},
                    limit_case{"mixed_files_at_once", mixed_files}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// A limit on file sizes below the file's length, and not on a window's edge: the write that
// straddles it is cut short there, the rest of it fails and says so, rather than the process
// dying of SIGXFSZ, and every byte below the limit is cleaned. By one thread: with several,
// the failure stops the others wherever they are. A set-user-ID file, whose holes are written
// rather than stored (stores never meet the limit: they cannot grow the file).
TEST(limits, file_size_limit_is_reported) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    constexpr std::size_t size = 8 << 20;
    constexpr std::size_t limit = (1 << 20) + 1000;
    const bytes content = write_sparse_file(path, size, {{0, {'a', 0, 'b'}}});
    ASSERT_EQ(chmod(path.c_str(), 04644), 0) << std::strerror(errno);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0) << std::strerror(errno);

    const run_result run = run_zeroscrub(dir.path(), with_threads("1"));
    setrlimit(RLIMIT_FSIZE, &before);

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, error_line(EFBIG));
    const bytes after = read_file(path);
    ASSERT_EQ(after.size(), size);
    EXPECT_TRUE(bytes(after.begin(), after.begin() + limit) ==
                scrubbed(bytes(content.begin(), content.begin() + limit)));
    EXPECT_TRUE(bytes(after.begin() + limit, after.end()) ==
                bytes(content.begin() + limit, content.end()));
}

// Under a limit on address space, from one that leaves no room for the program's libraries up
// to one with room to spare: whatever the limit, the run never aborts. It cleans the file, or
// says why not with the usual line and status, and only zeros change.
TEST(limits, no_limit_on_address_space_aborts_a_run) {
    if (address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than these limits";
    }
    if (emulated()) {
        GTEST_SKIP() << "the emulator needs more address space than these limits leave";
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = records(8 << 20);
    constexpr int top_kib = 16000;
    for (int kib = 4000; kib <= top_kib; kib += 100) {
        write_file(path, content);
        const std::string script =
            "ulimit -v " + std::to_string(kib) + " && exec " + ZEROSCRUB_PATH;
        const run_result run =
            run_zeroscrub(dir.path(), {.args = {"-c", script}, .program = "/bin/sh"});
        if (run.status == 127) {
            // The loader found no room for the libraries or their thread-local data, and says
            // so with this status, which the program itself never gives: it never ran.
            continue;
        }
        EXPECT_EQ(run.signal, 0) << kib << " KiB: " << run.err;
        if (run.status == 0) {
            EXPECT_EQ(run.err, "") << kib << " KiB";
            EXPECT_TRUE(read_file(path) == scrubbed(content)) << kib << " KiB";
        } else if (run.status == 1) {
            EXPECT_EQ(run.err, not_found_line) << kib << " KiB";
        } else {
            EXPECT_EQ(run.status, 2) << kib << " KiB: " << run.err;
            EXPECT_EQ(run.err, error_line(ENOMEM)) << kib << " KiB";
        }
        EXPECT_TRUE(only_zeros_replaced(content, read_file(path))) << kib << " KiB";
        if (kib == top_kib) {
            EXPECT_EQ(run.status, 0) << "with room to spare: " << run.err;
        }
    }
}

namespace {

// Reads of a file that fail with EIO once it is open, as the preloaded library makes them, on
// their own and beside a good FILE holding zeros: the status is 2 whatever else was found, the
// file is named with the reason, and the good FILE is still checked or cleaned.
struct read_fails_case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string failing; // the file whose reads fail
    std::string out;
};

void PrintTo(const read_fails_case& given, std::ostream* os) {
    *os << given.name;
}

// The good FILE: two zeros, the first at offset 1.
const bytes good_content = {'a', 0, 'b', 0};

const read_fails_case read_fails_cases[] = {
    {"zeroscrub", ZEROSCRUB_PATH, {}, "content2.txt", ""},
    {"cleaning", ZEROSCRUB_FILE_PATH, {"bad"}, "bad", ""},
    {"check", ZEROSCRUB_FILE_PATH, {"--check", "bad"}, "bad", ""},
    {"verbose", ZEROSCRUB_FILE_PATH, {"-v", "bad"}, "bad", ""},
    {"cleaning_at_once", ZEROSCRUB_FILE_PATH, {"-j", "2", "bad", "good"}, "bad", ""},
    {"check_at_once",
     ZEROSCRUB_FILE_PATH,
     {"--check", "-j", "2", "bad", "good"},
     "bad",
     "good: 2 zero bytes, first at offset 1\n"},
};

bool names(const std::vector<std::string>& args, const char* arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

// The preloaded library, told which file to fail; AddressSanitizer, which wants to be loaded
// first, is let run after it: its own pread and mmap are reached through it.
std::vector<std::string> read_failing(const std::string& name) {
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + PRELOAD_READ_FAILS_PATH,
                                            "READ_FAILS=" + name};
    if (address_sanitizer) {
        environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    return environment;
}

class read_fails_after_open : public testing::TestWithParam<read_fails_case> {};

TEST_P(read_fails_after_open, fails_the_run_and_changes_nothing_in_the_file) {
    const read_fails_case& given = GetParam();
    const scratch_dir dir;
    const bytes content = {'x', 0, 'y', 0, 0};
    write_file(dir / given.failing, content);
    write_file(dir / "good", good_content);

    const run_result run = run_zeroscrub(
        dir.path(),
        {.args = given.args, .program = given.program, .environment = read_failing(given.failing)});

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, given.program == ZEROSCRUB_PATH
                           ? error_line(EIO)
                           : "zeroscrub-file: bad: " + std::string(std::strerror(EIO)) + "\n");
    EXPECT_EQ(run.out, given.out);
    EXPECT_TRUE(read_file(dir / given.failing) == content);
    const bool cleaned = names(given.args, "good") && !names(given.args, "--check");
    EXPECT_TRUE(read_file(dir / "good") == (cleaned ? scrubbed(good_content) : good_content));
}

INSTANTIATE_TEST_SUITE_P(cases, read_fails_after_open, testing::ValuesIn(read_fails_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
