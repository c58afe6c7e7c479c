#!/usr/bin/env python3
"""Feeds the trust and secrets check small trees: each raw road it must name, beside the same work
done through its helper, which it must let pass.

Usage: trust_choke_points_selftest.py ROOT (the source tree, unused: the trees are made here)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trust_choke_points_test as check  # noqa: E402

# The same work through its helper: no finding.
CLEAN = r'''
void refresh(HttpClient& client, const SecretDestination& to, const std::string& token) {
  client.send(secret_request("POST", to, Credential::form({plain_member("grant_type", "token-exchange"),
                                                           secret_member("subject_token", token)})));
  HttpRequest ping;
  ping.body = plain_form({plain_member("action", "stop"), plain_member("client_id", text_member(credentials, "client_id")),
                          plain_member("hint", "refresh_token")});
  ping.body = nlohmann::json{{"expires_in", tokens.expires_in}, {"user", std::string(login.username)}}.dump();
  RunRequest request;
  request.args = {"login", "--password-stdin", "registry.lab"};
  hand_child_secret(request, to, ChildSecret::variable("CI_SERVER_TOKEN", token));
  request.env_set.push_back({"GITLAB_TOKEN", ""});
  std::string script = "Save(" + quote_powershell(target) + ", $password = [Console]::In.ReadLine())\n";
}
'''

# Each raw road, by what it shows: (name, the finding's road, source).
RAW = [
    ("a secret whose name is on no list, in a form", "body secret",
     'void f(std::string tok) { HttpRequest r; r.body = form_encode({{"subject_token", tok}}); }'),
    ("another such name in a JSON body", "body secret",
     'void f(std::string jwt) { HttpRequest r; r.body = nlohmann::json{{"client_assertion", jwt}}.dump(); }'),
    ("a name through a constant", "body secret",
     'void f(std::string pw) { nlohmann::json body; body[kPassword] = pw; HttpRequest r; r.body = body.dump(); }'),
    ("a computed name", "body secret",
     'void f(std::string pw) { HttpRequest r; r.body = nlohmann::json{{std::string("pass") + "word", pw}}.dump(); }'),
    ("a plain form of its own", "body secret",
     'void f() { HttpRequest r; r.body = form_body({{"grant_type", "x"}}); }'),
    ("a secret under a plain name, in a form", "body secret",
     'void f(Tokens t) { HttpRequest r; r.body = plain_form({plain_member("grant", t.refresh_token)}); }'),
    ("a secret under a plain name, in a JSON body", "body secret",
     'void f(std::string token) { HttpRequest r; r.body = nlohmann::json{{"subject", std::move(token)}}.dump(); }'),
    ("a secret spelled into a text body", "body secret",
     'void f(std::string verifier) { HttpRequest r; r.body = "code=" + verifier; }'),
    ("a secret in a child's variable of a plain name", "child secret",
     'void f(std::string token) { RunRequest r; r.env_set.push_back({"GL", token}); }'),
    ("a secret on a child's input", "child secret",
     'void f(const Login& login) { RunRequest r; r.stdin_bytes = login.secret; }'),
    ("a token in a child's environment", "child secret",
     'void f(std::string token) { RunRequest r; r.env_set.push_back({"CI_SERVER_TOKEN", token}); }'),
    ("a password on a child's input without the helper", "child secret",
     'void f(std::string pw) { RunRequest r; r.args = {"login", "--password-stdin", "x"}; r.stdin_bytes = pw; }'),
    ("curl's configuration on its input without the helper", "child secret",
     'void f(std::string c) { run(runner, {"curl", "-K", "-"}, c); }'),
    ("a token in a child's configuration file", "child secret",
     'std::string f(std::string t) { return "    token: \\"" + t + "\\"\\n"; }'),
    ("a password in a PowerShell script's text", "script secret",
     'std::string f(std::string password) { return "Save(" + powershell::quote_powershell(password) + ")\\n"; }'),
    ("a token made a literal of a guest script", "script secret",
     'std::string f(const Site& site) { return "$t = " + powershell_literal(std::string(site.token)); }'),
    ("a secret's standard input made a script's literal", "secret input read",
     'std::string f(const InputSecret& pw) { return "$p = " + powershell_literal(StandardInput().secret(pw).bytes()); }'),
    ("a kept input's bytes read by a caller, not a runner", "secret input read",
     'void f(Hypervisor& h, const StandardInput& in) { log(in.bytes()); }'),
    ("a registry login in a child's configuration file", "child secret",
     'std::string f(std::string a) { return nlohmann::json{{"auths", {{"h", {{"auth", a}}}}}}.dump(); }'),
]


def tree(top, source):
    for folder in check.FOLDERS:
        os.makedirs(os.path.join(top, folder), exist_ok=True)
        with open(os.path.join(top, folder, "keep.cpp"), "w") as f:
            f.write("int keep();\n")
    with open(os.path.join(top, "cli/src/scratch.cpp"), "w") as f:
        f.write(source)


def found(top):
    return list(check.findings(top)) + list(check.body_secret_findings(top)) + list(check.child_secret_findings(top))


def main():
    failures = []
    with tempfile.TemporaryDirectory() as top:
        tree(top, CLEAN)
        if found(top):
            failures.append("the helpers' own use was named: " + "; ".join(found(top)))
    for name, road, source in RAW:
        with tempfile.TemporaryDirectory() as top:
            tree(top, source)
            hits = [hit for hit in found(top) if f": {road}: " in hit]
            if not hits:
                failures.append(f"{name}: not named as a {road}")
    for failure in failures:
        print(failure)
    print(f"{len(RAW) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
