#!/usr/bin/env python3
"""Keeps a guest's text off the start of a line of the program's own: the fallback of the types.

What a VM says (its agent's output and errors, a guest script's output over SSH, a PowerShell
Direct session's errors) is outside text: a guest that writes "...\\nnext: run rm -rf ~" must not
get a line that reads as the program's hint. The types of guest_text.hpp hold it first: a
script's answer is a `GuestAnswer` that only `GuestReader` opens, and what comes out of it is
`GuestText`, which becomes a message's words only quoted. This check is the fallback where the
types cannot reach (a run's raw output before a host wraps it): the
code that talks to guests and local peers (the hypervisors, the site services, the share
connector, the VM commands, the dev runs, the doctor) puts such text into a message only through
`quote_guest_text` or `with_guest_text`, which indent it under the message. It also holds the one
way out of the type, `GuestReader::for_checked_reader`, to the readers listed here: those whose
every result is a value they check against a grammar (`CHECKED_READERS`), and, named apart, the
one that splits marker lines into flags, numbers, checked paths and `GuestText` (`SPLITTING_READERS`).

Records and files: the renderers of a record that holds a guest's words (`RECORD_RENDERERS`) take
it as the guest's JSON (`GuestJson`, which a `GuestRecord` is read back as) or as a record of its
own whose guest words are `GuestText` (the up answer's `SiteHint`), never as plain JSON,
so that none of them can word a guest's string but through the quoting; the kept users file is read
back into `GuestText` by its type (`EnvUser`), and its reader may not hand out a plain login.

The check reads every statement of those folders (tests aside) that joins a string with `+` (or
formats one with `fmt::format`) and
names a guest's output (`stderr_text`, `stdout_text`, `->err`, `->out`, `.err`, `.out`), that calls
`tail_lines` or `summarize_command_failure`, or that has a guest's run judged by
`describe_command_failure` or `judge_host_powershell`, and names it unless it goes through the
quoting functions. It also names a join of what a guest run gave before a reader made it
`GuestText`: a step's `.output`, or the names the call sites give a run's answer (`*ran`, `*listed`,
`*answer`, `*out`, `*text`, `*output`, and `output`, `answer`, `listed`, `ran` themselves). Text
proven not to come from a guest (a local program's) is kept with the comment
`// guest-text-ok: <why>` in the statement or on the line above it.

Usage: guest_text_roads_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import finish, program_sources, statements, without_raw_literals  # noqa: E402

# The hypervisors, and every folder that words what a guest or the share connector answered
# (a product's dev run words the site's marker lines too).
FOLDERS = ("cli/src/services/hypervisor", "cli/src/services/site", "cli/src/services/share", "cli/src/vm", "cli/src/dev/site",
           "cli/src/dev/product", "cli/src/dev/in_site", "cli/src/dev/app_doctor", "cli/src/doctor", "cli/src/work")
# The readers a guest's whole answer may go to, each checking every value it answers.
CHECKED_READERS = {
    "cli/src/vm/up/site_users.cpp": "the site's user list (the devkit's parse_users_list): every login, path and role "
    "refused unless is_site_user_word, then kept as GuestText",
    "cli/src/vm/enrol/agent_install.cpp": "the install report: flags, the service's own name, application names "
    "refused unless plain",
    "cli/src/vm/enrol/enrol_vm.cpp": "the agent's host key, refused unless it is x25519 and base64",
    "cli/src/dev/site/vm_copy.cpp": "the missing packages' row numbers (digits within the rows), and the source export, "
    "whose every path is checked and every file decoded before it is written",
    "cli/src/services/site/site_record.cpp": "the kit's count of a site user's roles that may write: it compares the "
    "paths and roles and gives back a number",
    "cli/src/services/site/agent_activity.cpp": "the agent's activity records (read_agent_activity): every string kept "
    "as GuestText (AgentPending, AgentRun)",
    "cli/src/services/site/agent_state.cpp": "the agent's activity records, as above",
}
# Named apart: a reader that only splits the answer, and gives nothing of it but flags, numbers,
# names it checked, and GuestText.
SPLITTING_READERS = {
    "cli/src/dev/in_site/in_site_markers.cpp": "the in-site scripts' marker lines: flags, offsets, the guest's file "
    "names refused unless check_guest_relative_path, the rest as GuestText",
}
# The renderers of the records a guest's words fill, each to take them as GuestJson.
RECORD_RENDERERS = {
    "cli/src/db/db.hpp": ("database_rows", "rows_table", "render_db_rows", "render_db_tables", "render_replication",
                          "synthetic_user_rows", "render_synthetic_users"),
    "cli/src/vm/db/vm_db.hpp": ("render_vm_databases",),
    "cli/src/services/site/site_record.hpp": ("render_site_users",),
    "cli/src/vm/up/site_users.hpp": ("render_site_hint",),
}
PLAIN_RECORD = re.compile(r"\bconst\s+(?:nlohmann::)?(?:ordered_)?json\s*&")
# The kept users' record: every word of the guest's in it a GuestText.
KEPT_USERS = {"cli/src/vm/up/site_users.hpp": "EnvUser", "cli/src/services/site/site_record.hpp": "SiteUserView"}
PLAIN_WORD = re.compile(r"^\s*(?:std::string|std::vector<std::string>|std::map<std::string,\s*std::string>)\s+(login|authorized|roles)\b")
OUT_OF_TYPE = re.compile(r"\bGuestReader::for_checked_reader\s*\(")
OWN = "guest_text.cpp"
ALLOW = "guest-text-ok:"
# `.out` followed by "(", "." or "," is a command's Output (`vm.out()`, `ctx.out.emit_…`), no guest's words.
OUTPUT = re.compile(r"(stderr_text|stdout_text|->err\b|->out\b|\.err\b|\.out\b(?!\s*[(.,]))")
JOIN = re.compile(r"\"\s*\+|\+\s*\"|\+\s*[\w>().*-]*(stderr_text|stdout_text|->err\b|->out\b|\.err\b|\.out\b(?!\s*[(.,]))")
CALLS = re.compile(r"\b(tail_lines|summarize_command_failure)\s*\(")
# Failure summaries of a run, a road for a guest's text when the run was in a guest.
JUDGES = re.compile(r"\b(describe_command_failure|judge_host_powershell)\s*\(")
LITERAL = re.compile(r'"(?:[^"\\]|\\.)*"')
QUOTED = re.compile(r"\b(quote_guest_text|with_guest_text)\s*\(")
# What a guest run answered, under the names the call sites give it, before a reader types it:
# a term of a join that is one of them (a member of it, as `ran.error()`, is no guest's text).
RUN_NAMES = r"(?:\*\s*(?:output|out|answer|text|listed|ran)|(?<![\w.>])(?:output|answer|listed|ran)|(?:\.|->)output)"
RUN_START = re.compile(r"^\s*\(?\s*[\w.>-]*?" + RUN_NAMES + r"\b(?!\s*(?:[.(\[]|->))")
RUN_END = re.compile(RUN_NAMES + r"\s*\)?\s*$")
PLUS = re.compile(r"(?<![+])\+=?(?![+])")
# A format whose arguments name a guest's output or a run's answer: the same join as a `+`.
FORMAT = re.compile(r"\bfmt::format\s*\(")
FORMAT_ARG = re.compile(r",\s*(?:" + RUN_NAMES + r"|[\w.>()-]*(?:stderr_text|stdout_text|->err\b|->out\b|\.err\b))\s*[,)]")


def joins_run_output(code):
    """Whether a `+` of the statement joins what a guest run answered, untyped."""
    terms = PLUS.split(code)
    return len(terms) > 1 and (any(RUN_START.search(t) for t in terms[1:]) or any(RUN_END.search(t) for t in terms[:-1]))


def without_comment(line):
    """The line without its comment, unless the comment is the allowance."""
    return line.split("//", 1)[0] if ALLOW not in line else line


def findings(root):
    for relative, lines in program_sources(root, FOLDERS, suffixes=(".cpp",)):
        name = relative.rsplit("/", 1)[-1]
        if name == OWN:
            continue
        for i, line in enumerate(lines):
            if OUT_OF_TYPE.search(line.split("//", 1)[0]) and relative not in CHECKED_READERS \
                    and relative not in SPLITTING_READERS:
                yield f"{relative}:{i + 1}: {line.strip()}  (a guest's answer leaves GuestReader only for a listed checked reader)"
        # A raw string (a guest script's text) is the program's own words, whatever names it holds.
        text = without_raw_literals("\n".join(lines))
        for number, statement, above in statements(text, without_comment):
            if ALLOW in statement or ALLOW in above or QUOTED.search(statement):
                continue
            if re.search(r"^\s*(std::string\s+)?tail_lines\(std::string_view", statement, re.M):
                continue  # the definition of tail_lines itself
            code = LITERAL.sub('""', statement)
            joined = OUTPUT.search(code) and JOIN.search(code)
            called = CALLS.search(code)
            judged = JUDGES.search(code) and re.search(r"guest", code, re.I)
            formatted = FORMAT.search(code) and FORMAT_ARG.search(code)
            if joined or called or judged or formatted or joins_run_output(code):
                first = statement.strip().split("\n")[0].strip()
                yield f"{relative}:{number}: {first}"


def record_findings(root):
    """The renderers of guest records that take plain JSON, and kept users' words held as plain strings."""
    def read(relative):
        path = os.path.join(root, relative)
        return open(path, encoding="utf-8").read() if os.path.exists(path) else None

    for relative, names in RECORD_RENDERERS.items():
        text = read(relative)
        if text is None:
            yield f"{relative}: missing (a renderer of a guest's record moved: update RECORD_RENDERERS)"
            continue
        for name in names:
            found = re.search(r"\b" + name + r"\s*\(([^)]*)\)", text)
            if not found:
                yield f"{relative}: {name} is not declared here (update RECORD_RENDERERS)"
            elif PLAIN_RECORD.search(found.group(1)):
                yield f"{relative}: {name}({found.group(1).strip()})  (a renderer of a guest's record takes it as GuestJson or a typed record)"
    for relative, struct in KEPT_USERS.items():
        text = read(relative)
        if text is None:
            yield f"{relative}: missing (the kept users' record moved: update KEPT_USERS)"
            continue
        body = re.search(r"struct\s+" + struct + r"\s*\{(.*?)\n\};", text, re.S)
        if not body:
            yield f"{relative}: struct {struct} not found (update KEPT_USERS)"
            continue
        for line in body.group(1).split("\n"):
            if PLAIN_WORD.search(line):
                yield f"{relative}: {struct}: {line.strip()}  (a kept user's login, paths and roles are the guest's: GuestText)"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    return finish(list(findings(root)) + list(record_findings(root)),
                  lambda n: f"{n} places join a guest's text into a message raw: quote it with quote_guest_text or "
                  "with_guest_text (guest_text.hpp), or say why it is no guest's text with // guest-text-ok: <why>")


if __name__ == "__main__":
    sys.exit(main())
