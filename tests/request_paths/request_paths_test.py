#!/usr/bin/env python3
"""Keeps outside values out of request paths but through `request_path`.

A value that becomes a segment of a request path must be checked before it is encoded: encoding
alone keeps "" and "." and ".." as they are, and "GET /api/fleet/sources/.." then reads
"/api/fleet/". `request_path` (cli/src/base/context/usage.hpp) checks each value and encodes it;
`checked_path_segment` does the same for one segment.

The check names every call of `percent_encode_segment` outside those two (the encoder itself
lives in cli/src/base/text/percent.cpp), and every path text that a value is glued to with another
encoder (`"/x/" + percent_encode(value)`, `fmt::format("/x/{}", percent_encode(value))`), also
where the glue ends one line and the encoder starts the next. Every one fails: a value from a
person, a peer's answer or a file is checked the same way.

Usage: request_paths_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src", "desktop/src")
OWNERS = ("cli/src/base/text/percent.cpp", "cli/src/base/text/percent.hpp", "cli/src/base/context/usage.cpp",
          "cli/src/base/context/usage.hpp",
          # The id of a group plan, compared with the one the person passes back: no request path.
          "cli/src/admin/admin_text.cpp")
RAW_SEGMENT = re.compile(r"\bpercent_encode_segment\(")
GLUED = re.compile(r"\"[^\"]*/\"\s*\+\s*percent_encode(_unreserved)?\(|\"[^\"]*/\{\}[^\"]*\"[^;]*\bpercent_encode(_unreserved)?\(")


def findings(root):
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp", ".h")):
        for i, line in enumerate(lines):
            if relative not in OWNERS and RAW_SEGMENT.search(line):
                yield f"{relative}:{i + 1}: {line.strip()}: build the path with request_path"
            # A glue that ends its line is read with the line that goes on.
            joined = line.rstrip() + " " + lines[i + 1].strip() if line.rstrip().endswith("+") and i + 1 < len(lines) else line
            if GLUED.search(joined):
                yield f"{relative}:{i + 1}: {line.strip()}: build the path with request_path"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = list(findings(root))
    for item in found:
        print(item)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
