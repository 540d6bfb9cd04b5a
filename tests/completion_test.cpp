// The completions of zeroscrub-file as bash, zsh and fish give them: each shell is asked, as on
// a tab, for the words that complete a partial command line in a scratch directory, through a
// script of tests/ that drives it and prints each word as it then stands on the line.
//
// Those of the source tree, or where ZEROSCRUB_COMPLETIONS_PREFIX names an install (cmake
// --install --prefix, or a package into /usr), the installed ones, with the programs there,
// found as each shell finds them for a user of that prefix: under /usr and /usr/local by the
// shell itself, under another as under ~/.local, where bash-completion and fish look in the
// user's data folder (XDG_DATA_HOME, ~/.local/share) and zsh where the README has it add to
// fpath.

#include "support.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// What the tests' lines are completed among.
void make_files(const scratch_dir& dir) {
    for (const char* name : {"file1", "file2", "other", "-x"}) {
        write_file(dir / name, {});
    }
    std::filesystem::create_directory(dir / "fdir");
    write_file(dir / "fdir/inner", {});
}

// Where PATH finds the program name, or empty.
std::string in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path == nullptr ? "" : path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end - start)) / name;
        std::error_code error;
        const auto status = std::filesystem::status(candidate, error);
        if (!error && std::filesystem::is_regular_file(status) &&
            (status.permissions() & std::filesystem::perms::others_exec) !=
                std::filesystem::perms::none) {
            return candidate.string();
        }
        start = end + 1;
    }
    return {};
}

// A test whose shell lacks what it needs to complete gets this status from its driver, and why
// on standard error.
constexpr int cannot_complete = 77;

struct shell {
    const char* name;
    // Its options, before the driver, which is given where the completion is (below) and the
    // line; for the installed completion, where the shell must read its own configuration to
    // know where to look.
    std::vector<std::string> options;
    std::vector<std::string> installed_options;
    const char* driver;
    // The completion of the source tree, for the driver to load.
    const char* source;
    // Where the README has a user add the installed one for the shell to find, under the
    // prefix; empty where the shell looks in the user's data folder.
    const char* added_under_prefix;
    // zsh offers an option that takes a value in the same word with its = (--jobs=), the cursor
    // after it.
    bool option_with_equals;
};

const shell shells[] = {
    {"bash",
     {"--norc", "--noprofile"},
     {"--norc", "--noprofile"},
     "completion_bash.sh",
     COMPLETIONS_DIR "/zeroscrub-file.bash",
     "",
     false},
    {"zsh",
     {"-f"},
     {"-f"},
     "completion_zsh.zsh",
     COMPLETIONS_DIR,
     "share/zsh/site-functions",
     true},
    {"fish", {"--no-config"}, {}, "completion_fish.fish", COMPLETIONS_DIR, "", false},
};

// The prefix of the installed completions to test, or empty for those of the source tree.
std::string installed_prefix() {
    const char* prefix = std::getenv("ZEROSCRUB_COMPLETIONS_PREFIX");
    return prefix == nullptr ? "" : prefix;
}

enum class answer {
    exactly,  // the words, no more, no less
    at_least, // the words, and none of absent
    numbers,  // 1, 2 and so on up to some count, and nothing else
};

struct completion_case {
    const char* name;
    const char* line; // after "zeroscrub-file ", up to the cursor
    answer kind;
    std::set<std::string> words;
    std::set<std::string> absent{};
};

const std::set<std::string> long_options = {"--check", "--files0-from", "--force",    "--help",
                                            "--jobs",  "--keep-date",   "--progress", "--quiet",
                                            "--sync",  "--verbose",     "--version"};

const completion_case cases[] = {
    {"all_long_options", "--", answer::exactly, long_options},
    {"long_option_begun", "--j", answer::exactly, {"--jobs"}},
    {"keep_date", "--k", answer::exactly, {"--keep-date"}},
    {"sync", "--sy", answer::exactly, {"--sync"}},
    {"quiet", "--q", answer::exactly, {"--quiet"}},
    {"quiet_given_neither_it_nor_verbose_again",
     "--check -q -",
     answer::at_least,
     {"--progress", "--jobs", "-j"},
     {"--quiet", "-q", "--verbose", "-v", "--check", "-c"}},
    {"verbose_given_neither_it_nor_quiet_again",
     "-cv -",
     answer::at_least,
     {"--progress", "--keep-date", "-k"},
     {"--quiet", "-q", "--verbose", "-v"}},
    {"long_options_that_share_a_start", "--ver", answer::exactly, {"--verbose", "--version"}},
    {"force", "--fo", answer::exactly, {"--force"}},
    {"files0_from", "--fi", answer::exactly, {"--files0-from"}},
    {"force_and_files0_from", "--f", answer::exactly, {"--files0-from", "--force"}},
    {"list_after_files0_from",
     "--files0-from=f",
     answer::exactly,
     {"--files0-from=fdir/", "--files0-from=file1", "--files0-from=file2"}},
    {"given_force_not_again",
     "-f -",
     answer::at_least,
     {"--check", "-c", "--files0-from", "--jobs"},
     {"--force", "-f"}},
    {"files0_from_given_offered_again",
     "--files0-from=list -",
     answer::at_least,
     {"--files0-from", "--verbose"}},
    {"option_among_files", "file1 --k", answer::exactly, {"--keep-date"}},
    {"given_options_not_again",
     "-c --verbose -",
     answer::at_least,
     {"--progress", "--keep-date", "-k", "--sync", "--jobs", "-j"},
     {"--check", "-c", "--verbose", "-v"}},
    {"given_short_options_together_not_again",
     "-vkj8 -",
     answer::at_least,
     {"--check", "-c", "--jobs", "-j"},
     {"--verbose", "-v", "--keep-date", "-k"}},
    {"given_long_only_options_not_again",
     "--progress --sync -",
     answer::at_least,
     {"--check", "-c", "--keep-date", "-k", "--jobs", "-j"},
     {"--progress", "--sync"}},
    {"jobs_given_offered_again", "--jobs 2 -", answer::at_least, {"--jobs", "-j"}},
    {"number_after_short_jobs", "-j ", answer::numbers, {}},
    {"number_after_long_jobs", "--jobs ", answer::numbers, {}},
    {"number_after_short_options_together", "-vj ", answer::numbers, {}},
    {"files_and_directories", "f", answer::exactly, {"fdir/", "file1", "file2"}},
    {"file_in_directory", "fdir/", answer::exactly, {"fdir/inner"}},
    {"file_like_an_option_after_end_of_options", "-- -", answer::exactly, {"-x"}},
    {"no_option_after_end_of_options", "-- --", answer::exactly, {}},
};

