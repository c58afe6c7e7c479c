// The access check: its text rules, the matrix and its expectations, the judges, the summary as a
// stored format, the metrics text, and whole runs against the stand-in lab (identity provider,
// Vault, Ruriva, people-hooks' Labs check, a portal page and the metrics store on one TLS server).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/monitoring/access_check.hpp"
#include "cli/src/monitoring/monitoring.hpp"
#include "cli/src/monitoring/synthetic.hpp"
#include "testing/file_kinds.hpp"
#include "testing/monitoring_lab.hpp"
#include "testing/pasted_command.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::monitoring {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// Pins the texts that reach log lines and stored summaries. Values print in the style of Python
// (None, True, a quoted list), while arrays and objects keep compact JSON, so earlier summaries
// and new ones stay comparable as text.
TEST(AccessCheckTexts, ValuesFormsAndCuts) {
  EXPECT_EQ(value_text(json(nullptr)), "None");
  EXPECT_EQ(value_text(json(true)), "True");
  EXPECT_EQ(value_text(json::parse("[1,2]")), "[1,2]");
  EXPECT_EQ(value_text(json::parse(R"({"a":1})")), R"({"a":1})");
  EXPECT_EQ(value_text(json("x y")), "x y");
  // Form encoding turns a space into a plus sign and percent-encodes the rest byte by byte: the
  // accented letter is two bytes in UTF-8 and becomes %C3%A9. The star stays as it is and the
  // tilde does not.
  EXPECT_EQ(form_body({{"grant_type", "password"}, {"username", "a b"}, {"p", "&=*~é"}}),
            "grant_type=password&username=a+b&p=%26%3D*%7E%C3%A9");
  EXPECT_EQ(form_body({}), "");
  // The cut applies to the message and not to the "RuntimeError: " prefix: 300 one-byte letters
  // come back as 200 of them after the full prefix.
  const std::string accents(300, 'a');
  EXPECT_EQ(runtime_error_text(accents), "RuntimeError: " + std::string(200, 'a'));
  // The limit counts characters, not bytes. 201 two-byte letters lose one and leave 200, which is
  // 400 bytes. A cut at 200 bytes would fail here, and at an odd byte it would split a letter and
  // leave invalid UTF-8 in the summary.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "é";
  EXPECT_EQ(runtime_error_text(wide).size(), std::string("RuntimeError: ").size() + 400);
  EXPECT_EQ(quoted_name_list({"admin", "viewer"}), "['admin', 'viewer']");
  EXPECT_EQ(quoted_name_list({}), "[]");
  // A quote inside a name is not escaped or switched to double quotes, so this list is text for
  // people and cannot be parsed back.
  EXPECT_EQ(quoted_name_list({"o'k"}), "['o'k']");
  // Truth goes by the JSON value: zero, empty text, empty containers and null are false. The text
  // "false" in the next line is true because it is not empty, which matters for hand-written
  // matrices and old summaries.
  for (const char* falsy : {"0", "\"\"", "[]", "{}", "null", "false", "0.0"}) EXPECT_FALSE(json_truthy(json::parse(falsy))) << falsy;
  for (const char* truthy : {"\"false\"", "1", "-2", "[0]", "{\"a\":0}", "true"}) EXPECT_TRUE(json_truthy(json::parse(truthy))) << truthy;
  // The empty secret must be skipped, since an empty search text matches at each position and
  // would fill the line with masks. Both places where the real secret stands are replaced, not
  // just the first.
  EXPECT_EQ(redact_remembered_secrets("a s3cret b s3cret", {"", "s3cret"}), "a [REDACTED] b [REDACTED]");
}

TEST(AccessCheckTexts, PathSettingsTakeOptionThenVariableThenDefault) {
  // Two environments, one with a home directory and one without, share the same working directory,
  // so each expected path shows which rule was used: the home for a tilde, the working directory
  // for a relative path.
  const Env home({{"HOME", "/h"}, {"V", "/from/env"}, {"EMPTY", ""}}, "/cwd");
  const Env bare({}, "/cwd");
  EXPECT_EQ(resolve_path_setting(home, std::string("~/x"), "V", "d"), "/h/x");
  EXPECT_EQ(resolve_path_setting(home, std::nullopt, "V", "d"), "/from/env");
  // A variable that is set but empty counts as unset, so the default applies and is taken relative
  // to the working directory.
  EXPECT_EQ(resolve_path_setting(home, std::nullopt, "EMPTY", "m.json"), "/cwd/m.json");
  EXPECT_EQ(resolve_path_setting(bare, std::string("m.json"), "V", "d"), "/cwd/m.json");
  // Without HOME the tilde cannot be expanded and stays an ordinary directory name under the
  // working directory.
  EXPECT_EQ(resolve_path_setting(bare, std::string("~/x"), "V", "d"), "/cwd/~/x");
  // An option given as empty text is still given: it wins over the variable V and resolves to the
  // working directory itself. This differs from an empty variable, which is passed over.
  EXPECT_EQ(resolve_path_setting(home, std::string(""), "V", "d"), "/cwd/");
}

// A fragment of an object, not JSON by itself: callers place it after a piece that ends in a comma
// and follow it with one that starts with a comma or closes the object.
constexpr const char* kTargets = R"("targets":{"portal":"https://portal.{domain}"})";

TEST(AccessMatrix, ValidationNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  // Ends in a comma because the targets fragment always follows it.
  const std::string ids = R"("identities":["admin","viewer"],)";
  // Positions follow one rule per fault. A bad value is reported where it starts, so "ftp" stands
  // at column 71; a repeated field at its second key, so the second "version" is at column 14; a
  // missing field at the brace that closes its object, column 77. The version must be the integer
  // 1, so "1" and 1.0 are refused. A probe is unique by identity, service and check together,
  // which is why two probes s/c for different identities are valid.
  const Case cases[] = {
      {R"({"targets":{}})", "the matrix must be an object with version 1"},
      {R"({"version":"1","targets":{}})", "the matrix must be an object with version 1"},
      {R"({"version":1.0,"targets":{}})", "the matrix must be an object with version 1"},
      {R"({"version":1})", "the matrix has no targets"},
      {R"({"version":1,"targets":{},"probes":[{"service":"s","check":"c","kind":"http","target":"x","expect":{}}]})",
       "probe s/c: unknown target x"},
      {R"({"version":1,"targets":{},"probes":[{"service":"s","check":"c","kind":"http","expect":{}}]})",
       "probe s/c: unknown target None"},
      {R"({"version":1,"targets":{},"probes":[{"service":"s","check":"c","kind":"vault_login","expect":{}}]})", ""},
      {R"({"version":1,)" + ids + kTargets +
           R"(,"probes":[{"service":"s","check":"c","kind":"http","target":"portal","expect":{"root":{}}}]})",
       "probe s/c: unknown identity root"},
      {R"({"version":1,)" + ids + kTargets +
           R"(,"probes":[{"service":"s","check":"c","kind":"http","target":"portal","expect":{"admin":{}}},)"
           R"({"service":"s","check":"c","kind":"http","target":"portal","expect":{"viewer":{}}}]})",
       ""},
      {R"({"version":1,)" + ids + kTargets +
           R"(,"probes":[{"service":"s","check":"c","kind":"http","target":"portal","expect":{"admin":{}}},)"
           R"({"service":"s","check":"c","kind":"http","target":"portal","expect":{"admin":{}}}]})",
       "duplicate probe admin/s/c"},
      {R"({"version":1,"version":1,"targets":{}})", "duplicate field `version` at line 1 column 14"},
      {R"({"version":1,"targets":{},"probes":[{"service":"s","check":"c","kind":"ftp","expect":{}}]})",
       "probes[0].kind: unknown variant `ftp`, expected one of `http`, `vault_login`, `vault_caps`, `ruriva_login`, "
       "`gitlab_labs` at line 1 column 71"},
      {R"({"version":1,"targets":{},"probes":[{"service":"s","kind":"http","expect":{}}]})",
       "probes[0]: missing field `check` at line 1 column 77"},
      // The reading comes before the checks: a probe it refuses is named whatever the version.
      {R"({"version":2,"targets":{},"probes":[{"service":"s","kind":"http","expect":{}}]})",
       "probes[0]: missing field `check` at line 1 column 77"},
      // A reading failure points at the line of the file where it stands.
      {"{\"version\": 1,\n \"targets\": {},\n \"probes\": [\n"
       "  {\"service\": \"s\", \"check\": \"c\", \"kind\": \"http\", \"expect\": {}},\n"
       "  {\"service\": 5, \"check\": \"c\", \"kind\": \"http\", \"expect\": {}}]}",
       "probes[1].service: invalid type, expected a string at line 5 column 15"},
      {"{\"version\": 1,\n \"targets\": {},\n \"probes\": [{\"service\": \"s\", \"check\": \"c\",\n"
       "   \"check\": \"d\", \"kind\": \"http\", \"expect\": {}}]}",
       "duplicate field `check` at line 4 column 4"},
      {R"({"version":1,"targets":{},"identities":"admin"})",
       "identities: invalid type, expected a sequence at line 1 column 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing and checking are one call, so a matrix that comes back has known targets and
    // identities and no repeated probe; later steps can rely on that.
    auto matrix = parse_matrix(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(matrix) << matrix.error();
    } else {
      ASSERT_FALSE(matrix);
      EXPECT_EQ(matrix.error(), c.error);
    }
  }
  // For text that breaks off, the parser's own wording is left open and just the line number is
  // required, here the second line, where the input ends.
  auto broken = parse_matrix("{\"version\":1,\n  \"targets\": {");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("at line 2 column"), std::string::npos) << broken.error();
}

