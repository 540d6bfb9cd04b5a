// zeroscrub-file as a process: the files it is given, each failure named and passed over, the
// worst status kept, and the conventions of its command line.

#include "os.hpp"
#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string_view>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

run_result run_zeroscrub_file(const std::string& dir, const std::vector<std::string>& args,
                              bool unprivileged = false) {
    return run_zeroscrub(
        dir, {.args = args, .unprivileged = unprivileged, .program = ZEROSCRUB_FILE_PATH});
}

std::string usage_lines(const std::string& problem) {
    return "zeroscrub-file: " + problem + line_end + "Try 'zeroscrub-file --help'." + line_end;
}

const bytes sample = {'a', 0, 0, 'b', 0};

std::string failure_line(const std::string& name, os_error code) {
    return "zeroscrub-file: " + name + ": " + os_error_text(code) + line_end;
}

#if !defined(_WIN32)

TEST(zeroscrub_file, cleans_every_file_named_in_place_and_silently) {
    const scratch_dir dir;
    const scratch_dir elsewhere;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    const bytes large = mixed_bytes(300000, 3, 2);
    const std::string named[] = {dir / "with spaces.dat", dir / "sub/relative.dat",
                                 elsewhere / "absolute.dat", elsewhere / "linked.dat"};
    write_file(named[0], sample);
    write_file(named[1], large);
    write_file(named[2], sample);
    write_file(named[3], sample);
    ASSERT_EQ(symlink(named[3].c_str(), (dir / "link").c_str()), 0);
    write_file(dir / "not named.dat", sample);
    std::pair<std::uint64_t, std::uint64_t> inodes[std::size(named)];
    for (std::size_t i = 0; i < std::size(named); ++i) {
        inodes[i] = file_identity(named[i]);
    }

    const run_result run =
        run_zeroscrub_file(dir.path(), {"with spaces.dat", "sub/relative.dat", named[2], "link"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(named[0]), scrubbed(sample));
    EXPECT_EQ(read_file(named[1]), scrubbed(large));
    EXPECT_EQ(read_file(named[2]), scrubbed(sample));
    EXPECT_EQ(read_file(named[3]), scrubbed(sample));
    for (std::size_t i = 0; i < std::size(named); ++i) {
        EXPECT_EQ(file_identity(named[i]), inodes[i]) << named[i];
    }
    struct stat link {};
    ASSERT_EQ(lstat((dir / "link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(read_file(dir / "not named.dat"), sample);
}

// Under a limit of 64 descriptors, 100 FILEs, one after another and several at once: each
// FILE's descriptors are given back once it is done, so that every one is cleaned.
TEST(zeroscrub_file, cleans_more_files_than_it_may_hold_descriptors) {
    const scratch_dir dir;
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-j", "8"}}) {
        std::vector<std::string> args = options;
        for (int i = 0; i < 100; ++i) {
            args.push_back(std::string("f").append(std::to_string(i)));
            write_file(dir / args.back(), sample);
        }
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
        rlimit limited = before;
        limited.rlim_cur = 64;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0) << std::strerror(errno);

        const run_result run = run_zeroscrub_file(dir.path(), args);
        setrlimit(RLIMIT_NOFILE, &before);

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        for (std::size_t i = options.size(); i < args.size(); ++i) {
            EXPECT_EQ(read_file(dir / args[i]), scrubbed(sample)) << args[i];
        }
    }
}

class zeroscrub_file_on_tmpfs : public tmpfs {};

// A sparse file far larger than the file system fails after the open: that status outweighs
// a failed open that comes after it. The stores into its holes meet the full disk as a fault in
// their mapping.
TEST_F(zeroscrub_file_on_tmpfs, failure_after_the_open_is_the_worst_status) {
    std::string why_not;
    if (!faults_are_told_where(why_not)) {
        GTEST_SKIP() << why_not;
    }
    const std::string sparse = dir_ / "sparse.dat";
    const bytes content = write_sparse_file(sparse, 4 << 20, {{0, bytes{'R'}}});
    const scratch_dir elsewhere;
    write_file(elsewhere / "after.dat", sample);

    const run_result run = run_zeroscrub_file(elsewhere.path(), {sparse, "missing", "after.dat"});

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failure_line(sparse, ENOSPC) + failure_line("missing", ENOENT));
    EXPECT_TRUE(only_zeros_replaced(content, read_file(sparse)));
    EXPECT_EQ(read_file(elsewhere / "after.dat"), scrubbed(sample));
}

#endif

namespace fs = std::filesystem;

// A name that cannot be cleaned, what it is made to lead to, and the system's code for it.
struct refused {
    const char* name;
    void (*lay_out)(const std::string& path); // null: to nothing at all
    os_error error;
};

void lay_read_only(const std::string& path) {
    write_file(path, sample);
    fs::permissions(file_path(path),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

const refused refusals[] = {
    {"missing", nullptr, file_not_found},
    {"directory", [](const std::string& path) { fs::create_directory(file_path(path)); },
     os_is_a_directory},
#if defined(_WIN32)
    // Names that Windows takes for devices in any folder, nul.txt for NUL among them; there is
    // no COM7 here. A device is opened with no access rights and asked what it is, which Wine
    // cannot tell from an open for reading and writing: its NUL answers the same either way.
    {"NUL", nullptr, os_not_regular_file},
    {"nul.txt", nullptr, os_not_regular_file},
    {"COM7", nullptr, file_not_found},
    {"read-only.dat", lay_read_only, ERROR_ACCESS_DENIED},
#else
    {"fifo",
     [](const std::string& path) {
         mkfifo(path.c_str(), 0666);
         chmod(path.c_str(), 0666);
     },
     os_not_regular_file},
    {"device", [](const std::string& path) { EXPECT_EQ(symlink("/dev/zero", path.c_str()), 0); },
     os_not_regular_file},
    {"read-only.dat", lay_read_only, EACCES},
#endif
};

// Run as the unprivileged user when the tests run as root, so that the mode bits hold.
TEST(zeroscrub_file, names_each_failure_and_goes_on_with_the_next_file) {
    const scratch_dir dir;
    std::vector<std::string> args = {"first.dat"};
    std::string lines;
    for (const refused& name : refusals) {
        if (name.lay_out != nullptr) {
            name.lay_out(dir / name.name);
        }
        args.emplace_back(name.name);
        lines += failure_line(name.name, name.error);
    }
    args.emplace_back("last.dat");
    for (const char* name : {"first.dat", "last.dat"}) {
        write_file(dir / name, sample);
        fs::permissions(file_path(dir / name),
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::add);
    }

    const run_result run = run_zeroscrub_file(dir.path(), args, true);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, lines);
    EXPECT_EQ(read_file(dir / "first.dat"), scrubbed(sample));
    EXPECT_EQ(read_file(dir / "last.dat"), scrubbed(sample));
    EXPECT_EQ(read_file(dir / "read-only.dat"), sample);
    for (const refused& name : refusals) {
        EXPECT_TRUE(name.lay_out != nullptr ||
                    !fs::exists(fs::symlink_status(file_path(dir / name.name))))
            << name.name << " was created";
    }
}

// Deeper than MAX_PATH, the 260 characters that bound a path in Windows' own rules: the
// program does not use those rules for the paths that it opens. (Wine sets no such bound, so
// there the test would pass all the same; the dot of "dot." below is where they show.)
TEST(zeroscrub_file, cleans_a_file_whose_path_is_longer_than_max_path) {
    const scratch_dir dir;
    std::string relative = "long";
    std::filesystem::create_directory(file_path(dir / relative));
    while (relative.size() < 300) {
        relative += "/" + std::string(40, 'd');
        std::filesystem::create_directory(file_path(dir / relative));
    }
    relative += "/records.dat";
    write_file(dir / relative, sample);
    write_file(dir / "other.dat", sample);

    const run_result run = run_zeroscrub_file(dir.path(), {relative, dir / relative});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / relative), scrubbed(sample));
    EXPECT_EQ(read_file(dir / "other.dat"), sample);
}

