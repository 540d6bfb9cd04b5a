/*
 * Makes and checks the byte content the tests scrub, and builds the exact lines they expect the
 * programs to print. A test typically takes a scratch_dir, writes generated content with
 * write_file, runs a program through run_zeroscrub, then compares what read_file returns with
 * scrubbed() or only_zeros_replaced(). The content generators depend on their arguments alone, so
 * a test can rebuild its input instead of keeping it. Failures are recorded with googletest and
 * not thrown, so a caller goes on after a failed helper unless it checks.
 */
#include "support.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

#if defined(_WIN32)
const std::string line_end = "\r\n";
#else
const std::string line_end = "\n";
#endif

// Has to stay below line_end: constants in one file are initialized in the order they are defined.
const std::string not_found_line = "File \"content2.txt\" not found." + line_end;

std::string error_line(int code) {
    return std::string("Error while cleaning \"content2.txt\": ") + std::strerror(code) + line_end;
}

scratch_dir::scratch_dir() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path tmp = fs::temp_directory_path(error);
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; !error && attempt < 100; ++attempt) {
        const fs::path dir = tmp / ("zeroscrub-test-" + std::to_string(random()));
        // A name already taken makes this return false with error clear, so the loop draws
        // another; a real error ends the loop.
        if (fs::create_directory(dir, error)) {
            // Open to the unprivileged user that some tests run as.
            fs::permissions(dir, fs::perms::all, error);
            const std::u8string name = dir.u8string();
            path_.assign(name.begin(), name.end());
            return;
        }
    }
    ADD_FAILURE() << "no scratch directory under " << tmp << ": " << error.message();
}

scratch_dir::~scratch_dir() {
    // The overload with an error code does not throw on a failed removal, which would end the
    // process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(file_path(path_), ignored);
}

void write_file(const std::string& path, const bytes& content) {
    std::ofstream file(file_path(path), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // caught by the check below.
    file.close();
    ASSERT_TRUE(file) << "cannot write " << path;
}

bytes read_file(const std::string& path) {
    std::ifstream file(file_path(path), std::ios::binary | std::ios::ate);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    // The file was opened at its end, so the position is its size. Reading exactly that many bytes
    // does not reach for the end of file, so the stream turns bad only on a short read.
    bytes content(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(file) << "cannot read " << path;
    return content;
}

std::string program_of(const run_options& options) {
    return options.program.empty() ? ZEROSCRUB_PATH : options.program;
}

run_result run_zeroscrub(const std::string& dir, const run_options& options) {
    return child(dir, options).finish();
}

scoped_environment::scoped_environment(std::string name, const char* value)
    : name_(std::move(name)) {
    // Copied before the variable changes, as the pointer from getenv may not outlive that.
    // was_set_ tells an unset variable from an empty one.
    if (const char* old = std::getenv(name_.c_str())) {
        was_set_ = true;
        was_ = old;
    }
    set_environment(name_, value);
}

scoped_environment::~scoped_environment() {
    set_environment(name_, was_set_ ? was_.c_str() : nullptr);
}

// This, records and only_zeros_replaced go over every byte of files of up to 192 MiB, several
// times a test: through a pointer, as an unoptimized build (that of AddressSanitizer) makes each
// step of an iterator or index a call, many times slower.
bytes scrubbed(bytes content) {
    unsigned char* const end = content.data() + content.size();
    for (unsigned char* b = content.data(); b != end; ++b) {
        if (*b == 0) {
            *b = ' ';
        }
    }
    return content;
}

// Draws runs until size is reached, cutting the last one short. About a quarter of the runs are 1
// to 64 bytes long, the others 1 to 3. zero_share must not be 0; 1 makes every run zeros.
bytes mixed_bytes(std::size_t size, unsigned zero_share, unsigned seed) {
    std::mt19937 random(seed);
    bytes content;
    content.reserve(size);
    while (content.size() < size) {
        const bool zeros = random() % zero_share == 0;
        const std::size_t run = 1 + random() % (random() % 4 == 0 ? 64 : 3);
        for (std::size_t i = 0; i < run && content.size() < size; ++i) {
            content.push_back(zeros ? 0 : static_cast<unsigned char>(1 + random() % 255));
        }
    }
    return content;
}

bytes utf16(std::size_t size) {
    bytes content(size, 0);
    for (std::size_t i = 0; i < size; i += 2) {
        content[i] = static_cast<unsigned char>('a' + i % 26);
    }
    return content;
}

bytes records(std::size_t size) {
    bytes made(size);
    unsigned char* const content = made.data();
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t record = i / 80;
        const std::size_t column = i % 80;
        // Text lengths vary by record but never fill their fields: the name ends by column 36 of
        // 40, the city by column 55 of 60. In record 0 the name takes columns 10 to 13 and the
        // city 40 to 42, with zeros after each.
        const std::size_t name_end = 10 + 4 + record % 23;
        const std::size_t city_end = 40 + 3 + record % 13;
        if (column == 79) {
            content[i] = '\n';
        } else if (column < 10 || column >= 60) {
            content[i] = static_cast<unsigned char>('0' + (record + column) % 10);
        } else if (column < 40) {
            content[i] = column < name_end ? static_cast<unsigned char>('a' + column % 26) : 0;
        } else {
            content[i] = column < city_end ? static_cast<unsigned char>('A' + column % 26) : 0;
        }
    }
    return made;
}

testing::AssertionResult only_zeros_replaced(const bytes& before, const bytes& after) {
    if (after.size() != before.size()) {
        return testing::AssertionFailure()
               << "length " << after.size() << ", was " << before.size();
    }
    const unsigned char* const was = before.data();
    const unsigned char* const is = after.data();
    const std::size_t size = before.size();
    for (std::size_t i = 0; i < size; ++i) {
        // A zero left as it was passes too, so this suits runs that were cut short; comparing with
        // scrubbed() is the stricter check.
        if (is[i] != was[i] && !(was[i] == 0 && is[i] == ' ')) {
            return testing::AssertionFailure()
                   << "byte " << i << " is " << int{is[i]} << ", was " << int{was[i]};
        }
    }
    return testing::AssertionSuccess();
}

std::string replaced_line(const std::string& name, std::uint64_t count) {
    return name + ": " + std::to_string(count) + (count == 1 ? " zero byte" : " zero bytes") +
           " replaced" + line_end;
}
