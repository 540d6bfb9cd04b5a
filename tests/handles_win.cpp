// The Windows layer on its handles, in process: the handles an open takes, given back by the
// close; the reads, which one loop serves, at an offset in a file, which comes short at the
// file's end, and from standard input where that is a pipe, which gives its bytes in pieces as its
// writer puts them in, and ends with ERROR_BROKEN_PIPE once the writer has closed it; and lines
// to standard output where that is a file, each end made CR LF.

#include "os.hpp"
#include "support.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// A file opened and closed leaves no handle of the process's on it: one left would hold the
// file, which, deleted, would keep its name until the run ends.
TEST(open_and_close, leave_no_handle_on_the_file) {
    const scratch_dir dir;
    const std::string path = dir / "f";
    for (const os_open_for use : {os_open_for::reading, os_open_for::reading_and_writing}) {
        write_file(path, bytes(100, 'a'));
        os_error error = 0;
        auto file = os_open(path.c_str(), error, use);
        ASSERT_NE(file, nullptr) << os_error_text(error);
        EXPECT_EQ(file->close(), 0);
        file.reset();
        ASSERT_NE(DeleteFileW(file_path(path).c_str()), 0) << GetLastError();
        const HANDLE again = CreateFileW(file_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        CloseHandle(again);
    }
}

// A read at an offset that runs past the end comes short, with the bytes from that offset on,
// each once; one from the end on comes empty.
TEST(read_at_an_offset, past_the_end_comes_short) {
    const scratch_dir dir;
    const std::string path = dir / "f";
    bytes content(5'000);
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<unsigned char>('a' + i % 26);
    }
    write_file(path, content);
    os_error error = 0;
    const auto file = os_open(path.c_str(), error);
    ASSERT_NE(file, nullptr) << os_error_text(error);
    for (const std::size_t offset :
         {std::size_t{0}, std::size_t{3}, std::size_t{4'095}, content.size()}) {
        bytes read(content.size() + 100, '#');
        std::size_t done = 0;
        error = file->read(offset, read.data(), read.size(), done);
        EXPECT_EQ(error, 0) << offset << ": " << os_error_text(error);
        EXPECT_EQ(done, content.size() - offset) << offset;
        read.resize(done);
        EXPECT_TRUE(read ==
                    bytes(content.begin() + static_cast<std::ptrdiff_t>(offset), content.end()))
            << offset;
    }
    EXPECT_EQ(file->close(), 0);
}

// Standard input the pipe's reading end for the test's while, and the process's own after. The
// writing end is the writer thread's once it starts, which closes it.
class input_from_a_pipe : public testing::Test {
  protected:
    void SetUp() override {
        SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
        // Room for all that the test writes, so that the writer waits for nothing but its evidence.
        ASSERT_NE(CreatePipe(&reading_, &writing_, &plain, 64 * 1024), 0)
            << "pipe: error " << GetLastError();
        before_ = GetStdHandle(STD_INPUT_HANDLE);
        ASSERT_NE(SetStdHandle(STD_INPUT_HANDLE, reading_), 0) << "error " << GetLastError();
    }
    void TearDown() override {
        SetStdHandle(STD_INPUT_HANDLE, before_);
        CloseHandle(reading_);
        if (writing_ != nullptr) {
            CloseHandle(writing_);
        }
    }

    HANDLE reading_ = nullptr;
    HANDLE writing_ = nullptr;
    HANDLE before_ = nullptr;
};

// Each read takes what the pipe holds until all that was asked for came, no more than that,
// and the end of the pipe is its end, not a failure: what is asked past it comes short.
TEST_F(input_from_a_pipe, is_read_in_pieces_to_its_end) {
    bytes list(20'000);
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = static_cast<unsigned char>(i % 251 == 0 ? 0 : 'a' + i % 26);
    }
    // The first piece alone, until the reader took it, so that its first read comes short; then
    // more than the rest that it asks for.
    std::thread writer([&] {
        constexpr DWORD first_piece = 1000;
        DWORD written = 0;
        WriteFile(writing_, list.data(), first_piece, &written, nullptr);
        DWORD held = first_piece;
        while (PeekNamedPipe(reading_, nullptr, 0, nullptr, &held, nullptr) != 0 && held != 0) {
            SwitchToThread();
        }
        for (std::size_t at = first_piece; at < list.size(); at += written) {
            if (WriteFile(writing_, list.data() + at, static_cast<DWORD>(list.size() - at),
                          &written, nullptr) == 0) {
                break;
            }
        }
        CloseHandle(writing_);
        writing_ = nullptr;
    });
    os_error error = 0;
    const auto input = os_open_input(nullptr, error);
    ASSERT_NE(input, nullptr) << os_error_text(error);
    // Beyond what is asked for, bytes that no read may touch.
    constexpr std::size_t asked = 15'000;
    bytes read(list.size() + 1000, '#');
    std::size_t first = 0;
    const os_error first_error = input->read(read.data(), asked, first);
    const bytes untouched(read.begin() + asked, read.end());
    std::size_t rest = 0;
    const os_error rest_error = input->read(read.data() + asked, read.size() - asked, rest);
    writer.join();

    EXPECT_EQ(first_error, 0) << os_error_text(first_error);
    EXPECT_EQ(first, asked);
    EXPECT_TRUE(untouched == bytes(untouched.size(), '#'));
    EXPECT_EQ(rest_error, 0) << os_error_text(rest_error);
    EXPECT_EQ(rest, list.size() - asked);
    read.resize(first + rest);
    EXPECT_TRUE(read == list);
}

// Lines as long as what one write gathers, and longer: each line end becomes CR LF where it
// falls, at the edge of what is gathered too, and nothing else changes.
TEST(lines_to_a_file, end_in_cr_lf_wherever_they_fall) {
    const scratch_dir dir;
    const std::string path = dir / "out";
    for (const std::size_t length : {std::size_t{2'045}, std::size_t{2'046}, std::size_t{2'047},
                                     std::size_t{2'048}, std::size_t{4'095}}) {
        const HANDLE out = CreateFileW(file_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE) << GetLastError();
        const HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, out);
        const std::string line(length, 'a');
        const os_error error = os_write(os_stream::output, {line, "\n", line, "\n"});
        SetStdHandle(STD_OUTPUT_HANDLE, before);
        CloseHandle(out);

        EXPECT_EQ(error, 0) << length << ": " << os_error_text(error);
        std::string written = line;
        written.append("\r\n").append(line).append("\r\n");
        EXPECT_TRUE(read_file(path) == bytes(written.begin(), written.end())) << length;
    }
}

} // namespace