// A file without zeros prints nothing, and is no cause for status 1; a read-only one is checked
// all the same; a large one walked by several threads reports the first zero however late it
// comes, and the sum of every stretch's. No file is written: their bytes and times stay.
TEST(zeroscrub_file, check_reports_the_count_and_the_first_offset_and_writes_nothing) {
    const scratch_dir dir;
    write_file(dir / "clean.txt", bytes{'o', 'k', '\n'});
    lay_read_only(dir / "read-only.dat");
    bytes large(20 << 20, 'r');
    const std::size_t first = large.size() - 12289; // in the last stretch of 2 MiB
    for (std::size_t i = first; i < large.size(); i += 1000) {
        large[i] = 0;
    }
    const auto zeros = static_cast<std::size_t>(std::count(large.begin(), large.end(), 0));
    write_file(dir / "large.dat", large);
    const auto written = fs::last_write_time(file_path(dir / "large.dat"));

    const run_result clean = run_zeroscrub_file(dir.path(), {"--check", "clean.txt"});
    const run_result run = run_zeroscrub_file(
        dir.path(), {"--check", "-j8", "clean.txt", "large.dat", "read-only.dat"}, true);

    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "large.dat: " + std::to_string(zeros) + " zero bytes, first at offset " +
                           std::to_string(first) + line_end +
                           "read-only.dat: 3 zero bytes, first at offset 1" + line_end);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_file(dir / "large.dat") == large);
    EXPECT_EQ(read_file(dir / "read-only.dat"), sample);
    EXPECT_EQ(fs::last_write_time(file_path(dir / "large.dat")), written);
}

// -k sets the modification time back exactly, to the unit of the system's clock, on every
// system: for a file stored into and one written, alone and several at once; without it the
// time of the cleaning is taken. (The access time, and nanoseconds, are tested on POSIX
// systems, in keep_date_sync_test.cpp.)
TEST(zeroscrub_file, keep_date_keeps_the_modification_time_exactly) {
    const scratch_dir dir;
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 1000) +
                          std::chrono::microseconds(123457);
    bytes utf16(1 << 16, 0);
    for (std::size_t i = 0; i < utf16.size(); i += 2) {
        utf16[i] = 'u';
    }
    const std::vector<std::vector<std::string>> runs = {
        {"-k", "a", "b"}, {"--keep-date", "-j", "2", "a", "b"}, {"a", "b"}};
    for (const std::vector<std::string>& args : runs) {
        write_file(dir / "a", sample);
        write_file(dir / "b", utf16);
        for (const char* name : {"a", "b"}) {
            fs::last_write_time(file_path(dir / name), long_ago);
        }
        const auto before = fs::last_write_time(file_path(dir / "a"));

        const run_result run = run_zeroscrub_file(dir.path(), args);

        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.err, "") << args[0];
        for (const char* name : {"a", "b"}) {
            if (args[0] == "a") {
                EXPECT_GT(fs::last_write_time(file_path(dir / name)),
                          before + std::chrono::hours(24))
                    << name;
            } else {
                EXPECT_EQ(fs::last_write_time(file_path(dir / name)), before) << args[0] << name;
            }
        }
        EXPECT_TRUE(read_file(dir / "b") == scrubbed(utf16));
    }
}

// Files of formats that are surely not text, with zeros where they have to be, beside a text and
// a record file whose first field starts with "MZ": the first bytes of real files, padded with
// zeros and data to 6,000 bytes, no multiple of a page.
bytes file_of(bytes head) {
    head.resize(6000, 0);
    head.insert(head.end(), {'e', 'n', 'd', 0});
    return head;
}

struct laid_file {
    const char* name;
    bytes content;
    const char* format; // as the line names it; null for the text files
};