// For the names of the tests and what they print on a failure.
void PrintTo(const shell& which, std::ostream* out) {
    *out << which.name;
}
void PrintTo(const completion_case& test, std::ostream* out) {
    *out << "'zeroscrub-file " << test.line << "'";
}

class completion : public testing::TestWithParam<std::tuple<shell, completion_case>> {};

TEST_P(completion, offers_the_words_of_its_case) {
    if (address_sanitizer || thread_sanitizer) {
        GTEST_SKIP() << "the scripts run in the shells alone, the same in every build: the "
                        "plain suite asks them";
    }
    const auto& [which, test] = GetParam();
    const std::string program = in_path(which.name);
    if (program.empty()) {
        GTEST_SKIP() << which.name << " is not installed";
    }
    scratch_dir dir;
    scratch_dir home;
    make_files(dir);
    // fish completes only for a command it finds; none of the shells reads the user's files.
    const std::string prefix = installed_prefix();
    const bool system_prefix = prefix == "/usr" || prefix == "/usr/local";
    std::vector<std::string> args = prefix.empty() ? which.options : which.installed_options;
    std::string completion = which.source;
    std::string data_home = home.path();
    std::string programs = std::filesystem::path(ZEROSCRUB_FILE_PATH).parent_path().string();
    if (!prefix.empty()) {
        completion = system_prefix || *which.added_under_prefix == '\0'
                         ? ""
                         : prefix + "/" + which.added_under_prefix;
        if (!system_prefix) {
            data_home = prefix + "/share";
        }
        programs = prefix + "/bin";
    }
    args.insert(args.end(), {std::string(TESTS_DIR) + "/" + which.driver, completion,
                             std::string("zeroscrub-file ") + test.line});
    const char* path = std::getenv("PATH");
    const run_result result = run_zeroscrub(
        dir.path(), {.args = args,
                     .program = program,
                     .environment = {"PATH=" + programs + ":" + (path == nullptr ? "" : path),
                                     "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path(),
                                     "XDG_DATA_HOME=" + data_home, "LC_ALL=C"}});
    if (result.status == cannot_complete) {
        GTEST_SKIP() << result.err;
    }
    ASSERT_EQ(result.status, 0) << result.err;

    std::set<std::string> offered;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string word = result.out.substr(start, end - start);
        if (which.option_with_equals && word.starts_with("--") && word.ends_with("=")) {
            word.pop_back();
        }
        offered.insert(word);
    }
    const std::string context =
        std::string(which.name) + " offers for '" + test.line + "':\n" + result.out + result.err;
    switch (test.kind) {
    case answer::exactly:
        EXPECT_EQ(offered, test.words) << context;
        break;
    case answer::at_least:
        for (const std::string& word : test.words) {
            EXPECT_TRUE(offered.contains(word)) << word << " missing; " << context;
        }
        for (const std::string& word : test.absent) {
            EXPECT_FALSE(offered.contains(word)) << word << " offered; " << context;
        }
        break;
    case answer::numbers:
        std::set<int> numbers;
        for (const std::string& word : offered) {
            int number = 0;
            const auto [end, error] =
                std::from_chars(word.data(), word.data() + word.size(), number);
            ASSERT_TRUE(error == std::errc() && end == word.data() + word.size()) << context;
            numbers.insert(number);
        }
        ASSERT_FALSE(numbers.empty()) << context;
        EXPECT_EQ(*numbers.begin(), 1) << context;
        EXPECT_EQ(*numbers.rbegin(), static_cast<int>(numbers.size())) << context;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(shells, completion,
                         testing::Combine(testing::ValuesIn(shells), testing::ValuesIn(cases)),
                         [](const testing::TestParamInfo<completion::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
