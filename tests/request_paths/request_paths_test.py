#!/usr/bin/env python3
"""Keeps outside values out of request paths but through `request_path`.

A value that becomes a segment of a request path must be checked before it is encoded: encoding
alone keeps "" and "." and ".." as they are, and "GET /api/fleet/sources/.." then reads
"/api/fleet/". `request_path` (cli/src/base/context/usage.hpp) checks each value and encodes it;
`checked_path_segment` does the same for one segment.

The check names every call of `percent_encode_segment` outside those two (the encoder itself
lives in cli/src/base/text/percent.cpp), and every path text that a value is glued to with another
encoder (`"/x/" + percent_encode(value)`, `fmt::format("/x/{}", percent_encode(value))`). Those
still built that way, each of whose values is known not to come from a person, are listed below
by file; a new one fails.

Usage: request_paths_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src")
OWNERS = ("cli/src/base/text/percent.cpp", "cli/src/base/text/percent.hpp", "cli/src/base/context/usage.cpp",
          "cli/src/base/context/usage.hpp",
          # The id of a group plan, compared with the one the person passes back: no request path.
          "cli/src/admin/admin_text.cpp")
RAW_SEGMENT = re.compile(r"\bpercent_encode_segment\(")
GLUED = re.compile(r"\"[^\"]*/\"\s*\+\s*percent_encode(_unreserved)?\(|\"[^\"]*/\{\}[^\"]*\"[^;]*\bpercent_encode(_unreserved)?\(")
# Paths still glued by hand, with the number of such lines in each file: values checked with
# `check_path_segment` just before (apps), values from the answers of the lab's own services
# (people hooks, the vulnerability feed, the loop's GitLab), or addresses that are no request of
# this program (an RDP link).
KNOWN = {
    "cli/src/apps/apps_run.cpp": 4,
    "cli/src/health/supply_ages.cpp": 1,
    "cli/src/issues/housekeeping/housekeeping_archive.cpp": 1,
    "cli/src/people_hooks/people_hooks_grants.cpp": 1,
    "cli/src/people_hooks/people_hooks_labs.cpp": 3,
    "cli/src/people_hooks/people_hooks_reconcile.cpp": 1,
    "cli/src/people_hooks/people_hooks_requests.cpp": 1,
    "cli/src/people_hooks/people_hooks_service.cpp": 3,
    "cli/src/vm/front/vm_connect.cpp": 1,
    "cli/src/work/work_checkout.cpp": 1,
}


def findings(root):
    glued = {}
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp", ".h")):
        for i, line in enumerate(lines):
            if relative not in OWNERS and RAW_SEGMENT.search(line):
                yield f"{relative}:{i + 1}: {line.strip()}: build the path with request_path"
            if GLUED.search(line):
                glued.setdefault(relative, []).append(f"{relative}:{i + 1}: {line.strip()}")
    for relative, found in sorted(glued.items()):
        if len(found) > KNOWN.get(relative, 0):
            for item in found:
                yield item + ": build the path with request_path"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = list(findings(root))
    for item in found:
        print(item)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
