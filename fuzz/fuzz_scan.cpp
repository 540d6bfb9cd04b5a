// libFuzzer target: the scan over the fuzzer's bytes, with the window size, the window kind, the
// scan's path and the count of threads taken from the input, checked against the plain
// transform, and its count of replaced bytes against the zeros there were.
//
// Input: 2 bytes window size, 1 byte flags (bit 0: map stores, bit 1: map reads, bits 2 and 3:
// threads less one), 1 byte mapping size in pages, which is also the size of the stretches that
// threads take, 1 byte length in pages of a hole after the content, 1 byte the scan's path
// (counted round best and then every path; one the processor lacks gives way to the fastest),
// then the content.

#include "parallel_scrub.hpp"
#include "scrub_zero_bytes.hpp"
#include "stretch_cursor.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t header_size = 6;
constexpr std::size_t page = 4096;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < header_size) {
        return 0;
    }
    const open_file::options options{
        .window_size = 1 + ((std::size_t{data[0]} | std::size_t{data[1]} << 8) % 20000),
        .mapping_size = page * (1 + data[3] % 8),
        .map_stores = (data[2] & 1) != 0,
        .map_reads = (data[2] & 2) != 0,
    };
    constexpr std::size_t paths = 1 + std::size(every_scan_path);
    const scan_tuning tuning{data[5] % paths == 0 ? scan_path::best
                                                  : every_scan_path[data[5] % paths - 1]};
    const unsigned threads = 1 + ((data[2] >> 2) & 3);
    const std::uint8_t* content = data + header_size;
    const std::size_t length = size - header_size;
    const std::size_t hole = page * (data[4] % 16);

    const int fd = memfd_create("content2.txt", MFD_CLOEXEC);
    if (fd < 0 || !write_all(fd, content, length) ||
        ftruncate(fd, static_cast<off_t>(length + hole)) != 0) {
        std::abort();
    }
    {
        open_file file(("/proc/self/fd/" + std::to_string(fd)).c_str(), options);
        if (!file.is_open()) {
            std::abort();
        }
        const std::uint64_t replaced = scrub_in_parallel(file, threads, tuning);
        if (replaced !=
            static_cast<std::uint64_t>(std::count(content, content + length, 0)) + hole) {
            std::abort();
        }
        if (!file.close()) {
            std::abort();
        }
    }
    std::vector<unsigned char> after(length + hole + 1);
    if (pread(fd, after.data(), after.size(), 0) != static_cast<ssize_t>(length + hole)) {
        std::abort();
    }
    for (std::size_t i = 0; i < length + hole; ++i) {
        const unsigned char was = i < length ? content[i] : 0;
        if (after[i] != (was == 0 ? ' ' : was)) {
            std::abort();
        }
    }
    if (lseek(fd, 0, SEEK_END) != static_cast<off_t>(length + hole)) {
        std::abort();
    }
    close(fd);
    return 0;
}
