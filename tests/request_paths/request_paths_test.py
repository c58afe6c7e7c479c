#!/usr/bin/env python3
"""Keeps outside values out of request paths but through `request_path`.

A value that becomes a segment of a request path must be checked before it is encoded: encoding
alone keeps "" and "." and ".." as they are, and "GET /api/fleet/sources/.." then reads
"/api/fleet/". `request_path` (cli/src/base/context/usage.hpp) checks each value and encodes it;
`checked_path_segment` does the same for one segment.

The check names every call of `percent_encode_segment` outside those two (the encoder itself
lives in cli/src/base/text/percent.cpp), and every path text that a value is glued to with another
encoder (`"/x/" + percent_encode(value)`, `fmt::format("/x/{}", percent_encode(value))`), also
where the glue ends one line and the encoder starts the next. A route text of the programs'
peers ("/api/", "/v1/", "/admin/realms/", "/realms/", "/projects/") that ends in "/" and is
glued to anything but another text or a number, or that `fmt::format` fills before its query,
fails too: a value checked just before the glue is still one a later change can leave unchecked.
Every one fails: a value from a person, a peer's answer or a file is checked the same way.

`KNOWN` holds the roads not moved yet, each with why; a listed line that no longer glues fails,
so the list only shrinks.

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
ROUTE = r"/(?:api|v1|admin/realms|realms|projects)/"
# A route text ending in "/" with a value glued after it (a text or a number may follow).
ROUTE_GLUED = re.compile(r"(?P<call>\b\w+\(\s*)?\"" + ROUTE + r"(?:[^\"?\s]*/)?\"\s*\+\s*(?!\"|std::to_string\()")
# The builders that take a route text with "{}" holes (and a fixed rest glued to it).
PATH_BUILDERS = ("request_path(", "hooks_path(")
ROUTE_FORMATTED = re.compile(r"\b(?:fmt|std)::format\(\s*\"" + ROUTE + r"[^\"?\s]*\{\}")
# Roads not moved yet: (file, the glue's text) -> why.
KNOWN = {
    ("cli/src/services/loop_gitlab/gitlab_api.cpp", '"/projects/" + api.project'):
        "checked whole by check_gitlab_url before anything is sent",
    ("cli/src/target/target_command.cpp", '"/api/v4/projects/" + text("gitlab.project_id")'):
        "a Terraform state address written into a target's settings, not a request made here",
}
GLUED = re.compile(r"\"[^\"]*/\"\s*\+\s*percent_encode(_unreserved)?\(|\"[^\"]*/\{\}[^\"]*\"[^;]*\bpercent_encode(_unreserved)?\(")


def findings(root):
    seen = set()
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp", ".h")):
        for i, line in enumerate(lines):
            if relative not in OWNERS and RAW_SEGMENT.search(line):
                yield f"{relative}:{i + 1}: {line.strip()}: build the path with request_path"
            # A glue that ends its line is read with the line that goes on.
            joined = line.rstrip() + " " + lines[i + 1].strip() if line.rstrip().endswith("+") and i + 1 < len(lines) else line
            if GLUED.search(joined):
                yield f"{relative}:{i + 1}: {line.strip()}: build the path with request_path"
            for glue in route_glues(joined):
                if (relative, glue) in KNOWN:
                    seen.add((relative, glue))
                else:
                    yield f"{relative}:{i + 1}: {line.strip()}: build the path with request_path"
    for relative, glue in sorted(set(KNOWN) - seen):
        yield f"{relative}: {glue} is no longer there: take it out of KNOWN"


def route_glues(line):
    """The text of each route glue in `line` (a route text and what is glued to it)."""
    for match in ROUTE_GLUED.finditer(line):
        if match.group("call") and any(match.group("call").startswith(b[:-1]) for b in PATH_BUILDERS):
            continue
        start = match.start() + len(match.group("call") or "")
        rest = line[match.end():]
        value = re.match(r"[\w:.>\-\[\]]+(\([^()]*\))?", rest)
        yield line[start:match.end()] + (value.group(0) if value else "")
    if ROUTE_FORMATTED.search(line):
        yield ROUTE_FORMATTED.search(line).group(0)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = list(findings(root))
    for item in found:
        print(item)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
