// zeroscrub as a process in a scratch directory: what it prints, its exit status, and what it
// leaves of content2.txt and of everything else.

#include "support.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(program, scrubs_in_place_silently_and_ignores_arguments) {
    const scratch_dir dir;
    const bytes content = mixed_bytes(300000, 3, 1);
    const bytes other = bytes{'a', 0, 'b', 0};
    write_file(dir / "content2.txt", content);
    write_file(dir / "other.txt", other);
    const ino_t inode = inode_of(dir / "content2.txt");

    const run_result run =
        run_zeroscrub(dir.path(), {{"other.txt", dir / "other.txt", "--help", "-n"}, false, {}});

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

    const run_result run = run_zeroscrub(dir.path(), {{}, GetParam().unprivileged, {}});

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

namespace {

// A reader waiting on a FIFO named content2.txt goes on waiting: the FIFO is never opened.
TEST(program, leaves_a_fifo_unopened) {
    const scratch_dir dir;
    const std::string fifo = dir / "content2.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        const int fd = open(fifo.c_str(), O_RDONLY); // waits for a writer
        _exit(fd < 0 ? 1 : 0);
    }
    ASSERT_GT(reader, 0);

    const run_result run = run_zeroscrub(dir.path());
    usleep(100000);
    int status = 0;
    const pid_t ended = waitpid(reader, &status, WNOHANG);
    kill(reader, SIGKILL);
    waitpid(reader, &status, 0);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_found_line);
    EXPECT_EQ(ended, 0) << "the reader was released";
}

// In a shared sticky directory such as /tmp, a link is followed only where its owner is the
// user running the program or the directory's owner, as the kernel's own rule for such
// directories has it, whether or not that rule is switched on.
struct sticky_link {
    const char* name;
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
};

constexpr uid_t nobody = 65534;

const sticky_link sticky_links[] = {
    {"another_users_link", 0, nobody, false},
    {"own_link", 0, 0, true},
    {"directory_owners_link", nobody, nobody, true},
};

void PrintTo(const sticky_link& link, std::ostream* os) {
    *os << link.name;
}

class in_a_sticky_directory : public testing::TestWithParam<sticky_link> {};

TEST_P(in_a_sticky_directory, links_are_followed_only_by_the_kernels_rule) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    const scratch_dir dir;
    const std::string shared = dir / "shared";
    const std::string victim = dir / "victim";
    const bytes content = {'x', 0, 'y', 0};
    write_file(victim, content);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.c_str(), GetParam().directory_owner, GetParam().directory_owner), 0);
    const std::string link = shared + "/content2.txt";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), GetParam().link_owner, GetParam().link_owner), 0);

    const run_result run = run_zeroscrub(shared);

    if (GetParam().followed) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(victim), scrubbed(content));
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, not_found_line);
        EXPECT_EQ(read_file(victim), content);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, in_a_sticky_directory, testing::ValuesIn(sticky_links),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
