// The scan's choice of path on processors that lack what some path needs: the programs, and the
// scan's own tests of that choice, run under qemu-user as processors with chosen features, where
// an instruction the processor lacks kills the program with SIGILL. Built for x86-64 Linux only.

#include "scrub_zero_bytes.hpp"
#include "support.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// qemu's software processor has no AVX-512 at all, so on each of these the AVX-512 path is one
// the processor lacks, and ZEROSCRUB_SCAN=avx512 must give way.
struct processor {
    const char* name;
    const char* model; // as qemu's -cpu takes it
};

void PrintTo(const processor& cpu, std::ostream* os) {
    *os << cpu.model;
}

const processor processors[] = {
    // AVX2, BMI1, BMI2 and POPCNT: the AVX2 path.
    {"max", "max"},
    // AVX2 without the BMI1 instructions that the AVX2 path's stores use (blsr, blsi, andn,
    // tzcnt). BMI2 goes too: qemu 7.2 refuses its instructions without BMI1, which no processor
    // lacks where it has BMI2, and the C library picks its routines by BMI2.
    {"max_without_bmi", "max,-bmi1,-bmi2"},
    // BMI2, which no path uses: one that came to use it unchecked would fail here.
    {"max_without_bmi2", "max,-bmi2"},
    // AVX2 and BMI without POPCNT, which the AVX2 path's target lets the compiler use.
    {"max_without_popcnt", "max,-popcnt"},
    // AVX2 in the processor but no XSAVE, so the system has not enabled the vector registers'
    // state (OSXSAVE clear): AVX instructions fault.
    {"max_without_xsave", "max,-xsave"},
    // SSE2 to SSE4.2 and POPCNT, no AVX.
    {"nehalem", "Nehalem"},
    // SSE2 and SSE3 only.
    {"qemu64", "qemu64"},
};

// qemu-x86_64-static on PATH, or empty.
std::string qemu_path() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path == nullptr ? "" : path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        std::string candidate = (dir.empty() ? "." : dir) + "/qemu-x86_64-static";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Why the programs cannot be run under qemu here, or nothing.
std::string why_not_emulated(const std::string& qemu) {
    if (qemu.empty()) {
        return "qemu-x86_64-static is not installed (Debian's qemu-user-static has it)";
    }
    if (address_sanitizer || thread_sanitizer) {
        return "a program built with a sanitizer is killed under qemu-user 7.2 before it starts, "
               "its shadow memory mapped";
    }
    return "";
}

struct shaped_file {
    const char* name;
    bytes content;
};

// Files of the shapes that take each kind of store: padded records (blocks of a few runs),
// UTF-16 (blocks of many runs of one), NUL-filled blocks (blocks of zeros stored whole) and a
// random mix; each of a length that leaves a tail shorter than a block.
std::vector<shaped_file> shaped_files() {
    constexpr std::size_t kib = 1024;
    constexpr std::size_t page = 4 * kib;
    bytes utf16(256 * kib + 37);
    for (std::size_t i = 0; i < utf16.size(); i += 2) {
        utf16[i] = static_cast<unsigned char>('a' + i % 26);
    }
    bytes blocks = mixed_bytes(256 * kib + 5, 1000, 4);
    for (std::size_t at = page; at + page < blocks.size(); at += 3 * page) {
        std::fill_n(blocks.begin() + static_cast<std::ptrdiff_t>(at), page, 0);
    }
    return {{"records.dat", records(256 * kib + 251)},
            {"utf16.txt", utf16},
            {"blocks.log", blocks},
            {"mixed.bin", mixed_bytes(128 * kib + 63, 3, 5)}};
}

std::string ending(const run_result& run) {
    return run.signal != 0 ? "killed by signal " + std::to_string(run.signal)
                           : "exit status " + std::to_string(run.status);
}

class on_processor : public testing::TestWithParam<processor> {
  protected:
    void SetUp() override {
        const std::string why = why_not_emulated(qemu_);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const std::string qemu_ = qemu_path();
};

// With ZEROSCRUB_SCAN unset and naming each path, the program takes a path the processor has:
// every file exactly scrubbed, status 0, nothing printed.
TEST_P(on_processor, zeroscrub_file_scrubs_on_every_choice_of_path) {
    const std::vector<shaped_file> files = shaped_files();
    std::vector<const char*> choices = {nullptr};
    for (const scan_path path : every_scan_path) {
        choices.push_back(scan_path_name(path));
    }
    for (const char* choice : choices) {
        SCOPED_TRACE(choice == nullptr ? "ZEROSCRUB_SCAN unset"
                                       : std::string("ZEROSCRUB_SCAN=") + choice);
        const scratch_dir dir;
        run_options options{.args = {"-cpu", GetParam().model, ZEROSCRUB_FILE_PATH},
                            .program = qemu_};
        for (const shaped_file& file : files) {
            write_file(dir / file.name, file.content);
            options.args.emplace_back(file.name);
        }
        const scoped_environment chosen("ZEROSCRUB_SCAN", choice);

        const run_result run = run_zeroscrub(dir.path(), options);

        EXPECT_EQ(run.status, 0) << ending(run) << "\n" << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        for (const shaped_file& file : files) {
            EXPECT_TRUE(read_file(dir / file.name) == scrubbed(file.content)) << file.name;
        }
    }
}

// The scan's tests of which path is taken, run on the processor: what it lacks is then asked
// of a processor that lacks it.
TEST_P(on_processor, the_scan_takes_only_paths_the_processor_has) {
    const scratch_dir dir;
    const std::string tests = fs::read_symlink("/proc/self/exe").string();

    const run_result run = run_zeroscrub(
        dir.path(), {.args = {"-cpu", GetParam().model, tests, "--gtest_filter=scan_paths.*"},
                     .program = qemu_});

    EXPECT_EQ(run.status, 0) << ending(run) << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("[       OK ] scan_paths."), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(qemu, on_processor, testing::ValuesIn(processors),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