TEST(AccessMatrix, ExpectationsKeepTheirOrderAndGiveTheirDecision) {
  // The identities are declared as b then a, and b appears twice in the expectations. The sorted
  // order of a plain JSON object would put a first, so the assertions below can tell the written
  // order from it.
  auto matrix = parse_matrix(R"({"version":1,"identities":["b","a"],)" + std::string(kTargets) +
                             R"(,"probes":[{"service":"s","check":"c","kind":"http","target":"portal",)"
                             R"("expect":{"b":{"status":[200]},"a":{},"b":{"status":[403]}}}]})");
  ASSERT_TRUE(matrix) << matrix.error();
  // An identity repeated inside "expect" is not an error, unlike a repeated field of the matrix or
  // of a probe. It keeps its first place and takes its last value, so two entries remain and b
  // holds status 403. The size is asserted because the next lines index into the list.
  ASSERT_EQ(matrix->probes[0].expect.size(), 2u);
  EXPECT_EQ(matrix->probes[0].expect[0].first, "b");
  EXPECT_EQ(matrix->probes[0].expect[0].second, json::parse(R"({"status":[403]})"));

  struct Case {
    ProbeKind kind;
    const char* expectation;
    const char* decision;
  };
  // The decision is the word shown as "expect", and it falls to deny unless the expectation
  // clearly grants something. For a page, 200 must be in a status list, in any position, and
  // max_items must not be 0; a bare number is no list. A non-empty "decision" is used as it
  // stands, and an empty one is ignored. A capability counts by truth, so 1 allows and empty text
  // denies.
  const Case cases[] = {
      {ProbeKind::kHttp, R"({"status":[403,200]})", "allow"},
      {ProbeKind::kHttp, R"({"status":[200],"max_items":0})", "deny"},
      {ProbeKind::kHttp, R"({"status":[302.0]})", "deny"},
      {ProbeKind::kHttp, R"({"status":200})", "deny"},
      {ProbeKind::kVaultLogin, R"({"decision":"read-only"})", "read-only"},
      {ProbeKind::kVaultCaps, R"({"read":1})", "allow"},
      {ProbeKind::kVaultCaps, R"({"read":""})", "deny"},
      {ProbeKind::kVaultCaps, R"("allow")", "deny"},
      {ProbeKind::kGitlabLabs, R"({"match":true})", "allow"},
      {ProbeKind::kRurivaLogin, R"({"login":false,"decision":""})", "deny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectation);
    // The kind is the one field set, as the decision depends on nothing else of the probe.
    Probe probe;
    probe.kind = c.kind;
    EXPECT_EQ(expected_decision(probe, json::parse(c.expectation)), c.decision);
  }

  // Selecting identity a from a probe that names both b and a yields one item: the selection works
  // on pairs of probe and identity, not on whole probes.
  auto selected = select_probes(*matrix, {"a"});
  ASSERT_TRUE(selected);
  ASSERT_EQ(selected->size(), 1u);
  EXPECT_EQ(select_probes(*matrix, {"root"}).error(), "--only root: not an identity of the matrix");
  // Identity c is declared but no probe uses it. That has to be an error here, because a summary
  // without results counts as ok and a run that checked nothing would look like a pass.
  auto empty = parse_matrix(R"({"version":1,"identities":["a","c"],"targets":{},"probes":[]})");
  EXPECT_EQ(select_probes(*empty, {"c"}).error(), "the matrix has no probe to run: nothing would be checked");
}

TEST(AccessJudges, HttpAnswers) {
  struct Case {
    const char* expectation;
    int status;
    std::string body;
    bool passed;
    std::string detail;
  };
  // Builds seven records named b to h. The message gives the full count of 7 but lists just the
  // first five names, which keeps one bad answer from flooding the log line.
  std::string seven = "[";
  for (char c = 'b'; c <= 'h'; ++c) seven += std::string(c == 'b' ? "" : ",") + "{\"name\":\"" + c + "\"}";
  seven += "]";
  // Rules are judged in turn and the first failure gives the detail. Roles are compared sorted but
  // with repeats kept, so a, a, b is not a, b. The list rules apply to a 200 and are passed over
  // for a 403. Rejected names are sorted as text, which puts 7 before None before b, where None
  // stands for a record without a name. A list may come bare or under "metadata", but not under
  // "items", and a names_key that is not text falls back to "name".
  const Case cases[] = {
      {"true", 500, "", true, "HTTP 500"},
      {R"({"status":[200,204]})", 404, "", false, "HTTP 404, the matrix says [200, 204]"},
      {R"({"status":200})", 404, "", true, "HTTP 404"},
      {R"({"roles":["b","a"]})", 200, R"({"roles":["a","b"]})", true, "HTTP 200"},
      {R"({"roles":["b","a"]})", 200, R"({"roles":["a","a","b"]})", false, "roles ['a', 'a', 'b'], the matrix says ['a', 'b']"},
      {R"({"roles":["admin"]})", 200, "not json", false, "roles None, the matrix says ['admin']"},
      {R"({"max_items":2})", 200, "[1,2,3]", false, "3 items, the matrix says at most 2"},
      {R"({"max_items":2})", 403, "[1,2,3]", true, "HTTP 403"},
      {R"({"allowed_names":["a"]})", 200, R"([{"name":"b"},{"name":"c"},{"x":1},7])", false,
       "4 item(s) the matrix does not allow (7, None, b, c)"},
      // An item that is no record is its own name: a bare name the identity should not see fails.
      {R"({"allowed_names":["lab-a"]})", 200, R"(["lab-a","lab-secret"])", false,
       "1 item(s) the matrix does not allow (lab-secret)"},
      {R"({"allowed_names":["lab-a"]})", 200, R"(["lab-a"])", true, "HTTP 200"},
      {R"({"allowed_names":[]})", 200, seven, false, "7 item(s) the matrix does not allow (b, c, d, e, f)"},
      {R"({"allowed_names":["x"],"names_key":5})", 200, R"({"metadata":[{"name":"x"}]})", true, "HTTP 200"},
      {R"({"max_items":5})", 200, R"({"items":[]})", false, "the answer is not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectation + std::string(" ") + c.body);
    const ProbeOutcome outcome = judge_http_answer(json::parse(c.expectation), static_cast<std::uint16_t>(c.status), c.body);
    EXPECT_EQ(outcome.passed, c.passed);
    EXPECT_EQ(outcome.detail, c.detail);
  }
}

TEST(AccessJudges, LabsLoginsPoliciesAndCapabilities) {
  // The complete set of findings of one group, all clear. A group without these fields makes the
  // whole answer malformed, so a check that stopped reporting one of its findings cannot pass as a
  // match.
  const std::string group = R"("missing_token":false,"missing_target":false,"missing":[],"stale":[],"wrong_level":[],)"
                            R"("skipped_no_gitlab_user":[],"duplicate_roles":[],"missing_roles":[],"unknown_users":[],)"
                            R"("problems":[])";
  struct LabsCase {
    int status;
    std::string body;
    bool passed;
    std::string detail;
  };
  const LabsCase labs[] = {
      {502, "", false, "the check answered HTTP 502"},
      {200, R"({"groups":[{"status":"ok"}],"errors":[],"status":"ok"})", false, "the check answer is malformed"},
      {200, R"({"groups":[{)" + group + R"(,"status":"ok"},{)" + group + R"(,"status":"ok","slug":"x"}],"errors":[],"status":"ok"})",
       true, "2 linked group(s) match"},
      {200, R"({"groups":[{)" + group + R"(,"status":"bad","slug":"Team A"}],"errors":[1],"status":"ok"})", false,
       "?eam??: not ok; 1 check error(s)"},
      {200, R"({"groups":[],"errors":[],"status":"degraded"})", false, "the check says it is not ok"},
  };
  for (const LabsCase& c : labs) {
    SCOPED_TRACE(c.body);
    const ProbeOutcome outcome = judge_labs_check(static_cast<std::uint16_t>(c.status), c.body);
    EXPECT_EQ(outcome.passed, c.passed);
    EXPECT_EQ(outcome.detail, c.detail);
  }
  // Swaps the empty list for one with two entries; 10 is the length of the text being replaced.
  // The group then reads "2 stale" in place of "not ok", since a counted finding says more than
  // the status, and the missing slug shows as a question mark.
  std::string stale = group;
  stale.replace(stale.find(R"("stale":[])"), 10, R"("stale":["x","y"])");
  EXPECT_EQ(judge_labs_check(200, R"({"groups":[{)" + stale + R"(,"status":"bad"}],"errors":[],"status":"ok"})").detail,
            "?: 2 stale");

  // The expected name comes from "username" when the matrix has one, compared as text so that 5
  // equals "5", and otherwise from the identity itself, as the next case shows. A login that works
  // but names nobody is a failure: being let in as someone else must not pass.
  EXPECT_EQ(judge_login(json::parse(R"({"login":true,"username":5})"), "v", 200, "5").detail, "login works");
  EXPECT_EQ(judge_login(json::parse(R"({"login":true})"), "viewer", 200, std::nullopt).detail,
            "signed in as None, the matrix says viewer");
  EXPECT_EQ(judge_login(json::parse(R"({"login":true})"), "viewer", 401, std::nullopt).detail,
            "login refused (HTTP 401), the matrix says it works");
  // An expected refusal is met by an authentication answer such as 403. Any other status fails,
  // here a 200, and the message says which statuses would do, so a server that is merely broken is
  // not taken for one that refuses.
  EXPECT_TRUE(judge_login(json::parse(R"({"login":false})"), "v", 403, std::nullopt).passed);
  EXPECT_EQ(judge_login(json::parse(R"({"login":false})"), "v", 200, "v").detail,
            "expected authentication refusal (HTTP 401/403), got HTTP 200");

  // Three lists with different contents, so each check shows which one it reads. "default" is in
  // the combined list alone and is still found by not_policies.
  const json auth = json::parse(R"({"identity_policies":["dev"],"token_policies":[],"policies":["default","dev"]})");
  EXPECT_EQ(check_vault_policies(auth, json::parse(R"({"identity_policies":["ops"]})")), "identity policy ops is missing");
  EXPECT_EQ(check_vault_policies(auth, json::parse(R"({"not_policies":["default"]})")),
            "policy default is attached, the matrix says it is not");
  // The expected token policies are compared with the combined "policies" list as a set: dev,
  // default, dev equals default, dev. The answer's own token_policies is empty here and would not
  // match. The comparison is exact, so naming dev alone fails in the next case because default is
  // attached too.
  EXPECT_EQ(check_vault_policies(auth, json::parse(R"({"token_policies":["dev","default","dev"]})")), std::nullopt);
  EXPECT_EQ(check_vault_policies(auth, json::parse(R"({"token_policies":["dev"]})")),
            "the token's policies differ from the matrix");

  // A deny outweighs a read in the same list, and root counts as read. The answer can carry the
  // capabilities in three places: the path under "data" is used first, but an empty list there is
  // passed over for the path at the top level, and "capabilities" does not override a filled entry
  // under "data".
  EXPECT_FALSE(vault_caps_allow_read(json::parse(R"({"capabilities":["read","deny"]})"), "p"));
  EXPECT_TRUE(vault_caps_allow_read(json::parse(R"({"capabilities":["root"]})"), "p"));
  EXPECT_TRUE(vault_caps_allow_read(json::parse(R"({"data":{"p":[]},"p":["read"]})"), "p"));
  EXPECT_FALSE(vault_caps_allow_read(json::parse(R"({"data":{"p":["list"]},"capabilities":["read"]})"), "p"));
}

// Builds a result that differs from its siblings just by identity, outcome and detail. The braces
// fill the fields in their declared order: identity, service, check, expected decision, outcome,
// detail.
ProbeResult result(std::string identity, bool ok, std::string detail = "d") {
  return {std::move(identity), "svc", "chk", "allow", ok, std::move(detail)};
}

TEST(AccessSummary, TheStoredFormatKeepsItsOrderAndIsAscii) {
  AccessSummary summary;
  summary.results = {result("a", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"), result("b", false, "line\nfeed")};
  // Durations are stored with one decimal, so 12.349 becomes 12.3.
  summary.duration_seconds = 12.349;
  summary.push_error = "the metrics endpoint answered HTTP 500";
  summary.run_identity = RunIdentity{"nightly", "r", "p", 2, true};
  const std::string text = summary_json_text(summary);
  // The whole text is compared, not the parsed values, because field order, indentation and
  // escapes are part of what is stored. "ok", "checked" and "mismatches" are worked out from the
  // results: two results with one failure give false, 2 and 1.
  EXPECT_EQ(text,
            "{\n  \"ok\": false,\n  \"checked\": 2,\n  \"mismatches\": 1,\n  \"duration_seconds\": 12.3,\n"
            "  \"results\": [\n    {\n      \"identity\": \"a\",\n      \"service\": \"svc\",\n      \"check\": \"chk\",\n"
            "      \"expect\": \"allow\",\n      \"ok\": true,\n      \"detail\": \"caf\\u00e9 \\ud83d\\ude00\"\n    },\n"
            "    {\n      \"identity\": \"b\",\n      \"service\": \"svc\",\n      \"check\": \"chk\",\n"
            "      \"expect\": \"allow\",\n      \"ok\": false,\n      \"detail\": \"line\\nfeed\"\n    }\n  ],\n"
            "  \"push_error\": \"the metrics endpoint answered HTTP 500\",\n  \"scheduler\": \"nightly\",\n"
            "  \"matrix_revision\": \"r\",\n  \"probe_set\": \"p\",\n  \"expected_probes\": 2,\n  \"complete\": true\n}");
  // Fields that do not apply are left out and not written as null: no push error and no scheduler
  // fields. A zero duration keeps its decimal, so the field is a fraction in both summaries.
  AccessSummary empty;
  EXPECT_EQ(summary_json_text(empty),
            "{\n  \"ok\": true,\n  \"checked\": 0,\n  \"mismatches\": 0,\n  \"duration_seconds\": 0.0,\n  \"results\": []\n}");
}

TEST(AccessSummary, ComparisonCountsOnlyNewFailures) {
  // Old summaries are read leniently. "yes" counts as passed, 0 and null as failed. Entry d has no
  // "ok" and e no "check", so neither gives a usable earlier state, and their failures now are
  // counted neither as new nor as old.
  const std::vector<json> earlier = json::parse(R"([
    {"identity":"a","service":"svc","check":"chk","ok":"yes","detail":"was fine"},
    {"identity":"b","service":"svc","check":"chk","ok":0},
    {"identity":"c","service":"svc","check":"chk","ok":null,"detail":5},
    {"identity":"d","service":"svc","check":"chk"},
    {"identity":"e","service":"svc","ok":true}])");
  const Comparison comparison = compare_with_earlier(
      index_earlier_results(earlier), {result("a", false, "now broken"), result("b", false), result("c", true), result("d", false), result("e", false)});
  // Only a was passing before and fails now, and that alone is a regression. c went from null to
  // passing, and its earlier detail, the number 5, is shown as text. b failed both times and is
  // just counted.
  ASSERT_EQ(comparison.regressions.size(), 1u);
  EXPECT_EQ(comparison.regressions[0].before, "was fine");
  ASSERT_EQ(comparison.fixed.size(), 1u);
  EXPECT_EQ(comparison.fixed[0].before, "5");
  EXPECT_EQ(comparison.still_failing, 1u);
  EXPECT_EQ(comparison_lines(comparison),
            (std::vector<std::string>{"REGRESSION a svc/chk (expect allow): now broken (before: was fine)", "fixed c svc/chk",
                                      "1 probe(s) were failing before and still are (pre-existing, not counted)"}));
  std::vector<std::string> logged;
  // The exit code follows the regressions: 8 when there is at least one. The log receives the same
  // lines, in the same order, that comparison_lines gives.
  EXPECT_EQ(report_comparison(comparison, [&](std::string_view line) { logged.emplace_back(line); }), 8);
  EXPECT_EQ(logged, comparison_lines(comparison));
  EXPECT_EQ(report_comparison(Comparison{{}, comparison.fixed, 3}, [](std::string_view) {}), 0);  // fixed and still failing
}

TEST(AccessSummary, MetricsGoldenText) {
  // The second result carries the characters that could break a label. The quote and the backslash
  // are escaped and the line feed becomes a space, so each sample stays on one line of the
  // exposition format.
  std::vector<ProbeResult> results = {result("a", true), {"q\"u\\o", "s\nt", "c", "deny", false, ""}};
  EXPECT_EQ(access_check_metrics_text(results, 1700000000, std::nullopt),
            "tavrel_access_check_ok{identity=\"a\",service=\"svc\",check=\"chk\",expect=\"allow\",scheduler=\"manual\"} 1\n"
            "tavrel_access_check_ok{identity=\"q\\\"u\\\\o\",service=\"s t\",check=\"c\",expect=\"deny\",scheduler=\"manual\"} 0\n"
            "tavrel_access_check_last_run_timestamp_seconds{scheduler=\"manual\"} 1700000000\n");
  // Even without results the time of the run is written, so a store can tell an empty run from no
  // run. A named scheduler adds a second timestamp that carries the matrix revision, the probe set
  // and whether the run was complete, here 0.
  EXPECT_EQ(access_check_metrics_text({}, 5, RunIdentity{"nightly", "m", "p", 0, false}),
            "tavrel_access_check_last_run_timestamp_seconds{scheduler=\"nightly\"} 5\n"
            "tavrel_access_check_scheduler_run_timestamp_seconds{scheduler=\"nightly\",matrix_revision=\"m\","
            "probe_set=\"p\",complete=\"0\"} 5\n");
}

// ---- the probes' small steps ----

// Targets fill both placeholders wherever they stand; secrets are kept once; a token answer
// without its field names who asked and the status.
TEST(AccessProbeSteps, TargetsSecretsAndTokenAnswers) {
  // The domain is left empty, so its placeholder vanishes and leaves "portal." with the dot that
  // stood before it. The second target has the other placeholder twice to show that replacement
  // does not stop at the first.
  AccessCheckContext context;
  context.matrix.targets = json{{"page", "https://portal.{domain}/x"}, {"sso", "{keycloak}/a?back={keycloak}"}, {"n", 1}};
  context.keycloak_base = "https://sso.lab.test:8443";
  EXPECT_EQ(resolve_target_url(context, "page"), "https://portal./x");
  EXPECT_EQ(resolve_target_url(context, "sso"), "https://sso.lab.test:8443/a?back=https://sso.lab.test:8443");
  // A target that is not text is reported like a missing one, under its own name.
  EXPECT_EQ(resolve_target_url(context, "n").error(), "KeyError: 'n'");

  // Empty secrets are dropped and repeats are not added again; the order of first arrival is kept.
  for (const char* secret : {"s1", "", "s1", "s2"}) remember_secret(context, secret);
  EXPECT_EQ(context.secrets, (std::vector<std::string>{"s1", "s2"}));

  struct Case {
    std::uint16_t status;
    const char* answer;
    const char* asker;
    std::string result;  // the token, or the refusal text
  } cases[] = {
      {200, R"({"access_token":"tok-1"})", "admin", "tok-1"},
      {200, R"({"access_token":""})", "synthetic-user", "RuntimeError: synthetic-user refused (HTTP 200, ?)"},
      {200, R"({})", "admin", "RuntimeError: admin refused (HTTP 200, no access_token)"},
      {401, R"({"error":"invalid_grant","access_token":"x"})", "admin", "RuntimeError: admin refused (HTTP 401, invalid_grant)"},
  };
  // The status is judged before the body: the 401 is refused although it carries a token. Within a
  // 200, an empty token gives a question mark as the reason and an absent one is named as missing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The answer is either the token or an error, never both, so the check branches on which of
    // the two the variant holds.
    const auto taken = take_token_field(context, c.status, json::parse(c.answer), "access_token", c.asker);
    if (const auto* token = std::get_if<std::string>(&taken)) EXPECT_EQ(*token, c.result);
    else EXPECT_EQ(std::get<CheckError>(taken).text, c.result);
  }
  // Taking a token also remembers it for masking. The refused answer's "x" came later and would be
  // last if it had been remembered, so this shows that just an accepted token is kept.
  EXPECT_EQ(context.secrets.back(), "tok-1");
}

// The people-hooks token is a UTF-8 text file; any file that gives no token leaves the probe
// unavailable (no exception) and sends nothing.
TEST(AccessProbeSteps, ThePeopleHooksTokenOrUnavailable) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> content;  // none: no file configured
    std::optional<std::string> token;    // none: unavailable
  } cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(" \t\n \n"), std::nullopt},
      {std::string("tok\xff\xfe\n"), std::nullopt},
      {std::string("  hook-token \n"), "hook-token"},
  };
  // Each case gets a fresh context, so secrets from one cannot appear in the next. The bytes ff
  // and fe can never occur in UTF-8, which makes the third file unreadable as text even though it
  // starts like a token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("(none)"));
    AccessCheckContext context;
    if (c.content) {
      context.people_hooks_check_token_file = dir.path() / "token";
      std::ofstream(*context.people_hooks_check_token_file, std::ios::binary) << *c.content;
    }
    const auto token = read_people_hooks_check_token(context);
    if (!c.token) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().text, "no people-hooks check credential");
      // The error is marked as no exception, which separates a missing credential from a probe
      // that broke. Nothing is remembered either, as there is no secret to mask.
      EXPECT_FALSE(token.error().exception);
      EXPECT_TRUE(context.secrets.empty());
      continue;
    }
    EXPECT_EQ(token, *c.token);
    // The trimmed token is what gets remembered. With its spaces and line feed the mask would not
    // match the token where it appears inside a longer text.
    EXPECT_EQ(context.secrets, std::vector<std::string>{*c.token});
  }
}

