// zeroscrub as a process in a scratch directory: what it prints, its exit status, and what it
// leaves of content2.txt and of everything else.

#include "support.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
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
