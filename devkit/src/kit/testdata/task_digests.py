# Independent digests of the execution tasks in execution_task_test.cpp: the canonical form is
# Python's compact JSON (ensure_ascii=False) of the 16 digested values. Run:
#   python3 devkit/src/kit/testdata/task_digests.py
import hashlib
import json

OWNER = "0123456789abcdef" * 4
DELEGATION = "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"
EPOCH = "11111111-2222-4333-8444-555555555555"
NONCE = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"


def canonical(role, head, context, review, title, description, agent="codex"):
    values = [EPOCH, "run-7", 42, 1001, role, head, "runner-1.lab", 3, NONCE,
              DELEGATION, OWNER, agent, context, review, title, description]
    return json.dumps(values, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


PROVENANCE = {
    "epoch": EPOCH, "run_id": "run-6", "generation": 2, "nonce": NONCE, "host": "runner-2.lab",
    "agent": "claude", "invocation": "0" * 32, "task_sha256": "a" * 64, "template_sha256": "b" * 64,
    "attestation": {"status": "pinned_config", "provider": "anthropic", "model": "m-1",
                    "config_sha256": "c" * 64},
}

CASES = {
    "initial author, plain": canonical(
        "author", "abc123", {"kind": "initial_author", "branch": "issue-1001"}, None,
        "Fix the login", "Plain description."),
    "escapes and non-ASCII": canonical(
        "author", "abc123", {"kind": "initial_author", "branch": "feature/\u00e9t\u00e9"}, None,
        "Quote \" backslash \\ tab \t \u00fcber \u2603 \U0001F600",
        "line1\nline2\r\n\b\f\x01\x1f\x7f end \u2028"),
    "fix author with review": canonical(
        "author", "def456",
        {"kind": "fix_author", "branch": "issue-1001", "merge_request_iid": 77,
         "review_publication_id": "pub-1", "expected_old_head": "abc123",
         "review_snapshot_sha256": "d" * 64},
        {"head": "abc123", "lens": "security-scope", "verdict": "changes", "model": "m-2",
         "available": ["m-1", "m-2"], "note_id": 9001,
         "findings": [
             {"id": "F1", "path": "src/a.py", "line": 12, "description": "SQL built from \"input\"",
              "fix": "use parameters"},
             {"id": "F2", "path": "README.md", "line": None, "description": "typo \u00e0 corriger",
              "fix": "fix it"}]},
        "Address review", "See the findings."),
    "reviewer with telemetry provenance": canonical(
        "reviewer", "def456",
        {"kind": "reviewer",
         "author_provenance": dict(PROVENANCE, attestation={
             "status": "native_telemetry", "provider": "openai", "model": "gpt",
             "telemetry_sha256": "e" * 64}),
         "branch": "issue-1001", "merge_request_iid": 77, "author_publication_id": "pub-2",
         "lens": "general"},
        None, "Review", "", agent="claude"),
    "reviewer with unknown attestation": canonical(
        "reviewer", "def456",
        {"kind": "reviewer",
         "author_provenance": dict(PROVENANCE, attestation={"status": "unknown"}),
         "branch": "b", "merge_request_iid": 1, "author_publication_id": "p", "lens": "general"},
        None, "Review", "d"),
    "reviewer with pinned config": canonical(
        "reviewer", "h",
        {"kind": "reviewer", "author_provenance": PROVENANCE, "branch": "b",
         "merge_request_iid": 1, "author_publication_id": "p", "lens": "security-scope"},
        None, "t", "d"),
}

for name, data in CASES.items():
    print(f'{{"{name}", "{hashlib.sha256(data).hexdigest()}"}},')
