// zeroscrub as a process in a scratch directory: what it prints, its exit status, and what it
// leaves of content2.txt and of everything else.

#include "support.hpp"

#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Why a link cannot be made here (Windows grants it by privilege only), or nothing.
std::string make_link(const std::string& target, const std::string& link) {
    std::error_code error;
    fs::create_symlink(target, link, error);
    return error ? "making a symbolic link is refused here: " + error.message() : "";
}

TEST(program, scrubs_in_place_silently_and_ignores_arguments) {
    const scratch_dir dir;
    const bytes content = mixed_bytes(300000, 3, 1);
    const bytes other = bytes{'a', 0, 'b', 0};
    write_file(dir / "content2.txt", content);
    write_file(dir / "other.txt", other);
    const auto identity = file_identity(dir / "content2.txt");

    const run_result run =
        run_zeroscrub(dir.path(), {{"other.txt", dir / "other.txt", "--help", "-n"}});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "content2.txt"), scrubbed(content));
    EXPECT_EQ(file_identity(dir / "content2.txt"), identity);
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
    if (const std::string why_not = make_link("records.dat", dir / "content2.txt");
        !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }

    EXPECT_EQ(run_zeroscrub(dir.path()).status, 0);

    EXPECT_EQ(read_file(dir / "records.dat"), (bytes{'x', ' ', ' ', 'y'}));
}

struct open_failure {
    const char* name;
    // Lays out dir/content2.txt, or leaves it missing; returns why it cannot be laid out here,
    // or nothing.
    std::function<std::string(const scratch_dir&)> lay_out;
    bool unprivileged = false;
};

const bytes sample = {'a', 0, 'b'};

#if defined(_WIN32)
// For the cases that have no counterpart on Windows.
std::function<std::string(const scratch_dir&)> not_on_windows(const char* why) {
    return [why](const scratch_dir&) { return std::string(why); };
}
#endif

const open_failure open_failures[] = {
    {"missing", [](const scratch_dir&) { return std::string(); }},
    {"dangling_link",
     [](const scratch_dir& dir) { return make_link("nowhere", dir / "content2.txt"); }},
    {"directory",
     [](const scratch_dir& dir) {
         fs::create_directory(dir / "content2.txt");
         return std::string();
     }},
    // On Windows, the read-only attribute.
    {"no_write_permission",
     [](const scratch_dir& dir) {
         write_file(dir / "content2.txt", sample);
         fs::permissions(dir / "content2.txt",
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return std::string();
     },
     true},
#if defined(_WIN32)
    {"fifo", not_on_windows("Windows has no FIFOs")},
    {"link_to_dev_zero", not_on_windows("Windows has no /dev/zero")},
    {"no_read_permission", not_on_windows("Windows has no mode bits that deny reading")},
#else
    {"fifo",
     [](const scratch_dir& dir) {
         mkfifo((dir / "content2.txt").c_str(), 0666);
         return std::string();
     }},
    {"link_to_dev_zero",
     [](const scratch_dir& dir) { return make_link("/dev/zero", dir / "content2.txt"); }},
    {"no_read_permission",
     [](const scratch_dir& dir) {
         write_file(dir / "content2.txt", sample);
         chmod((dir / "content2.txt").c_str(), 0222);
         return std::string();
     },
     true},
#endif
};

void PrintTo(const open_failure& failure, std::ostream* os) {
    *os << failure.name;
}

class cannot_open : public testing::TestWithParam<open_failure> {};

TEST_P(cannot_open, reports_not_found_and_changes_nothing) {
    const scratch_dir dir;
    if (const std::string why_not = GetParam().lay_out(dir); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const fs::path path = dir / "content2.txt";
    const fs::file_status before = fs::symlink_status(path);

    const run_result run = run_zeroscrub(dir.path(), {{}, GetParam().unprivileged});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, not_found_line);
    EXPECT_EQ(fs::symlink_status(path).type(), before.type());
    if (fs::is_regular_file(before)) {
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(path.string()), sample);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, cannot_open, testing::ValuesIn(open_failures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

#if defined(_WIN32)
namespace {

// A file that another process holds open without sharing it cannot be opened: not found, and
// once it is let go, it is cleaned.
TEST(program, a_file_held_open_without_sharing_is_not_found) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, sample);
    const HANDLE held = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const run_result run = run_zeroscrub(dir.path());
    CloseHandle(held);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_found_line);
    EXPECT_EQ(read_file(path), sample);
    EXPECT_EQ(run_zeroscrub(dir.path()).status, 0);
    EXPECT_EQ(read_file(path), scrubbed(sample));
}

// Both programs carry a manifest that says they take paths of any length, which Windows 10
// and later heed where long paths are switched on, and Wine does not need.
TEST(program, both_programs_say_that_they_take_long_paths) {
    for (const char* program : {ZEROSCRUB_PATH, ZEROSCRUB_FILE_PATH}) {
        const std::wstring image_path = fs::absolute(fs::path(program)).wstring();
        const HMODULE image = LoadLibraryExW(
            image_path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(image, nullptr) << program << ": error " << GetLastError();
        const HRSRC found =
            FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); // RT_MANIFEST
        const HGLOBAL loaded = found != nullptr ? LoadResource(image, found) : nullptr;
        const auto* text =
            static_cast<const char*>(loaded != nullptr ? LockResource(loaded) : nullptr);
        const std::string manifest =
            text != nullptr ? std::string(text, SizeofResource(image, found)) : std::string();
        FreeLibrary(image);
        EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                                "WindowsSettings\">true</longPathAware>"),
                  std::string::npos)
            << program << " has no manifest that says so: " << manifest;
    }
}

} // namespace
#endif

