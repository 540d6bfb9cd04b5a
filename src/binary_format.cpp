#include "binary_format.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

using bytes = std::span<const unsigned char>;

// Whether head starts with signature, a string literal whose own NUL is not part of it.
template <std::size_t size> bool starts_with(bytes head, const char (&signature)[size]) {
    return head.size() >= size - 1 &&
           std::equal(signature, signature + size - 1, head.begin(),
                      [](char s, unsigned char h) { return static_cast<unsigned char>(s) == h; });
}

std::uint32_t little_32(bytes head, std::size_t at) {
    return head[at] | std::uint32_t{head[at + 1]} << 8 | std::uint32_t{head[at + 2]} << 16 |
           std::uint32_t{head[at + 3]} << 24;
}

std::uint32_t big_32(bytes head, std::size_t at) {
    return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
           std::uint32_t{head[at + 2]} << 8 | head[at + 3];
}

// e_ident: the class (32 or 64 bits), the byte order and the version 1, then an object's type
// (relocatable, executable, shared, core) in that byte order.
bool is_elf(bytes head) {
    if (head.size() < 18 ||
        !starts_with(head, "\x7f"
                           "ELF") ||
        head[4] < 1 || head[4] > 2 || head[5] < 1 || head[5] > 2 || head[6] != 1) {
        return false;
    }
    const unsigned type =
        head[5] == 1 ? head[16] | unsigned{head[17]} << 8 : unsigned{head[16]} << 8 | head[17];
    return type >= 1 && type <= 4;
}

// The DOS header's e_lfanew, at 0x3c, points to the PE signature.
bool is_pe(bytes head) {
    if (head.size() < 0x40 || !starts_with(head, "MZ")) {
        return false;
    }
    const std::uint32_t pe = little_32(head, 0x3c);
    return pe >= 0x40 && pe <= head.size() - 4 && starts_with(head.subspan(pe), "PE\0\0");
}

// A processor that Mach-O knows (VAX to PowerPC), in its 32-bit or 64-bit ABI.
bool is_mach_cpu(std::uint32_t type) {
    const std::uint32_t cpu = type & 0x00ffffff;
    const std::uint32_t abi = type >> 24;
    return cpu >= 1 && cpu <= 18 && abi <= 2;
}

// The header: magic, processor, subtype, and a file type from object (1) to file set (12), in
// the order of the magic's bytes.
bool is_mach_o(bytes head) {
    const bool big = starts_with(head, "\xfe\xed\xfa\xce") || starts_with(head, "\xfe\xed\xfa\xcf");
    const bool little =
        starts_with(head, "\xce\xfa\xed\xfe") || starts_with(head, "\xcf\xfa\xed\xfe");
    if (head.size() < 28 || (!big && !little)) {
        return false;
    }
    const auto word = [&](std::size_t at) { return big ? big_32(head, at) : little_32(head, at); };
    return is_mach_cpu(word(4)) && word(12) >= 1 && word(12) <= 12;
}

// A few architectures, and the first for a known processor. Java's class files start with the
// same magic, followed by versions that read as a count of 45 or more.
bool is_mach_o_universal(bytes head) {
    if (head.size() < 28 ||
        (!starts_with(head, "\xca\xfe\xba\xbe") && !starts_with(head, "\xca\xfe\xba\xbf"))) {
        return false;
    }
    const std::uint32_t architectures = big_32(head, 4);
    return architectures >= 1 && architectures < 20 && is_mach_cpu(big_32(head, 8));
}

// Deflate, and the header's ten bytes with no reserved flag set.
bool is_gzip(bytes head) {
    return head.size() >= 10 && starts_with(head, "\x1f\x8b\x08") && (head[3] & 0xe0) == 0;
}

// The stream header: magic, flags whose first byte and high bits are 0, their check.
bool is_xz(bytes head) {
    return head.size() >= 12 &&
           starts_with(head, "\xfd"
                             "7zXZ\0\0") &&
           (head[7] & 0xf0) == 0;
}

