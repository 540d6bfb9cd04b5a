// Offsets past 4 GiB, which a 32-bit system reaches only with 64-bit file offsets: a sparse
// file with data there, asked for its length and for where its data lies, read, written and
// mapped through the OS layer. The walk itself is not run over such a file, as it would fill
// the hole before the data with spaces: gigabytes of writes.

#include "os.hpp"
#include "support.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "the tests lay files past 4 GiB");

namespace {

constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
// 5 GiB, a multiple of any mapping unit. Cut to 32 bits, an offset there lands at 1 GiB, in the
// hole.
constexpr std::uint64_t far = std::uint64_t{5} << 30;
constexpr std::uint64_t data_at = far + 100;
const bytes data = {'a', 0, 'b', 0, 0, 'c'};
constexpr std::uint64_t file_length = far + (64 << 10);

// Lays the file with the test's own calls: a hole, the data at data_at, a hole to the end.
// False, and why, where the file system refuses a file that long.
bool lay_far_data(const std::string& path, std::string& why_not) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    if (fd < 0) {
        return false;
    }
    bool laid = true;
    if (ftruncate(fd, static_cast<off_t>(file_length)) != 0) {
        why_not = std::string("the file system refuses a file of 5 GiB: ") + std::strerror(errno);
        laid = false;
    } else {
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(data_at)),
                  static_cast<ssize_t>(data.size()))
            << std::strerror(errno);
    }
    close(fd);
    return laid;
}

// The bytes at offset, read with the test's own call.
bytes bytes_at(const std::string& path, std::uint64_t offset, std::size_t length) {
    bytes read_back(length);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(pread(fd, read_back.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length))
        << std::strerror(errno);
    close(fd);
    return read_back;
}

class large_offsets : public testing::Test {
  protected:
    void SetUp() override {
        std::string why_not;
        if (!lay_far_data(path_, why_not)) {
            GTEST_SKIP() << why_not;
        }
        os_error error = 0;
        file_ = os_open(path_.c_str(), error);
        ASSERT_NE(file_, nullptr) << os_error_text(error);
    }
    // Only the zeros of the data became spaces, at their offsets and nowhere else: not where
    // the offsets would land cut to 32 bits, and the file kept its length.
    void expect_data_scrubbed() {
        ASSERT_EQ(file_->close(), 0);
        file_.reset();
        EXPECT_EQ(bytes_at(path_, data_at, data.size()), scrubbed(data));
        EXPECT_EQ(bytes_at(path_, data_at - four_gib, data.size()), bytes(data.size(), 0));
        std::uint64_t length = 0;
        os_error error = 0;
        const std::unique_ptr<os_file> again = os_open(path_.c_str(), error);
        ASSERT_NE(again, nullptr) << os_error_text(error);
        EXPECT_EQ(again->size(length), 0);
        EXPECT_EQ(length, file_length);
        EXPECT_EQ(again->close(), 0);
    }
    scratch_dir dir_;
    std::string path_ = dir_ / "content2.txt";
    std::unique_ptr<os_file> file_;
};

TEST_F(large_offsets, are_told_read_and_written) {
    std::uint64_t length = 0;
    ASSERT_EQ(file_->size(length), 0);
    EXPECT_EQ(length, file_length);

    // Where the data lies, from past 4 GiB: what the system itself says, or, where it cannot
    // tell holes apart, all of it is data.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const off_t data_begin = lseek(fd, static_cast<off_t>(four_gib), SEEK_DATA);
    const off_t data_end = data_begin < 0 ? -1 : lseek(fd, data_begin, SEEK_HOLE);
    close(fd);
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    ASSERT_EQ(file_->find_data(four_gib, begin, end), 0);
    if (data_begin < 0) {
        EXPECT_EQ(begin, four_gib);
        EXPECT_EQ(end, UINT64_MAX);
    } else {
        EXPECT_LE(begin, data_at);
        EXPECT_GT(begin, four_gib);
        EXPECT_EQ(begin, static_cast<std::uint64_t>(data_begin));
        EXPECT_EQ(end, static_cast<std::uint64_t>(data_end));
    }

    bytes read_back(data.size() + 10, 'x');
    std::size_t done = 0;
    ASSERT_EQ(file_->read(data_at, read_back.data(), read_back.size(), done), 0);
    ASSERT_EQ(done, read_back.size());
    read_back.resize(data.size());
    EXPECT_EQ(read_back, data);
    // The last bytes of the file, and a read at its end, which gives nothing.
    ASSERT_EQ(file_->read(file_length - 10, read_back.data(), 6, done), 0);
    EXPECT_EQ(done, std::size_t{6});
    EXPECT_EQ(read_back, bytes(6, 0));
    ASSERT_EQ(file_->read(file_length, read_back.data(), 6, done), 0);
    EXPECT_EQ(done, std::size_t{0});

    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == 0) {
            const unsigned char space = ' ';
            ASSERT_EQ(file_->write(data_at + i, &space, 1), 0);
        }
    }
    expect_data_scrubbed();
}

// Only where the system maps what lies at such an offset: qemu-user 7.2 cuts the offsets of a
// 32-bit program's mappings to 32 bits, so that a mapping asked at 5 GiB holds the bytes at 1
// GiB. There, a walk over such a file is right only with mappings off (open_file's map_reads
// and map_stores), as the test above reads and writes.
TEST_F(large_offsets, are_mapped) {
    const std::size_t unit = os_map_granularity();
    const auto at = static_cast<std::size_t>(data_at - far);
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* probe = mmap(nullptr, unit, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(far));
    close(fd);
    ASSERT_NE(probe, MAP_FAILED) << std::strerror(errno);
    const bool mapped_right =
        std::memcmp(static_cast<unsigned char*>(probe) + at, data.data(), data.size()) == 0;
    munmap(probe, unit);
    if (!mapped_right) {
        GTEST_SKIP() << "this system maps other bytes than those at 5 GiB for a mapping asked "
                        "there (qemu-user cuts a 32-bit program's mapping offsets to 32 bits)";
    }

    os_error error = 0;
    const unsigned char* reads = file_->map(os_file::access::read, far, unit, error);
    ASSERT_NE(reads, nullptr) << os_error_text(error);
    EXPECT_EQ(bytes(reads + at, reads + at + data.size()), data);
    unsigned char* stores = file_->map(os_file::access::write, far, unit, error);
    ASSERT_NE(stores, nullptr) << os_error_text(error);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (reads[at + i] == 0) {
            stores[at + i] = ' ';
        }
    }
    EXPECT_EQ(file_->first_fault(os_file::access::read), os_file::no_fault);
    EXPECT_EQ(file_->first_fault(os_file::access::write), os_file::no_fault);
    EXPECT_EQ(file_->unmap(os_file::access::read), 0);
    EXPECT_EQ(file_->unmap(os_file::access::write), 0);
    expect_data_scrubbed();
}

} // namespace