// One client per mode for the whole run: two public-edge probes of a host share theirs, a lab
// probe after them gets its own.
TEST(AccessProbeSteps, EachModeKeepsItsClient) {
  AccessCheckContext context;
  // The real client factory is used, yet nothing is sent: the test just builds clients and
  // compares them.
  context.factory = &curl_client_factory();
  context.public_ip = "192.0.2.7";
  // The two edge calls differ in path but not in host, and the third has the same address as the
  // first but another route. Clients are therefore told apart by route and not by URL; sharing one
  // across routes would send a request over the wrong connection.
  const auto edge = probe_client(context, RoutePublicEdge{"portal.lab.test"}, "https://portal.lab.test/a");
  const auto again = probe_client(context, RoutePublicEdge{"portal.lab.test"}, "https://portal.lab.test/b");
  const auto lab = probe_client(context, RouteDirect{}, "https://portal.lab.test/a");
  ASSERT_TRUE(edge && again && lab);
  EXPECT_EQ(*edge, *again);
  EXPECT_NE(*lab, *edge);
  EXPECT_EQ(context.clients.size(), 2u);
  EXPECT_TRUE(build_probe_client(curl_client_factory(), std::nullopt, std::nullopt, std::nullopt));  // no roots of its own
  // The edge must be a literal address, so that the connection goes exactly where it is configured
  // and not where a name lookup leads. Another host is used so that no client kept from above can
  // stand in for the one to be built.
  context.public_ip = "edge.lab.test";
  EXPECT_EQ(probe_client(context, RoutePublicEdge{"other.lab.test"}, "https://other.lab.test/").error().text,
            "RuntimeError: the public edge address is not an IP address");
}

