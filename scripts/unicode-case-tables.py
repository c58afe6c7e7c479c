#!/usr/bin/env python3
"""Writes cli/src/base/text/unicode_case_tables.hpp: the tables behind `unicode_lower` and
`unicode_upper`, taken from the Unicode data of the Python that runs this script (Debian 12's
python3 knows Unicode 14.0.0).

- The lower-case mapping of every code point, as runs of code points that map with one offset,
  stepping by 1 or by 2 (the upper/lower pairs of Latin Extended, Cyrillic, Greek Extended...).
  U+0130 is the one code point whose full lower case is two characters ("i" and U+0307); the table
  holds its simple form "i" and `unicode_lower` writes the full one.
- The full upper-case mapping of every code point, as str.upper() gives it: the code points that
  become one character as runs like the lower-case ones, and the few that become several ("ß" SS,
  "ﬁ" FI, "ŉ" ʼN, at most three characters) as a list of their own.
- The Cased and Case_Ignorable code points, as ranges: a capital sigma lowers to the final form
  U+03C2 when a cased letter stands before it and none after it (case-ignorable characters in
  between are skipped). Python does not list the two properties, so they are read from how its
  own str.lower() treats a capital sigma after each code point.

Run it again from the repository's root with the Unicode version the program should follow:
    python3 scripts/unicode-case-tables.py
and commit the header it writes (the build does not run this script)."""
import os
import sys
import unicodedata

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli", "src", "base", "text",
                   "unicode_case_tables.hpp")
SIGMA, FINAL = "\u03a3", "\u03c2"


def code_points():
    return (cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF)


def runs_of(mapped):
    """`mapped`: (code point, the one code point it maps to), in order of code point."""
    runs = []  # [first, count, step, offset]
    for cp, to in mapped:
        offset = to - cp
        if runs:
            first, count, step, last_offset = runs[-1]
            gap = cp - (first + (count - 1) * step)
            if last_offset == offset and (gap == step or (count == 1 and gap == 2)):
                runs[-1] = [first, count + 1, gap, offset]
                continue
        runs.append([cp, 1, 1, offset])
    if any(count >= 1 << 16 for _, count, _, _ in runs):
        sys.exit("a run holds more code points than its count can say")
    return runs


def lower_runs():
    mapped = []
    for cp in code_points():
        lowered = chr(cp).lower()
        if lowered == chr(cp):
            continue
        if len(lowered) != 1:
            if cp != 0x130 or lowered != "i\u0307":
                sys.exit(f"U+{cp:04X} lowers to more than one character: unicode_lower writes only U+0130's")
            lowered = "i"
        mapped.append((cp, ord(lowered)))
    return runs_of(mapped)


def upper_tables():
    """The runs of the code points that upper-case to one character, and the list of those that
    upper-case to several."""
    single, several = [], []
    for cp in code_points():
        upper = chr(cp).upper()
        if upper == chr(cp):
            continue
        if len(upper) == 1:
            single.append((cp, ord(upper)))
        elif len(upper) <= 3:
            several.append((cp, [ord(c) for c in upper]))
        else:
            sys.exit(f"U+{cp:04X} upper-cases to more than three characters")
    return runs_of(single), several


def sigma_properties():
    """Cased and Case_Ignorable as str.lower() applies them: "cΣ" ends in the final sigma exactly
    when c is cased and not case-ignorable; "AcΣ" does too when c is case-ignorable (skipped)."""
    cased, ignorable = [], []
    for cp in code_points():
        c = chr(cp)
        if (c + SIGMA).lower().endswith(FINAL):
            cased.append(cp)
        elif ("A" + c + SIGMA).lower().endswith(FINAL):
            ignorable.append(cp)
    return ranges(cased), ranges(ignorable)


def ranges(points):
    out = []
    for cp in points:
        if out and out[-1][1] + 1 == cp:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return out


def rows(items, per_line):
    lines = []
    for at in range(0, len(items), per_line):
        lines.append("    " + " ".join(items[at:at + per_line]))
    return "\n".join(lines)


def main():
    runs = lower_runs()
    upper_runs, upper_several = upper_tables()
    cased, ignorable = sigma_properties()
    text = f"""#pragma once
// Written by scripts/unicode-case-tables.py from Unicode {unicodedata.unidata_version}: run that script again rather than
// editing by hand. Included by utf8.cpp only.

#include <cstdint>

namespace tavrel::case_tables {{

/// `count` code points from `first`, `step` apart, each mapped by adding `offset`.
struct CaseRun {{
  char32_t first;
  std::uint16_t count;
  std::uint8_t step;
  std::int32_t offset;
}};

/// A code point whose upper case is several characters: `to`, ended early by a 0.
struct UpperMany {{
  char32_t first;
  char32_t to[3];
}};

/// A closed range of code points.
struct Range {{
  char32_t first;
  char32_t last;
}};

// clang-format off
inline constexpr CaseRun kLowerRuns[] = {{
{rows([f"{{0x{f:X}, {n}, {s}, {d}}}," for f, n, s, d in runs], 4)}
}};

inline constexpr CaseRun kUpperRuns[] = {{
{rows([f"{{0x{f:X}, {n}, {s}, {d}}}," for f, n, s, d in upper_runs], 4)}
}};

inline constexpr UpperMany kUpperMany[] = {{
{rows([f"{{0x{cp:X}, {{{', '.join(f'0x{c:X}' for c in (to + [0, 0])[:3])}}}}}," for cp, to in upper_several], 3)}
}};

inline constexpr Range kCased[] = {{
{rows([f"{{0x{a:X}, 0x{b:X}}}," for a, b in cased], 6)}
}};

inline constexpr Range kCaseIgnorable[] = {{
{rows([f"{{0x{a:X}, 0x{b:X}}}," for a, b in ignorable], 6)}
}};
// clang-format on

}}  // namespace tavrel::case_tables
"""
    with open(OUT, "w", encoding="utf-8", newline="\n") as file:
        file.write(text)
    print(f"{os.path.normpath(OUT)}: Unicode {unicodedata.unidata_version}, {len(runs)} lower-case runs, "
          f"{len(upper_runs)} upper-case runs and {len(upper_several)} longer upper cases, {len(cased)} cased and {len(ignorable)} case-ignorable ranges")


if __name__ == "__main__":
    main()
