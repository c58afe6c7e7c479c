#!/usr/bin/env python3
"""Every check the command-line program reports reads in each of the desktop's catalogues, so
that no card shows a bare id or the program's English in French or Spanish. The ids are read
from the program's own sources:

- the doctor's check lines (`check_line(out, steps, "<id>", ...)`, and the workspace part's
  steps, `WayStep{"<id>"` and `ConnectStep::<how>("<id>"`): each needs its title `check-<id>`
  and its lines `check-msg-<id>-ok` and `check-msg-<id>-problem`;
- the actions a check may carry to the desktop (`*action == "<action>"` where the doctor's
  checks are made from its lines): each needs `check-action-<action>`;
- the development doctor's checks (`plain_check("<id>"` and `automatic_check("<id>"`): each
  needs its title `site-dev-check-<id>` and `site-dev-check_problem-<id>`, an automatic one
  `site-dev-check_automatic-<id>` too.

A check line whose id is not written where it is made is accepted only at the two places known
to hand on ids written elsewhere; a new one fails here, so that its ids cannot go unread.

Usage: check_words_test.py SOURCE_ROOT."""
import os
import re
import sys

LINE = re.compile(r'\bcheck_line\(\s*[^,()]+,\s*[^,()]+,\s*("([a-z0-9_]+)"|[^,\s"]+)\s*,')
WAY_STEP = re.compile(r'\b(?:WayStep\{|ConnectStep::\w+\()\s*"([a-z0-9_]+)"')
ACTION = re.compile(r'\*action == "([a-z0-9_]+)"')
DEV_CHECK = re.compile(r'\b(plain|automatic)_check\(\s*"([a-z0-9_]+)"')
# Where a check line takes an id made elsewhere (the file and the expression): Netbird's helpers
# are called with ids that the same file writes in check lines too, the workspace part's come from
# its way steps, read in WAY_FOLDERS.
HANDED_ON = {("netbird_checks.cpp", "name"), ("workspace_checks.cpp", "step.name")}
WAY_FOLDERS = [("cli", "src", "doctor"), ("cli", "src", "services", "connect_ssh")]
# Ids each reader must see, so that a reader that stops seeing a way of writing them fails.
SEEN = {"doctor": {"session", "netbird_range", "site", "herdr", "device_key"}, "dev": {"mise", "vm", "database"},
        "action": {"connect_gitlab"}}


def sources(root, *parts):
    for dirpath, _, names in os.walk(os.path.join(root, *parts)):
        for name in sorted(names):
            if name.endswith(".cpp") and not name.endswith("_test.cpp"):
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    yield name, f.read()


def doctor_ids(root, faults):
    ids = set()
    for name, text in sources(root, "cli", "src"):
        for match in LINE.finditer(text):
            if match.group(2):
                ids.add(match.group(2))
            elif (name, match.group(1)) not in HANDED_ON:
                faults.append(f"{name}: a check line takes the id {match.group(1)}, which this reader cannot follow")
    for folder in WAY_FOLDERS:
        for _, text in sources(root, *folder):
            ids.update(WAY_STEP.findall(text))
    return ids


def check_actions(root):
    actions = set()
    for name, text in sources(root, "cli", "src", "services", "checks"):
        if name == "check_model.cpp":
            actions.update(ACTION.findall(text))
    return actions


def dev_ids(root):
    plain, automatic = set(), set()
    for _, text in sources(root, "cli", "src", "dev", "app_doctor"):
        for kind, check in DEV_CHECK.findall(text):
            (automatic if kind == "automatic" else plain).add(check)
    return plain, automatic


def wanted(doctor, actions, plain, automatic):
    words = [f"check-action-{a}" for a in sorted(actions)]
    for i in sorted(doctor):
        words += [f"check-{i}", f"check-msg-{i}-ok", f"check-msg-{i}-problem"]
    for i in sorted(plain | automatic):
        words += [f"site-dev-check-{i}", f"site-dev-check_problem-{i}"]
    words += [f"site-dev-check_automatic-{i}" for i in sorted(automatic)]
    return words


def main():
    root = sys.argv[1]
    faults = []
    doctor = doctor_ids(root, faults)
    actions = check_actions(root)
    plain, automatic = dev_ids(root)
    for reader, ids in (("doctor", doctor), ("action", actions), ("dev", plain | automatic)):
        for unseen in sorted(SEEN[reader] - ids):
            faults.append(f"the {reader} reader no longer sees the check {unseen} in cli/src")
    folder = os.path.join(root, "desktop", "src", "words", "catalogues")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".ftl"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            have = set(re.findall(r"^([a-z][a-z0-9_-]*) = ?\S", f.read(), re.M))
        faults += [f"{name}: no message {w}" for w in wanted(doctor, actions, plain, automatic) if w not in have]
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
