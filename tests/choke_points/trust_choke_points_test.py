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
- Body secrets: a request body that carries a secret is a `Credential` too (`Credential::form`,
  `Credential::json_object`, the secret as a `secret_member`), which the client writes into the
  body as it sends. Every form body is built of `plain_member` and `secret_member` parts
  (`plain_form`, `Credential::form`): no other code encodes a form (`form_encode`, `form_body`).
  In a JSON body or a list of pairs that becomes a body, a member's name is a string literal (a
  constant or a computed name would hide what it is), and no member whose name reads as a
  secret's (it holds token, secret, password, passwd, assertion, verifier, device_code, jwt,
  credential, api_key or private_key, but for `token_type_hint`) is built of its own, nor is one
  a `plain_member`, nor is one spelled out in a text (`"&password=" +`, `"{\"jwt\":\"" +`); nor
  does a plain part's value name a secret, whatever the member is called (`plain_member("grant",
  tokens.refresh_token)`, `{"subject", token}`, `"code=" + verifier`); no comment excuses one. Only request bodies are judged: a statement that builds a body (a `.body
  =`, a credential's body, a request or a send) or a value such a statement takes, not a file's
  or a child's text.
- Child secrets: a secret reaches a child program only through `hand_child_secret`
  (cli/src/base/http/child_secret.cpp), which takes the address the child sends it to as a judged
  `SecretDestination`. No other code puts a variable whose name reads as a secret's (TOKEN,
  PASSWORD, PASSWD, SECRET or API_KEY in it, but a ..._FILE, _PATH, _DIR, _NAME, _URL or _USER) in
  a child's environment with a value of its own (`{"CI_SERVER_TOKEN", token}`), nor a variable of
  any name whose value names a secret, nor a standard input that does (`stdin_bytes =
  login.secret`); a source that
  tells a child to read a secret on its standard input (`"--password-stdin"`, curl's `"-K", "-"`)
  hands it over through `hand_child_secret` (or `run_curl`, `run_with_secret`, which go through
  it); and a configuration file a child reads a secret from is written only by its one writer,
  which judges where the child sends it: glab's (`token: \"`) by `glab_config_text`, a registry
  login of Docker's form (`"auths"`) by `write_registry_login_config`.
- Script secrets: no PowerShell script is written with a secret in its text (`quote_powershell` or
  `powershell_literal` of a value that names one): its text travels on a command line (every user's
  process list shows it) or on a standard input, and PowerShell's script block logging keeps it in
  the event log either way. The script reads the secret on its standard input as data, or from a
  file only its owner reads.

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
    # A secret bound for a script or a program (an InputSecret) leaves as text only where a runner
    # writes a StandardInput to the child, or to the kept file that takes it: no other source reads
    # an input's bytes (whatever the value's name).
    ("secret input read", re.compile(r'(?:\.|->)\s*bytes\(\)'), FOLDERS,
     {"cli/src/services/hypervisor/hyperv.cpp", "cli/src/services/hypervisor/libvirt.cpp",
      "cli/src/services/hypervisor/guest_channel.cpp", "cli/src/vm/front/vm_connect.cpp"},
     "hand the StandardInput to the runner that writes it to the child's standard input"),
]
# The roads whose raw form no comment excuses.
UNEXCUSED = {"credential header", "secret input read"}

# A body member that reads as a secret, by what its name holds; "token" alone only beside
# "token_type_hint", a revocation.
BODY_SECRETS = (r"(?:(?!token_type_hint\b)\w*(?:token|secret|password|passwd|assertion|verifier|device_code|jwt|"
                r"credential|api_key|private_key)\w*)")
# The member as a pair, an object's key or a call that adds one, or written out in a text: a form's
# "name=" (at the text's start or after "&" or "?") or a JSON text's "name": (escaped or raw).
SECRET_MEMBER = re.compile(r'\{\s*"' + BODY_SECRETS + r'"\s*,|\b(?:emplace_back|push_back|emplace|try_emplace|insert|'
                           r'insert_or_assign)\(\s*"' + BODY_SECRETS + r'"\s*,|\[\s*"' + BODY_SECRETS +
                           r'"\s*\]\s*=[^=]|\bplain_member\(\s*"' + BODY_SECRETS + r'"|["&?]' + BODY_SECRETS + r'=|\\?"' +
                           BODY_SECRETS + r'\\?"\s*:')
