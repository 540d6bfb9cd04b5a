// Stands in for the tool in the tests of the harness that starts it: prints its arguments on
// standard output, one a line, and on standard error what content2.txt holds in its current
// directory, then ends with status 3. Given only "--wait", it waits to be killed instead.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--wait") {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::printf("%s\n", argv[i]);
    }
    std::ifstream content("content2.txt", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(content), {}};
    std::fputs(text.c_str(), stderr);
    return 3;
}
