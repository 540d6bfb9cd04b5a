// zeroscrub: replaces every zero byte of content2.txt, in the current directory, with a space,
// in place. Exit status 0 when done, 1 when the file cannot be opened for reading and writing,
// 2 when reading or writing it failed afterwards.

#include "scrub_zero_bytes.hpp"
#include "work_file.hpp"

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* work_file_name = "content2.txt";
}

int main() {
    work_file file(work_file_name);
    if (!file.is_open()) {
        std::fprintf(stderr, "File \"%s\" not found.\n", work_file_name);
        return 1;
    }
    scrub_zero_bytes(file);
    if (!file.close()) {
        std::fprintf(stderr, "Error while cleaning \"%s\": %s\n", work_file_name,
                     std::strerror(file.error()));
        return 2;
    }
    return 0;
}