#if !defined(_WIN32)
namespace {

#if defined(__linux__)
// A FIFO named content2.txt is never opened, so a reader waiting on it would go on waiting. The
// kernel queues the FIFO's open event before the open returns, so once the run has ended, an
// empty queue is proof.
TEST(program, leaves_a_fifo_unopened) {
    const scratch_dir dir;
    const std::string fifo = dir / "content2.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0) << std::strerror(errno);
    ASSERT_GE(inotify_add_watch(events, fifo.c_str(), IN_OPEN), 0) << std::strerror(errno);

    const run_result run = run_zeroscrub(dir.path());
    char event[sizeof(inotify_event) + 256];
    const ssize_t queued = read(events, event, sizeof event);
    const int why = errno;
    close(events);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, not_found_line);
    EXPECT_EQ(queued, -1) << "the FIFO was opened";
    EXPECT_EQ(why, EAGAIN);
}

// The descriptor that holds a lease, let go as soon as the kernel asks for it.
int leased = -1;
extern "C" void let_go_of_the_lease(int /*signo*/) {
    fcntl(leased, F_SETLEASE, F_UNLCK);
}

// A lease that another process holds on the file (as a file server takes one) is waited for
// until it is let go, not taken for a file that cannot be opened.
TEST(program, waits_for_a_lease_to_be_let_go) {
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    write_file(path, sample);
    struct sigaction let_go {};
    let_go.sa_handler = let_go_of_the_lease;
    sigemptyset(&let_go.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGIO, &let_go, &before), 0);
    leased = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(leased, 0);
    if (fcntl(leased, F_SETLEASE, F_RDLCK) != 0) {
        close(leased);
        sigaction(SIGIO, &before, nullptr);
        GTEST_SKIP() << "no lease can be taken here: " << std::strerror(errno);
    }

    const run_result run = run_zeroscrub(dir.path());
    close(leased);
    sigaction(SIGIO, &before, nullptr);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(path), scrubbed(sample));
}
#endif

