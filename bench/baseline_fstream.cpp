// The straightforward standard-stream version of the scrub, for comparison only: a byte at a
// time, and on a zero a step back, a one-byte write and a reposition before the next read.

#include <fstream>
#include <iostream>

int main() {
    std::fstream file("content2.txt", std::ios::in | std::ios::out | std::ios::binary);
    if (!file) {
        std::cerr << "File \"content2.txt\" not found.\n";
        return 1;
    }
    char byte = 0;
    while (file.read(&byte, 1)) {
        if (byte == 0) {
            file.seekp(-1, std::ios::cur);
            file.write(" ", 1);
            file.seekg(0, std::ios::cur);
        }
    }
    return 0;
}