const laid_file formats_laid_out[] = {
    {"notes.txt", sample, nullptr},
    {"app.gz", file_of({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x4b, 0x64}),
     "gzip data"},
    {"prog", file_of({0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x3e, 0}),
     "an ELF binary"},
    {"image.png", file_of({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
                           'R',  0,   0,   0,   1,    0,    0,    0,    1, 8, 0, 0,  0,   0}),
     "a PNG image"},
    {"data.db", file_of({'S', 'Q', 'L', 'i', 't',  'e', ' ', 'f', 'o', 'r',  'm',  'a',
                         't', ' ', '3', 0,   0x10, 0,   1,   1,   0,   0x40, 0x20, 0x20}),
     "an SQLite database"},
    {"records.dat", file_of({'M', 'Z', '0', '0', '4', '1', '7', ' ', 'S', 'M', 'I', 'T', 'H'}),
     nullptr},
};

enum class lines { none, verbose, check };

struct formats_case {
    const char* name;
    std::vector<std::string> options;
    int status;
    lines out;
    bool left_alone; // the files of binary formats, each with its line
};

void PrintTo(const formats_case& c, std::ostream* os) {
    *os << c.name;
}

const formats_case formats_cases[] = {
    {"left_alone", {"-v"}, 1, lines::verbose, true},
    {"left_alone_several_at_once", {"-v", "-j", "4"}, 1, lines::verbose, true},
    {"left_alone_keeping_the_date", {"-k", "--sync"}, 1, lines::none, true},
    {"forced", {"--force"}, 0, lines::none, false},
    {"forced_several_at_once", {"-fj4", "-v"}, 0, lines::verbose, false},
    {"checked", {"--check"}, 1, lines::check, false},
};

class zeroscrub_file_formats : public testing::TestWithParam<formats_case> {};

