#!/usr/bin/env python3
"""Prints src/wide_characters.hpp: the code points that terminals give two columns, as Unicode's
EastAsianWidth.txt calls them Wide (W) or Fullwidth (F), merged into ranges.

Usage: tools/wide_characters.py [EastAsianWidth.txt] > src/wide_characters.hpp
(Debian's unicode-data package has the file in /usr/share/unicode.) Then clang-format -i it.
"""

import re
import sys

# Unlisted code points of these blocks are Wide all the same, as the file's header says.
WIDE_BY_DEFAULT = [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF),
                   (0x20000, 0x2FFFD), (0x30000, 0x3FFFD)]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode/EastAsianWidth.txt"
    with open(path, encoding="utf-8") as source:
        lines = source.read().splitlines()
    version = re.search(r"EastAsianWidth-([0-9.]+)\.txt", lines[0]).group(1)
    ranges = list(WIDE_BY_DEFAULT)
    for line in lines:
        found = re.match(r"^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*([A-Za-z]+)", line)
        if found and found.group(3) in ("W", "F"):
            first = int(found.group(1), 16)
            ranges.append((first, int(found.group(2) or found.group(1), 16)))
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    print("#pragma once")
    print()
    print(f"// Made by tools/wide_characters.py from EastAsianWidth.txt of Unicode {version}: the")
    print("// code points that it calls Wide or Fullwidth, which terminals give two columns, as")
    print("// ranges in order. Made again, not edited, for a later Unicode.")
    print()
    print("struct code_point_range {")
    print("    char32_t first;")
    print("    char32_t last;")
    print("};")
    print()
    print("constexpr code_point_range wide_characters[] = {")
    print("".join(f"{{0x{first:X}, 0x{last:X}}}, " for first, last in merged))
    print("};")


main()
