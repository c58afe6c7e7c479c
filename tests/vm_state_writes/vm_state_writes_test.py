#!/usr/bin/env python3
"""Keeps every write of a VM's state files inside an act that holds the VM's lock.

A VM's state files (its record, rollback record, creation and repair markers, desired state,
enrolment, the guest's pins, the site users and their set-aside copy, the kept SQL logins) are
read, acted on and written by one act under the VM's lock (`VmLock`, cli/src/vm/core/vm_lock.hpp,
which only `lock_vm` makes). The writers that the families call take the hold as a parameter, so
no caller reaches them without one; this check covers the raw road beside them: a function that
names one of those files and writes, removes or renames a file must be given a hold, a `VmLock`
or a type that carries one (a struct or class with a `VmLock` member, such as the kept SQL login's
plan or the enrolment's context), in its parameters.

A function is found as the text from a line at the margin that opens a definition to the `}` at
the margin that closes it. A place with a reason of its own says so with
`// vm-state-ok: <why>` on the line of the write or the line above it.

Usage: vm_state_writes_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDERS = ("cli/src", "desktop/src")
ALLOW = "vm-state-ok:"
# What names one of a VM's state files.
STATE = re.compile(
    r"\b(vm_record_path|rollback_record_path|creation_marker_path|repair_marker|eph_enrolment_path|"
    r"desired_state_path|site_users_path|set_aside_users_path|kept_sql_login_path|vm_dir)\s*\(|"
    r"\.kept_path\b|\"(known_hosts|rdp\.sha256|rdp\.sha1)\"")
# What writes, removes or renames a file.
ACT = re.compile(
    r"\b(write_state_file|write_new_state_file|write_whole_file|write_secret|remove_quietly|remove_tree|"
    r"create_directories|(?:std::filesystem|fs)::(?:remove|remove_all|rename))\s*\(|"
    r"(?<![\w.>])(?:std::filesystem::|fs::)?rename\s*\(")
HOLDER_MEMBER = re.compile(r"^\s+(?:const\s+)?VmLock\s+\w+\s*;")
TYPE_OPEN = re.compile(r"^(?:struct|class)\s+(\w+)\b[^;]*$")
OPENS = re.compile(r"^[A-Za-z_][^;]*\($|^[A-Za-z_][^;]*\)\s*(const\s*)?(override\s*)?\{\s*$|^[A-Za-z_][^;]*\($")
SKIP = ("namespace", "using", "struct", "class", "template", "enum", "static_assert", "#", "//", "}", "extern")


def holder_types(root):
    """`VmLock` and every struct or class that holds one as a member."""
    types = {"VmLock"}
    for _, lines in program_sources(root, FOLDERS, suffixes=(".hpp", ".h")):
        current = None
        for line in lines:
            opened = TYPE_OPEN.match(line)
            if opened:
                current = opened.group(1)
            elif line.startswith("};"):
                current = None
            elif current and HOLDER_MEMBER.match(line):
                types.add(current)
    return types


def functions(lines):
    """(first line index, signature text, body lines with their indexes) of each definition at
    the margin."""
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line or line[0].isspace() or line.startswith(SKIP):
            i += 1
            continue
        # The signature runs to the line that ends with "{"; a declaration ends with ";" first.
        start, signature, j = i, [], i
        while j < len(lines) and not lines[j].rstrip().endswith("{") and not lines[j].rstrip().endswith(";"):
            signature.append(lines[j])
            j += 1
        if j >= len(lines) or lines[j].rstrip().endswith(";") or "(" not in "".join(signature + [lines[j]]):
            i = j + 1
            continue
        signature.append(lines[j])
        body = []
        k = j + 1
        while k < len(lines) and lines[k] != "}":
            body.append((k, lines[k]))
            k += 1
        yield start, " ".join(signature), body
        i = k + 1


def code_of(line):
    return line.split("//", 1)[0]


def findings(root):
    holders = holder_types(root)
    holder = re.compile(r"\b(" + "|".join(sorted(holders)) + r")\b")
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp",)):
        for start, signature, body in functions(lines):
            names_state = any(STATE.search(code_of(text)) for _, text in body)
            if not names_state or holder.search(code_of(signature)):
                continue
            for k, text in body:
                if not ACT.search(code_of(text)):
                    continue
                if ALLOW in text or (k > 0 and ALLOW in lines[k - 1]):
                    continue
                name = signature.split("(", 1)[0].split()[-1] if "(" in signature else signature.strip()
                yield f"{relative}:{k + 1}: {text.strip()}  (in {name}, which is given no hold of the VM's lock)"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)),
                  lambda n: f"{n} places write a VM's state files in a function given no hold of its lock: take a "
                  "const VmLock& (the act's hold, from lock_vm) and pass it down, or say why with "
                  "// vm-state-ok: <why>")


if __name__ == "__main__":
    sys.exit(main())