TEST_P(zeroscrub_file_formats, are_left_alone_and_named_unless_forced) {
    const formats_case& given = GetParam();
    const scratch_dir dir;
    std::vector<std::string> args = given.options;
    std::string out;
    std::string err;
    for (const laid_file& file : formats_laid_out) {
        write_file(dir / file.name, file.content);
        args.emplace_back(file.name);
        const bool left = given.left_alone && file.format != nullptr;
        std::string line = file.name;
        line += ": " + std::to_string(std::count(file.content.begin(), file.content.end(), 0));
        if (given.out == lines::check) {
            const auto first = std::find(file.content.begin(), file.content.end(), 0);
            out += line + " zero bytes, first at offset ";
            out += std::to_string(first - file.content.begin()) + line_end;
        } else if (given.out == lines::verbose && !left) {
            out += line + " zero bytes replaced";
            out += line_end;
        }
        if (left) {
            err += std::string("zeroscrub-file: ") + file.name + ": looks like " + file.format;
            err += ", left alone (--force cleans it)" + line_end;
        }
    }

    const run_result run = run_zeroscrub_file(dir.path(), args);

    EXPECT_EQ(run.status, given.status);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
    for (const laid_file& file : formats_laid_out) {
        const bool cleaned =
            given.out != lines::check && (file.format == nullptr || !given.left_alone);
        EXPECT_TRUE(read_file(dir / file.name) == (cleaned ? scrubbed(file.content) : file.content))
            << file.name;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zeroscrub_file_formats, testing::ValuesIn(formats_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --files0-from: the FILEs from a list of names each ended by a NUL, in a file or on standard
// input, in every mode, with the statuses of FILEs named on the command line.
struct list_case {
    const char* name;
    std::string list;              // what the file "list" holds, standard input too
    std::vector<std::string> args; // "list" or "-" for the list
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> cleaned; // of "a", "b c" and "d"
};

void PrintTo(const list_case& c, std::ostream* os) {
    *os << c.name;
}

using namespace std::string_literals;

std::string found(const std::string& name) {
    return name + ": 3 zero bytes, first at offset 1" + line_end;
}

const list_case list_cases[] = {
    {"from_a_file",
     "a\0b c\0"s,
     {"-v", "--files0-from=list"},
     0,
     replaced_line("a", 3) + replaced_line("'b c'", 3),
     "",
     {"a", "b c"}},
    {"from_standard_input",
     "a\0b c\0"s,
     {"--files0-from", "-", "-v"},
     0,
     replaced_line("a", 3) + replaced_line("'b c'", 3),
     "",
     {"a", "b c"}},
    {"several_at_once_in_the_order_of_the_list",
     "d\0b c\0missing\0a\0"s,
     {"--files0-from=-", "-v", "-j", "4"},
     1,
     replaced_line("d", 3) + replaced_line("'b c'", 3) + replaced_line("a", 3),
     failure_line("missing", file_not_found),
     {"a", "b c", "d"}},
    {"checked",
     "a\0b c\0"s,
     {"--check", "--files0-from=list"},
     1,
     found("a") + found("'b c'"),
     "",
     {}},
    {"checked_several_at_once",
     "a\0missing\0d\0"s,
     {"-c", "-j4", "--files0-from=-"},
     2,
     found("a") + found("d"),
     failure_line("missing", file_not_found),
     {}},
    {"keeping_the_date_and_synced",
     "a\0d\0"s,
     {"-k", "--sync", "--files0-from=list"},
     0,
     "",
     "",
     {"a", "d"}},
    {"one_file_named_twice_at_once",
     "a\0a\0b c\0a\0"s,
     {"-v", "-j", "4", "--files0-from=-"},
     0,
     replaced_line("a", 3) + replaced_line("a", 0) + replaced_line("'b c'", 3) +
         replaced_line("a", 0),
     "",
     {"a", "b c"}},
    {"last_name_without_its_nul",
     "a\0d"s,
     {"-v", "--files0-from=list"},
     0,
     replaced_line("a", 3) + replaced_line("d", 3),
     "",
     {"a", "d"}},
    {"empty_name",
     "a\0\0d\0"s,
     {"-v", "--files0-from=list"},
     1,
     replaced_line("a", 3) + replaced_line("d", 3),
     "zeroscrub-file: list:2: invalid zero-length file name" + line_end,
     {"a", "d"}},
    {"empty_names_from_standard_input_at_once",
     "\0a\0\0"s,
     {"-j", "2", "--files0-from=-"},
     1,
     "",
     "zeroscrub-file: -:1: invalid zero-length file name" + line_end +
         "zeroscrub-file: -:3: invalid zero-length file name" + line_end,
     {"a"}},
    {"empty_name_checked",
     "\0a\0"s,
     {"--check", "--files0-from=list"},
     2,
     found("a"),
     "zeroscrub-file: list:1: invalid zero-length file name" + line_end,
     {}},
    {"empty_list", ""s, {"-v", "--files0-from=list"}, 0, "", "", {}},
    {"missing_list",
     "a\0"s,
     {"--files0-from=nowhere", "-v"},
     1,
     "",
     std::string("zeroscrub-file: cannot open 'nowhere' for reading: ") +
         os_error_text(file_not_found) + line_end,
     {}},
    {"missing_list_checked",
     "a\0"s,
     {"--check", "--files0-from=nowhere"},
     2,
     "",
     std::string("zeroscrub-file: cannot open 'nowhere' for reading: ") +
         os_error_text(file_not_found) + line_end,
     {}},
    {"missing_list_checked_quietly",
     "a\0"s,
     {"-q", "--check", "--files0-from=nowhere"},
     2,
     "",
     "",
     {}},
    {"empty_name_checked_quietly", "\0a\0"s, {"-qc", "--files0-from=list"}, 2, "", "", {}},
    {"files_on_the_command_line_too",
     "a\0"s,
     {"--files0-from=list", "d"},
     64,
     "",
     usage_lines("extra operand 'd'" + line_end +
                 "file operands cannot be combined with --files0-from"),
     {}},
    // As wc and du, the first of them.
    {"several_files_on_the_command_line_too",
     "a\0"s,
     {"--files0-from=list", "d", "e"},
     64,
     "",
     usage_lines("extra operand 'd'" + line_end +
                 "file operands cannot be combined with --files0-from"),
     {}},
    {"no_list_named",
     "a\0"s,
     {"a", "--files0-from"},
     64,
     "",
     usage_lines("option '--files0-from' needs a file name"),
     {}},
    {"files0_from_cut_short", "a\0"s, {"--fi=list"}, 0, "", "", {"a"}},
    {"force_or_files0_from",
     "a\0"s,
     {"--f=list"},
     64,
     "",
     usage_lines("option '--f' is ambiguous; possibilities: '--force' '--files0-from'"),
     {}},
};

class zeroscrub_file_list : public testing::TestWithParam<list_case> {};

TEST_P(zeroscrub_file_list, works_on_the_files_named_in_it) {
    const list_case& given = GetParam();
    const scratch_dir dir;
    const scratch_dir elsewhere;
    for (const char* name : {"a", "b c", "d"}) {
        write_file(dir / name, sample);
    }
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 1000);
    fs::last_write_time(file_path(dir / "a"), long_ago);
    const auto before = fs::last_write_time(file_path(dir / "a"));
    // Standard input from a file of its own, so that reading it is no reading of "list".
    write_file(dir / "list", bytes(given.list.begin(), given.list.end()));
    write_file(elsewhere / "input", bytes(given.list.begin(), given.list.end()));

    const run_result run = run_zeroscrub(
        dir.path(),
        {.args = given.args, .program = ZEROSCRUB_FILE_PATH, .input = elsewhere / "input"});

    EXPECT_EQ(run.status, given.status);
    EXPECT_EQ(run.out, given.out);
    EXPECT_EQ(run.err, given.err);
    for (const char* name : {"a", "b c", "d"}) {
        const bool cleaned =
            std::find(given.cleaned.begin(), given.cleaned.end(), name) != given.cleaned.end();
        EXPECT_EQ(read_file(dir / name), cleaned ? scrubbed(sample) : sample) << name;
    }
    const bool kept = std::find(given.args.begin(), given.args.end(), "-k") != given.args.end();
    if (kept || given.cleaned.empty()) {
        EXPECT_EQ(fs::last_write_time(file_path(dir / "a")), before);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zeroscrub_file_list, testing::ValuesIn(list_cases),
                         [](const auto& info) { return std::string(info.param.name); });

#if !defined(_WIN32)

// A list that cannot be opened or read fails the run before any FILE is worked on: one that its
// mode keeps from the user (run as the unprivileged user where the tests run as root, so that
// the mode holds), a directory, which opens but cannot be read, and standard input where the
// run was started without one.
TEST(zeroscrub_file_list, that_cannot_be_read_fails_the_run_and_cleans_nothing) {
    const scratch_dir dir;
    write_file(dir / "a", sample);
    write_file(dir / "list", bytes{'a', 0});
    ASSERT_EQ(chmod((dir / "list").c_str(), 0), 0);
    fs::permissions(file_path(dir / "a"), fs::perms::all);
    struct {
        std::vector<std::string> args;
        bool input_closed;
        int status;
        std::string err;
    } const runs[] = {
        {{"--files0-from=list"},
         false,
         1,
         "zeroscrub-file: cannot open 'list' for reading: Permission denied\n"},
        {{"-c", "--files0-from=list"},
         false,
         2,
         "zeroscrub-file: cannot open 'list' for reading: Permission denied\n"},
        {{"--files0-from=."}, false, 2, "zeroscrub-file: .: read error: Is a directory\n"},
        {{"-q", "-c", "--files0-from=."}, false, 2, ""},
        {{"-q", "-c", "--files0-from=list"}, false, 2, ""},
        {{"--files0-from=-"}, true, 2, "zeroscrub-file: -: read error: Bad file descriptor\n"},
    };
    for (const auto& run_case : runs) {
        const run_result run = run_zeroscrub(dir.path(), {.args = run_case.args,
                                                          .unprivileged = true,
                                                          .program = ZEROSCRUB_FILE_PATH,
                                                          .input_closed = run_case.input_closed});

        EXPECT_EQ(run.status, run_case.status) << run_case.args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, run_case.err);
        EXPECT_EQ(read_file(dir / "a"), sample);
    }
}

// A list longer than the memory that the run may have, as /dev/zero is: the run says so and
// cleans nothing, rather than end on a failed allocation.
TEST(zeroscrub_file_list, longer_than_the_memory_at_hand_fails_the_run_and_cleans_nothing) {
    if (address_sanitizer || thread_sanitizer) {
        GTEST_SKIP() << "the sanitizers reserve far more address space than this limit";
    }
    if (emulated()) {
        GTEST_SKIP() << "the emulator needs more address space than this limit leaves";
    }
    const scratch_dir dir;
    write_file(dir / "a", sample);
    const std::string script = std::string("ulimit -v 65536 && exec ") + ZEROSCRUB_FILE_PATH +
                               " -j 4 --files0-from=/dev/zero";

    const run_result run =
        run_zeroscrub(dir.path(), {.args = {"-c", script}, .program = "/bin/sh"});

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zeroscrub-file: /dev/zero: " + std::string(std::strerror(ENOMEM)) + "\n");
    EXPECT_EQ(read_file(dir / "a"), sample);
}

// find -print0 piped into the program, as users write it: the statuses come through, where
// xargs -0 would make 123 of 1 and 2.
TEST(zeroscrub_file_list, takes_the_names_that_find_writes) {
    if (emulated()) {
        GTEST_SKIP() << "the shell and find are the host's, the program the target's";
    }
    const scratch_dir dir;
    fs::create_directories(dir / "logs/old");
    for (const char* name : {"logs/a.log", "logs/old/b\nc.log", "logs/old/d.txt"}) {
        write_file(dir / name, sample);
    }
    ASSERT_EQ(symlink("nowhere", (dir / "logs/gone.log").c_str()), 0);

    const run_result run = run_zeroscrub(
        dir.path(),
        {.args = {"-c",
                  "find logs -name '*.log' -print0 | sort -z | \"$0\" --files0-from=- -v -j 2",
                  ZEROSCRUB_FILE_PATH},
         .program = "sh"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.out,
        "logs/a.log: 3 zero bytes replaced\n'logs/old/b'$'\\n''c.log': 3 zero bytes replaced\n");
    EXPECT_EQ(run.err, "zeroscrub-file: logs/gone.log: No such file or directory\n");
    EXPECT_EQ(read_file(dir / "logs/old/b\nc.log"), scrubbed(sample));
    EXPECT_EQ(read_file(dir / "logs/old/d.txt"), sample);
}

#endif

// Files worked on several at once still have their lines told in the order given, on standard
// output and standard error alike, whichever thread ends first; the large ones come between
// small ones so that the threads end out of order.
TEST(zeroscrub_file, several_files_at_once_are_told_in_the_order_given) {
    const scratch_dir dir;
    std::vector<std::string> args = {"-v", "--jobs=8"};
    std::string out;
    std::string err;
    for (int i = 0; i < 300; ++i) {
        const std::string name = std::string("f").append(std::to_string(i));
        if (i % 7 == 3) {
            err += failure_line(name, file_not_found);
        } else {
            const std::size_t size = i % 50 == 0 ? std::size_t{3} << 20 : 5;
            write_file(dir / name, mixed_bytes(size, 3, static_cast<unsigned>(i)));
            const bytes content = read_file(dir / name);
            out += replaced_line(
                name, static_cast<std::uint64_t>(std::count(content.begin(), content.end(), 0)));
        }
        args.push_back(name);
    }

    const run_result run = run_zeroscrub_file(dir.path(), args);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
}

// Each case runs in a directory holding these files, all with zeros. Windows would hand a
// program's main() the names beyond its ANSI code page as the look-alikes beside them, and its
// rules for paths would trim the dot of "dot.".
const char* const laid_out[] = {"data", "-n", "-", "--help", "dātā", "Ωmega", "Omega", "dot."};

struct command_line {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out; // what standard output starts with; empty: nothing at all
    std::string err;
    std::vector<std::string> cleaned; // the files of laid_out that get cleaned
};

void PrintTo(const command_line& line, std::ostream* os) {
    *os << line.name;
}

const command_line command_lines[] = {
    {"help",
     {"--help", "data"},
     0,
     "Usage: zeroscrub-file [-vkf] [--sync] [--check] [--progress] [-j N] FILE..." + line_end,
     "",
     {}},
    {"version", {"--version", "data"}, 0, "zeroscrub-file " ZEROSCRUB_VERSION + line_end, "", {}},
    {"no_file", {}, 64, "", usage_lines("no FILE given"), {}},
    {"no_file_after_the_end_of_options", {"--"}, 64, "", usage_lines("no FILE given"), {}},
    {"unknown_option_after_a_file", {"data", "-n"}, 64, "", usage_lines("unknown option '-n'"), {}},
    {"unknown_long_option",
     {"--helpful", "data"},
     64,
     "",
     usage_lines("unknown option '--helpful'"),
     {}},
    {"end_of_options", {"--", "-n", "--help", "data"}, 0, "", "", {"-n", "--help", "data"}},
    {"jobs", {"-j", "4", "data"}, 0, "", "", {"data"}},
    {"jobs_in_every_form",
     {"-j4", "data", "--jobs=2", "--jobs", "3", "-"},
     0,
     "",
     "",
     {"data", "-"}},
    {"jobs_without_a_number",
     {"data", "-j"},
     64,
     "",
     usage_lines("option '-j' needs a number of threads"),
     {}},
    {"jobs_not_a_number",
     {"--jobs=many", "data"},
     64,
     "",
     usage_lines("invalid number of threads 'many'"),
     {}},
    {"no_jobs", {"-j0", "data"}, 64, "", usage_lines("invalid number of threads '0'"), {}},
    {"jobs_over_the_most",
     {"-j", "4097", "data"},
     64,
     "",
     usage_lines("invalid number of threads '4097'"),
     {}},
    {"jobs_that_overflow_32_bits",
     {"-j", "4294967297", "data"},
     64,
     "",
     usage_lines("invalid number of threads '4294967297'"),
     {}},
    {"jobs_in_letters",
     {"-j", "abc", "data"},
     64,
     "",
     usage_lines("invalid number of threads 'abc'"),
     {}},
    {"ambiguous_option",
     {"--ver", "data"},
     64,
     "",
     usage_lines("option '--ver' is ambiguous; possibilities: '--verbose' '--version'"),
     {}},
    {"ambiguous_option_with_a_value",
     {"data", "--v=1"},
     64,
     "",
     usage_lines("option '--v' is ambiguous; possibilities: '--verbose' '--version'"),
     {}},
    {"options_cut_short_where_unambiguous",
     {"--verb", "--che", "--jo=2", "data"},
     1,
     "data: 3 zero bytes, first at offset 1" + line_end,
     "",
     {}},
    {"keep_date_and_sync_cut_short",
     {"--k", "--s", "-v", "data"},
     0,
     "data: 3 zero bytes replaced" + line_end,
     "",
     {"data"}},
    {"keep_date_together_with_others",
     {"-vkj2", "data", "-"},
     0,
     "data: 3 zero bytes replaced" + line_end,
     "",
     {"data", "-"}},
    {"value_given_to_sync",
     {"--sync=yes", "data"},
     64,
     "",
     usage_lines("option '--sync' takes no value"),
     {}},
    {"version_cut_short",
     {"--vers", "data"},
     0,
     "zeroscrub-file " ZEROSCRUB_VERSION + line_end,
     "",
     {}},
    {"value_given_to_progress",
     {"--progress=1", "data"},
     64,
     "",
     usage_lines("option '--progress' takes no value"),
     {}},
    {"lone_dash_is_a_file", {"-", "data"}, 0, "", "", {"-", "data"}},
    {"options_together_and_after_files",
     {"-vj8", "data", "--jobs", "2", "-"},
     0,
     "data: 3 zero bytes replaced" + line_end + "-: 3 zero bytes replaced" + line_end,
     "",
     {"data", "-"}},
    {"verbose_in_the_order_given",
     {"--verbose", "Omega", "missing", "data"},
     1,
     "Omega: 3 zero bytes replaced" + line_end + "data: 3 zero bytes replaced" + line_end,
     failure_line("missing", file_not_found),
     {"Omega", "data"}},
    {"verbose_with_no_zeros_left",
     {"-v", "data", "data"},
     0,
     "data: 3 zero bytes replaced" + line_end + "data: 0 zero bytes replaced" + line_end,
     "",
     {"data"}},
    {"unknown_option_in_a_cluster",
     {"-vn", "data"},
     64,
     "",
     usage_lines("unknown option '-n'"),
     {}},
    {"value_given_to_an_option_without_one",
     {"--verbose=yes", "data"},
     64,
     "",
     usage_lines("option '--verbose' takes no value"),
     {}},
    {"jobs_last_in_a_cluster_without_a_number",
     {"data", "-vj"},
     64,
     "",
     usage_lines("option '-j' needs a number of threads"),
     {}},
    {"long_jobs_without_a_number",
     {"data", "--jobs"},
     64,
     "",
     usage_lines("option '--jobs' needs a number of threads"),
     {}},
    {"check_changes_nothing_and_names_each_file_with_zeros",
     {"--check", "data", "-", "--", "--help"},
     1,
     "data: 3 zero bytes, first at offset 1" + line_end + "-: 3 zero bytes, first at offset 1" +
         line_end + "--help: 3 zero bytes, first at offset 1" + line_end,
     "",
     {}},
    {"check_with_trouble",
     {"-c", "missing", "data"},
     2,
     "data: 3 zero bytes, first at offset 1" + line_end,
     failure_line("missing", file_not_found),
     {}},
    {"check_of_several_files_at_once",
     {"-j3", "--check", "data", "missing", "-", "Omega"},
     2,
     "data: 3 zero bytes, first at offset 1" + line_end + "-: 3 zero bytes, first at offset 1" +
         line_end + "Omega: 3 zero bytes, first at offset 1" + line_end,
     failure_line("missing", file_not_found),
     {}},
    {"verbose_with_check_in_any_order",
     {"data", "--check", "-v", "-j", "2"},
     1,
     "data: 3 zero bytes, first at offset 1" + line_end,
     "",
     {}},
    {"names_beyond_the_ansi_code_page", {"dātā", "Ωmega"}, 0, "", "", {"dātā", "Ωmega"}},
    {"missing_name_beyond_the_ansi_code_page",
     {"Ωmissing", "data"},
     1,
     "",
     failure_line("Ωmissing", file_not_found),
     {"data"}},
    {"trailing_dots_and_spaces_are_part_of_the_name",
     {"dot.", "data.", "data "},
     1,
     "",
     failure_line("data.", file_not_found) + failure_line("'data '", file_not_found),
     {"dot."}},
};

class zeroscrub_file_command_line : public testing::TestWithParam<command_line> {};

TEST_P(zeroscrub_file_command_line, gives_its_status_and_output_and_cleans_only_files_named) {
    const command_line& line = GetParam();
    const scratch_dir dir;
    for (const char* name : laid_out) {
        write_file(dir / name, sample);
    }

    const run_result run = run_zeroscrub_file(dir.path(), line.args);

    EXPECT_EQ(run.status, line.status);
    EXPECT_TRUE(run.out.starts_with(line.out) && run.out.empty() == line.out.empty()) << run.out;
    EXPECT_EQ(run.err, line.err);
    for (const char* name : laid_out) {
        const bool cleaned =
            std::find(line.cleaned.begin(), line.cleaned.end(), name) != line.cleaned.end();
        EXPECT_EQ(read_file(dir / name), cleaned ? scrubbed(sample) : sample) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, zeroscrub_file_command_line, testing::ValuesIn(command_lines),
                         [](const auto& info) { return std::string(info.param.name); });

// A FILE's name as every line shows it, -v, --check and a failure alike: as it is where a shell
// would take it so, else quoted as the core utilities quote it, each control character and byte
// that is no UTF-8 escaped, so that each FILE takes one line, whatever its name holds. Windows
// takes no control character in a name, and gives a program its names as Unicode.
struct shown_name_case {
    const char* what;
    std::string name;
    std::string shown;
    bool posix_only = false;
};

void PrintTo(const shown_name_case& c, std::ostream* os) {
    *os << c.what;
}

class zeroscrub_file_names : public testing::TestWithParam<shown_name_case> {};

TEST_P(zeroscrub_file_names, are_shown_quoted_where_they_need_it_in_every_line) {
    const shown_name_case& c = GetParam();
#if defined(_WIN32)
    if (c.posix_only) {
        GTEST_SKIP() << "no such name on Windows";
    }
#endif
    const scratch_dir dir;
    write_file(dir / c.name, sample);

    const run_result check = run_zeroscrub_file(dir.path(), {"--check", c.name});
    const run_result verbose = run_zeroscrub_file(dir.path(), {"-v", "-j", "2", c.name, c.name});
    fs::remove(file_path(dir / c.name));
    const run_result failed = run_zeroscrub_file(dir.path(), {c.name});

    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, c.shown + ": 3 zero bytes, first at offset 1" + line_end);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out, replaced_line(c.shown, 3) + replaced_line(c.shown, 0));
    EXPECT_EQ(verbose.err, "");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, failure_line(c.shown, file_not_found));
}

INSTANTIATE_TEST_SUITE_P(
    names, zeroscrub_file_names,
    testing::Values(shown_name_case{"plain", "records.dat", "records.dat"},
                    shown_name_case{"space", "old records.dat", "'old records.dat'"},
                    shown_name_case{"quote", "it's.dat", "\"it's.dat\""},
                    shown_name_case{"newline", "no\nsuch", "'no'$'\\n''such'", true},
                    shown_name_case{"tab", "a\tb", "'a'$'\\t''b'", true},
                    shown_name_case{"escape", "\x1b[1mbold", "''$'\\033''[1mbold'", true},
                    shown_name_case{"invalid_utf8",
                                    "a\xff"
                                    "b",
                                    "'a'$'\\377''b'", true},
                    shown_name_case{"hot_beverage", "\xe2\x98\x95.txt", "\xe2\x98\x95.txt"},
                    shown_name_case{"quote_and_newline", "it's\n", "'it'\\''s'$'\\n'", true}),
    [](const auto& info) { return std::string(info.param.what); });

#if !defined(_WIN32)
// A name whose line takes many times the room of one write still has all of it in its line.
TEST(zeroscrub_file_names, of_many_kib_are_shown_whole) {
    const scratch_dir dir;
    std::string name;
    std::string shown = "'";
    for (int i = 0; i < 3000; ++i) {
        name += "a\n";
        shown += std::string(i == 0 ? "" : "'") + "a'$'\\n'";
    }

    const run_result run = run_zeroscrub_file(dir.path(), {name});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failure_line(shown, ENAMETOOLONG));
}
#endif