// A change by a user without the right to keep them clears the set-user-ID and set-group-ID
// bits, as a write by any other program does, so that a changed program does not run with its
// owner's rights: whether that user is another one or the owner.
// Either bit alone is enough for stores to be refused.
struct set_id_file {
    const char* name;
    uid_t owner;
    mode_t mode;
};

const set_id_file set_id_files[] = {
    {"changed_by_another_user", 0, 06777},
    {"changed_by_its_owner", 65534, 06777},
    {"set_group_id_alone_changed_by_another_user", 0, 02777},
    {"set_user_id_alone_changed_by_another_user", 0, 04777},
    {"set_group_id_alone_changed_by_its_owner", 65534, 02777},
};

void PrintTo(const set_id_file& file, std::ostream* os) {
    *os << file.name;
}

class set_id_bits : public testing::TestWithParam<set_id_file> {};

TEST_P(set_id_bits, are_cleared_as_by_a_write) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to root or to another user needs root";
    }
    const scratch_dir dir;
    const std::string path = dir / "content2.txt";
    const bytes content = mixed_bytes(300000, 3, 6);
    write_file(path, content);
    ASSERT_EQ(chown(path.c_str(), GetParam().owner, GetParam().owner), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), GetParam().mode), 0) << std::strerror(errno);

    const run_result run = run_zeroscrub(dir.path(), {{}, true});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(read_file(path) == scrubbed(content));
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0777u) << std::oct << (after.st_mode & 07777);
}

INSTANTIATE_TEST_SUITE_P(cases, set_id_bits, testing::ValuesIn(set_id_files),
                         [](const auto& info) { return std::string(info.param.name); });

// In a shared sticky directory such as /tmp, a link is followed only where its owner is the
// user running the program or the directory's owner, as the kernel's own rule for such
// directories has it, whether or not that rule is switched on.
// The rule is for directories that everybody may write to; in one that only a group may
// write to, every link is followed; and another user's file that is no link is cleaned there as
// anywhere.
struct sticky_link {
    const char* name;
    mode_t directory_mode;
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
    // Where false, content2.txt is that user's file itself, which the rule is not about.
    bool link = true;
};

constexpr uid_t nobody = 65534;

const sticky_link sticky_links[] = {
    {"another_users_link", 01777, 0, nobody, false},
    {"own_link", 01777, 0, 0, true},
    {"directory_owners_link", 01777, nobody, nobody, true},
    {"another_users_link_where_only_a_group_may_write", 01775, nobody, 12345, true},
    {"another_users_file", 01777, 0, nobody, true, false},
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
    const std::string link = shared + "/content2.txt";
    const std::string victim = GetParam().link ? dir / "victim" : link;
    const bytes content = {'x', 0, 'y', 0};
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), GetParam().directory_mode), 0);
    ASSERT_EQ(chown(shared.c_str(), GetParam().directory_owner, GetParam().directory_owner), 0);
    write_file(victim, content);
    if (GetParam().link) {
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    }
    ASSERT_EQ(lchown(link.c_str(), GetParam().link_owner, GetParam().link_owner), 0);

    const run_result run = run_zeroscrub(shared);

    if (GetParam().followed) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(victim), scrubbed(content));
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, not_found_line);
        EXPECT_EQ(read_file(victim), content);
        // zeroscrub-file names the reason, and judges the link in the directory it lies in,
        // however the path to it is given.
        for (const auto& [from, name] :
             {std::pair{shared, std::string("content2.txt")},
              std::pair{dir.path(), std::string("./shared/content2.txt")},
              std::pair{dir.path(), link}}) {
            const run_result named =
                run_zeroscrub(from, {.args = {name}, .program = ZEROSCRUB_FILE_PATH});
            EXPECT_EQ(named.status, 1) << name;
            EXPECT_EQ(named.err, "zeroscrub-file: " + name + ": Permission denied\n");
            EXPECT_EQ(read_file(victim), content) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(cases, in_a_sticky_directory, testing::ValuesIn(sticky_links),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
#endif
