#!/usr/bin/env python3
"""Keeps whole-file reads on the readers that answer a folder in a file's place.

`std::ifstream` opens a folder without complaint, and its first read fails with EISDIR. A
`std::istreambuf_iterator` over it calls the stream buffer directly, and libstdc++ throws from the
buffer, past the stream's own error state: the program ends in "internal error" where the reader
had an answer for a file it cannot read. A copy into a string stream (`text << in.rdbuf()`) throws
nothing, but marks only the string stream: the folder reads as an empty file. The program's own
code reads whole files with
`read_file_text` (cli/src/base/store/read_file.hpp) or the desktop's readers in
desktop/src/core/files.hpp, which answer a folder, a pipe or a device with an error.

The check names every `istreambuf_iterator` and every `<< ....rdbuf()` in the program's sources
(tests aside). A use proven safe, such as one over standard input, is kept with the comment
`// whole-read-ok: <why>` on its line or the line above.

Usage: whole_file_reads_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src", "desktop/src")
ALLOW = "whole-read-ok:"
PATTERN = re.compile(r"istreambuf_iterator|<<\s*[\w.>()-]*rdbuf\(\)")


def findings(root):
    for relative, lines in program_sources(root, FOLDERS):
        for i, line in enumerate(lines):
            if not PATTERN.search(line):
                continue
            above = lines[i - 1] if i > 0 else ""
            if ALLOW in line or ALLOW in above:
                continue
            yield f"{relative}:{i + 1}: {line.strip()}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)),
                  lambda n: f"{n} whole-file reads through a stream buffer: read the file with read_file_text "
                  "(or the desktop's readers), or say why the use is safe with // whole-read-ok: <why>")


if __name__ == "__main__":
    sys.exit(main())
