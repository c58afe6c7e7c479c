#!/usr/bin/env python3
"""Writes cli/src/base/text/unicode_display_tables.hpp: the tables behind how a terminal shows a
character, taken from the Unicode Character Database files of Debian's unicode-data package
(/usr/share/unicode; UCD_DIR names another folder).

- Not printable: the controls, format characters, surrogates, private use and line and paragraph
  separators (General_Category Cc, Cf, Cs, Co, Zl, Zp) and the noncharacters
  (Noncharacter_Code_Point): a reader cannot see them, or they change how the text around them
  shows.
- Drawn blank: the characters a terminal draws as empty space, though they are no space a reader
  would take for one: White_Space, Default_Ignorable_Code_Point, the Hangul fillers (the
  characters whose name is "HANGUL ... FILLER") and the Braille pattern without dots ("BRAILLE
  PATTERN BLANK").
- Zero width: the combining and enclosing marks and the format characters (General_Category Mn,
  Me, Cf): a terminal draws them on the character before them, or not at all.
- Wide: the characters a terminal gives two columns (East_Asian_Width W and F), but those of zero
  width and the unassigned ones.
- Either width: the characters a terminal may draw one column wide or two: East_Asian_Width A
  (ambiguous), which a terminal draws wide in an East Asian setting, and the code points this
  Unicode version leaves unassigned (not the noncharacters), which a terminal that knows a later
  version may draw wide; none of zero width.

Each table is a list of closed ranges in order. Run it again from the repository's root with the
Unicode version the program should follow:
    python3 scripts/unicode-display-tables.py
and commit the header it writes (the build does not run this script)."""
import os
import re
import sys

UCD = os.environ.get("UCD_DIR", "/usr/share/unicode")
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli", "src", "base", "text",
                   "unicode_display_tables.hpp")


def ucd(name):
    path = os.path.join(UCD, name)
    if not os.path.exists(path):
        sys.exit(f"{path} is missing: install Debian's unicode-data package, or set UCD_DIR")
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def version():
    for line in ucd("DerivedCoreProperties.txt")[:5]:
        found = re.search(r"DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", line)
        if found:
            return found.group(1)
    sys.exit("DerivedCoreProperties.txt names no version")


def property_points(file, wanted):
    """The code points a property file lists for one of `wanted` values."""
    points = set()
    for line in ucd(file):
        data = line.split("#", 1)[0].strip()
        if not data:
            continue
        field, value = (part.strip() for part in data.split(";")[:2])
        if value not in wanted:
            continue
        first, _, last = field.partition("..")
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    return points


def unicode_data():
    """(code point, name, general category) of every assigned code point, ranges spelled out."""
    rows, start = [], None
    for line in ucd("UnicodeData.txt"):
        fields = line.split(";")
        cp, name, category = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            start = cp
            continue
        if name.endswith(", Last>"):
            rows.extend((p, name, category) for p in range(start, cp + 1))
            continue
        rows.append((cp, name, category))
    return rows


def ranges(points):
    out = []
    for cp in sorted(points):
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def table(name, about, points):
    lines = [f"/// {about}", f"inline constexpr Range {name}[] = {{"]
    row = []
    for first, last in ranges(points):
        row.append(f"{{0x{first:X}, 0x{last:X}}},")
        if len(row) == 6:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def main():
    data = unicode_data()
    not_printable = {cp for cp, _, category in data if category in ("Cc", "Cf", "Cs", "Co", "Zl", "Zp")}
    not_printable |= property_points("PropList.txt", {"Noncharacter_Code_Point"})
    blank = property_points("PropList.txt", {"White_Space"})
    blank |= property_points("DerivedCoreProperties.txt", {"Default_Ignorable_Code_Point"})
    blank |= {cp for cp, name, _ in data if re.fullmatch(r"HANGUL .*FILLER", name) or name == "BRAILLE PATTERN BLANK"}
    zero = {cp for cp, _, category in data if category in ("Mn", "Me", "Cf")}
    assigned = {cp for cp, _, _ in data} | property_points("PropList.txt", {"Noncharacter_Code_Point"})
    unassigned = set(range(0x110000)) - assigned
    wide = property_points("EastAsianWidth.txt", {"W", "F"}) - zero - unassigned
    either = (property_points("EastAsianWidth.txt", {"A"}) | unassigned) - zero - wide
    header = f"""#pragma once
// Written by scripts/unicode-display-tables.py from Unicode {version()}: run that script again
// rather than editing by hand. Included by quoted.cpp only.

namespace tavrel::display_tables {{

/// A closed range of code points.
struct Range {{
  char32_t first;
  char32_t last;
}};

// clang-format off
{table("kNotPrintable", "Controls, format characters, surrogates, private use, line and paragraph separators, noncharacters.", not_printable)}

{table("kDrawnBlank", "White_Space, Default_Ignorable_Code_Point, the Hangul fillers and the Braille blank.", blank)}

{table("kZeroWidth", "Combining and enclosing marks and format characters: no column of their own.", zero)}

{table("kWide", "East_Asian_Width W and F: two columns of a terminal.", wide)}

{table("kEitherWidth", "East_Asian_Width A and the unassigned code points: one column or two, as the terminal reads them.", either)}
// clang-format on

}}  // namespace tavrel::display_tables
"""
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(header)


if __name__ == "__main__":
    main()
