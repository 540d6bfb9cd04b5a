// zeroscrub-file with -j and several FILEs, which threads work on at once: every FILE ends as it
// would one after another, whatever the count of threads asked for, and FILEs that are one file
// are worked on one after another, in the order given.

#include "support.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

std::size_t zeros_in(const bytes& content) {
    return static_cast<std::size_t>(std::count(content.begin(), content.end(), 0));
}

// Three files, each also named through a hard link and through a path of its own, come up
// seven times each among 21 FILEs: the first time a file comes up, it has all its zeros
// replaced, and every later time none are left, as without -j. Two threads on one file at once
// would count some of its zeros twice over, or split them; each file is large enough, and walked
// slowly enough by the threads that work on several at once, that they would overlap.
TEST(at_once, files_that_are_one_file_are_worked_on_one_after_another) {
    const scratch_dir dir;
    const std::string files[] = {"p", "q", "r"};
    std::map<std::string, bytes> contents;
    for (std::size_t f = 0; f < std::size(files); ++f) {
        contents[files[f]] =
            mixed_bytes((std::size_t{1} << 20) + 4099 * f, 2, static_cast<unsigned>(f + 40));
        write_file(dir / files[f], contents[files[f]]);
        std::filesystem::create_hard_link(file_path(dir / files[f]),
                                          file_path(dir / (files[f] + ".link")));
    }
    std::vector<std::string> args = {"-v", "-j", "8"};
    std::string expected;
    for (std::size_t i = 0; i < 21; ++i) {
        const std::string& file = files[i % 3];
        const std::string names[] = {file, file + ".link", "./" + file, file};
        const std::string name = names[(i / 3) % std::size(names)];
        args.push_back(name);
        expected += replaced_line(name, i < 3 ? zeros_in(contents[file]) : 0);
    }

    for (int round = 0; round < 5; ++round) {
        for (const auto& [file, content] : contents) {
            write_file(dir / file, content);
        }
        const run_result run =
            run_zeroscrub(dir.path(), {.args = args, .program = ZEROSCRUB_FILE_PATH});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.out, expected) << "round " << round;
        for (const auto& [file, content] : contents) {
            ASSERT_TRUE(read_file(dir / file) == scrubbed(content)) << file;
        }
    }
}

// More threads asked for than FILEs, and than 64: every FILE is cleaned and told in turn.
TEST(at_once, as_many_threads_as_asked_clean_every_file_in_order) {
    for (const char* jobs : {"100", "4096"}) {
        const scratch_dir dir;
        std::vector<std::string> args = {"-v", "-j", jobs};
        std::string expected;
        std::vector<std::string> names;
        std::vector<bytes> contents;
        for (int i = 0; i < 150; ++i) {
            const std::string& name =
                names.emplace_back(std::string("f").append(std::to_string(i)));
            contents.push_back(mixed_bytes(i % 10 == 0 ? 300000 : 40, 3, static_cast<unsigned>(i)));
            write_file(dir / name, contents.back());
            args.push_back(name);
            expected += replaced_line(name, zeros_in(contents.back()));
        }

        const run_result run =
            run_zeroscrub(dir.path(), {.args = args, .program = ZEROSCRUB_FILE_PATH});

        EXPECT_EQ(run.status, 0) << "-j " << jobs;
        EXPECT_EQ(run.err, "") << "-j " << jobs;
        EXPECT_EQ(run.out, expected) << "-j " << jobs;
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(read_file(dir / names[i]) == scrubbed(contents[i]))
                << "-j " << jobs << ": " << names[i];
        }
    }
}

} // namespace
