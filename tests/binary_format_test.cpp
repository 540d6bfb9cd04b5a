// The formats that zeroscrub-file leaves alone, by the first bytes of real files of each, and the
// near misses that it must still clean: a signature cut short, or followed by what no file of the
// format holds.

#include "binary_format.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Bytes from hex digits; blanks between them are for the eye.
bytes hex(std::string_view digits) {
    bytes out;
    int high = -1;
    for (const char c : digits) {
        if (c == ' ') {
            continue;
        }
        const int value = c <= '9' ? c - '0' : c - 'a' + 10;
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | value));
            high = -1;
        }
    }
    return out;
}

bytes text(std::string_view characters) {
    return {characters.begin(), characters.end()};
}

// first, then zeros up to size bytes, then last.
bytes laid(const bytes& first, std::size_t size, const bytes& last = {}) {
    bytes out = first;
    out.resize(size, 0);
    out.insert(out.end(), last.begin(), last.end());
    return out;
}

bytes cut(bytes whole, std::size_t size) {
    whole.resize(size);
    return whole;
}

// gzip -n of "a\0b\n", whole.
const bytes gzip = hex("1f8b0800 00000000 00034b64 48e20200 41afc015 04000000");
// The first bytes of /bin/true on x86-64: a shared object, in 64-bit little-endian.
const bytes elf = hex("7f454c46 02010100 00000000 00000000 03003e00 01000000 d0230000 00000000"
                      "40000000 00000000 90830000 00000000 00000000 40003800 0d004000 1f001e00");
// The DOS stub of a PE executable, e_lfanew 0x80 pointing at its signature, machine x86-64.
const bytes pe = laid(hex("4d5a9000 03000000 04000000 ffff0000 b8000000 00000000 40"), 0x3c,
                      laid(hex("80"), 0x44, hex("50450000 6486")));
// The empty archive of zip, a whole file.
const bytes empty_zip = laid(text("PK\x05\x06"), 22);
// A zip's first local header, of a file stored.
const bytes zip = hex("504b0304 14000000 0000e89d 225e7178 e8150300 00000300 00000100 0000"
                      "73610062");
const bytes png = hex("89504e47 0d0a1a0a 0000000d 49484452 00000001 00000001 08000000 003a7e9b 55");
// 1x1, from a well-known smallest GIF.
const bytes gif = hex("47494638 39610100 01008000 00ffffff 00000021 f9040100 0000002c 00000000"
                      "01000100 00020244 01003b");
const bytes jpeg = hex("ffd8ffe0 00104a46 49460001 01000001 00010000");
const bytes sqlite = laid(text("SQLite format 3"), 16, hex("10000101 00402020 00000001"));

struct case_of {
    const char* name;
    bytes head;
    std::string_view format; // empty: none, the FILE is cleaned
};

void PrintTo(const case_of& c, std::ostream* os) {
    *os << c.name;
}

