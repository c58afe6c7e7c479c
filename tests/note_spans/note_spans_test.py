#!/usr/bin/env python3
"""Keeps a text of another's out of a hand-made code span in what the loop writes to GitLab.

The issue loop's notes, issue texts, briefs and prompts name areas, paths, branches, commits, jobs
and addresses that GitLab, git, a job or an agent gave. Inside a code span GitLab reads no mention, reference or quick
action, but a span written by hand around such a text ends at its first backtick and leaves the
rest (an "@all", a line that starts with "/close") to GitLab: every such text goes through
`markdown_code` or `markdown_code_list` (base/text/escape.hpp), whose fence is longer than any run
of backticks inside and whose line stays one line.

The check reads every statement of the issue loop (cli/src/issues and cli/src/services/loop_*,
tests aside). What may pass is a span a string constant holds whole: each literal's backticks pair
up inside it, and no span holds a format placeholder ("`agent::hold`", "`just verify`"). It names
every statement that writes a backtick for a value to fill: a literal holding an odd number of
backticks (a span opened in one literal and closed after a joined value), a placeholder between
two ("`{}`", "`Closes #{}`"), or a backtick character joined into a text ("+ '`'"). A lone backtick counts
only in a statement that joins texts ("+", "<<", a format or an append): a constant set of
characters or a comparison writes no span.
A constant word meant for a placeholder is written into the literal instead.

Usage: note_spans_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources, statements, without_raw_literals  # noqa: E402

# The issue loop: its stages and the services it alone uses.
LOOP_SERVICES = "cli/src/services"


def folders(root):
    services = os.path.join(root, LOOP_SERVICES)
    return ("cli/src/issues",) + tuple(f"{LOOP_SERVICES}/{name}" for name in sorted(os.listdir(services))
                                       if name.startswith("loop_"))



LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A format placeholder ("{}", "{0}", "{:>4}"), not a template's "{{name}}".
ADJACENT = re.compile(r'(?<!\\)"\s*\n\s*"')
PLACEHOLDER = re.compile(r"(?<!\{)\{[^{}]*\}(?!\})")
# A backtick character joined into a text.
BACKTICK_CHAR = re.compile(r"\+\s*'`'|'`'\s*\+")
# What joins texts: a literal with a lone backtick is a span opened for a value only in a statement
# that joins (a constant set of characters such as " -*_`[]" or a comparison with "```" writes none).
JOINS = re.compile(r"\+|<<|\bformat\s*\(|\bappend\s*\(")


def without_comment(line):
    """The line without its comment, unless a "//" may stand inside a literal left open there."""
    return re.sub(r"//.*$", "", line) if '"' not in line.split("//", 1)[0] or line.count('"') % 2 == 0 else line


def fills_a_span(literal):
    """Whether a span the literal holds whole has a format placeholder inside."""
    return any(PLACEHOLDER.search(inside) for inside in literal.split("`")[1::2])


def findings(root):
    found = []
    for relative, lines in program_sources(root, folders(root), suffixes=(".cpp",)):
        text = without_raw_literals("\n".join(lines))
        # Literals side by side are one literal to the compiler: a span may go on in the next one.
        text = ADJACENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
        for number, statement, _ in statements(text, without_comment):
            literals = LITERAL.findall(statement)
            code = LITERAL.sub('""', statement)
            opened = JOINS.search(code) and any(body.count("`") % 2 == 1 for body in literals)
            if BACKTICK_CHAR.search(code) or opened or any(fills_a_span(body) for body in literals):
                first = statement.strip().split("\n")[0].strip()
                found.append(f"{relative}:{number}: {first}")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(findings(root), lambda n: f"{n} statements write a code span by hand around another's text: "
                  "use markdown_code, markdown_code_list or markdown_code_block (base/text/escape.hpp)")


if __name__ == "__main__":
    sys.exit(main())