// -q with --check prints nothing, not even a failure, as cmp -s: the status alone tells. -v with
// --check gives every FILE its line, one without a zero byte too. A count of 1 is "zero byte".
struct check_line_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    bool data_cleaned = false;
};

void PrintTo(const check_line_case& c, std::ostream* os) {
    *os << c.name;
}

const check_line_case check_line_cases[] = {
    {"quiet_finding_nothing", {"-q", "--check", "clean"}, 0, "", ""},
    {"quiet_finding_zeros", {"--quiet", "-c", "clean", "data"}, 1, "", ""},
    {"quiet_with_trouble", {"-qc", "data", "missing", "clean"}, 2, "", ""},
    {"quiet_with_trouble_at_once", {"-q", "--check", "-j", "2", "missing", "clean"}, 2, "", ""},
    {"quiet_cut_short", {"--qu", "--check", "data"}, 1, "", ""},
    {"quiet_without_check",
     {"-q", "data"},
     64,
     "",
     usage_lines("option '--quiet' works with '--check' only")},
    {"quiet_with_verbose",
     {"--check", "-v", "data", "-q"},
     64,
     "",
     usage_lines("options '--quiet' and '--verbose' exclude each other")},
    {"check_verbose_lists_every_file",
     {"--check", "-v", "data", "clean", "one"},
     1,
     "data: 3 zero bytes, first at offset 1" + line_end + "clean: 0 zero bytes" + line_end +
         "one: 1 zero byte, first at offset 2" + line_end,
     ""},
    {"check_verbose_at_once",
     {"-cv", "-j", "3", "clean", "one", "missing", "data"},
     2,
     "clean: 0 zero bytes" + line_end + "one: 1 zero byte, first at offset 2" + line_end +
         "data: 3 zero bytes, first at offset 1" + line_end,
     failure_line("missing", file_not_found)},
    {"check_of_one_zero",
     {"--check", "one", "clean"},
     1,
     "one: 1 zero byte, first at offset 2" + line_end,
     ""},
    {"verbose_of_one_zero",
     {"-v", "one", "clean", "data"},
     0,
     replaced_line("one", 1) + replaced_line("clean", 0) + replaced_line("data", 3),
     "",
     true},
};

