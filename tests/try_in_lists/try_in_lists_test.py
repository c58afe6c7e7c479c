#!/usr/bin/env python3
"""Keeps TAVREL_TRY out of places where its early return leaks.

TAVREL_TRY is a statement expression that returns from the enclosing function on failure. When that
return leaves the middle of a braced list (an aggregate, designated or std::initializer_list
initializer), g++ does not run the destructors of the elements already built: the memory (and
anything else they own) leaks. The fix is always the same: compute the value into a local first,
then build the list from locals. (Function and constructor argument lists, braced or not, are
cleaned up properly: their arguments are temporaries g++ tracks. Braced constructor calls look the
same as aggregates here, so they are named too; a local costs nothing.)

The checker names each TAVREL_TRY that sits after an earlier element of a braced list, at any level
of the same full expression (so `Outer{a, f(TAVREL_TRY(b))}` is named as well). A use proven safe is
kept with the comment `// try-in-list-ok: <why>` on its line or the line above.

Usage: try_in_lists_test.py ROOT           checks cli/, devkit/, desktop/ and testing/ under ROOT
       try_in_lists_test.py --file PATH     checks one file
"""
import os
import re
import sys

FOLDERS = ("cli", "devkit", "desktop", "testing")
MACRO = "TAVREL_TRY"
ALLOW = "try-in-list-ok:"

# A `{` after one of these words opens a block, not a braced list.
BLOCK_WORDS = {"else", "do", "try", "const", "noexcept", "override", "final", "mutable",
               "namespace", "struct", "class", "union", "enum"}


def blank_out(text):
    """Replaces comments, string and character literals and preprocessor lines with spaces,
    keeping every offset and newline where it was."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                j += 2 if text[j] == "\\" and j + 1 < n else 1
            blank(i, j)
            i = j
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            blank(i + 1, j)
            i = j
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # digit separator: 1'000'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, min(j, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def previous_word(code, pos):
    """The token just before offset `pos` (a word, or one punctuation character)."""
    j = pos - 1
    while j >= 0 and code[j].isspace():
        j -= 1
    if j < 0:
        return ""
    if code[j].isalnum() or code[j] == "_":
        k = j
        while k >= 0 and (code[k].isalnum() or code[k] == "_"):
            k -= 1
        return code[k + 1:j + 1]
    return code[j]


def match_openers(code):
    """For each offset of a `(`, `{` or `[`: the offset of its opener's parent, and per closer
    nothing; returns (parent_of, openers_at) where openers_at[i] is the innermost open bracket
    enclosing offset i at the time it is scanned."""
    stack = []
    enclosing = {}
    pairs = {")": "(", "}": "{", "]": "["}
    for i, c in enumerate(code):
        if c in "({[":
            enclosing[i] = stack[-1] if stack else None
            stack.append(i)
        elif c in pairs:
            while stack and code[stack[-1]] != pairs[c]:
                stack.pop()
            if stack:
                stack.pop()
        elif code.startswith(MACRO, i):
            enclosing[i] = stack[-1] if stack else None
    return enclosing


class Classifier:
    def __init__(self, code, enclosing):
        self.code = code
        self.enclosing = enclosing
        self.cache = {}

    def kind(self, opener):
        """'block', 'list' or 'other' for the bracket opening at `opener`."""
        if opener in self.cache:
            return self.cache[opener]
        code = self.code
        prev = previous_word(code, opener)
        c = code[opener]
        if c == "{":
            if prev in (")", ";", "}", ":", "]", "") or prev in BLOCK_WORDS:
                result = "block"
            elif prev == "{":
                parent = self.enclosing.get(opener)
                result = "block" if parent is None or self.kind(parent) == "block" else "list"
            elif prev == ">" and self.is_trailing_return(opener):
                result = "block"
            elif re.search(r"->\s*[\w:\s&*]*$", code[max(0, opener - 200):opener]):
                result = "block"  # -> Type {
            else:
                result = "list"
        else:
            result = "other"
        self.cache[opener] = result
        return result

    def is_trailing_return(self, brace):
        """Whether the `>` before `brace` closes a lambda's or function's `-> Type<...>`."""
        code = self.code
        j = code.rfind(">", 0, brace)
        depth = 0
        while j >= 0:
            if code[j] == ">" and not code.startswith("->", j - 1):
                depth += 1
            elif code[j] == "<":
                depth -= 1
                if depth == 0:
                    break
            elif code[j] in ";{}":
                return False
            j -= 1
        head = code[max(0, j - 200):j]
        m = re.search(r"->\s*[\w:\s]*$", head)
        return m is not None


def top_level_before(code, opener, pos):
    """The text inside the bracket at `opener` up to `pos`, with nested brackets removed."""
    depth = 0
    kept = []
    for ch in code[opener + 1:pos]:
        if ch in "({[":
            depth += 1
        elif ch in ")}]":
            depth -= 1
        elif depth == 0:
            kept.append(ch)
    return "".join(kept)


def check_text(text, name):
    """The faults in one file's text, as 'name:line: message' strings."""
    code = blank_out(text)
    enclosing = match_openers(code)
    classify = Classifier(code, enclosing)
    lines = text.split("\n")
    faults = []
    for m in re.finditer(r"\b" + MACRO + r"\s*\(", code):
        pos = m.start()
        line_no = code.count("\n", 0, pos) + 1
        around = lines[line_no - 1] + ("\n" + lines[line_no - 2] if line_no >= 2 else "")
        if ALLOW in around:
            continue
        child = pos
        opener = enclosing.get(pos)
        while opener is not None:
            kind = classify.kind(opener)
            before = top_level_before(code, opener, child)
            if kind == "block" or ";" in before or re.search(r"\breturn\b", before):
                break
            if kind == "list" and "," in before:
                faults.append(f"{name}:{line_no}: {MACRO} after an earlier element of a braced list leaks "
                              f"what was already built when it returns; compute the value into a local first")
                break
            child = opener
            opener = enclosing.get(opener)
    return faults


def source_files(root):
    for folder in FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if d not in ("build", ".git", "node_modules")]
            for f in filenames:
                if f.endswith((".cpp", ".hpp", ".h", ".cc")):
                    yield os.path.join(dirpath, f)


def main(argv):
    if len(argv) == 3 and argv[1] == "--file":
        paths, root = [argv[2]], os.path.dirname(argv[2])
    elif len(argv) == 2:
        root = argv[1]
        paths = sorted(source_files(root))
    else:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    faults = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            faults += check_text(f.read(), os.path.relpath(path, root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} place(s) where {MACRO} can leak", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
