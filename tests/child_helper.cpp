// Stands in for the tool in the tests of the harness that starts it: prints its arguments on
// standard output, one a line, and on standard error what content2.txt holds in its current
// directory, then ends with status 3. Given only "--wait", it waits to be killed instead; given
// only "--input", it copies its standard input to standard output and ends with status 0, or 1
// where reading it failed. It takes its arguments as the programs do, from the OS layer.

#include "os.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

int copy_input() {
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        std::fwrite(chunk, 1, n, stdout);
    }
    return std::ferror(stdin) != 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (os_arguments(argc, argv) != 0) {
        return 4;
    }
    if (argc == 2 && std::string(argv[1]) == "--wait") {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--input") {
        return copy_input();
    }
    for (int i = 1; i < argc; ++i) {
        std::printf("%s\n", argv[i]);
    }
    std::ifstream content("content2.txt", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(content), {}};
    std::fputs(text.c_str(), stderr);
    return 3;
}