// ---- whole runs against the stand-in lab ----

std::string form_value(const std::string& body, const std::string& name) {
  // Walks the pairs between ampersands. The last pair has no ampersand after it, so its end is the
  // end of the body and the next start lies one past that, which ends the loop. For "a=1&b=2", of
  // length 7, the starts are 0, 4 and 8.
  std::size_t at = 0;
  while (at <= body.size()) {
    auto end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    const std::string pair = body.substr(at, end - at);
    // The equals sign is part of the match, so asking for "user" does not find "username=".
    if (pair.starts_with(name + "=")) {
      std::string value = pair.substr(name.size() + 1);
      std::string decoded;
      // Undoes the form encoding. A percent sign needs two more characters to count as an escape,
      // and the extra step of 2 jumps over them: "a%26b" becomes "a&b". An escape cut short at the
      // end is kept as it stands.
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') decoded += ' ';
        else if (value[i] == '%' && i + 2 < value.size() + 0) decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)), i += 2;
        else decoded += value[i];
      }
      return decoded;
    }
    at = end + 1;
  }
  // An absent name and an empty value look the same to the caller.
  return "";
}

// A lab in which a plain run passes all nine probes. Tests change one thing, the matrix, a
// credentials file, a setting or a server answer, and read the effect from the exit code, the
// printed summary, the log and the recorded requests.
class AccessCheckRunTest : public MonitoringLabTest {
 protected:
  AccessCheckRunTest() {
    env_.set("TAVREL_DOMAIN", "lab.test");
    env_.set("TAVREL_PEOPLE_HOOKS_CHECK_TOKEN_FILE", env_.temp().write("hooks-token", "hooks-bearer\n").string());
    write_matrix(R"({"status":[403]})");
    env_.set("TAVREL_ACCESS_MATRIX", env_.temp().file("matrix.json").string());
    env_.set("TAVREL_ACCESS_CHECK_CREDENTIALS",
             env_.temp()
                 .write("access-check.json",
                        json{{"client_id", "access-check"},
                             {"client_secret", "client-secret-1"},
                             {"token_url", lab_url("sso") + "/realms/lab/protocol/openid-connect/token"},
                             {"identities",
                              {{"admin", {{"username", "admin"}, {"password", "pw-admin-1"}}},
                               {"viewer", {{"username", "viewer"}, {"password", "pw-viewer-1"}}}}}}
                            .dump(),
                        0600)
                 .string());
    serve_lab();
  }

  // The argument is the viewer's expectation for the portal page, the usual place to cause a
  // mismatch. Results follow the order written here: three for the portal, two for the Vault
  // login, one for the Vault read, two for Ruriva and one for GitLab, nine in all. Index 4 is thus
  // the viewer's Vault login and index 7 the viewer's Ruriva login, which tests rely on. The
  // {domain} placeholder is left for the run to fill.
  void write_matrix(const std::string& viewer_portal) {
    const std::string port = std::to_string(server_.port());
    env_.temp().write("matrix.json",
                      R"({"version":1,"identities":["admin","viewer","anonymous"],"targets":{)"
                      R"("portal":"https://portal.{domain}:)" + port + R"(","vault":"https://vault.{domain}:)" + port +
                          R"(","ruriva":"https://ruriva.{domain}:)" + port + R"("},"probes":[)"
                          R"({"service":"portal","check":"admin-page","kind":"http","target":"portal","path":"/api/admin/people",)"
                          R"("expect":{"admin":{"status":[200],"roles":["admin"]},"viewer":)" + viewer_portal +
                          R"(,"anonymous":{"status":[401]}}},)"
                          R"({"service":"vault","check":"login","kind":"vault_login","mount":"jwt","role":"lab",)"
                          R"("expect":{"admin":{"login":true},"viewer":{"login":false,"deny_needs":"admin"}}},)"
                          R"({"service":"vault","check":"read","kind":"vault_caps","mount":"jwt","role":"lab","path":"secret/x",)"
                          R"("expect":{"admin":{"read":true}}},)"
                          R"({"service":"ruriva","check":"login","kind":"ruriva_login","expect":{"admin":{"login":true},"viewer":{"login":false}}},)"
                          R"({"service":"gitlab","check":"labs","kind":"gitlab_labs","target":"portal","path":"/check/gitlab-labs",)"
                          R"("expect":{"admin":{"match":true}}}]})");
  }

  void serve_lab() {
    server_.on("POST", "/realms/lab/protocol/openid-connect/token", [this](const RecordedRequest& request) {
      // Read at each request and not when the handler is set up, so a test can replace the
      // identity provider's answer between runs and put it back by clearing the function.
      if (token_answer_) return token_answer_(request);
      const std::string user = form_value(request.body, "username");
      if (form_value(request.body, "password") != "pw-" + user + "-1" || form_value(request.body, "client_secret") != "client-secret-1")
        return Reply{401, R"({"error":"invalid_grant"})"};
      // The scope tells the two sign-ins of an identity apart: this refusal hits just the request
      // for an ID token. The viewer's access token is still issued, so the probes that use it keep
      // working.
      if (!id_refusal_.empty() && form_value(request.body, "scope") == "openid" && user == "viewer")
        return Reply{400, json{{"error", id_refusal_}}.dump()};
      // The access token and the ID token have different values, so a probe that sends the wrong
      // kind is turned away by the handlers below.
      return Reply{200, json{{"access_token", "at-" + user + "-7f3a"}, {"id_token", "id-" + user + "-7f3a"}}.dump()};
    });
    server_.on("GET", "/api/admin/people", [](const RecordedRequest& request) {
      const auto auth = request.header("Authorization");
      if (!auth) return Reply{401, "{}"};
      if (*auth == "Bearer at-admin-7f3a") return Reply{200, R"({"roles":["admin"]})"};
      return Reply{403, "{}"};
    });
    // Vault is given the access token as the jwt in the body. The client token returned here is
    // the one the capabilities handler demands, so a read probe passes only after a real login.
    server_.on("POST", "/v1/auth/jwt/login", [](const RecordedRequest& request) {
      if (json::parse(request.body).value("jwt", "") == "at-admin-7f3a")
        return Reply{200, R"({"auth":{"client_token":"hvs.admin-77","policies":["default"]}})"};
      return Reply{403, R"({"errors":["permission denied"]})"};
    });
    server_.on("POST", "/v1/sys/capabilities-self", [](const RecordedRequest& request) {
      if (request.header("X-Vault-Token") != "hvs.admin-77") return Reply{403, "{}"};
      return Reply{200, R"({"capabilities":["read"]})"};
    });
    // Ruriva accepts the ID token. An access token sent here gets a 401 and the admin's login
    // probe fails.
    server_.on("GET", "/api/v2.0/users/current", [](const RecordedRequest& request) {
      if (request.header("Authorization") == "Bearer id-admin-7f3a") return Reply{200, R"({"username":"admin"})"};
      return Reply{401, "{}"};
    });
    // This check has its own bearer credential. The file ends in a line feed and this comparison
    // has none, so the run must trim what it reads.
    server_.on("GET", "/check/gitlab-labs", [](const RecordedRequest& request) {
      if (request.header("Authorization") != "Bearer hooks-bearer") return Reply{401, "{}"};
      return Reply{200, R"({"groups":[],"errors":[],"status":"ok"})"};
    });
    // The body is recorded before the status is chosen, so a test can inspect a push that was
    // answered with a failure.
    server_.on("POST", "/api/v1/import/prometheus", [this](const RecordedRequest& request) {
      pushed_.push_back(request.body);
      return Reply{push_status_, ""};
    });
  }

  Outcome check(std::vector<std::string> args = {}) {
    return run_word("access-check", add_access_check_grammar, run_access_check_command, args);
  }
  json summary() const { return json::parse(out_.text()); }

  // The prefix is 13 characters: four for the arrow and its space, eight for the time and one
  // space. Cutting it off makes the lines independent of the clock. The split relies on each log
  // line ending in a line feed.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = err_.text();
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      lines.push_back(text.substr(at + 13, end - at - 13));  // past "==> HH:MM:SS "
      at = end + 1;
    }
    return lines;
  }

  std::string id_refusal_;
  std::function<Reply(const RecordedRequest&)> token_answer_;  // in place of the identity provider's own
  int push_status_ = 204;
  std::vector<std::string> pushed_;
};

