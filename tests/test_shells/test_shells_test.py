#!/usr/bin/env python3
"""Keeps the tests' and the benches' own shell lines whole wherever the checkout and its temporary
root lie.

The kit's temporary root holds a space on every run (testing/temp_dir.cpp), so a path a test hands
a shell unquoted breaks the test at once, or worse, passes it without proving anything: a planted
program that never runs because its path fell apart. Two roads lead there, and neither is left
open in a test's source (testing/, tests/, and every *_test.cpp under cli/src and desktop/src)
or a bench's (bench/):

system    `std::system` (and, in a bench, `popen`) hands one joined line to a shell. A test starts a program through its
          argument list (`ProgramDriver`, `BackgroundProgram`), and a line a shell must read is
          given to `dash -c` as one argument, its values quoted with `shell_quote`.
joined    A shell word (a command such as `touch` or `mv`, a redirect, a desktop entry's `Exec=`,
          a git setting git hands to a shell) joined with a value that is not quoted for it
          (`shell_quote(...)`, or a test's own `q(...)`).
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SUFFIXES = (".cpp", ".hpp", ".h", ".cc")

SYSTEM = re.compile(r"\bstd::system\s*\(")
POPEN = re.compile(r"\bpopen\s*\(")
# A literal whose text ends in a shell word and a blank: a command such as `touch`, a redirect, a
# desktop entry's Exec=, a git setting git hands to a shell.
SHELL_END = re.compile(r"(?:(?:^|[\s;&|(])(?:touch|mv|cp|rm|cat|echo|sh|bash|dash|exec|cd|mkdir|chmod|ln|printf|tee|kill)"
                       r"|\s\d?>>?|\s<|Exec=|sshCommand =|fsmonitor =|\.clean =) $")
# What may follow such a literal's join: a value quoted for a shell, a number, or more literal text.
QUOTED = re.compile(r"\s*\+\s*(?:shell_quote(?:_if_needed)?\(|q\(|std::to_string\(|\"|')")
JOIN = re.compile(r"\s*\+")


def literals(line):
    """(text, end) of each plain string literal on a line: its text between the quotes, escapes
    as written, and the index just past its closing quote. Raw literals and character literals
    are passed over."""
    i = 0
    while i < len(line):
        c = line[i]
        if c == "/" and line.startswith("//", i):
            return
        if c == "'":
            end = line.find("'", i + 2 if line.startswith("\\", i + 1) else i + 1)
            i = len(line) if end < 0 else end + 1
            continue
        if c == '"' and i > 0 and line[i - 1] == "R":
            end = line.find(')"', i)
            i = len(line) if end < 0 else end + 2
            continue
        if c == '"':
            j = i + 1
            while j < len(line) and line[j] != '"':
                j += 2 if line[j] == "\\" else 1
            yield line[i + 1:j], j + 1
            i = j + 1
            continue
        i += 1


def test_sources():
    for top in ("testing", "tests", "cli/src", "desktop/src", "bench"):
        folder = os.path.join(ROOT, top)
        if not os.path.isdir(folder):
            sys.exit(f"{top} is no folder under {ROOT}: the check would read nothing")
        for base, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "test_shells"))
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(base, name), ROOT).replace(os.sep, "/")
                stem = os.path.splitext(name)[0]
                if top in ("cli/src", "desktop/src") and not (stem.endswith("_test") or "_test_" in stem):
                    continue
                with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
                    yield rel, f.read().split("\n")


def main():
    found = []
    read = 0
    for rel, lines in test_sources():
        read += 1
        for number, line in enumerate(lines, 1):
            code = line.split("//", 1)[0]
            if SYSTEM.search(code) or (rel.startswith("bench/") and POPEN.search(code)):
                found.append(f"{rel}:{number}: std::system or popen hands one joined line to a shell: {line.strip()}")
                continue
            for text, end in literals(line):
                if not SHELL_END.search(text) or not JOIN.match(line, end):
                    continue
                # A join that goes on on the next line is judged by what that line starts with.
                after = line[end:]
                if after.strip() == "+" and number < len(lines):
                    after = "+ " + lines[number].lstrip()
                if not QUOTED.match(after):
                    found.append(f"{rel}:{number}: a shell word joined with a value not quoted for it: {line.strip()}")
                    break
    if read == 0:
        sys.exit("no test source was read")
    return finish(found, lambda n: f"{n} shell line(s) in the tests break at a path with a space: "
                                   "start the program through its argument list, or quote the value with shell_quote")


if __name__ == "__main__":
    sys.exit(main())
