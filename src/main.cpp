// zeroscrub: replaces every zero byte of content2.txt, in the current directory, with a space,
// in place. Exit status 0 when done, 1 when the file cannot be opened for reading and writing,
// 2 when reading or writing it failed afterwards, or when the standard descriptors could not be
// made safe before.

#include "os.hpp"
#include "parallel_scrub.hpp"

#include <cstdlib>
#include <string_view>

namespace {
constexpr const char* file_name = "content2.txt";
constexpr std::string_view failure_prefix = "Error while cleaning \"content2.txt\": ";
} // namespace

int main() {
    os_set_fault_line({failure_prefix});
    // Without standard error, the file opened next would take its number; nothing is changed.
    if (const os_error error = os_open_standard_streams(); error != 0) {
        os_write(os_stream::error, {failure_prefix, os_error_text(error), "\n"});
        return 2;
    }
    tell_unknown_environment("zeroscrub", true, false);
    open_file file(file_name);
    if (!file.is_open()) {
        os_write(os_stream::error, {"File \"", file_name, "\" not found.\n"});
        return 1;
    }
    // No options, so the count of threads can be set only from the environment; for
    // diagnosis, 1 is the walk by one thread.
    scrub_in_parallel(
        file, walk_threads(file.length(), thread_count_of(std::getenv("ZEROSCRUB_THREADS"))));
    if (!file.close()) {
        os_write(os_stream::error, {failure_prefix, os_error_text(file.error()), "\n"});
        return 2;
    }
    return 0;
}
