// zeroscrub-file --progress in a real terminal, that of a tmux server of the test's own, and
// where standard error is none. The pane is read again and again until it shows what is
// awaited; the bound on that only ends a run whose program hangs. Where a walk must last, it is
// held by tests/preload_walk_gate.cpp and let on step by step, so that what a frame shows does
// not hang on the machine's speed.

#include "support.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const bytes sample = {'a', 0, 0, 'b', 0};

// What a shell command prints on standard output.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
        char chunk[4096];
        for (std::size_t n = 0; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            out.append(chunk, n);
        }
        pclose(pipe);
    }
    return out;
}

std::string why_no_terminal() {
    if (output_of("command -v tmux").empty()) {
        return "tmux is not installed";
    }
    if (emulated()) {
        return "the terminal starts the program itself, which here needs an emulator, and this "
               "qemu maps a 32-bit program's offsets past 4 GiB wrongly";
    }
    return {};
}

using clock_type = std::chrono::steady_clock;

// Polls until done() or the bound, far beyond what any run takes, has passed; false then.
bool await(const std::function<bool()>& done) {
    const clock_type::time_point bound = clock_type::now() + std::chrono::minutes(10);
    while (!done()) {
        if (clock_type::now() > bound) {
            return false;
        }
    }
    return true;
}

// What a file holds, none where there is no file.
std::string text_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The lines of text, each without the spaces it ends in.
std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> rows;
    std::size_t start = 0;
    for (std::size_t end = 0; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string row = text.substr(start, end - start);
        rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
    }
    return rows;
}

// A pane of width columns that runs command in dir; its screen once the program has ended,
// cat keeps it open. UTF-8 whatever the locale.
class terminal {
  public:
    terminal(const scratch_dir& dir, std::size_t width, const std::string& command)
        : tmux_("tmux -u -f /dev/null -S '" + (dir / "tmux.socket") + "' ") {
        const std::string line =
            "cd '" + dir.path() + "' && " + command + "; echo \"status=\\$?\"; exec cat";
        EXPECT_EQ(std::system((tmux_ + "new-session -d -x " + std::to_string(width) + " -y 10 \"" +
                               line + "\"")
                                  .c_str()),
                  0);
    }
    ~terminal() { std::system((tmux_ + "kill-server").c_str()); }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // The rows as shown; joined: a row that wrapped into the next is one with it.
    [[nodiscard]] std::vector<std::string> rows(bool joined = false) const {
        return rows_of(output_of(tmux_ + "capture-pane -p" + (joined ? " -J" : "")));
    }
    [[nodiscard]] static bool ended(const std::vector<std::string>& rows) {
        return std::any_of(rows.begin(), rows.end(),
                           [](const std::string& row) { return row.starts_with("status="); });
    }
    // The rows once one of them holds text, or the program has ended.
    [[nodiscard]] std::vector<std::string> await_text(const std::string& text) const {
        std::vector<std::string> shown;
        EXPECT_TRUE(await([&] {
            shown = rows();
            return ended(shown) || std::any_of(shown.begin(), shown.end(), [&](const auto& row) {
                       return row.find(text) != std::string::npos;
                   });
        })) << text;
        return shown;
    }

  private:
    std::string tmux_;
};

