// zeroscrub: replaces every zero byte of content2.txt, in the current directory, with a space,
// in place. Exit status 0 when done, 1 when the file cannot be opened for reading and writing,
// 2 when reading or writing it failed afterwards.

#include "os.hpp"
#include "scrub_zero_bytes.hpp"
#include "work_file.hpp"

#include <string_view>

namespace {
constexpr const char* work_file_name = "content2.txt";
constexpr std::string_view failure_prefix = "Error while cleaning \"content2.txt\": ";
} // namespace

int main() {
    os_set_fault_line({failure_prefix});
    work_file file(work_file_name);
    if (!file.is_open()) {
        os_write(os_stream::error, {"File \"", work_file_name, "\" not found.\n"});
        return 1;
    }
    scrub_zero_bytes(file);
    if (!file.close()) {
        os_write(os_stream::error, {failure_prefix, os_error_text(file.error()), "\n"});
        return 2;
    }
    return 0;
}