const case_of cases[] = {
    {"elf_64_little_endian", elf, "an ELF binary"},
    {"elf_32_big_endian_executable", laid(hex("7f454c46 010201"), 16, hex("0002 0008")),
     "an ELF binary"},
    {"elf_cut_to_its_magic", cut(elf, 4), {}},
    {"elf_of_no_class", laid(hex("7f454c46 030101"), 16, hex("0300 3e00")), {}},
    {"elf_of_no_object_type", laid(hex("7f454c46 020101"), 16, hex("0000 3e00")), {}},
    {"pe", pe, "a PE executable"},
    {"mz_record",
     text("MZ00417 SMITH      JOHN       19840312 LONDON     CENTRAL    OK         PAID\n"),
     {}},
    {"mz_record_padded", laid(text("MZ00417 SMITH"), 120, text("end\n")), {}},
    {"mz_pointing_to_no_pe_signature",
     laid(hex("4d5a9000"), 0x3c, laid(hex("80"), 0x44, hex("50580000"))),
     {}},
    {"mz_pointing_past_the_bytes", cut(pe, 0x82), {}},
    {"mz_shorter_than_its_header", cut(pe, 0x3e), {}},
    {"mach_o_64_little_endian", laid(hex("cffaedfe 07000001 03000000 02000000"), 32),
     "a Mach-O binary"},
    {"mach_o_32_big_endian", laid(hex("feedface 00000012 00000000 00000002"), 28),
     "a Mach-O binary"},
    {"mach_o_32_little_endian", laid(hex("cefaedfe 07000000 03000000 01000000"), 28),
     "a Mach-O binary"},
    {"mach_o_64_big_endian", laid(hex("feedfacf 01000012 00000000 00000006"), 32),
     "a Mach-O binary"},
    {"mach_o_of_no_processor", laid(hex("cffaedfe 63000001 03000000 02000000"), 32), {}},
    {"mach_o_cut_short", hex("cffaedfe 07000001 03000000 02000000"), {}},
    {"mach_o_universal",
     laid(hex("cafebabe 00000002 01000007 00000003 00001000 0000c010 0000000c"), 48),
     "a Mach-O universal binary"},
    {"java_class", laid(hex("cafebabe 00000034 00220a00"), 48), {}},
    {"gzip", gzip, "gzip data"},
    {"gzip_with_a_reserved_flag", laid(hex("1f8b0820"), 24), {}},
    {"gzip_of_no_method", laid(hex("1f8b0700"), 24), {}},
    {"gzip_cut_to_its_magic", cut(gzip, 3), {}},
    {"xz", hex("fd377a58 5a000004 e6d6b446 02002101 16000000 742fe5a3"), "xz data"},
    {"xz_cut_to_its_magic", hex("fd377a58 5a00"), {}},
    {"bzip2", hex("425a6839 31415926 535931f1 7c240000 01410040"), "bzip2 data"},
    {"bzip2_of_nothing", hex("425a6839 17724538 50900000 0000"), "bzip2 data"},
    {"bzip2_magic_then_text", text("BZh9 is a dance\n"), {}},
    {"bzip2_of_no_block_size", hex("425a6830 31415926 5359"), {}},
    {"zstd", hex("28b52ffd 24042100 00610062 0ae55aeb 25"), "zstd data"},
    {"zstd_with_its_reserved_bit", hex("28b52ffd 2c042100 00610062 0a"), {}},
    {"zstd_cut_to_its_magic", hex("28b52ffd"), {}},
    {"zip", zip, "a zip archive"},
    {"zip_empty", empty_zip, "a zip archive"},
    {"zip_header_cut_short", cut(zip, 20), {}},
    {"pk_alone", text("PK"), {}},
    {"pk_in_text", text("PKZIP was a program for DOS\n"), {}},
    {"7z", laid(hex("377abcaf 271c0004 8d9bd50f"), 32), "a 7z archive"},
    {"7z_cut_short", hex("377abcaf 271c0004"), {}},
    {"png", png, "a PNG image"},
    {"png_cut_to_its_signature", cut(png, 8), {}},
    {"jpeg", jpeg, "a JPEG image"},
    {"jpeg_of_no_marker", hex("ffd8ff00 0010"), {}},
    {"jpeg_of_a_segment_shorter_than_its_length", hex("ffd8ffe0 0001"), {}},
    {"jpeg_cut_short", hex("ffd8ff"), {}},
    {"gif", gif, "a GIF image"},
    {"gif_cut_to_its_version", cut(gif, 6), {}},
    {"gif_in_text", text("GIF87a and GIF89a are the versions\n"), {}},
    {"pdf", text("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"), "a PDF document"},
    {"pdf_of_no_version", text("%PDF-x\n"), {}},
    {"sqlite", sqlite, "an SQLite database"},
    {"sqlite_of_no_page_size", laid(text("SQLite format 3"), 16, hex("03e80101 00402020")), {}},
    {"sqlite_of_no_payload_fractions",
     laid(text("SQLite format 3"), 16, hex("10000101 00202020")),
     {}},
    {"sqlite_without_its_nul", text("SQLite format 3 is the file format\n"), {}},
    {"text", text("2027-01-02 app started\n"), {}},
    {"records_with_zeros", laid(text("ID1"), 80, text("NAME")), {}},
    {"empty", {}, {}},
    {"one_byte", hex("1f"), {}},
};

class binary_format : public testing::TestWithParam<case_of> {};

TEST_P(binary_format, is_recognised_by_its_whole_signature_and_structure) {
    EXPECT_EQ(binary_format_of(GetParam().head), GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(heads, binary_format, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first bytes of a large file, as the walk reads them, with a PE header near their end.
TEST(binary_format, finds_a_pe_header_within_the_bytes_it_looks_at) {
    bytes head = laid(hex("4d5a"), 0x3c, hex("fc0f0000"));
    head = laid(head, 0xffc, hex("50450000"));
    ASSERT_EQ(head.size(), binary_format_head);
    EXPECT_EQ(binary_format_of(head), "a PE executable");
}

} // namespace