// Block size 1 to 9, then the magic of a block or of the end of an empty stream.
bool is_bzip2(bytes head) {
    return head.size() >= 10 && starts_with(head, "BZh") && head[3] >= '1' && head[3] <= '9' &&
           (starts_with(head.subspan(4), "\x31\x41\x59\x26\x53\x59") ||
            starts_with(head.subspan(4), "\x17\x72\x45\x38\x50\x90"));
}

// A frame's magic, a header with its reserved bit clear, and room for the least of frames.
bool is_zstd(bytes head) {
    return head.size() >= 9 && starts_with(head, "\x28\xb5\x2f\xfd") && (head[4] & 0x08) == 0;
}

// A local file header whole, or the end of the central directory of an empty archive.
bool is_zip(bytes head) {
    return (head.size() >= 30 && starts_with(head, "PK\x03\x04")) ||
           (head.size() >= 22 && starts_with(head, "PK\x05\x06"));
}

// The signature header whole, of major version 0.
bool is_7z(bytes head) {
    return head.size() >= 32 && starts_with(head, "7z\xbc\xaf\x27\x1c") && head[6] == 0;
}

// The signature, then the header chunk, which comes first, with its length of 13.
bool is_png(bytes head) {
    return starts_with(head, "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR");
}

// The start of image, then a segment that may follow it: a frame, tables, an application's
// data or a comment, with a length that holds at least itself.
bool is_jpeg(bytes head) {
    if (head.size() < 6 || !starts_with(head, "\xff\xd8\xff")) {
        return false;
    }
    const unsigned marker = head[3];
    const bool segment = (marker >= 0xc0 && marker <= 0xcf && marker != 0xc8) || marker == 0xdb ||
                         marker == 0xdd || (marker >= 0xe0 && marker <= 0xef) || marker == 0xfe;
    return segment && (head[4] << 8 | head[5]) >= 2;
}

// The version, the logical screen descriptor, its colour table where it says it has one, and
// then the start of a block: an extension, an image or the end.
bool is_gif(bytes head) {
    if (head.size() < 14 || (!starts_with(head, "GIF87a") && !starts_with(head, "GIF89a"))) {
        return false;
    }
    const std::size_t table = (head[10] & 0x80) != 0 ? std::size_t{3} << ((head[10] & 7) + 1) : 0;
    return head.size() > 13 + table &&
           (head[13 + table] == 0x21 || head[13 + table] == 0x2c || head[13 + table] == 0x3b);
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The header line's version, as in %PDF-1.7.
bool is_pdf(bytes head) {
    return head.size() >= 8 && starts_with(head, "%PDF-") && is_digit(head[5]) && head[6] == '.' &&
           is_digit(head[7]);
}

// A page size that is a power of two from 512 to 65536 (1 stands for that), and the payload
// fractions that every database has.
bool is_sqlite(bytes head) {
    if (head.size() < 24 || !starts_with(head, "SQLite format 3\0")) {
        return false;
    }
    const unsigned page = unsigned{head[16]} << 8 | head[17];
    const bool power_of_two = page == 1 || (page >= 512 && (page & (page - 1)) == 0);
    return power_of_two && head[21] == 64 && head[22] == 32 && head[23] == 32;
}

struct format {
    bool (*is)(bytes head);
    std::string_view words;
};

constexpr format formats[] = {
    {is_elf, "an ELF binary"},
    {is_pe, "a PE executable"},
    {is_mach_o, "a Mach-O binary"},
    {is_mach_o_universal, "a Mach-O universal binary"},
    {is_gzip, "gzip data"},
    {is_xz, "xz data"},
    {is_bzip2, "bzip2 data"},
    {is_zstd, "zstd data"},
    {is_zip, "a zip archive"},
    {is_7z, "a 7z archive"},
    {is_png, "a PNG image"},
    {is_jpeg, "a JPEG image"},
    {is_gif, "a GIF image"},
    {is_pdf, "a PDF document"},
    {is_sqlite, "an SQLite database"},
};

} // namespace

std::string_view binary_format_of(std::span<const unsigned char> head) {
    const auto* found = std::find_if(std::begin(formats), std::end(formats),
                                     [&](const format& f) { return f.is(head); });
    return found != std::end(formats) ? found->words : std::string_view{};
}