REVOKED_TOKEN = re.compile(r'\{\s*"token"\s*,')
# A member of a JSON body or a list of pairs whose name is no string literal: a constant, a
# variable or a computed name, which would hide what it holds.
UNSPELLED_MEMBER = re.compile(r'\[\s*(?:k[A-Z]\w*|std::string\s*\(|"[^"]*"\s*\+)[^\]]*\]\s*=[^=]|'
                              r'\{\s*(?:k[A-Z]\w*\s*,|(?:std::string\s*\(\s*"[^"]*"\s*\)|"[^"]*")(?:\s*\+\s*"[^"]*")+\s*,)')
# A form encoded of its own, not of BodyMember parts.
OWN_FORM = re.compile(r'\b(?:form_encode|form_body)\(')
# A statement that builds or sends a request body.
BODY_SINK = re.compile(r'\.body\s*=[^=]|\bform_encode\(|\bform_body\(|\b(?:send|send_raw)\(|\b(?:Http|Check)Request\b|'
                       r'\bCredential::(?:form|json_object)\(')
BODY_ROAD = {"cli/src/base/http/secret_destination.cpp", "cli/src/base/http/credential.hpp"}
# Where a plain part's value starts: a plain_member's, a pair's or an object member's, or what a
# text spelling a member out ("name=" or "\"name\":\"") is followed by.
PLAIN_VALUE = re.compile(r'\bplain_member\(\s*"[^"]*"\s*,|\{\s*"[^"]*"\s*,|\[\s*"[^"]*"\s*\]\s*=(?!=)|'
                         r'"[^"]*(?:=|\\":\\")"\s*\+')
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def value_end(code, start):
    """Where the expression starting at `start` ends: a ",", ")", "}", "+" or ";" outside brackets."""
    depth, i = 0, start
    while i < len(code):
        c = code[i]
        if c == '"':
            i += 1
            while i < len(code) and code[i] != '"':
                i += 2 if code[i] == "\\" else 1
        elif c in "([{":
            depth += 1
        elif c in ")]}" and depth > 0:
            depth -= 1
        elif depth == 0 and c in ",)}+;":
            return i
        i += 1
    return i


# The calls that hand their argument on as it is: the value is still the argument's.
TRANSPARENT_CALLS = {"string", "string_view", "move", ""}


def secret_value(expression):
    """The name in `expression` that reads as a secret's: a variable or a member it ends in (not a
    qualifier before ".", "->" or "::", nor a function or type called by its own name), outside the
    arguments of any call but one that hands its argument on as it is (std::string, std::move)."""
    plain = re.sub(r'"(?:\\.|[^"\\])*"', '""', expression)
    opaque, frames = 0, []
    i = 0
    while i < len(plain):
        c = plain[i]
        found = IDENTIFIER.match(plain, i) if (c.isalpha() or c == "_") and (i == 0 or not plain[i - 1].isalnum()) else None
        if found:
            after = plain[found.end():].lstrip()
            before = plain[:found.start()].rstrip()
            called = after.startswith("(") and not before.endswith((".", "->"))
            if (opaque == 0 and not after.startswith((".", "->", "::")) and not called and
                    re.fullmatch(BODY_SECRETS, found.group(0))):
                return found.group(0)
            i = found.end()
            continue
        if c in "([{":
            callee = re.search(r"(\w*)\s*$", plain[:i]).group(1)
            transparent = c == "(" and callee in TRANSPARENT_CALLS
            frames.append(transparent)
            opaque += 0 if transparent else 1
        elif c in ")]}" and frames:
            opaque -= 0 if frames.pop() else 1
        i += 1
    return None


def secret_values_in(text):
    """Each plain part of `text` whose value names a secret, by where it starts."""
    for found in PLAIN_VALUE.finditer(text):
        if text[found.end():].lstrip().startswith("{"):
            continue  # a nested object, whose own members are found by themselves
        name = secret_value(text[found.end():value_end(text, found.end())])
        if name:
            yield found
# Where a form is encoded: the text helpers themselves and the body road.
FORM_ROAD = BODY_ROAD | {"cli/src/base/text/percent.cpp", "cli/src/base/text/percent.hpp"}

# A child's environment given a secret-named variable with a value of its own (an empty literal
# clears one, a quoted literal is no secret).
CHILD_ENV_SECRET = re.compile(r'(?<!variable)[{(]\s*"([A-Z][A-Z0-9_]*(?:TOKEN|PASSWORD|PASSWD|SECRET|API_KEY)[A-Z0-9_]*)"'
                              r'\s*,(?!\s*")')
