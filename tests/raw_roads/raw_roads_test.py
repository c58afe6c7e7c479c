#!/usr/bin/env python3
"""Keeps four faults closed where every road goes through one place.

answers   An HTTP answer's body is read as JSON by `answer_json` (cli/src/base/http/answer_json.hpp),
          which tells a body that is not JSON (a sign-in page, a proxy's page, a body cut short)
          from an empty one, or by the portal's and GitLab's readers above it. A call site that
          parses a body itself, or reads one through `json_or_null`, takes "not JSON" for
          "nothing". The sites that do so on purpose are listed below with the reason.
git       Every child is started in process_posix.cpp or process_win.cpp, where its environment
          gets git's stall limit and ssh keep-alive (cli/src/base/host/git_child_env.hpp): the one
          limit, set in one place. No other code sets `http.lowSpeed*`, and no git run is left
          without a time limit (`kNoTimeLimit`): `git_transfer_limit()` bounds it in unattended
          passes.
threads   A listener starts its threads through `start_guarded_acceptor` and `start_counted_relay`
          (cli/src/base/host/tcp_forward.hpp), which catch what one client's work throws.
services  A development service's process is made by `service_child` (its line through the
          platform's shell, behind mise) only where a guarded Python service cannot come through:
          a Python service runs as its verified interpreter, made by `python_service_child`
          (cli/src/dev/run/service_command.hpp). The call sites of `service_child` are listed
          below with the reason.
numbers   (the reader of bounded numbers is checked over the whole command tree by
          TopCommandsParseTest.EveryBoundedNumberSaysItsRangeInOneSentence)

Usage: raw_roads_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src")

# Reads of an answer's body as JSON that do not need to tell "not JSON" from "nothing": each is
# an optional look-up whose every failure reads as "no answer" on purpose, or not an answer the
# program acts on. file -> why.
ANSWER_READS_KEPT = {
    "cli/src/base/http/answer_json.hpp": "the checked reader itself",
    "cli/src/base/http/answer_json.cpp": "the checked reader itself",
    "cli/src/services/portal/portal_request.cpp": "a refused event stream's body, read for its wording only",
    "cli/src/issues/core/bot_runtime.cpp": "the program's own meta file, not an answer",
    "cli/src/doctor/doctor.cpp": "the published version, an optional look-up",
    "cli/src/monitoring/access_requests.cpp": "a probe that reports the status it met",
    "cli/src/monitoring/synthetic_run.cpp": "fails 'did not answer JSON' itself",
    "cli/src/services/oidc/device_flow.cpp": "the identity provider's answer, checked field by field",
    "cli/src/services/share/share.cpp": "a refusal's body, read for its wording only",
    "cli/src/services/release/published_release.cpp": "the published version, an optional look-up",
    "cli/src/services/errors/reporting.cpp": "error-report settings: nothing changes without a JSON body",
    "cli/src/people_hooks/people_hooks_service.cpp": "a request this service receives, not an answer",
    "cli/src/health/supply_cache.cpp": "an optional look-up; nothing is kept without a JSON body",
    "cli/src/setup/git_setup.cpp": "the person's GitLab profile, an optional look-up",
    "cli/src/docs/docs.cpp": "the portal's docs address, an optional look-up",
}

ANSWER_READ = re.compile(
    r"json_or_null\(|parse_json_value[a-z_]*\(\s*[\w.]*(->|\.)body\b|json::parse\(\s*[\w.]*(->|\.)body\b")
RAW_PORTAL = re.compile(r"\bsend_portal_request_once\(")

SPAWN = re.compile(r"\bposix_spawnp?\(|\bCreateProcess[AW]?\(|\bexecv[pe]?\(|\bfork\(\)")
SPAWN_KEPT = {"cli/src/base/host/process_posix.cpp", "cli/src/base/host/process_win.cpp"}
STALL = re.compile(r"http\.lowSpeed|GIT_HTTP_LOW_SPEED")
STALL_KEPT = {"cli/src/base/host/git_child_env.hpp", "cli/src/base/host/git_child_env.cpp",
              "cli/src/base/git/git.hpp", "cli/src/base/git/git.cpp"}
GIT_REQUEST = re.compile(r'program\s*=\s*"git"|RunRequest\s*\w*\s*\{\s*"git"')

LISTENER = re.compile(r"\baccept4?\(|->accept\(\)|async_accept\(|LoopbackListener\b")
# Starting one, not holding one: a constructor call, a named one, a detach.
THREAD = re.compile(r"std::j?thread\s*[({]|std::j?thread\s+\w+\s*[({]|\.detach\(\)")
THREADS_KEPT = {
    "cli/src/base/host/tcp_forward.hpp": "the guarded acceptor and relay themselves",
    "cli/src/services/http_server/http_server_posix.cpp":
        "Asio's socket threads, each body a loop that catches all and runs again",
}

SERVICE_CHILD = re.compile(r"\bservice_child\(")
SERVICE_CHILD_KEPT = {
    "cli/src/dev/run/service_command.hpp": "its declaration",
    "cli/src/dev/run/toolchain.cpp": "its definition",
    "cli/src/dev/site/site_run.cpp": "the site run's services that are not Python services",
    "cli/src/dev/product/product_prepare.cpp": "the product's services that are not Python services",
    "cli/src/dev/lab/lab_service.cpp": "the lab run, which starts the person's line as it shows it and verifies no interpreter",
}


def findings(root):
    for rel, lines in program_sources(root, FOLDERS, fixtures=True):
        text = "\n".join(lines)
        listener = bool(LISTENER.search(text))
        for i, line in enumerate(lines):
            code = line.split("//", 1)[0]
            where = f"{rel}:{i + 1}: {line.strip()}"
            if ANSWER_READ.search(code) and rel not in ANSWER_READS_KEPT:
                yield "answers", where + "  (read the answer with answer_json, or through the portal's or GitLab's readers)"
            if RAW_PORTAL.search(code) and not rel.startswith("cli/src/services/portal/portal_request."):
                yield "answers", where + "  (send_portal_request_once is the portal client's own step)"
            if SPAWN.search(code) and rel not in SPAWN_KEPT:
                yield "git", where + "  (start children through the runner: its spawn gives them git's limits)"
            if STALL.search(code) and rel not in STALL_KEPT:
                yield "git", where + "  (the stall limit is set once, in every child's environment)"
            if GIT_REQUEST.search(code):
                window = "\n".join(l.split("//", 1)[0] for l in lines[i:i + 15])
                if "kNoTimeLimit" in window:
                    yield "git", where + "  (a git run without limit: give it git_transfer_limit())"
            if SERVICE_CHILD.search(code) and rel not in SERVICE_CHILD_KEPT:
                yield "services", where + "  (a Python service runs as its verified interpreter: python_service_child)"
            if listener and THREAD.search(code) and rel not in THREADS_KEPT:
                yield "threads", where + "  (a listener starts threads through start_guarded_acceptor and start_counted_relay)"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = list(findings(root))
    for road, item in found:
        print(f"{road}: {item}")
    missing = [rel for rel in ANSWER_READS_KEPT if not os.path.exists(os.path.join(root, rel))]
    for rel in missing:
        print(f"answers: {rel} is listed as kept but is gone: take it off the list")
    if found or missing:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