TEST_F(AccessCheckRunTest, EveryProbeMatchesAndTheResultsArePushed) {
  ASSERT_EQ(check(), 0) << err_.text();
  const json s = summary();
  EXPECT_TRUE(s["ok"]);
  EXPECT_EQ(s["checked"], 9);
  EXPECT_FALSE(s.contains("push_error"));
  EXPECT_FALSE(s.contains("compare"));
  // A run in which all probes match logs nothing; its result is in the summary and the exit code.
  EXPECT_EQ(err_.text(), "");
  EXPECT_EQ(s["results"][4], json::parse(R"({"identity":"viewer","service":"vault","check":"login","expect":"deny",)"
                                         R"j("ok":true,"detail":"login refused (HTTP 403)"})j"));
  // One sample per result and the run's time, to the default import address under the domain.
  ASSERT_EQ(pushed_.size(), 1u);
  // Nine samples and one timestamp make ten lines, each ended by a line feed. The time in the next
  // check is the fixed clock of the lab.
  EXPECT_EQ(std::count(pushed_[0].begin(), pushed_[0].end(), '\n'), 10);
  EXPECT_NE(pushed_[0].find("tavrel_access_check_last_run_timestamp_seconds{scheduler=\"manual\"} 1700000000\n"),
            std::string::npos);
  // Probes only read: every request is a GET, a sign-in or Vault's own question, or the push.
  const std::set<std::string> posts = {"/realms/lab/protocol/openid-connect/token", "/v1/auth/jwt/login",
                                       "/v1/sys/capabilities-self", "/api/v1/import/prometheus"};
  std::size_t sign_ins = 0;
  for (const RecordedRequest& request : server_.requests()) {
    SCOPED_TRACE(request.method + " " + request.path);
    EXPECT_TRUE(request.method == "GET" || (request.method == "POST" && posts.contains(request.path)));
    if (request.path == "/realms/lab/protocol/openid-connect/token") ++sign_ins;
  }
  // Each identity signs in once per token kind, however many probes need it.
  EXPECT_EQ(sign_ins, 4u);
  // Every client of the run gives a request 20 seconds and its connection 10 of them.
  ASSERT_FALSE(hosts_.made.empty());
  for (const HttpClientSettings& settings : hosts_.made) {
    EXPECT_EQ(settings.timeout, std::chrono::milliseconds(20000));
    EXPECT_EQ(settings.connect_timeout, std::chrono::milliseconds(10000));
  }
}

// A matrix's Vault mount becomes one segment of the login address; one that would leave it is
// the probe's error, and Vault is never asked.
TEST_F(AccessCheckRunTest, AVaultMountThatLeavesItsSegmentIsRefusedBeforeVaultIsAsked) {
  // A URL parser folds both of these as path steps, so escaping the characters would not help: the
  // login request would end up at another address of Vault.
  for (const std::string mount : {"..", "."}) {
    SCOPED_TRACE(mount);
    std::string matrix = env_.temp().read("matrix.json");
    // The mount appears in both Vault probes, so the search repeats until none is left. It ends
    // because the new text no longer matches; 13 is the length of the replaced text.
    for (std::size_t at; (at = matrix.find(R"("mount":"jwt")")) != std::string::npos;)
      matrix.replace(at, 13, "\"mount\":\"" + mount + "\"");
    env_.temp().write("matrix.json", matrix);
    // The server keeps its requests across rounds, so the ones from before this run are counted
    // and left out. The exit code is not judged, as the point is what was asked and what was
    // reported.
    const std::size_t asked = server_.requests().size();
    (void)check({"--no-push"});
    const auto requests = server_.requests();
    for (std::size_t i = asked; i < requests.size(); ++i)
      EXPECT_FALSE(requests[i].path.starts_with("/v1/")) << requests[i].path;
    EXPECT_NE(out_.text().find("is not a usable Vault auth mount"), std::string::npos) << out_.text();
    // The next round searches for the original mount, so the matrix has to be written back first.
    write_matrix(R"({"status":[403]})");
  }
}

TEST_F(AccessCheckRunTest, AMismatchIsExitEightWithOneLine) {
  // Expecting 200 where the portal answers 403 also turns the shown decision to allow, which is
  // why the line says so. The other eight probes still match and add no lines.
  write_matrix(R"({"status":[200]})");
  ASSERT_EQ(check({"--no-push"}), 8);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"MISMATCH viewer portal/admin-page (expect allow): HTTP 403, the matrix says [200]"});
  EXPECT_EQ(summary()["mismatches"], 1);
  EXPECT_TRUE(pushed_.empty());
}

// A page probe takes its identity's token first: a refused sign-in is what the item reports,
// ahead of a missing path or public edge address; without a token to take, those come in order.
TEST_F(AccessCheckRunTest, APageProbeTakesItsTokenBeforeItsOtherNeeds) {
  // Every sign-in is refused, so an identity with credentials fails at its token while anonymous
  // gets past that step and meets the next missing thing.
  token_answer_ = [](const RecordedRequest&) { return Reply{400, R"({"error":"invalid_grant"})"}; };
  const std::string port = std::to_string(server_.port());
  env_.temp().write("matrix.json",
                    R"({"version":1,"identities":["viewer","anonymous"],"targets":{"portal":"https://portal.{domain}:)" +
                        port + R"("},"probes":[)"
                        R"({"service":"portal","check":"no-path","kind":"http","target":"portal",)"
                        R"("expect":{"viewer":{"status":[403]},"anonymous":{"status":[401]}}},)"
                        R"({"service":"portal","check":"edge","kind":"http","target":"portal","via":"public_edge",)"
                        R"("expect":{"viewer":{"status":[403]},"anonymous":{"status":[401]}}}]})");
  ASSERT_EQ(check({"--no-push"}), 8) << err_.text();
  const json results = summary()["results"];
  // Both probes lack a path and the second also lacks an edge address. Anonymous reports the edge
  // address there and not the path, so the address is looked at before the path. Results come
  // probe by probe, in the order of the identities inside each, which is why they can be compared
  // by index.
  const struct {
    std::string check, identity, detail_start;
  } cases[] = {
      {"no-path", "viewer", "probe failed: RuntimeError: token exchange refused (HTTP 400"},
      {"no-path", "anonymous", "probe failed: KeyError: 'path'"},
      {"edge", "viewer", "probe failed: RuntimeError: token exchange refused (HTTP 400"},
      {"edge", "anonymous", "probe failed: RuntimeError: the public edge address is unknown"},
  };
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].check + " " + cases[i].identity);
    EXPECT_EQ(results[i]["check"], cases[i].check);
    EXPECT_EQ(results[i]["identity"], cases[i].identity);
    EXPECT_TRUE(results[i]["detail"].get<std::string>().starts_with(cases[i].detail_start)) << results[i]["detail"];
  }
}

