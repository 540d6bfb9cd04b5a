// The small mappings that a thread keeps in a stretch of address space of its own: files and
// tails of files whose length is no multiple of a page get their stores mapped as any others,
// not a write for each run of zeros; a mapping that the system refuses at its place in the
// stretch is made where the system chooses; and once a FILE is done, nothing of it stays mapped.

#include "os.hpp"
#include "os_unix_calls.hpp"
#include "parallel_scrub.hpp"
#include "scrub_zero_bytes.hpp"
#include "stretch_cursor.hpp"
#include "support.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * kib;

// The writes made through the system's calls while a test counts them.
int writes = 0;

long counted_pwrite(int fd, const void* data, std::size_t length, std::int64_t offset) {
    ++writes;
    return os_unix_system_calls.pwrite(fd, data, length, offset);
}

class kept_mappings : public testing::Test {
  protected:
    void SetUp() override {
        writes = 0;
        os_unix_calls_in_use.pwrite = counted_pwrite;
    }
    void TearDown() override { os_unix_calls_in_use = os_unix_system_calls; }
};

struct small_case {
    const char* name;
    std::size_t size;
    std::size_t mapping_size = open_file::default_mapping_size;
};

void PrintTo(const small_case& c, std::ostream* os) {
    *os << c.name;
}

const small_case small_cases[] = {
    {"a_page_less_a_byte", 4095},
    {"five_thousand_bytes", 5000},
    {"sixty_thousand_and_one_bytes", 60001},
    {"just_over_the_largest_kept", 65537},
    // Its body takes mappings of 1 MiB, its last 5,000 bytes one of their own.
    {"the_tail_of_a_large_file", mib + 5000, mib},
};

class small_files : public kept_mappings, public testing::WithParamInterface<small_case> {};

// Several files of UTF-16 one after another in this thread, as one thread takes them with or
// without -j (windows mapped for reading, or read into the buffer): every store goes through a
// mapping, and not one run of zeros is written.
TEST_P(small_files, get_their_stores_mapped_one_after_another) {
    const small_case& c = GetParam();
    const scratch_dir dir;
    const bytes content = utf16(c.size);
    for (const bool map_reads : {true, false}) {
        for (int i = 0; i < 3; ++i) {
            const std::string path = dir / std::to_string(i);
            write_file(path, content);
            open_file file(path.c_str(), {.mapping_size = c.mapping_size, .map_reads = map_reads});
            stretch_cursor cursor(file);
            scrub_zero_bytes(cursor);
            cursor.close();
            ASSERT_TRUE(file.close()) << os_error_text(file.error());
            EXPECT_TRUE(read_file(path) == scrubbed(content)) << i;
        }
        EXPECT_EQ(writes, 0) << (map_reads ? "reads mapped" : "reads into the buffer");
    }
}

INSTANTIATE_TEST_SUITE_P(cases, small_files, testing::ValuesIn(small_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// How many mappings of this process are of the file at path, as /proc/self/maps lists them by
// device and inode.
int mappings_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << path << " is gone";
        return -1;
    }
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %x:%x %lu", &major_number, &minor_number,
                        &inode) == 3 &&
            major_number == major(st.st_dev) && minor_number == minor(st.st_dev) &&
            inode == st.st_ino) {
            ++count;
        }
    }
    return count;
}

struct done_case {
    const char* name;
    std::size_t size;
    std::size_t mapping_size;
    unsigned threads;
};

void PrintTo(const done_case& c, std::ostream* os) {
    *os << c.name;
}

const done_case done_cases[] = {
    {"a_tail_of_a_page", mib + 4 * kib, mib, 1},
    {"a_tail_no_multiple_of_a_page", mib + 5000, mib, 1},
    // Every mapping of it small, as where mappings were halved for want of memory.
    {"mapped_in_small_pieces", 256 * kib + 5000, 64 * kib, 1},
    {"walked_by_threads", 4 * mib + 4 * kib, open_file::default_mapping_size, 2},
};

class done_files : public kept_mappings, public testing::WithParamInterface<done_case> {};

// Once the close of a file longer than a small mapping has returned, no thread keeps anything of
// it mapped: else the last pieces of large files, each in the stretch of the thread that walked
// it, would hold all of their space, were they deleted, until the stretch filled or the run
// ended.
TEST_P(done_files, keep_nothing_of_them_mapped) {
    const done_case& c = GetParam();
    const scratch_dir dir;
    const bytes content = utf16(c.size);
    for (int i = 0; i < 2; ++i) {
        const std::string path = dir / std::to_string(i);
        write_file(path, content);
        open_file file(path.c_str(), {.mapping_size = c.mapping_size});
        scrub_in_parallel(file, c.threads);
        ASSERT_TRUE(file.close()) << os_error_text(file.error());

        EXPECT_EQ(mappings_of(path), 0) << i;
        EXPECT_TRUE(read_file(path) == scrubbed(content)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, done_files, testing::ValuesIn(done_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that ended holds nothing of the small files it walked: its stretch, where their
// mappings wait until it fills, is given back as the thread ends, or the space of each file
// deleted since would stay taken until the run ends.
TEST_F(kept_mappings, of_a_thread_that_ended_hold_nothing_of_its_small_files) {
    const scratch_dir dir;
    const std::string path = dir / "small";
    const bytes content = utf16(5000);
    write_file(path, content);
    struct walk {
        const char* path;
        bool closed = false;
    } walked{path.c_str()};
    os_thread* const thread = os_start_thread(
        [](void* context) {
            walk& given = *static_cast<walk*>(context);
            open_file file(given.path, {});
            stretch_cursor cursor(file);
            scrub_zero_bytes(cursor);
            given.closed = cursor.close() && file.close();
        },
        &walked);
    ASSERT_NE(thread, nullptr);
    os_join_thread(thread);

    EXPECT_TRUE(walked.closed);
    EXPECT_EQ(mappings_of(path), 0);
    EXPECT_TRUE(read_file(path) == scrubbed(content));
}

// Mappings at a place given refused, as by a file system whose mappings need a wider alignment
// than a page (EINVAL) or where no mapping is left to split the kept stretch with (ENOMEM), and
// every write failed: the stores of small files are mapped where the system chooses, and the
// run cleans them with no write at all.
class refused_at_their_place : public testing::TestWithParam<const char*> {};

TEST_P(refused_at_their_place, small_mappings_go_where_the_system_chooses) {
    const scratch_dir dir;
    const bytes small = utf16(5000);
    const bytes larger = utf16(60001);
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + PRELOAD_FIXED_REFUSED_PATH,
                                            std::string("REFUSED_AT_PLACE=") + GetParam()};
    if (address_sanitizer) {
        environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"f", "g"}, std::vector<std::string>{"-j", "2", "f", "g"}}) {
        write_file(dir / "f", small);
        write_file(dir / "g", larger);

        const run_result run = run_zeroscrub(
            dir.path(), {.args = args, .program = ZEROSCRUB_FILE_PATH, .environment = environment});

        EXPECT_EQ(run.status, 0) << args.size() << " arguments: " << run.err;
        EXPECT_TRUE(read_file(dir / "f") == scrubbed(small)) << args.size() << " arguments";
        EXPECT_TRUE(read_file(dir / "g") == scrubbed(larger)) << args.size() << " arguments";
    }
}

INSTANTIATE_TEST_SUITE_P(errors, refused_at_their_place, testing::Values("EINVAL", "ENOMEM"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
