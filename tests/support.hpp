#pragma once

// Helpers for the tests: scratch directories, whole-file reads and writes, the expected result
// of a scrub, and running the built programs, zeroscrub by default, as child processes.
//
// support.cpp holds what every platform shares; support_posix.cpp and support_win.cpp start
// and end processes, and the POSIX one also holds the helpers below that only POSIX systems
// have a use for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using bytes = std::vector<unsigned char>;

// A fresh directory under the system's temporary directory, removed with all it holds.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// The tests name files in UTF-8, as the programs take them. This is such a name as the system
// takes it; on Windows, where it is absolute, in the \\?\ form, which keeps what Windows would
// trim (a trailing dot or space) and has room for long paths.
std::filesystem::path file_path(const std::string& path);

void write_file(const std::string& path, const bytes& content);
bytes read_file(const std::string& path);

// What tells one file from another, however it is named: its device and inode, or on Windows
// its volume and file index.
std::pair<std::uint64_t, std::uint64_t> file_identity(const std::string& path);

// What scrubbing must make of content: each 0 becomes 32, every other byte stays.
bytes scrubbed(bytes content);

// Bytes from a fixed seed: about one run in zero_share is of zeros; the rest are any other value.
bytes mixed_bytes(std::size_t size, unsigned zero_share, unsigned seed);

// UTF-16 text: every other byte zero, far more runs than a window is written for, so its stores
// go through a mapping.
bytes utf16(std::size_t size);

// Fixed-width 80-byte records whose text fields are padded with zeros, as many as fill size.
bytes records(std::size_t size);

// Every byte is what it was or, where it was zero, a space, and the length is the same.
testing::AssertionResult only_zeros_replaced(const bytes& before, const bytes& after);

// The environment variable name of this process set to value, or removed where value is null,
// for as long as it lives; then as it was before.
class scoped_environment {
  public:
    scoped_environment(std::string name, const char* value);
    ~scoped_environment();
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

  private:
    std::string name_;
    bool was_set_ = false;
    std::string was_;
};

// Sets or, where value is null, removes an environment variable of this process.
void set_environment(const std::string& name, const char* value);

struct run_result {
    int status = -1; // exit status, or -1 when killed
    int signal = 0;  // the POSIX signal that killed it, or 0
    std::string out; // what it printed on standard output
    std::string err; // and on standard error
};

// What a child's standard output is.
enum class standard_output {
    captured, // a file, whose content finish() gives back
    closed,   // none at all
    full,     // one that every write fails on: /dev/full, or on Windows a pipe that nobody reads
};

// The system's code for a failed write to such a standard output.
int output_failure(standard_output output);

struct run_options {
    std::vector<std::string> args{};
    // POSIX: run as the unprivileged user 65534 when the tests run as root, so that permissions
    // hold.
    bool unprivileged = false;
    // The program to run; empty for the zeroscrub under test.
    std::string program{};
    // A file that its standard input reads from; empty for an empty standard input.
    std::string input{};
#if !defined(_WIN32)
    // NAME=value, added to its environment.
    std::vector<std::string> environment{};
    // Started without a standard input or error at all, not even an empty one.
    bool input_closed = false;
    bool error_closed = false;
#endif
    standard_output output = standard_output::captured;
};

// Starts a program in dir, its output captured unless told otherwise and its standard input
// empty; finish() waits for it. Where the host cannot run the target's programs itself, it starts
// them through the same emulator as the tests.
class child {
  public:
    child(const std::string& dir, const run_options& options = {});
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

#if !defined(_WIN32)
    // Waits until it has the file open, as Linux shows in /proc; false if it ended first.
    bool wait_for_open(const std::string& path) const;
    // Waits until reached() is true, asking it again after the child ended; false if it never
    // was.
    bool wait_until(const std::function<bool()>& reached) const;
    // Its process id, for what /proc tells of it; -1 once it has been waited for.
    [[nodiscard]] int pid() const;
#endif
    // Ends it at once, as kill -9 or TerminateProcess do.
    void kill();
    run_result finish();

  private:
    struct process;
    std::unique_ptr<process> process_;
};

run_result run_zeroscrub(const std::string& dir, const run_options& options = {});

// While it lives, the tests' own standard input reads content from a new file at path; on
// Windows through a handle that no child can inherit, as the one a process was given may be. A
// child gets an empty standard input all the same.
class own_input_from {
  public:
    own_input_from(const std::string& path, const bytes& content);
    ~own_input_from();
    own_input_from(const own_input_from&) = delete;
    own_input_from& operator=(const own_input_from&) = delete;

  private:
    struct saved;
    std::unique_ptr<saved> saved_;
};

// The program a child runs for these options, as the tests were built to find it.
std::string program_of(const run_options& options);

// The system's code for a file that is not there.
extern const int file_not_found;

// The lines zeroscrub prints when the work fails after the open, and when the open fails, each
// ended as the platform ends its lines.
std::string error_line(int code);
extern const std::string not_found_line;
extern const std::string line_end;

// The line of zeroscrub-file -v for a FILE, whose name needs no quotes, that had count zeros.
std::string replaced_line(const std::string& name, std::uint64_t count);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif
#else
constexpr bool thread_sanitizer = false;
#endif

// What a size is divided by that is there only to make a run last: for the moments at which a
// test kills, shortens or appends to fall inside the run, or for the progress line to be drawn.
// The presets of the builds that run the programs and the tests several times slower (under the
// sanitizers, under qemu) set ZEROSCRUB_TEST_SIZE_DIVISOR so that such a run lasts about as long
// as in the plain build; the sizes that make a test's cases are never divided.
constexpr std::size_t test_size_divisor = ZEROSCRUB_TEST_SIZE_DIVISOR;

#if !defined(_WIN32)
// Whether the programs run in an emulator (qemu-user), not on the host itself.
bool emulated();

// Writes only the pieces (offset, bytes) of a file of the given size, leaving holes between
// them; returns the content that the file reads as.
bytes write_sparse_file(const std::string& path, std::size_t size,
                        const std::vector<std::pair<std::size_t, bytes>>& pieces);

// Whether a fault in a mapping of a file is reported in the page that faulted, as the guard of
// the program's mappings needs: it puts a page in place of the one the fault names.
// Found once, in a child process; where it is not, why_not says what was reported instead.
// Emulators can get it wrong: qemu-user 7.2 reports the page after the one that faulted for a
// 32-bit ARM program, and a garbled address for an s390x one.
bool faults_are_told_where(std::string& why_not);

// Whether the bytes [begin, begin + length) lie in one mapping of the process, as Linux lists
// them, and where file is given, in one of that file: stores past a mapping's end would land in
// whatever lies beyond it.
bool in_one_mapping(const unsigned char* begin, std::size_t length, const std::string& file = {});

// Mounts a tmpfs of the given size on dir; false (and the reason) where mounting is refused.
bool mount_tmpfs(const std::string& dir, const std::string& size, std::string& why_not);
bool remount_read_only(const std::string& dir);
void unmount(const std::string& dir);

// Each test on a fresh 1 MiB tmpfs, mounted on dir_; skipped, saying why, where mounting is
// refused.
class tmpfs : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    scratch_dir dir_;
    bool mounted_ = false;
};
#endif