class zeroscrub_file_check_lines : public testing::TestWithParam<check_line_case> {};

TEST_P(zeroscrub_file_check_lines, are_those_asked_for) {
    const check_line_case& c = GetParam();
    const scratch_dir dir;
    write_file(dir / "data", sample);
    write_file(dir / "clean", bytes{'o', 'k'});
    write_file(dir / "one", bytes{'a', 'b', 0});

    const run_result run = run_zeroscrub_file(dir.path(), c.args);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(dir / "data"), c.data_cleaned ? scrubbed(sample) : sample);
}

INSTANTIATE_TEST_SUITE_P(cases, zeroscrub_file_check_lines, testing::ValuesIn(check_line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An option that takes no value, given one, is named by its long name however it was written,
// whole or cut short. They are read from --help, so that one added later is asked too; those that
// have no short form, whose codes lie past those of any letter, are among them.
TEST(zeroscrub_file, value_given_to_an_option_without_one_names_that_option) {
    const scratch_dir dir;
    write_file(dir / "data", sample);
    const run_result help = run_zeroscrub_file(dir.path(), {"--help"});
    std::vector<std::string> all;
    std::set<std::string> without_value;
    std::size_t start = 0;
    for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        // "  -c, --check  ...", "  --sync  ...", "  -j, --jobs=N  ..."; "  --  ..." ends the
        // options.
        const std::string_view line(help.out.data() + start, end - start);
        const std::size_t dashes = line.find("--");
        if (!line.starts_with("  -") || (dashes != 2 && dashes != 6)) {
            continue;
        }
        const std::string_view rest = line.substr(dashes + 2);
        const std::size_t length =
            std::min(rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), rest.size());
        if (length == 0) {
            continue;
        }
        all.emplace_back(rest.substr(0, length));
        if (length == rest.size() || rest[length] != '=') {
            without_value.insert(all.back());
        }
    }
    for (const char* name :
         {"sync", "progress", "help", "version", "check", "quiet", "verbose", "keep-date"}) {
        EXPECT_TRUE(without_value.contains(name)) << name << " not in --help:\n" << help.out;
    }

    for (const std::string& name : without_value) {
        std::string shortest;
        for (std::size_t length = 1; length <= name.size() && shortest.empty(); ++length) {
            const std::string begun = name.substr(0, length);
            if (std::count_if(all.begin(), all.end(), [&](const std::string& other) {
                    return other.starts_with(begun);
                }) == 1) {
                shortest = begun;
            }
        }
        for (const std::string& written : {"--" + name + "=x", "--" + shortest + "="}) {
            const run_result run = run_zeroscrub_file(dir.path(), {written, "data"});

            EXPECT_EQ(run.status, 64) << written;
            EXPECT_EQ(run.out, "") << written;
            EXPECT_EQ(run.err, usage_lines("option '--" + name + "' takes no value")) << written;
        }
    }
    EXPECT_EQ(read_file(dir / "data"), sample);
}