TEST_F(AccessCheckRunTest, ComparisonWithAnEarlierSummary) {
  // The viewer's page fails in each run of this test, so just the earlier state decides between an
  // old failure and a regression.
  write_matrix(R"({"status":[200]})");
  struct Case {
    bool viewer_ok_before;
    int code;
    std::string last_line;
  };
  const Case cases[] = {
      {false, 0, "1 probe(s) were failing before and still are (pre-existing, not counted)"},
      {true, 8, "REGRESSION viewer portal/admin-page (expect allow): HTTP 403, the matrix says [200] (before: fine)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto before = env_.temp().write(
        "before.json", json{{"results", {{{"identity", "viewer"}, {"service", "portal"}, {"check", "admin-page"},
                                          {"ok", c.viewer_ok_before}, {"detail", "fine"}}}}}
                           .dump());
    // With a comparison the exit code follows the regressions: a known failure gives 0 even though
    // the summary still counts one mismatch.
    ASSERT_EQ(check({"--no-push", "--compare", before.string()}), c.code);
    EXPECT_EQ(log_lines().back(), c.last_line);
    EXPECT_EQ(summary()["mismatches"], 1);
    EXPECT_TRUE(summary().contains("compare"));
  }
  // The summary one run prints is the next run's comparison input.
  const auto printed = env_.temp().write("printed.json", out_.text());
  // The printed summary comes from the last round, where the viewer failed. Compared with it, the
  // same failure is old and the run ends with 0.
  ASSERT_EQ(check({"--no-push", "--compare", printed.string()}), 0);
}

TEST_F(AccessCheckRunTest, ARunThatCannotStartIsExitTwoWithNothingPrinted) {
  struct Case {
    std::vector<std::string> args;
    std::string matrix;       // written over the matrix when not empty
    std::string credentials;  // written over the credentials when not empty
    std::string line;
  };
  const std::string matrix_path = env_.temp().file("matrix.json").string();
  const std::string credentials_path = env_.temp().file("access-check.json").string();
  // An empty client secret counts as missing. The name "manual" is reserved because samples of
  // runs without a scheduler carry it as their label. The cases that overwrite the credentials
  // stand last, as the loop puts back the matrix but not the credentials.
  const Case cases[] = {
      {{"--only", "root"}, "", "", "--only root: not an identity of the matrix"},
      {{"--compare", env_.temp().write("array.json", "[]").string()}, "", "",
       "cannot use the summary to compare with " + env_.temp().file("array.json").string() + ": not a summary with results"},
      {{"--scheduler", "manual"}, "", "",
       "the scheduler name must be 1 to 32 characters of letters, digits, '.', '_' and '-', and not 'manual'"},
      {{}, R"({"version":2,"targets":{}})", "", "cannot use the matrix " + matrix_path + ": the matrix must be an object with version 1"},
      {{}, "", R"({"client_id":"x","client_secret":"","token_url":"u","identities":{"a":{}}})",
       "no usable credentials in " + credentials_path + ": no client_secret (just infra portal-install)"},
      {{}, "", R"({"client_id":"x","client_secret":"s","token_url":"sso.lab.test","identities":{"a":{}}})",
       "no usable credentials: token_url is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.matrix.empty()) write_matrix(R"({"status":[403]})");
    else env_.temp().write("matrix.json", c.matrix);
    if (!c.credentials.empty()) env_.temp().write("access-check.json", c.credentials);
    ASSERT_EQ(check(c.args), 2);
    EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(out_.text(), "");
  }
  // Each of these faults was found before the first sign-in, so no password left the process.
  EXPECT_TRUE(server_.requests().empty());
}

// A folder, a FIFO with no writer, a link to a device or a socket in the place of a file is
// refused by its kind before anything waits on it or is sent.
TEST_F(AccessCheckRunTest, WhatIsNoRegularFileInThePlaceOfAFileIsRefusedByItsKind) {
  const testing::FileKinds kinds(env_.temp().file("kinds"), "{}", ".json");
  struct Case {
    const char* variable;
    std::string kept;  // what the variable names in the fixture
    std::string before, after;
  };
  const Case cases[] = {
      {"TAVREL_ACCESS_MATRIX", env_.temp().file("matrix.json").string(), "cannot use the matrix ", ""},
      {"TAVREL_ACCESS_CHECK_CREDENTIALS", env_.temp().file("access-check.json").string(), "no usable credentials in ",
       " (just infra portal-install)"},
  };
  for (const auto& kind : kinds.cases) {
    // Entries without a kind text have no refusal to expect and are passed over.
    if (!kind.kind) continue;
    SCOPED_TRACE(kind.name);
    const std::string shown = kind.path.string();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.variable);
      env_.set(c.variable, shown);
      ASSERT_EQ(check(), 2);
      EXPECT_EQ(log_lines(), std::vector<std::string>{c.before + shown + ": " + *kind.kind + ", not a regular file" + c.after});
      EXPECT_EQ(out_.text(), "");
      // Putting the fixture's file back leaves one setting wrong at a time, so the next refusal is
      // about its own variable.
      env_.set(c.variable, c.kept);
    }
    // The synthetic runner's credentials: a folder is not an empty file, so not "not JSON".
    EXPECT_EQ(load_synthetic_credentials(kind.path).defect, shown + " is not readable");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AccessCheckRunTest, AFailedPushKeepsTheSummary) {
  push_status_ = 500;
  // A failed push alone gives 2, although all probes matched. The summary is printed all the same
  // and carries the reason, so the results are not lost with the push.
  ASSERT_EQ(check(), 2);
  EXPECT_EQ(summary()["push_error"], "the metrics endpoint answered HTTP 500");
  EXPECT_EQ(log_lines().back(), "cannot push the results: the metrics endpoint answered HTTP 500");
  write_matrix(R"({"status":[200]})");
  // The push still fails here, but a mismatch outranks it: the exit code is 8 and not 2.
  ASSERT_EQ(check(), 8);
  env_.unset("TAVREL_DOMAIN");
  // Without a domain the targets are bare names, which no test may look up: they point at a
  // closed port of this machine instead, and every probe fails there.
  {
    std::string matrix = *read_file_text(env_.temp().file("matrix.json"));
    for (const char* name : {"portal", "vault", "ruriva"}) {
      // Rewrites each target to a loopback address followed by the placeholder. With an empty
      // domain the placeholder disappears and leaves a plain address with port 1. The search goes
      // on from the replaced place and ends because the new text does not contain the old.
      const std::string from = std::string("https://") + name + ".{domain}:" + std::to_string(server_.port());
      for (auto at = matrix.find(from); at != std::string::npos; at = matrix.find(from, at))
        matrix.replace(at, from.size(), "https://127.0.0.1{domain}:1");
    }
    env_.temp().write("matrix.json", matrix);
  }
  // The push address has to be given, since the default one is formed from the domain. All nine
  // probes fail and the run is still complete: that field says that each expected probe was tried,
  // not that it passed. The push is answered with 500 again, but its body was recorded and can be
  // read below.
  ASSERT_EQ(check({"--domain", "", "--push", lab_url("metrics") + "/api/v1/import/prometheus", "--scheduler", "nightly.1"}), 8);
  EXPECT_EQ(summary()["scheduler"], "nightly.1");
  EXPECT_EQ(summary()["expected_probes"], 9);
  EXPECT_TRUE(summary()["complete"]);
  EXPECT_NE(pushed_.back().find("tavrel_access_check_scheduler_run_timestamp_seconds{scheduler=\"nightly.1\""),
            std::string::npos);
}

TEST_F(AccessCheckRunTest, SecretsNeverLeaveTheProcess) {
  // The identity provider echoes the client secret and both passwords in refusals, and a later
  // refusal names the token it issued before.
  id_refusal_ = "not for at-admin-7f3a, client-secret-1, pw-admin-1 or pw-viewer-1";
  // The admin signs in before this refusal arrives, so its token is already among the remembered
  // secrets and can be masked in the viewer's answer. The failing probe is the viewer's Ruriva
  // login, at index 7.
  ASSERT_EQ(check(), 8);
  // Output, log and metrics are searched together, because a detail could reach any of the three.
  const std::string everything = out_.text() + err_.text() + (pushed_.empty() ? "" : pushed_[0]);
  for (const char* secret : {"at-admin-7f3a", "client-secret-1", "pw-admin-1", "pw-viewer-1"})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  EXPECT_EQ(summary()["results"][7]["detail"],
            "probe failed: RuntimeError: token exchange refused (HTTP 400, not for [REDACTED], [REDACTED], [REDACTED] or "
            "[REDACTED])");
}