PLAIN_VARIABLE = re.compile(r'_(?:FILE|PATH|DIR|NAME|URL|USER)$')
# A child's environment, whatever its variables are named: a value that names a secret is one.
CHILD_ENV = re.compile(r'\benv_set\b|\benv\s*=[^=]')
CHILD_ENV_PAIR = re.compile(r'[{(]\s*"[A-Za-z_][A-Za-z0-9_]*"\s*,')
CHILD_INPUT = re.compile(r'\bstdin_bytes\s*=(?!=)')
# A child told to read a secret on its standard input.
CHILD_SECRET_INPUT = re.compile(r'"--password-stdin"|"-K",\s*"-"')
CHILD_SECRET_ROAD = re.compile(r'\b(?:hand_child_secret|run_curl|run_with_secret)\(')
# A configuration a child reads a secret from, and the one file that writes it after judging where
# the child sends it: glab's token, a registry login of Docker's form.
CHILD_SECRET_FILES = [
    (re.compile(r'token:\s*\\"'), "cli/src/issues/core/bot_runtime.cpp"),
    (re.compile(r'"auths"'), "cli/src/vm/images/registry_client.cpp"),
]
CHILD_ROAD = {"cli/src/base/http/child_secret.cpp", "cli/src/base/http/child_secret.hpp"}
# A value made a literal of a PowerShell script's text.
SCRIPT_LITERAL = re.compile(r'\b(?:quote_powershell|powershell_literal)\(')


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
        if relative not in FORM_ROAD:
            for found in OWN_FORM.finditer(code):
                line = code.count("\n", 0, found.start())
                yield (f"{relative}:{line + 1}: body secret: {lines[line].strip()} (build the form of plain_member and "
                       "secret_member parts: plain_form, or Credential::form)")
        statements, start = [], 0
        for end in re.finditer(";", code):
            statements.append((start, code[start:end.end()]))
            start = end.end()
        sinks = [text for _, text in statements if BODY_SINK.search(text)]
        for at, text in statements:
            member = (SECRET_MEMBER.search(text) or UNSPELLED_MEMBER.search(text) or
                      (REVOKED_TOKEN.search(text) if "token_type_hint" in text else None) or
                      next(secret_values_in(text), None))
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


def child_secret_findings(root):
    for relative, lines in program_sources(root, FOLDERS):
        if relative in CHILD_ROAD:
            continue
        code_lines = code_of("\n".join(lines)).split("\n")
        through_road = any(CHILD_SECRET_ROAD.search(line) for line in code_lines)
        for i, line in enumerate(code_lines):
            if ALLOW in lines[i] or (i > 0 and ALLOW in lines[i - 1]):
                continue
            why = None
            for found in CHILD_ENV_SECRET.finditer(line):
                if not PLAIN_VARIABLE.search(found.group(1)):
                    why = "a secret in a child's environment"
            if CHILD_ENV.search(line):
                for found in CHILD_ENV_PAIR.finditer(line):
                    if secret_value(line[found.end():value_end(line, found.end())]):
                        why = "a secret in a child's environment"
            for found in CHILD_INPUT.finditer(line):
                if secret_value(line[found.end():value_end(line, found.end())]):
                    why = "a secret on a child's input"
            if CHILD_SECRET_INPUT.search(line) and not through_road:
                why = "a child told to read a secret on its input"
            if any(pattern.search(line) and relative != road for pattern, road in CHILD_SECRET_FILES):
                why = "a secret in a child's configuration"
            if any(secret_value(line[found.end():value_end(line, found.end())]) for found in SCRIPT_LITERAL.finditer(line)):
                yield (f"{relative}:{i + 1}: script secret: {lines[i].strip()} (a secret in a PowerShell script's text, "
                       "which the process list or script block logging shows: the script reads it on its standard input)")
            if why:
                yield (f"{relative}:{i + 1}: child secret: {lines[i].strip()} ({why}: hand it over with "
                       "hand_child_secret and the SecretDestination the child sends it to)")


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
    found = list(findings(root)) + list(body_secret_findings(root)) + list(child_secret_findings(root))
    print("\n".join(found + [f"{len(found)} raw call sites of a trust or secret road: use its one helper, or say "
                              "why the use is safe with // choke-point-ok: <why>"]) if found else "every road on its helper")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