// The gate of tests/preload_walk_gate.cpp, closed until let on.
class walk_gate {
  public:
    explicit walk_gate(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // For reading too, so that the open waits for no reader; not inherited, so that closing
        // it ends the FIFO for the program.
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~walk_gate() { open_for_good(); }
    walk_gate(const walk_gate&) = delete;
    walk_gate& operator=(const walk_gate&) = delete;

    void let_on(std::size_t steps) const {
        const std::string go(steps, 'g');
        EXPECT_EQ(write(fd_, go.data(), go.size()), static_cast<ssize_t>(go.size()));
    }
    void open_for_good() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Whether the program waits at it.
    [[nodiscard]] bool holds() const { return std::filesystem::exists(path_ + ".held"); }
    // What puts it before a program, at the start of a shell command.
    // AddressSanitizer wants to be loaded first, and takes the gate's place as well.
    [[nodiscard]] std::string before_program() const {
        return std::string(address_sanitizer ? "ASAN_OPTIONS=verify_asan_link_order=0 " : "") +
               "WALK_GATE='" + path_ + "' LD_PRELOAD='" PRELOAD_WALK_GATE_PATH "' ";
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// Enough steps for the open and the start of the walk, so that the progress line is drawn.
constexpr std::size_t opening_steps = 8;

constexpr std::uintmax_t sparse_length = std::uintmax_t{128} << 20;

void lay_sparse(const std::string& path, std::uintmax_t length) {
    { std::ofstream file(path); }
    std::filesystem::resize_file(path, length);
}

// The number that a frame shows right before marker (" of " after the MiB walked, " s left"
// after the seconds left), from the first row that holds both; -1 without one.
long shown_before(const std::vector<std::string>& rows, const std::string& marker) {
    for (const std::string& row : rows) {
        const std::size_t at = row.find(marker);
        if (at == std::string::npos || row.find(" s left") == std::string::npos) {
            continue;
        }
        std::size_t start = at;
        while (start > 0 && row[start - 1] >= '0' && row[start - 1] <= '9') {
            --start;
        }
        return start == at ? -1 : std::stol(row.substr(start, at - start));
    }
    return -1;
}

long walked_shown(const std::vector<std::string>& rows) {
    return shown_before(rows, " of ");
}

long left_shown(const std::vector<std::string>& rows) {
    return shown_before(rows, " s left");
}

// A walk that lasts (a sparse file of 8 GiB, checked by one thread, takes seconds even on a
// fast idle machine, about 3 here: its holes are read page by page, into the page cache, which
// takes them back once the file is removed) shows the line, with no gate; it is gone from the
// final screen, where the later lines start at its left edge. It is drawn where standard error
// is the terminal, whatever standard output is: here a file.
TEST(progress, is_drawn_in_a_terminal_and_cleared_when_the_file_is_done) {
    if (const std::string why_not = why_no_terminal(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    constexpr std::uintmax_t big_length = (std::uintmax_t{8} << 30) / test_size_divisor;
    lay_sparse(dir / "big.dat", big_length);
    write_file(dir / "after.dat", sample);
    const terminal pane(
        dir, 150, "'" ZEROSCRUB_FILE_PATH "' --progress --check -j 1 big.dat after.dat >out.txt");

    const std::vector<std::string> during = pane.await_text(" MiB/s, ");
    const std::vector<std::string> final_screen = pane.await_text("status=");

    ASSERT_FALSE(during.empty());
    EXPECT_TRUE(during[0].starts_with("big.dat: ")) << during[0];
    EXPECT_NE(during[0].find(" of " + std::to_string(big_length >> 20) + " MiB, "),
              std::string::npos)
        << during[0];
    EXPECT_TRUE(during[0].ends_with(" s left")) << during[0];
    ASSERT_FALSE(final_screen.empty());
    EXPECT_EQ(final_screen[0], "status=1");
    const bytes out = read_file(dir / "out.txt");
    EXPECT_EQ(std::string(out.begin(), out.end()),
              "big.dat: " + std::to_string(big_length) +
                  " zero bytes, first at offset 0\n"
                  "after.dat: 3 zero bytes, first at offset 1\n");
}

// Where standard error is no terminal, nothing at all is drawn on it, however long the walk
// lasts. The walk into a file is held from its start until a second one, started after it and
// held as well, has drawn two frames in a terminal: that one has lasted over a second, and the
// first one longer.
TEST(progress, is_not_drawn_where_standard_error_is_no_terminal) {
    if (const std::string why_not = why_no_terminal(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    lay_sparse(dir / "into_file.dat", sparse_length);
    lay_sparse(dir / "witness.dat", sparse_length);
    walk_gate held(dir / "held");
    walk_gate witness_gate(dir / "witness");
    held.let_on(opening_steps);
    witness_gate.let_on(opening_steps);
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && (" + held.before_program() +
                           "'" ZEROSCRUB_FILE_PATH "' --progress --check -j 1 into_file.dat "
                           ">out.txt 2>err.txt; echo $? >status.txt) &")
                              .c_str()),
              0);
    EXPECT_TRUE(await([&] { return held.holds(); }));
    const terminal pane(dir, 80,
                        witness_gate.before_program() + "'" ZEROSCRUB_FILE_PATH
                                                        "' --progress --check -j 1 witness.dat");
    const long first_walked = walked_shown(pane.await_text(" s left"));
    witness_gate.let_on(opening_steps);
    EXPECT_TRUE(await([&] {
        const std::vector<std::string> rows = pane.rows();
        return terminal::ended(rows) || walked_shown(rows) > first_walked;
    }));
    held.open_for_good();
    witness_gate.open_for_good();
    EXPECT_TRUE(await([&] { return text_of(dir / "status.txt").ends_with("\n"); }));

    EXPECT_GE(first_walked, 0);
    EXPECT_EQ(text_of(dir / "status.txt"), "1\n");
    EXPECT_EQ(text_of(dir / "out.txt"), "into_file.dat: 134217728 zero bytes, first at offset 0\n");
    EXPECT_EQ(text_of(dir / "err.txt"), "");
}

// With several FILEs worked on at once, none is drawn in a terminal either, however long their
// walks last: the lines of threads at once would mix. Those walks are held from their start
// until a witness, started after them in a terminal of its own and held as well, has drawn two
// frames: it has lasted over a second, and they longer.
TEST(progress, is_not_drawn_with_several_files_at_once) {
    if (const std::string why_not = why_no_terminal(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    const scratch_dir witness_dir;
    lay_sparse(dir / "first.dat", sparse_length);
    lay_sparse(dir / "second.dat", sparse_length);
    lay_sparse(witness_dir / "witness.dat", sparse_length);
    walk_gate held(dir / "held");
    walk_gate witness_gate(witness_dir / "witness");
    held.let_on(2 * opening_steps);
    witness_gate.let_on(opening_steps);
    const terminal at_once(dir, 80,
                           held.before_program() +
                               "'" ZEROSCRUB_FILE_PATH
                               "' --progress --check -j 2 first.dat second.dat");
    EXPECT_TRUE(await([&] { return held.holds(); }));
    const terminal pane(witness_dir, 80,
                        witness_gate.before_program() + "'" ZEROSCRUB_FILE_PATH
                                                        "' --progress --check -j 1 witness.dat");
    const long first_walked = walked_shown(pane.await_text(" s left"));
    witness_gate.let_on(opening_steps);
    EXPECT_TRUE(await([&] {
        const std::vector<std::string> rows = pane.rows();
        return terminal::ended(rows) || walked_shown(rows) > first_walked;
    }));
    const std::vector<std::string> while_held = at_once.rows();
    held.open_for_good();
    witness_gate.open_for_good();
    const std::vector<std::string> final_screen = at_once.await_text("status=");

    EXPECT_GE(first_walked, 0);
    for (const std::string& row : while_held) {
        EXPECT_EQ(row.find(" s left"), std::string::npos) << row;
    }
    const std::vector<std::string> expected = {
        "first.dat: 134217728 zero bytes, first at offset 0",
        "second.dat: 134217728 zero bytes, first at offset 0", "status=1"};
    ASSERT_GE(final_screen.size(), expected.size());
    EXPECT_EQ(std::vector(final_screen.begin(), final_screen.begin() + 3), expected);
}

// A frame shorter than the one before it blanks what that one showed past its end, and leaves
// no tail such as "12 s leftt". While the walk is held, the time left grows; once it takes
// three digits, the walk is let on a little, and the next frame says two, one column fewer, on
// a machine that draws it within a second or so; where it draws later, the frames may be as
// long, and the test shows less.
TEST(progress, shorter_frame_leaves_no_tail_of_the_one_before) {
    if (const std::string why_not = why_no_terminal(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const scratch_dir dir;
    lay_sparse(dir / "a.dat", 4 * sparse_length);
    walk_gate gate(dir / "gate");
    gate.let_on(opening_steps);
    const terminal pane(
        dir, 80, gate.before_program() + "'" ZEROSCRUB_FILE_PATH "' --progress --check -j 1 a.dat");

    std::vector<std::string> longer;
    EXPECT_TRUE(await([&] {
        longer = pane.rows();
        return terminal::ended(longer) || left_shown(longer) >= 100;
    }));
    const long first_walked = walked_shown(longer);
    gate.let_on(opening_steps / 2);
    std::vector<std::string> shorter;
    EXPECT_TRUE(await([&] {
        shorter = pane.rows();
        return terminal::ended(shorter) || walked_shown(shorter) > first_walked;
    }));
    gate.open_for_good();
    static_cast<void>(pane.await_text("status="));

    ASSERT_FALSE(longer.empty());
    ASSERT_FALSE(shorter.empty());
    EXPECT_TRUE(longer[0].ends_with(" s left")) << longer[0];
    EXPECT_TRUE(shorter[0].ends_with(" s left")) << shorter[0];
}

struct held_walk {
    const char* what;
    std::string name;
    std::size_t width;
    bool check;      // else cleaned, with -v
    bool name_shown; // the terminal is wide enough for the name's start
};

void PrintTo(const held_walk& walk, std::ostream* os) {
    *os << walk.what;
}

class progress_of_a_held_walk : public testing::TestWithParam<held_walk> {};

// The line takes one row, whatever the name and however narrow the terminal, and leaves
// nothing on the screen once the file is done; the count it shows moves with the walk, and a
// hole is counted as it is filled, not whole from the first frame.
TEST_P(progress_of_a_held_walk, fits_one_row_moves_with_the_walk_and_leaves_nothing) {
    if (const std::string why_not = why_no_terminal(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const held_walk& walk = GetParam();
    const scratch_dir dir;
    lay_sparse(dir / walk.name, sparse_length);
    write_file(dir / "after.dat", sample);
    walk_gate gate(dir / "gate");
    gate.let_on(opening_steps);
    const terminal pane(dir, walk.width,
                        gate.before_program() + "'" ZEROSCRUB_FILE_PATH "' --progress " +
                            (walk.check ? "--check" : "-v") + " -j 1 '" + walk.name +
                            "' after.dat");

    const std::vector<std::string> first = pane.await_text(" s left");
    const long first_walked = walked_shown(first);
    // A walk that only looks asks the length once a mapping, of many MiB, and one that fills
    // holes once a window, of a fraction of one: each is let on by a few MiB.
    gate.let_on(walk.check ? 1 : 4 * opening_steps);
    std::vector<std::string> later;
    EXPECT_TRUE(await([&] {
        later = pane.rows();
        return terminal::ended(later) || walked_shown(later) > first_walked;
    }));
    gate.open_for_good();
    const std::vector<std::string> final_screen = pane.await_text("status=");
    std::vector<std::string> joined;
    EXPECT_TRUE(await([&] {
        joined = pane.rows(true);
        return terminal::ended(joined);
    }));

    ASSERT_GE(first.size(), 2U);
    EXPECT_TRUE(first[0].ends_with(" s left")) << first[0];
    EXPECT_EQ(first[1], "") << "wrapped: " << first[0];
    if (walk.name_shown) {
        EXPECT_EQ(first[0].substr(0, 3), walk.name.substr(0, 3)) << first[0];
    }
    EXPECT_GE(first_walked, 0) << first[0];
    EXPECT_LT(first_walked, static_cast<long>(sparse_length >> 20)) << first[0];
    EXPECT_GT(walked_shown(later), first_walked) << later[0];
    const std::vector<std::string> expected =
        walk.check
            ? std::vector<std::string>{walk.name + ": 134217728 zero bytes, first at offset 0",
                                       "after.dat: 3 zero bytes, first at offset 1", "status=1"}
            : std::vector<std::string>{walk.name + ": 134217728 zero bytes replaced",
                                       "after.dat: 3 zero bytes replaced", "status=0"};
    ASSERT_GE(joined.size(), expected.size());
    EXPECT_EQ(std::vector(joined.begin(), joined.begin() + 3), expected);
    EXPECT_EQ(std::count(joined.begin() + 3, joined.end(), ""), joined.end() - joined.begin() - 3)
        << "left over on the screen";
}

const std::string ascii_name = std::string(55, 'n') + ".dat";

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    walks, progress_of_a_held_walk,
    testing::Values(
        held_walk{"name_of_59_characters_in_80_columns", ascii_name, 80, true, true},
        held_walk{"name_of_59_characters_in_40_columns", ascii_name, 40, true, false},
        held_walk{"accented_name_in_80_columns", repeated("\xc3\xa9", 55) + ".dat", 80, true, true},
        held_walk{"wide_name_in_80_columns", repeated("\xe6\xbc\xa2", 30) + ".dat", 80, true, true},
        held_walk{"sparse_file_cleaned", "sparse.dat", 80, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

} // namespace
