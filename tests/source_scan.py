"""What the source checks share: the programs' sources under some folders, tests left out, read
in one fixed order, and the end of a check that lists what it found.

A folder that holds no source fails the check at once: a check that reads nothing passes whatever
the tree holds.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
RAW_LITERAL = re.compile(r'R"(\w*)\((?:.|\n)*?\)\1"')


def is_test(name, fixtures=False):
    """Whether a file is a test's (or, with `fixtures`, a test fixture's), by its stem."""
    stem = os.path.splitext(name)[0]
    return (stem.endswith("_test") or stem.endswith("_tests") or "_test_" in stem
            or (fixtures and stem.endswith("_fixture")))


def program_sources(root, folders, suffixes=SOURCE_SUFFIXES, fixtures=False, below=True, tests=False):
    """(path from the root with "/", its lines) of each non-test source in `folders` (with `tests`,
    the tests' too), in sorted order; with `below` false only the folders' own files, not their
    subfolders'."""
    for folder in folders:
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            sys.exit(f"{folder} is no folder under {root}: the check would read nothing")
        read = 0
        for base, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d != "node_modules") if below else []
            for name in sorted(files):
                if not name.endswith(suffixes) or (not tests and is_test(name, fixtures)):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = f.read().split("\n")
                read += 1
                yield os.path.relpath(path, root).replace(os.sep, "/"), lines
        if read == 0:
            sys.exit(f"{folder} holds no source: the check would read nothing")


def without_raw_literals(text):
    """`text` with each raw string literal an empty one, its lines kept so that numbers still hold."""
    return RAW_LITERAL.sub(lambda m: '""' + "\n" * m.group(0).count("\n"), text)


def statements(text, code_of=lambda line: line.split("//", 1)[0]):
    """(first line number, statement, the line above it) for each statement ended by ";", "{" or
    "}", each line's comment taken off by `code_of`."""
    lines = text.split("\n")
    start, chunk = 0, []
    for i, line in enumerate(lines):
        code = code_of(line)
        if not chunk:
            start = i
        chunk.append(code)
        if ";" in code or "{" in code or "}" in code:
            yield start + 1, "\n".join(chunk), lines[start - 1] if start > 0 else ""
            chunk = []


def beyond_known(found, known):
    """Each place of `found` (a file's path from the root to its findings) in a file that holds more
    of them than `known` lets it (a file's path to its number; none for a file not listed)."""
    for relative, places in sorted(found.items()):
        if len(places) > known.get(relative, 0):
            yield from places


def finish(found, summary):
    """Prints each finding, then `summary` (given their number) when there are any; the exit code."""
    for item in found:
        print(item)
    if found:
        print(summary(len(found)))
        return 1
    return 0
