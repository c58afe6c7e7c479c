#!/usr/bin/env python3
"""Keeps the clone's hooks off the git runs that the issue loop makes in its clones.

An agent works in a worktree of the loop's clone, and a hook it planted there would run outside
its sandbox with the loop's credentials the next time the loop's git checks out, fetches or
pushes in that clone. Every such run puts `with_hooks_off` (cli/src/base/git/git.hpp) in front of
its arguments, or takes them from `bot_credentials`, which does.

The check names every git argument list that starts with a subcommand that runs hooks (checkout,
switch, worktree add, fetch, pull, push, commit, merge, rebase, am, cherry-pick) in the loop's
and the work command's sources (tests aside) without either on its line or the three above. A run
in a clone no agent writes to is kept with the comment `// hooks-ok: <why>` on its line or above.

Beyond hooks, git runs whatever a repository nested in an agent's checkout configures. The files
of the roads that run git in such a checkout (the archive, the repair, the worktree listing) run
it only through `AgentClone` (cli/src/base/git/agent_clone.hpp): the check names every bare git
runner called there, unless a `// shared-clone: <why>` comment on its line or the one above says
the run is in the loop's own clone.

Whoever builds the run, a git child in a folder under `<repo>.worktrees` gets AgentClone's
configuration from the runners by its place (cli/src/base/host/git_place.cpp). An `AgentClone`
itself is made only where the loop's record or the checkouts' listing names the clone: the check
names every one made in another file than those of MADE_FROM, which say what names it there.

Usage: git_hooks_off_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources  # noqa: E402

FOLDERS = ("cli/src/issues", "cli/src/work", "cli/src/base/git", "cli/src/services/loop_delivery",
           "cli/src/services/loop_gitlab")
ALLOW = "hooks-ok:"
PATTERN = re.compile(r'\{\s*"(checkout|switch|fetch|pull|push|commit|merge|rebase|am|cherry-pick)"|'
                     r'\{\s*"worktree",\s*"add"')
SAFE = ("with_hooks_off(", "bot_credentials(", "core.hooksPath")
AGENT_CLONE_FILES = ("cli/src/work/worktree_archive.cpp", "cli/src/issues/housekeeping/issues_repair.cpp",
                     "cli/src/work/worktree_list.cpp")
BARE_RUNNER = re.compile(r'\b(run_git_output|run_git_capture|run_git_capture_or_reason|git_succeeds|git_command|'
                         r'run_git_checked|run_program)\s*\(')
SHARED = "shared-clone:"
# The files that make an `AgentClone`, each from what names the clone.
MADE_FROM = {
    "cli/src/work/work_checkouts.cpp": "the checkouts' listing, and the clone it makes",
    "cli/src/work/worktree_list.cpp": "each folder of the checkouts' folder the person's listing shows",
    "cli/src/work/worktree_create.cpp": "a folder in the way of a new worktree, asked what it is",
    "cli/src/work/worktree_archive.cpp": "the author's clone as the loop's record names it",
    "cli/src/fix/fix_start.cpp": "the worktree `tavrel work` has just made or found",
    "cli/src/issues/housekeeping/issues_repair.cpp": "the author's clone as the loop's record names it",
    "cli/src/issues/housekeeping/housekeeping_refresh.cpp": "the author's clone as the loop's record names it",
    "cli/src/issues/housekeeping/housekeeping_worktrees.cpp": "the author's clone as the loop's record names it",
    "cli/src/issues/housekeeping/housekeeping_caches.cpp": "the checkouts' listing and their build folders",
    "cli/src/issues/reconcile/reconcile_issue.cpp": "the author's clone as the loop's record names it",
    "cli/src/issues/core/author_sandbox.cpp": "the clone an agent's sandbox is made for, a clone of its own by its git folder",
}
MADE = re.compile(r'\bAgentClone(\s+\w+)?\s*[({]')


def findings(root):
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp", ".hpp")):
        for i, line in enumerate(lines):
            if not PATTERN.search(line):
                continue
            near = "\n".join(lines[max(0, i - 3):i + 1])
            if ALLOW in near or any(safe in near for safe in SAFE):
                continue
            # Only git's runs: a list of words for another program or a parser is no run.
            if "git" not in "\n".join(lines[max(0, i - 3):i + 4]):
                continue
            yield f"{relative}:{i + 1}: {line.strip()}"


def bare_runs(root):
    for relative, lines in program_sources(root, ("cli/src/work", "cli/src/issues/housekeeping"), suffixes=(".cpp",)):
        if relative.replace(os.sep, "/") not in AGENT_CLONE_FILES:
            continue
        for i, line in enumerate(lines):
            if BARE_RUNNER.search(line.split("//")[0]) and SHARED not in "\n".join(lines[max(0, i - 1):i + 1]):
                yield f"{relative}:{i + 1}: {line.strip()}"


def made_elsewhere(root):
    folders = ("cli/src", "desktop/src", "devkit/src")
    for relative, lines in program_sources(root, folders, suffixes=(".cpp", ".hpp")):
        name = relative.replace(os.sep, "/")
        if name in MADE_FROM or name.startswith("cli/src/base/git/agent_clone"):
            continue
        for i, line in enumerate(lines):
            code = line.split("//")[0]
            if MADE.search(code) and "class AgentClone" not in code:
                yield f"{relative}:{i + 1}: {line.strip()}"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    hooks = finish(list(findings(root)),
                   lambda n: f"{n} git runs that could run a clone's hooks: put with_hooks_off in front of their "
                   "arguments, or say why the clone is the program's own with // hooks-ok: <why>")
    bare = finish(list(bare_runs(root)),
                  lambda n: f"{n} git runs in an agent's checkout that skip AgentClone: run them through it, or say "
                  "why the clone is the loop's own with // shared-clone: <why>")
    made = finish(list(made_elsewhere(root)),
                  lambda n: f"{n} AgentClone made from a path that neither the loop's record nor the checkouts' "
                  "listing gave: take it from one of them (work_checkouts.hpp: listed_checkout), or add the file "
                  "to MADE_FROM with what names the clone")
    return hooks or bare or made


if __name__ == "__main__":
    sys.exit(main())