TEST_F(AccessCheckRunTest, AWrongCertificateOrPinIsAFailureNeverAPass) {
  testing::TestCa other("Other CA");
  env_.set("TAVREL_LAB_CA", other.ca_path().string());
  // Anonymous needs no sign-in, so the failure comes from the probe's own connection and not from
  // the token request.
  ASSERT_EQ(check({"--no-push", "--only", "anonymous"}), 8);
  EXPECT_TRUE(summary()["results"][0]["detail"].get<std::string>().starts_with("probe failed: OSError: ")) << out_.text();

  env_.set("TAVREL_LAB_CA", ca_.ca_path().string());
  const std::string port = std::to_string(server_.port());
  env_.temp().write("matrix.json", R"({"version":1,"identities":["anonymous"],"targets":{"incus":"https://incus.lab.test:)" +
                                       port + R"("},"probes":[{"service":"incus","check":"api","kind":"http","target":"incus",)"
                                       R"("path":"/1.0","expect":{"anonymous":{"status":[403]}}}]})");
  server_.on("GET", "/1.0", Reply{403, "{}"});
  struct Case {
    std::string pinned;
    bool ok;
    std::string detail_start;
  };
  // The right CA is set for all three cases, so the second fails by the pin alone: a certificate
  // the CA would vouch for is not enough for this target. An empty pin file is an error and not a
  // reason to fall back on the CA. The 403 in the last case is the expected answer.
  const Case cases[] = {
      {"", false, "probe failed: RuntimeError: no pinned certificate at "},
      {other.leaf_pem(), false, "probe failed: OSError: "},
      {ca_.leaf_pem(), true, "HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail_start);
    env_.set("TAVREL_INCUS_CERT", env_.temp().write("incus.crt", c.pinned).string());
    ASSERT_EQ(check({"--no-push"}), c.ok ? 0 : 8);
    EXPECT_TRUE(summary()["results"][0]["detail"].get<std::string>().starts_with(c.detail_start)) << out_.text();
  }
}


// The identities' credentials file with the given passwords (and token address), owner-only.
void write_credentials(const testing::EnvBuilder& env, const std::string& token_url, const std::string& admin_password,
                       const std::string& viewer_password, unsigned mode = 0600) {
  // The JSON library writes the passwords, so one with a quote or a backslash is stored correctly
  // escaped. The client secret is the one the lab's token handler demands.
  env.temp().write("access-check.json",
                   json{{"client_id", "access-check"},
                        {"client_secret", "client-secret-1"},
                        {"token_url", token_url},
                        {"identities",
                         {{"admin", {{"username", "admin"}, {"password", admin_password}}},
                          {"viewer", {{"username", "viewer"}, {"password", viewer_password}}}}}}
                       .dump(),
                   mode);
}

// A matrix of one probe as syn-monitor, whose credentials are the synthetic ones.
void write_syn_monitor_matrix(const testing::EnvBuilder& env, int port) {
  env.temp().write("matrix.json", R"({"version":1,"identities":["syn-monitor"],"targets":{"portal":"https://portal.{domain}:)" +
                                      std::to_string(port) +
                                      R"("},"probes":[{"service":"portal","check":"admin-page","kind":"http","target":"portal",)"
                                      R"("path":"/api/admin/people","expect":{"syn-monitor":{"status":[403]}}}]})");
}

// This file describes one account directly, without the "identities" table of the other
// credentials file. The two are read separately, so a fault in one can be tested while the other
// is sound.
void write_synthetic(const testing::EnvBuilder& env, const std::string& token_url, unsigned mode = 0600) {
  env.temp().write("synthetic.json",
                   json{{"token_url", token_url}, {"client_id", "portal"}, {"client_secret", "syn-secret-1"},
                        {"username", "syn-monitor"}, {"password", "syn-pw-1"}}
                       .dump(),
                   mode);
}

TEST_F(AccessCheckRunTest, PasswordsGoInClearOnlyToThisComputersLoopback) {
  // Plain HTTP on 127.0.0.2 is reachable here but is not this computer's own loopback address
  // (127.0.0.1 or [::1]) in the rule every credentials file follows.
  testing::LoopbackServer elsewhere("127.0.0.2", testing::free_tcp_port());
  testing::LoopbackServer loopback;
  // Both servers would answer with a token, so a refused case fails by the address rule and not
  // for want of an answer.
  for (testing::LoopbackServer* plain : {&elsewhere, &loopback})
    plain->on("POST", "/token", Reply{200, R"({"access_token":"at-syn-7f3a"})"});
  const std::string credentials = env_.temp().file("access-check.json").string();
  const std::string synthetic = env_.temp().file("synthetic.json").string();
  env_.set("TAVREL_SYNTHETIC_CREDENTIALS", synthetic);
  struct Case {
    bool syn_monitor;  // the synthetic file's address, else the identities' file's
    std::string token_url;
    int code;
    std::string line;  // the one log line, empty for none
  };
  const std::string refusal = ": token_url must be an https:// address: ";
  // The scheme in capitals is recognised as plain HTTP too. In the address with an @ sign the part
  // before it is a user name and the real host stands after it, so looking at how the text begins
  // would be misled. A bad address in the identities' file stops the run with 2; in the synthetic
  // file it fails just the probe that needs it, with 8.
  const Case cases[] = {
      {false, elsewhere.url() + "/token", 2,
       "no usable credentials in " + credentials + refusal +
           "the passwords and the client secret are only sent over TLS (just infra portal-install)"},
      {false, "HTTP://127.0.0.2:" + std::to_string(elsewhere.port()) + "/token", 2,
       "no usable credentials in " + credentials + refusal +
           "the passwords and the client secret are only sent over TLS (just infra portal-install)"},
      {true, elsewhere.url() + "/token", 8,
       "MISMATCH syn-monitor portal/admin-page (expect deny): " + synthetic + refusal + "the password is only sent over TLS"},
      {true, "http://127.0.0.1@127.0.0.2:" + std::to_string(elsewhere.port()) + "/token", 8,
       "MISMATCH syn-monitor portal/admin-page (expect deny): " + synthetic + refusal + "the password is only sent over TLS"},
      {true, loopback.url() + "/token", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token_url);
    write_syn_monitor_matrix(env_, server_.port());
    // The file that is not under test gets an https address, so the line logged can come from the
    // other one alone.
    write_credentials(env_, c.syn_monitor ? lab_url("sso") + "/token" : c.token_url, "pw-admin-1", "pw-viewer-1");
    write_synthetic(env_, c.syn_monitor ? c.token_url : lab_url("sso") + "/token");
    ASSERT_EQ(check({"--no-push"}), c.code) << err_.text();
    EXPECT_EQ(log_lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // The single accepted case made one token request, which shows that the rule lets this
  // computer's own loopback through.
  EXPECT_EQ(loopback.requests().size(), 1u);
}

// An identity's access token, its ID token and the people-hooks check token go as bearer
// credentials, and the access token as the Vault login's jwt, only where the credentials rule lets
// a secret go: https, or plain http to 127.0.0.1 or [::1]. Plain HTTP on 127.0.0.2 is loopback but
// outside the rule: nothing is sent there.
TEST_F(AccessCheckRunTest, BearerTokensGoOnlyWhereTheCredentialsRuleAllows) {
  testing::LoopbackServer elsewhere("127.0.0.2", testing::free_tcp_port());
  testing::LoopbackServer loopback;
  // Both servers give the answers that make the probes pass, so a failure at the first one can
  // come from the address rule alone.
  for (testing::LoopbackServer* plain : {&elsewhere, &loopback}) {
    plain->on("GET", "/api/admin/people", Reply{200, R"({"roles":["admin"]})"});
    plain->on("GET", "/api/v2.0/users/current", Reply{200, R"({"username":"admin"})"});
    plain->on("GET", "/check/gitlab-labs", Reply{200, R"({"groups":[],"errors":[],"status":"ok"})"});
    plain->on("POST", "/v1/auth/jwt/login", Reply{200, R"({"auth":{"client_token":"hvs.admin-77","policies":["default"]}})"});
  }
  struct Case {
    const char* probe;
    std::string target;  // the target's name in the matrix
    bool in_body = false;  // the token goes in the body (the Vault login's jwt), not as a bearer
  } cases[] = {
      {R"({"service":"portal","check":"admin-page","kind":"http","target":"portal","path":"/api/admin/people","expect":{"admin":{"status":[200]}}})",
       "portal"},
      {R"({"service":"ruriva","check":"login","kind":"ruriva_login","expect":{"admin":{"login":true}}})", "ruriva"},
      {R"({"service":"gitlab","check":"labs","kind":"gitlab_labs","target":"portal","path":"/check/gitlab-labs","expect":{"admin":{"match":true}}})",
       "portal"},
      {R"({"service":"vault","check":"login","kind":"vault_login","mount":"jwt","role":"lab","expect":{"admin":{"login":true}}})",
       "vault", true},
  };
  for (const Case& c : cases) {
    for (testing::LoopbackServer* plain : {&elsewhere, &loopback}) {
      SCOPED_TRACE(std::string(c.probe) + " at " + plain->url());
      env_.temp().write("matrix.json", R"({"version":1,"identities":["admin"],"targets":{")" + c.target + R"(":")" +
                                           plain->url() + R"("},"probes":[)" + c.probe + "]}");
      // The servers keep their requests from case to case, so each run is measured against the
      // count before it.
      const std::size_t before = plain->requests().size();
      const Outcome code = check({"--no-push"});
      if (plain == &elsewhere) {
        EXPECT_NE(code, 0) << err_.text();
        EXPECT_EQ(plain->requests().size(), before);
        ASSERT_EQ(log_lines().size(), 1u) << err_.text();
        EXPECT_NE(log_lines()[0].find(plain->url()), std::string::npos) << log_lines()[0];
        EXPECT_NE(log_lines()[0].find(" is not an https:// address: the token is only sent over TLS (or in clear to 127.0.0.1 or [::1])"),
                  std::string::npos)
            << log_lines()[0];
      } else {
        EXPECT_EQ(code, 0) << err_.text();
        ASSERT_EQ(plain->requests().size(), before + 1);
        if (c.in_body) {
          // The whole body is compared: the access token and the role, with the keys in sorted
          // order as the JSON library writes them.
          EXPECT_EQ(plain->requests().back().body, R"({"jwt":"at-admin-7f3a","role":"lab"})");
        } else {
          EXPECT_TRUE(plain->requests().back().header("Authorization").value_or("").starts_with("Bearer "));
        }
      }
    }
  }
}

