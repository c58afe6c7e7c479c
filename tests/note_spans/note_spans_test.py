#!/usr/bin/env python3
"""Keeps a text of another's out of a hand-made code span in what the loop writes to GitLab.

The dispatcher's notes and issue texts name areas, paths, branches, commits, jobs and addresses
that GitLab, a job or an agent gave. Inside a code span GitLab reads no mention, reference or quick
action, but a span written by hand around such a text ends at its first backtick and leaves the
rest (an "@all", a line that starts with "/close") to GitLab: every such text goes through
`markdown_code` or `markdown_code_list` (base/text/escape.hpp), whose fence is longer than any run
of backticks inside and whose line stays one line.

The check reads every statement of the dispatcher (tests aside) and names each one that opens
or closes a span in a literal and fills it with something else: a literal holding an odd number of
backticks, or a format whose placeholder stands between two. A span the literal holds whole
("`agent::hold`") is the program's own.

Usage: note_spans_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

# The dispatcher: its claim, plan, question, main-red and pass notes and issue texts.
FOLDERS = ("cli/src/issues/dispatch",)
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
RAW_LITERAL = re.compile(r'R"(\w*)\((?:.|\n)*?\)\1"')
PLACEHOLDER_SPAN = re.compile(r"`\{[^}]*\}`")


def statements(text):
    """(first line number, statement) for each statement ended by ";", "{" or "}"."""
    start, chunk = 0, []
    for i, line in enumerate(text.split("\n")):
        code = re.sub(r"//.*$", "", line) if '"' not in line.split("//", 1)[0] or line.count('"') % 2 == 0 else line
        if not chunk:
            start = i
        chunk.append(code)
        if ";" in code or "{" in code or "}" in code:
            yield start + 1, "\n".join(chunk)
            chunk = []


def findings(root):
    found = []
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp",)):
        text = RAW_LITERAL.sub(lambda m: '""' + "\n" * m.group(0).count("\n"), "\n".join(lines))
        for number, statement in statements(text):
            literals = LITERAL.findall(statement)
            if any(body.count("`") % 2 == 1 or PLACEHOLDER_SPAN.search(body) for body in literals):
                first = statement.strip().split("\n")[0].strip()
                found.append(f"{relative}:{number}: {first}")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(findings(root), lambda n: f"{n} statements write a code span by hand around another's text: "
                  "use markdown_code or markdown_code_list (base/text/escape.hpp)")


if __name__ == "__main__":
    sys.exit(main())
