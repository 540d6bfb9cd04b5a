// zeroscrub when the system fails it after the open: the failure is reported, and the file
// holds nothing but its own bytes and spaces where zeros were.

#include "support.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every byte is what it was or, where it was zero, a space.
testing::AssertionResult only_zeros_replaced(const bytes& before, const bytes& after) {
    if (after.size() != before.size()) {
        return testing::AssertionFailure()
               << "length " << after.size() << ", was " << before.size();
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (after[i] != before[i] && !(before[i] == 0 && after[i] == ' ')) {
            return testing::AssertionFailure()
                   << "byte " << i << " is " << int{after[i]} << ", was " << int{before[i]};
        }
    }
    return testing::AssertionSuccess();
}

class tmpfs : public testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        if (!mount_tmpfs(dir_.path(), "1m", why_not)) {
            GTEST_SKIP() << why_not;
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            unmount(dir_.path());
        }
    }
    scratch_dir dir_;
    bool mounted_ = false;
};

// A sparse file far larger than the file system: filling its holes runs out of space.
TEST_F(tmpfs, full_disk_is_reported_and_only_zeros_change) {
    const std::string path = dir_ / "content2.txt";
    bytes content(4 << 20, 0);
    for (std::size_t i = 0; i < content.size(); i += 256 << 10) {
        content[i] = 'R';
    }
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (std::size_t i = 0; i < content.size(); i += 256 << 10) {
            ASSERT_EQ(pwrite(fd, &content[i], 1, static_cast<off_t>(i)), 1);
        }
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
        close(fd);
    }

    const run_result run = run_zeroscrub(dir_.path());

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, error_line(ENOSPC));
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(only_zeros_replaced(content, read_file(path)));
}

} // namespace
