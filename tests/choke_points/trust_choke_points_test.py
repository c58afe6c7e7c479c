#!/usr/bin/env python3
"""Keeps each road of trust and secrets on its one helper.

- The lab CA: `ca.crt` and `ca.sha256` are written only by `save_pinned_ca`
  (cli/src/services/portal/portal_client.cpp), which pins the certificates re-encoded in one form,
  so no other code writes the pin or its fingerprint file.
- The pin handed to another program: only as a `PinnedCaFile` (`pinned_ca_file`), whose file
  holds exactly its canonical certificates; the type keeps the raw path from the roads, and this
  check keeps `pinned_ca_shown` (the path for a message or a command shown before anything is
  pinned) to the trust-store texts.
- Root's copy of a person's file: a root script reads a person's file only through
  `root_takes_checked_bytes` / `windows_takes_checked_bytes` (cli/src/base/plumbing/root_copy.cpp).
  The raw forms (`cp` of a quoted path into root's folder, a digest check of its own, `dd`'s
  no-follow read, a package manager given the person's `./file`, as a hand-given command did)
  stand nowhere else.
- Machine secrets: a client secret's refusal text is masked by `mask_sent_secrets`; the sent forms
  are built only in cli/src/base/mask/sent_forms.cpp (no other `base64_encode(... client_secret`
  outside the request that sends it).
- Credentials: a bearer, basic or token authorization, a GitLab private token or a Vault token is
  a `Credential` (cli/src/base/http/secret_destination.cpp), bound to a request only with the
  address the secrets rule made, and its header is written by the HTTP client as it sends. No
  other code sets an `Authorization`, `PRIVATE-TOKEN` or `X-Vault-Token` header or builds a
  `"Bearer " +`, `"Basic " +` or `"Token " +` value of its own; no comment excuses one.
- Body secrets: a request body that carries a refresh token, a revoked token, a client secret, an
  AppRole secret id, a PKCE verifier, a device code, a password or a jwt is a `Credential` too
  (`Credential::form`, `Credential::json_object`, the secret as a `secret_member`), which the
  client writes into the body as it sends. No request body is built with such a member of its
  own (`{"password", ...}` in a form, a JSON body or a list of pairs that becomes one, nor a text
  that spells the member out: `"&password=" +`, `"{\"jwt\":\"" +`), and none of those names is a
  `plain_member`; no comment excuses one. Only request bodies are judged: a
  statement that builds a body (a `.body =`, a form encoding, a credential's body, a request or a
  send) or a value such a statement takes, not a file's or a child's text.

A use proven safe is kept with the comment `// choke-point-ok: <why>` on its line or the line above,
for every road but the credentials'.

Usage: trust_choke_points_test.py ROOT
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from source_scan import program_sources  # noqa: E402

FOLDERS = ("cli/src", "devkit/src", "desktop/src")
ALLOW = "choke-point-ok:"

# (name, pattern, folders it applies to, files where the helper itself lives, what to use instead)
RULES = [
    ("pin write", re.compile(r'"ca\.sha256"|write_\w+\(\s*pinned_ca_(path|shown)\('), FOLDERS,
     {"cli/src/services/portal/portal_client.cpp"}, "pin through save_pinned_ca"),
    ("pin path handed on", re.compile(r'\bpinned_ca_shown\('), FOLDERS,
     {"cli/src/services/portal/portal_client.cpp", "cli/src/services/portal/portal_client.hpp", "cli/src/setup/lab_ca.cpp",
      "cli/src/doctor/machine_checks.cpp"},
     "give another program the pin only as a PinnedCaFile (pinned_ca_file)"),
    ("root copy", re.compile(r'"[^"]*\bcp " \+ shell_quote|iflag=nofollow|sha256sum -c --quiet -\)|sha256sum < |'
                            r'install -y \./|" \./" \+'),
     FOLDERS, {"cli/src/base/plumbing/root_copy.cpp"}, "take the file through root_takes_checked_bytes "
     "(or windows_takes_checked_bytes)"),
    ("client secret's Basic", re.compile(r'base64_encode\([^)]*client_secret'), FOLDERS,
     {"cli/src/services/machine/machine_client.cpp", "cli/src/base/mask/sent_forms.cpp"},
     "mask refusals with mask_sent_secrets(client_credentials_sent(...))"),
    ("credential header", re.compile(r'"(?:Bearer|Basic|Token)\s*"s?\s*\+|"(?:Bearer|Basic|Token) \{|'
                                     r'[{(]\s*"(?i:authorization|private-token|x-vault-token)"\s*,(?!\s*\d)'), FOLDERS,
     {"cli/src/base/http/secret_destination.cpp"},
     "give the request a Credential with attach_credential or secret_request"),
]
# The roads whose raw form no comment excuses.
UNEXCUSED = {"credential header"}

# A body member that is a secret, by its name; "token" only beside "token_type_hint", a revocation.
BODY_SECRETS = r"(?:refresh_token|client_secret|secret_id|code_verifier|device_code|password|jwt)"
# The member as a pair, an object's key or a call that adds one, or written out in a text: a form's
# "name=" (at the text's start or after "&" or "?") or a JSON text's "name": (escaped or raw).
SECRET_MEMBER = re.compile(r'\{\s*"' + BODY_SECRETS + r'"\s*,|\b(?:emplace_back|push_back|emplace|try_emplace|insert|'
                           r'insert_or_assign)\(\s*"' + BODY_SECRETS + r'"\s*,|\[\s*"' + BODY_SECRETS +
                           r'"\s*\]\s*=[^=]|\bplain_member\(\s*"' + BODY_SECRETS + r'"|["&?]' + BODY_SECRETS + r'=|\\?"' +
                           BODY_SECRETS + r'\\?"\s*:')
REVOKED_TOKEN = re.compile(r'\{\s*"token"\s*,')
# A statement that builds or sends a request body.
BODY_SINK = re.compile(r'\.body\s*=[^=]|\bform_encode\(|\bform_body\(|\b(?:send|send_raw)\(|\b(?:Http|Check)Request\b|'
                       r'\bCredential::(?:form|json_object)\(')
BODY_ROAD = {"cli/src/base/http/secret_destination.cpp", "cli/src/base/http/credential.hpp"}


def code_of(text):
    """The text without its comments (line breaks kept, so that lines keep their numbers)."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif text[i] == '"':
            end = i + 1
            while end < n and text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            out.append(text[i:end + 1])
            i = end + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def body_secret_findings(root):
    for relative, lines in program_sources(root, FOLDERS):
        if relative in BODY_ROAD:
            continue
        code = code_of("\n".join(lines))
        statements, start = [], 0
        for end in re.finditer(";", code):
            statements.append((start, code[start:end.end()]))
            start = end.end()
        sinks = [text for _, text in statements if BODY_SINK.search(text)]
        for at, text in statements:
            member = SECRET_MEMBER.search(text) or (REVOKED_TOKEN.search(text) if "token_type_hint" in text else None)
            if not member:
                continue
            body = BODY_SINK.search(text) is not None
            if not body:
                # A list or object built first and made a body by a later statement.
                named = re.match(r"\s*(?:[\w:<>,\s]+?\s)?(\w+)\s*(?:=|\{|\.(?:emplace_back|push_back|emplace|try_emplace|insert|"
                                 r"insert_or_assign)\(|\[)", text)
                name = named.group(1) if named else None
                body = name not in (None, "return", "auto", "const") and any(
                    re.search(r"\b" + re.escape(name) + r"\b", sink) for sink in sinks if sink is not text)
            if body:
                line = code.count("\n", 0, at + member.start())
                yield (f"{relative}:{line + 1}: body secret: {lines[line].strip()} (give the request a Credential::form "
                       "or Credential::json_object with the secret as a secret_member)")


def findings(root):
    for relative, lines in program_sources(root, FOLDERS):
        rules = [r for r in RULES if relative not in r[3] and any(relative.startswith(f + "/") for f in r[2])]
        for i, line in enumerate(lines):
            marked = ALLOW in line or (i > 0 and ALLOW in lines[i - 1])
            for rule, pattern, _, _, instead in rules:
                if pattern.search(line) and (not marked or rule in UNEXCUSED):
                    yield f"{relative}:{i + 1}: {rule}: {line.strip()} ({instead})"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    found = list(findings(root)) + list(body_secret_findings(root))
    print("\n".join(found + [f"{len(found)} raw call sites of a trust or secret road: use its one helper, or say "
                              "why the use is safe with // choke-point-ok: <why>"]) if found else "every road on its helper")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