// The public edge's address moves a probe's connection elsewhere: a token in clear to this
// computer's loopback goes only where the connection really reached this computer. With the edge
// at 127.0.0.2 (loopback, but not this computer by the rule) the probe is refused unsent.
TEST_F(AccessCheckRunTest, ATokenInClearGoesOnlyOverAConnectionToThisComputer) {
  testing::LoopbackServer loopback;
  // The edge listens on the same port as the first server, since the public edge replaces the
  // address of a connection and keeps the port of the URL.
  testing::LoopbackServer edge("127.0.0.2", loopback.port());
  for (testing::LoopbackServer* plain : {&loopback, &edge})
    plain->on("GET", "/api/admin/people", Reply{200, R"({"roles":["admin"]})"});
  env_.temp().write("matrix.json", R"({"version":1,"identities":["admin"],"targets":{"portal":")" + loopback.url() +
                                       R"("},"probes":[{"service":"portal","check":"edge","kind":"http","target":"portal",)"
                                       R"("via":"public_edge","path":"/api/admin/people","expect":{"admin":{"status":[200]}}}]})");
  // The URL by itself passes the credentials rule; it is the edge address that takes the
  // connection elsewhere. The token must be held back until the connected address is known, which
  // is why neither server may see a request.
  env_.set("TAVREL_PUBLIC_IP", "127.0.0.2");
  EXPECT_NE(check({"--no-push"}), 0) << err_.text();
  ASSERT_EQ(log_lines().size(), 1u) << err_.text();
  EXPECT_NE(log_lines()[0].find("the connection reached 127.0.0.2, not this computer"), std::string::npos) << log_lines()[0];
  EXPECT_TRUE(edge.requests().empty());
  EXPECT_TRUE(loopback.requests().empty());
}

TEST_F(AccessCheckRunTest, EveryFormOfAPasswordIsMaskedWhereverTheTextGoes) {
  // The quote and the backslash give the password a different look in plain text, in a form body,
  // in JSON and in JSON inside JSON, so a mask for the plain form alone would miss the others.
  const std::string password = "pa\"ss\\word-77";
  write_credentials(env_, lab_url("sso") + "/realms/lab/protocol/openid-connect/token", "pw-admin-1", password);
  // Lowers the second digit of each escape, which is enough here: the quote is %22 and the
  // backslash %5C, so the letter stands in second place.
  auto lower_hex = [](std::string text) {
    for (std::size_t at = text.find('%'); at != std::string::npos && at + 2 < text.size(); at = text.find('%', at + 1))
      text[at + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 2])));
    return text;
  };
  struct Case {
    const char* echo;
    std::function<json(const RecordedRequest&)> error;  // the identity provider's "error" member
  };
  // The last case tests the order of masking and cutting. The message starts with 34 characters,
  // so after 160 dots the password begins at character 195 and the cut at 200 leaves six. Masked
  // first, those six are "[REDAC"; cut first, they would be the start of the password, which no
  // mask recognises any more.
  const Case cases[] = {
      {"the password as it is", [&](const RecordedRequest&) { return json("bad password " + password); }},
      {"the form body", [](const RecordedRequest& request) { return json(request.body); }},
      {"the form body in lower-case hexadecimal", [&](const RecordedRequest& request) { return json(lower_hex(request.body)); }},
      {"the password quoted in JSON", [&](const RecordedRequest&) { return json{{"request", {{"password", password}}}}; }},
      {"JSON text in the message", [&](const RecordedRequest&) { return json(json{{"password", password}}.dump()); }},
      {"the password where the message is cut", [&](const RecordedRequest&) { return json(std::string(160, '.') + password); }},
  };
  // What would show any of its forms, or the start of one.
  const std::vector<std::string> pieces = {"word-77", "pa\"ss", "pa\\\"ss", "pa%22", "pa\\\\\\\"ss"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echo);
    // The function refers to the current case, so it must not outlive its round: the next round
    // replaces it, and it is cleared after the loop before another run starts. The admin still
    // gets its tokens, so the viewer's refusal is the one that echoes the password.
    token_answer_ = [&](const RecordedRequest& request) {
      if (form_value(request.body, "username") == "admin")
        return Reply{200, json{{"access_token", "at-admin-7f3a"}, {"id_token", "id-admin-7f3a"}}.dump()};
      return Reply{400, json{{"error", c.error(request)}}.dump()};
    };
    ASSERT_EQ(check({"--no-push", "--only", "viewer"}), 8);
    const std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("MISMATCH viewer portal/admin-page (expect deny): probe failed: RuntimeError: "
                                     "token exchange refused (HTTP 400, "))
        << lines[0];
    const std::string detail = summary()["results"][0]["detail"];
    // Only the start of the mask is looked for, because the cut may leave no more of it.
    EXPECT_NE(detail.find("[REDAC"), std::string::npos) << detail;
    const std::string everything = out_.text() + err_.text();
    for (const std::string& piece : pieces) EXPECT_EQ(everything.find(piece), std::string::npos) << piece << "\n" << everything;
  }
  // An earlier summary that still holds a form of the password shows it again only masked.
  token_answer_ = nullptr;
  write_matrix(R"({"status":[200]})");
  // The earlier detail holds the password as it looks quoted in JSON, and the entry says the probe
  // passed. The viewer's failure is then a regression, which is what makes the old detail appear
  // again in the log and in the summary.
  const auto before = env_.temp().write(
      "before.json", json{{"results", {{{"identity", "viewer"}, {"service", "portal"}, {"check", "admin-page"}, {"ok", true},
                                        {"detail", "signed in with {\"password\":\"pa\\\"ss\\\\word-77\"}"}}}}}
                         .dump());
  ASSERT_EQ(check({"--no-push", "--only", "viewer", "--compare", before.string()}), 8);
  EXPECT_NE(err_.text().find("REGRESSION viewer portal/admin-page"), std::string::npos) << err_.text();
  EXPECT_EQ(summary()["compare"]["regressions"][0]["before"], "signed in with {\"password\":\"[REDACTED]\"}");
  const std::string everything = out_.text() + err_.text();
  for (const std::string& piece : pieces) EXPECT_EQ(everything.find(piece), std::string::npos) << piece << "\n" << everything;
}

TEST_F(AccessCheckRunTest, TheMetricsAreNeverRewrittenByTheMasks) {
  // Passwords that are words of the samples themselves: an identity's name, a word of the
  // metric names, a sample's value.
  for (const char* password : {"viewer", "check", "1"}) {
    SCOPED_TRACE(password);
    // The given password becomes the admin's, which the lab does not accept, so the admin's probes
    // fail and the exit code is 8. What matters is that the word is now a secret: a mask over the
    // metrics would turn the label identity="viewer" into a different series.
    write_credentials(env_, lab_url("sso") + "/realms/lab/protocol/openid-connect/token", password, "pw-viewer-1");
    pushed_.clear();
    ASSERT_EQ(check(), 8);
    std::vector<ProbeResult> results;
    // Kept in a variable because the loop refers to a part of it; a temporary could be gone before
    // the first round.
    const json printed = summary();
    for (const json& r : printed["results"])
      results.push_back({r["identity"].get<std::string>(), r["service"].get<std::string>(), r["check"].get<std::string>(),
                         r["expect"].get<std::string>(), r["ok"].get<bool>(), r["detail"].get<std::string>()});
    ASSERT_EQ(results.size(), 9u);
    ASSERT_EQ(pushed_.size(), 1u);
    // The expected metrics are built from the printed summary, so this also requires that its
    // identities, services, checks and decisions were not masked. Details take no part, as the
    // samples do not contain them.
    EXPECT_EQ(pushed_[0], access_check_metrics_text(results, 1700000000, std::nullopt));
    EXPECT_EQ(pushed_[0].find("[REDACTED]"), std::string::npos);
  }
}

TEST_F(AccessCheckRunTest, ACredentialsFileOthersMayReadIsReadWithAWarning) {
  const std::string credentials = env_.temp().file("access-check.json").string();
  const std::string synthetic = env_.temp().file("synthetic.json").string();
  env_.set("TAVREL_SYNTHETIC_CREDENTIALS", synthetic);
  server_.on("POST", "/syn-token", Reply{200, R"({"access_token":"at-syn-7f3a"})"});
  struct Case {
    unsigned credentials_mode;
    unsigned synthetic_mode;
    std::vector<std::pair<std::string, unsigned>> warned;  // each file warned about, with its mode
  };
  // Modes are octal. 0600 and 0400 leave the file to its owner and give no warning; 0640 lets the
  // group read it and 0604 everyone else. The warning does not change the outcome, so the run
  // still ends with 0.
  const Case cases[] = {
      {0600, 0400, {}},
      {0640, 0600, {{credentials, 0640}}},
      {0600, 0604, {{synthetic, 0604}}},
  };
  for (const Case& c : cases) {
    // Puts both modes into one number for the trace: the factor shifts the first by four octal
    // digits, so 0640 and 0600 become 06400600, which is printed in decimal.
    SCOPED_TRACE(c.credentials_mode * 010000 + c.synthetic_mode);
    write_syn_monitor_matrix(env_, server_.port());
    write_credentials(env_, lab_url("sso") + "/token", "pw-admin-1", "pw-viewer-1", c.credentials_mode);
    write_synthetic(env_, lab_url("sso") + "/syn-token", c.synthetic_mode);
    ASSERT_EQ(check({"--no-push"}), 0) << err_.text();
    const auto lines = log_lines();
    // The counts must be equal, so a warning about the file that is in order would fail the case
    // as well.
    ASSERT_EQ(lines.size(), c.warned.size());
    for (std::size_t i = 0; i < c.warned.size(); ++i) {
      ASSERT_TRUE(lines[i].starts_with("warning: ")) << lines[i];
      // Skips the nine characters of "warning: " and leaves the wording to the shared helper,
      // which is given the path and the mode.
      EXPECT_TRUE(testing::is_mode_warning_for(lines[i].substr(9), c.warned[i].first, c.warned[i].second));
    }
  }
}

}  // namespace
}  // namespace tavrel::monitoring
