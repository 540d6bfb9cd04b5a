// zeroscrub as a process in a scratch directory: what it prints, its exit status, and what it
// leaves of content2.txt and of everything else.

#include "support.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST(program, scrubs_in_place_silently_and_ignores_arguments) {
    const scratch_dir dir;
    const bytes content = mixed_bytes(300000, 3, 1);
    const bytes other = bytes{'a', 0, 'b', 0};
    write_file(dir / "content2.txt", content);
    write_file(dir / "other.txt", other);
    const ino_t inode = inode_of(dir / "content2.txt");

    const run_result run =
        run_zeroscrub(dir.path(), {{"other.txt", dir / "other.txt", "--help", "-n"}});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "content2.txt"), scrubbed(content));
    EXPECT_EQ(inode_of(dir / "content2.txt"), inode);
    EXPECT_EQ(read_file(dir / "other.txt"), other);
}

TEST(program, leaves_an_empty_file_empty) {
    const scratch_dir dir;
    write_file(dir / "content2.txt", {});

    const run_result run = run_zeroscrub(dir.path());

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(read_file(dir / "content2.txt"), bytes{});
}

TEST(program, follows_a_link_to_a_regular_file) {
    const scratch_dir dir;
    write_file(dir / "records.dat", {'x', 0, 0, 'y'});
    ASSERT_EQ(symlink("records.dat", (dir / "content2.txt").c_str()), 0);

    EXPECT_EQ(run_zeroscrub(dir.path()).status, 0);

    EXPECT_EQ(read_file(dir / "records.dat"), (bytes{'x', ' ', ' ', 'y'}));
}

struct open_failure {
    const char* name;
    // Lays out dir/content2.txt, or leaves it missing.
    std::function<void(const scratch_dir&)> lay_out;
    bool unprivileged = false;
};

const bytes sample = {'a', 0, 'b'};

const open_failure open_failures[] = {
    {"missing", [](const scratch_dir&) {}},
    {"dangling_link",
     [](const scratch_dir& dir) { symlink("nowhere", (dir / "content2.txt").c_str()); }},
    {"directory", [](const scratch_dir& dir) { mkdir((dir / "content2.txt").c_str(), 0755); }},
    {"fifo", [](const scratch_dir& dir) { mkfifo((dir / "content2.txt").c_str(), 0666); }},
    {"link_to_dev_zero",
     [](const scratch_dir& dir) { symlink("/dev/zero", (dir / "content2.txt").c_str()); }},
    {"no_write_permission",
     [](const scratch_dir& dir) {
         write_file(dir / "content2.txt", sample);
         chmod((dir / "content2.txt").c_str(), 0444);
     },
     true},
    {"no_read_permission",
     [](const scratch_dir& dir) {
         write_file(dir / "content2.txt", sample);
         chmod((dir / "content2.txt").c_str(), 0222);
     },
     true},
};

void PrintTo(const open_failure& failure, std::ostream* os) {
    *os << failure.name;
}

class cannot_open : public testing::TestWithParam<open_failure> {};

TEST_P(cannot_open, reports_not_found_and_changes_nothing) {
    const scratch_dir dir;
    GetParam().lay_out(dir);
    struct stat before {};
    const bool existed = lstat((dir / "content2.txt").c_str(), &before) == 0;

    const run_result run = run_zeroscrub(dir.path(), {{}, GetParam().unprivileged});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, not_found_line);
    struct stat after {};
    ASSERT_EQ(lstat((dir / "content2.txt").c_str(), &after) == 0, existed);
    if (existed && S_ISREG(before.st_mode)) {
        chmod((dir / "content2.txt").c_str(), 0644);
        EXPECT_EQ(read_file(dir / "content2.txt"), sample);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, cannot_open, testing::ValuesIn(open_failures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
