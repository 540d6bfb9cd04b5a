// zeroscrub-file --keep-date and --sync as a process: the times of a FILE kept to the
// nanosecond however it is written, a failure to set them back or to flush a FILE told as that
// FILE's, and nothing done where nothing was written.

#include "faulty_file.hpp"
#include "parallel_scrub.hpp"
#include "stretch_cursor.hpp"
#include "support.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Times long past with odd nanoseconds, so that one rounded to the microsecond or the second,
// or left as the clock has it now, shows.
constexpr timespec old_access = {978312345, 123456789};
constexpr timespec old_modification = {978398765, 987654321};

void set_old_times(const std::string& path) {
    const timespec times[2] = {old_access, old_modification};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

struct times_now {
    timespec access{};
    timespec modification{};
};

times_now times_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_atim, st.st_mtim};
}

bool same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string shown(const timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

testing::AssertionResult keeps_old_times(const std::string& path) {
    const times_now now = times_of(path);
    if (same(now.access, old_access) && same(now.modification, old_modification)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << path << ": access " << shown(now.access) << ", modification "
           << shown(now.modification) << "; kept would be " << shown(old_access) << ", "
           << shown(old_modification);
}

run_result run_zeroscrub_file(const std::string& dir, const std::vector<std::string>& args,
                              std::vector<std::string> environment = {},
                              bool unprivileged = false) {
    return run_zeroscrub(dir, {.args = args,
                               .unprivileged = unprivileged,
                               .program = ZEROSCRUB_FILE_PATH,
                               .environment = std::move(environment)});
}

const bytes sample = {'a', 0, 0, 'b', 0};
const bytes no_zero = {'t', 'e', 'x', 't', '\n'};

struct keep_case {
    const char* name;
    std::vector<std::string> args; // the FILEs among them are f, g and h
    // Made by the test of the case alone: a table's contents are made in every process of the
    // suite, each test's and the listing's, and the largest took a second and more of each
    // under the sanitizers and qemu.
    bytes (*content_f)();
    bool f_set_id = false; // set-user-ID: written, never stored through a mapping
    std::string out{};
};

void PrintTo(const keep_case& given, std::ostream* os) {
    *os << given.name;
}

const keep_case keep_cases[] = {
    {"written", {"-k", "f"}, [] { return sample; }},
    {"long_option", {"--keep-date", "f"}, [] { return sample; }},
    {"cut_short", {"--k", "f"}, [] { return sample; }},
    {"stored_through_a_mapping", {"-k", "f"}, [] { return utf16(std::size_t{1} << 20); }},
    {"set_id_file_written", {"-k", "f"}, [] { return utf16(std::size_t{1} << 16); }, true},
    {"walked_by_threads",
     {"-k", "-j", "4", "f"},
     [] { return mixed_bytes(std::size_t{24} << 20, 3, 7); }},
    {"several_at_once",
     {"-k", "-j", "3", "f", "g", "h"},
     [] { return utf16(std::size_t{1} << 16); }},
    {"named_twice_at_once", {"-k", "-j", "2", "f", "f"}, [] { return sample; }},
    {"with_sync", {"-k", "--sync", "f", "g"}, [] { return sample; }},
    {"verbose",
     {"-kv", "f", "h"},
     [] { return sample; },
     false,
     "f: 3 zero bytes replaced" + line_end + "h: 0 zero bytes replaced" + line_end},
    {"check",
     {"-k", "--check", "f"},
     [] { return sample; },
     false,
     "f: 3 zero bytes, first at offset 1" + line_end},
};

class keep_date : public testing::TestWithParam<keep_case> {};

// g holds zeros too; h holds none, so nothing is written to it, and its times are kept all the
// same: its access time, which the reading moves on most mounts, is set back.
TEST_P(keep_date, keeps_both_times_to_the_nanosecond) {
    const keep_case& given = GetParam();
    const bytes content_f = given.content_f();
    const scratch_dir dir;
    write_file(dir / "f", content_f);
    write_file(dir / "g", sample);
    write_file(dir / "h", no_zero);
    if (given.f_set_id) {
        ASSERT_EQ(chmod((dir / "f").c_str(), 04644), 0);
    }
    for (const char* name : {"f", "g", "h"}) {
        set_old_times(dir / name);
    }

    const run_result run = run_zeroscrub_file(dir.path(), given.args);

    const bool check =
        std::find(given.args.begin(), given.args.end(), "--check") != given.args.end();
    EXPECT_EQ(run.status, check ? 1 : 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, given.out);
    // The times first: reading the file here would move its access time.
    for (const char* name : {"f", "g", "h"}) {
        if (std::find(given.args.begin(), given.args.end(), name) == given.args.end()) {
            continue;
        }
        // --check changes nothing, the times neither: only the modification time is sure.
        if (check) {
            EXPECT_TRUE(same(times_of(dir / name).modification, old_modification));
        } else {
            EXPECT_TRUE(keeps_old_times(dir / name));
        }
    }
    EXPECT_TRUE(read_file(dir / "f") == (check ? content_f : scrubbed(content_f)));
}

INSTANTIATE_TEST_SUITE_P(cases, keep_date, testing::ValuesIn(keep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A hard link is the same file: its times, kept for the first name, are the ones at the open of
// the second.
TEST(keep_date_of_links, keeps_the_times_of_a_file_named_by_two_links) {
    const scratch_dir dir;
    write_file(dir / "f", sample);
    ASSERT_EQ(link((dir / "f").c_str(), (dir / "link").c_str()), 0);
    set_old_times(dir / "f");

    const run_result run = run_zeroscrub_file(dir.path(), {"-kv", "-j", "2", "f", "link"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "f: 3 zero bytes replaced" + line_end + "link: 0 zero bytes replaced" + line_end);
    EXPECT_TRUE(keeps_old_times(dir / "f"));
    EXPECT_TRUE(read_file(dir / "f") == scrubbed(sample));
}

// An access time later than the modification and change times, and less than a day old, is one
// that the reading does not move under relatime: the cleaning moves the modification time alone,
// and that one is set back all the same.
TEST(keep_date_of_one_time_moved, sets_back_a_modification_time_that_moved_alone) {
    const scratch_dir dir;
    write_file(dir / "f", sample);
    timespec now{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    const timespec later_access = {now.tv_sec + 3600, 123456789};
    const timespec times[2] = {later_access, old_modification};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0) << std::strerror(errno);

    const run_result run = run_zeroscrub_file(dir.path(), {"-k", "f"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const times_now kept = times_of(dir / "f");
    EXPECT_TRUE(same(kept.access, later_access)) << shown(kept.access);
    EXPECT_TRUE(same(kept.modification, old_modification)) << shown(kept.modification);
    EXPECT_TRUE(read_file(dir / "f") == scrubbed(sample));
}

// Where neither time moved, none is set, so that the change time, which any setting of the times
// moves, stays as well.
TEST(keep_date_of_times_unmoved, leaves_the_change_time_alone) {
    const scratch_dir dir;
    const std::string path = dir / "f";
    write_file(path, sample);
    set_old_times(path);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Once the clock that stamps the change time has passed the one the file has, any change
    // time set is another.
#if defined(CLOCK_REALTIME_COARSE)
    constexpr clockid_t stamp_clock = CLOCK_REALTIME_COARSE;
#else
    constexpr clockid_t stamp_clock = CLOCK_REALTIME;
#endif
    timespec now{};
    do {
        ASSERT_EQ(clock_gettime(stamp_clock, &now), 0);
    } while (now.tv_sec < before.st_ctim.tv_sec ||
             (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec));
    os_error error = 0;
    const std::unique_ptr<os_file> file = os_open(path.c_str(), error);
    ASSERT_NE(file, nullptr) << os_error_text(error);

    EXPECT_EQ(file->keep_times(), 0);
    EXPECT_EQ(file->close(), 0);

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_TRUE(same(after.st_ctim, before.st_ctim))
        << shown(after.st_ctim) << " after " << shown(before.st_ctim);
    EXPECT_TRUE(keeps_old_times(path));
}

// Without -k a FILE written gets the time of its cleaning; one without zeros is not written and
// keeps its modification time (its access time is the mount's to move).
TEST(without_keep_date, the_modification_time_moves_only_where_zeros_were_replaced) {
    const scratch_dir dir;
    write_file(dir / "f", sample);
    write_file(dir / "h", no_zero);
    set_old_times(dir / "f");
    set_old_times(dir / "h");

    const run_result run = run_zeroscrub_file(dir.path(), {"f", "h"});

    EXPECT_EQ(run.status, 0);
    EXPECT_GT(times_of(dir / "f").modification.tv_sec, old_modification.tv_sec + 86400);
    EXPECT_TRUE(same(times_of(dir / "h").modification, old_modification));
}

// The preloaded library that fails fsync or futimens for the FILE named; AddressSanitizer,
// which wants to be loaded first, is let run after it.
std::vector<std::string> finish_failing(const std::string& variable, const std::string& name,
                                        const std::string& log) {
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + PRELOAD_FINISH_FAILS_PATH,
                                            variable + "=" + name, "FINISH_LOG=" + log};
    if (address_sanitizer) {
        environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    return environment;
}

std::string log_of(const std::string& path) {
    const bytes content = read_file(path);
    return {content.begin(), content.end()};
}

struct finish_case {
    const char* name;
    const char* variable; // FSYNC_FAILS or TIMES_FAIL
    const char* failing;  // the FILE that the call fails for
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out;
    bool attempted; // whether the call that fails was made for it
    bytes bad = {'x', 0, 'y', 0};
};

void PrintTo(const finish_case& given, std::ostream* os) {
    *os << given.name;
}

const std::string flush_failed = "zeroscrub-file: bad: " + std::string(std::strerror(EIO));
const std::string times_failed =
    "zeroscrub-file: bad: cannot set its times back: " + std::string(std::strerror(EPERM));

// bad and good hold zeros, clean holds none.
const finish_case finish_cases[] = {
    {"flush_fails",
     "FSYNC_FAILS",
     "bad",
     {"--sync", "bad", "good"},
     2,
     flush_failed + line_end,
     "",
     true},
    {"flush_fails_at_once",
     "FSYNC_FAILS",
     "bad",
     {"--sync", "-j", "2", "good", "bad", "clean"},
     2,
     flush_failed + line_end,
     "",
     true},
    {"flush_fails_verbose",
     "FSYNC_FAILS",
     "bad",
     {"--sync", "-v", "bad", "good"},
     2,
     flush_failed + line_end,
     "good: 2 zero bytes replaced" + line_end,
     true},
    {"flush_fails_cut_short",
     "FSYNC_FAILS",
     "bad",
     {"--s", "bad"},
     2,
     flush_failed + line_end,
     "",
     true},
    {"flush_fails_stored_through_a_mapping",
     "FSYNC_FAILS",
     "bad",
     {"--sync", "bad"},
     2,
     flush_failed + line_end,
     "",
     true,
     utf16(std::size_t{1} << 20)},
    {"no_flush_without_sync", "FSYNC_FAILS", "bad", {"bad", "good"}, 0, "", "", false},
    {"no_flush_with_check",
     "FSYNC_FAILS",
     "bad",
     {"--sync", "--check", "bad"},
     1,
     "",
     "bad: 2 zero bytes, first at offset 1" + line_end,
     false},
    {"no_flush_where_nothing_was_written",
     "FSYNC_FAILS",
     "clean",
     {"--sync", "clean", "good"},
     0,
     "",
     "",
     false},
    {"times_not_set_back",
     "TIMES_FAIL",
     "bad",
     {"-k", "bad", "good"},
     2,
     times_failed + line_end,
     "",
     true},
    {"times_not_set_back_at_once",
     "TIMES_FAIL",
     "bad",
     {"-k", "-j", "2", "bad", "good"},
     2,
     times_failed + line_end,
     "",
     true},
    {"times_not_set_back_before_a_flush_that_fails",
     "TIMES_FAIL",
     "bad",
     {"-kv", "--sync", "bad", "good"},
     2,
     times_failed + line_end,
     "good: 2 zero bytes replaced" + line_end,
     true},
    {"times_left_without_keep_date", "TIMES_FAIL", "bad", {"bad", "good"}, 0, "", "", false},
    {"times_left_with_check",
     "TIMES_FAIL",
     "bad",
     {"-k", "--check", "bad"},
     1,
     "",
     "bad: 2 zero bytes, first at offset 1" + line_end,
     false},
};

class finish_fails : public testing::TestWithParam<finish_case> {};

// The FILE whose last step fails is cleaned all the same, the others as ever; the failure is
// told as that FILE's, with the system's reason, and the exit status is that of a failed write.
TEST_P(finish_fails, is_told_as_the_files_failure_and_the_run_goes_on) {
    const finish_case& given = GetParam();
    const scratch_dir dir;
    const scratch_dir elsewhere;
    write_file(dir / "bad", given.bad);
    write_file(dir / "good", {'a', 0, 'b', 0});
    write_file(dir / "clean", no_zero);
    const std::string log = elsewhere / "log";
    write_file(log, {});

    const run_result run = run_zeroscrub_file(dir.path(), given.args,
                                              finish_failing(given.variable, given.failing, log));

    EXPECT_EQ(run.status, given.status);
    EXPECT_EQ(run.err, given.err);
    EXPECT_EQ(run.out, given.out);
    const auto named = [&](const char* name) {
        return std::find(given.args.begin(), given.args.end(), name) != given.args.end();
    };
    EXPECT_TRUE(read_file(dir / "bad") ==
                (named("--check") || !named("bad") ? given.bad : scrubbed(given.bad)));
    EXPECT_TRUE(read_file(dir / "good") ==
                (named("good") ? bytes{'a', ' ', 'b', ' '} : bytes{'a', 0, 'b', 0}));
    EXPECT_EQ(!log_of(log).empty(), given.attempted) << log_of(log);
}

INSTANTIATE_TEST_SUITE_P(cases, finish_fails, testing::ValuesIn(finish_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Times of one's choosing are the owner's to set: a user who may write to another's FILE cleans
// it, and is told that its times could not be kept, as touch and cp -p tell it.
TEST(keep_date_of_another_owner, cleans_the_file_and_tells_that_its_times_were_not_kept) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make a file that another user may write but not own";
    }
    const scratch_dir dir;
    write_file(dir / "theirs", sample);
    ASSERT_EQ(chmod((dir / "theirs").c_str(), 0666), 0);
    set_old_times(dir / "theirs");

    const run_result run = run_zeroscrub_file(dir.path(), {"-k", "theirs"}, {}, true);

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zeroscrub-file: theirs: cannot set its times back: " +
                           std::string(std::strerror(EPERM)) + line_end);
    EXPECT_TRUE(read_file(dir / "theirs") == scrubbed(sample));
    EXPECT_FALSE(same(times_of(dir / "theirs").modification, old_modification));
}

// The walk's last steps, in the work file itself: the times are set back and then the file is
// flushed, once, after every write and store of every thread has reached it, whichever way they
// went; a failure of either fails the close, and the other is done all the same.
struct last_steps_case {
    const char* name;
    open_file::options options;
    unsigned threads;
    call failing; // call::count for none
};

void PrintTo(const last_steps_case& given, std::ostream* os) {
    *os << given.name;
}

constexpr std::size_t kib = 1024;
constexpr open_file::options small_windows = {
    .window_size = 4 * kib, .mapping_size = 16 * kib, .keep_times = true, .flush = true};

const last_steps_case last_steps_cases[] = {
    {"stored_by_one_thread", small_windows, 1, call::count},
    {"stored_by_threads", small_windows, 4, call::count},
    {"written_by_threads",
     {.window_size = 4 * kib,
      .mapping_size = 16 * kib,
      .map_stores = false,
      .keep_times = true,
      .flush = true},
     4,
     call::count},
    {"read_into_the_buffer",
     {.window_size = 4 * kib,
      .mapping_size = 16 * kib,
      .map_reads = false,
      .keep_times = true,
      .flush = true},
     1,
     call::count},
    {"flush_fails", small_windows, 4, call::flush},
    {"times_not_set_back", small_windows, 4, call::keep_times},
};

class last_steps : public testing::TestWithParam<last_steps_case> {};

TEST_P(last_steps, come_after_every_store_and_write) {
    const last_steps_case& given = GetParam();
    const scratch_dir dir;
    const std::string path = dir / "f";
    const bytes content = records(128 * kib);
    write_file(path, content);
    fault_plan plan;
    if (given.failing != call::count) {
        plan.failures.push_back({given.failing, 1, given.failing == call::flush ? EIO : EPERM});
    }
    const faulty_file* calls = nullptr;
    bool times_first = false;
    plan.actions.push_back({call::flush, 1, [&] {
                                EXPECT_TRUE(read_file(path) == scrubbed(content));
                                times_first = calls->calls(call::keep_times) == 1;
                            }});
    plan.actions.push_back(
        {call::keep_times, 1, [&] { EXPECT_TRUE(read_file(path) == scrubbed(content)); }});
    os_error error = 0;
    auto counted = std::make_unique<faulty_file>(os_open(path.c_str(), error), std::move(plan));
    calls = counted.get();
    open_file file(std::move(counted), error, given.options);
    ASSERT_TRUE(file.is_open()) << os_error_text(error);
    scrub_in_parallel(file, given.threads);
    const bool closed = file.close();

    EXPECT_EQ(closed, given.failing == call::count) << os_error_text(file.error());
    EXPECT_EQ(file.error(), given.failing == call::flush        ? EIO
                            : given.failing == call::keep_times ? EPERM
                                                                : 0);
    EXPECT_EQ(file.times_not_kept(), given.failing == call::keep_times);
    EXPECT_TRUE(times_first);
    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

// A write that fails fails the walk, and the times are set back and the file flushed all the
// same, so that the zeros replaced until then stay replaced under the old times; the failure
// told is the write's, not a later one of the times.
TEST(last_steps_after_a_failure, are_taken_and_the_first_failure_is_told) {
    const scratch_dir dir;
    const std::string path = dir / "f";
    write_file(path, records(128 * kib));
    fault_plan plan;
    plan.failures.push_back({call::write, 1, EIO});
    plan.failures.push_back({call::keep_times, 1, EPERM});
    plan.failures.push_back({call::flush, 1, ENOSPC});
    bool times_set_back = false;
    bool flushed = false;
    plan.actions.push_back({call::keep_times, 1, [&] { times_set_back = true; }});
    plan.actions.push_back({call::flush, 1, [&] { flushed = true; }});
    os_error error = 0;
    open_file file(std::make_unique<faulty_file>(os_open(path.c_str(), error), std::move(plan)),
                   error,
                   {.window_size = 4 * kib,
                    .mapping_size = 16 * kib,
                    .map_stores = false,
                    .keep_times = true,
                    .flush = true});
    ASSERT_TRUE(file.is_open()) << os_error_text(error);
    scrub_in_parallel(file, 1);

    EXPECT_FALSE(file.close());
    EXPECT_EQ(file.error(), EIO) << os_error_text(file.error());
    EXPECT_FALSE(file.times_not_kept());
    EXPECT_TRUE(times_set_back);
    EXPECT_TRUE(flushed);
}

INSTANTIATE_TEST_SUITE_P(cases, last_steps, testing::ValuesIn(last_steps_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
