#!/usr/bin/env python3
"""Keeps every guest call as a VM's Administrator on the one road to its kept password.

On Hyper-V a guest call runs as the VM's Administrator with the password kept in the VM's folder.
A command that names that file without checking it is there fails inside PowerShell with a hint
that does not say what is missing. `kept_admin_credential` (cli/src/vm/core/vm_lifecycle.hpp)
refuses first: "<name> has no stored Administrator password on this PC" (exit 6, next
"tavrel vm up --name <name>").

The check names every place (tests aside) that makes a credential from a file itself. A caller
whose missing file is no refusal (a probe that reports "unavailable", a reader with its own
words) says so with `// kept-password-ok: <why>` on the line or the line above.

Usage: kept_password_roads_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDERS = ("cli/src", "desktop/src")
OWN = "cli/src/vm/core/vm_lifecycle.cpp"
ALLOW = "kept-password-ok:"
RAW = re.compile(r"\bGuestCredential::from_file\s*\(")


def findings(root):
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp",)):
        if relative == OWN:
            continue
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            if not RAW.search(code):
                continue
            if ALLOW in line or (i > 0 and ALLOW in lines[i - 1]):
                continue
            yield f"{relative}:{i + 1}: {line.strip()}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)),
                  lambda n: f"{n} places make the Administrator credential from its file unchecked: take it from "
                  "kept_admin_credential (vm_lifecycle.hpp), or say why a missing file is no refusal there with "
                  "// kept-password-ok: <why>")


if __name__ == "__main__":
    sys.exit(main())