// --version gives the version on its first line, then who holds the copyright and the licence,
// as GNU programs do.
TEST(zeroscrub_file, version_names_the_copyright_and_the_licence) {
    const scratch_dir dir;

    const run_result run = run_zeroscrub_file(dir.path(), {"--version"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "zeroscrub-file " ZEROSCRUB_VERSION + line_end + ZEROSCRUB_COPYRIGHT + line_end +
                  "License MIT: <https://opensource.org/license/mit>." + line_end +
                  "This is free software: you are free to change and redistribute it." + line_end +
                  "There is NO WARRANTY, to the extent permitted by law." + line_end);
    EXPECT_EQ(run.err, "");
}

// What is written to standard output must get there, as coreutils hold: a write that fails, or
// no standard output at all, fails the run with status 2 and says why; a run that has nothing to
// write there needs none, and its status is that of its work.
struct output_case {
    const char* name;
    std::vector<std::string> args;
    standard_output output;
    int status;
    bool write_error;     // standard error says that standard output failed
    std::string err = {}; // what standard error says before that
};

void PrintTo(const output_case& given, std::ostream* os) {
    *os << given.name;
}

const output_case output_cases[] = {
    {"help_to_a_full_output", {"--help"}, standard_output::full, 2, true},
    {"help_to_no_output", {"--help"}, standard_output::closed, 2, true},
    {"version_to_a_full_output", {"--version"}, standard_output::full, 2, true},
    {"version_to_no_output", {"--version"}, standard_output::closed, 2, true},
    {"check_to_a_full_output", {"--check", "data"}, standard_output::full, 2, true},
    {"check_to_no_output", {"--check", "data"}, standard_output::closed, 2, true},
    {"verbose_to_a_full_output", {"-v", "data"}, standard_output::full, 2, true},
    {"verbose_to_no_output", {"-v", "-j", "2", "data", "clean"}, standard_output::closed, 2, true},
    {"cleaning_with_no_output", {"data"}, standard_output::closed, 0, false},
    {"check_finding_nothing_with_no_output",
     {"--check", "clean"},
     standard_output::closed,
     0,
     false},
    {"check_finding_nothing_to_a_full_output",
     {"-c", "-j", "2", "clean", "clean"},
     standard_output::full,
     0,
     false},
    {"quiet_check_with_no_output", {"-q", "--check", "data"}, standard_output::closed, 1, false},
    {"verbose_where_every_file_failed_with_no_output",
     {"-v", "missing"},
     standard_output::closed,
     1,
     false,
     failure_line("missing", file_not_found)},
};

class zeroscrub_file_output : public testing::TestWithParam<output_case> {};

TEST_P(zeroscrub_file_output, fails_where_what_is_due_there_does_not_get_out) {
    const output_case& given = GetParam();
    const scratch_dir dir;
    write_file(dir / "data", sample);
    write_file(dir / "clean", bytes{'o', 'k'});

    const run_result run = run_zeroscrub(
        dir.path(), {.args = given.args, .program = ZEROSCRUB_FILE_PATH, .output = given.output});

    EXPECT_EQ(run.status, given.status);
    EXPECT_EQ(run.err, given.err + (given.write_error
                                        ? std::string("zeroscrub-file: write error: ") +
                                              os_error_text(output_failure(given.output)) + line_end
                                        : std::string()));
}

INSTANTIATE_TEST_SUITE_P(cases, zeroscrub_file_output, testing::ValuesIn(output_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
