// The tool readers over small reports, one row per edge case, and the path normalisation.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/check/tool_reports.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::gate {
namespace {

// One finding as one line: rule|severity|path|line|message, then key=... and stable when set.
std::string summary(const GateFinding& f) {
  // The first five parts are always written, so a finding without rule text or path still shows
  // its bars, as in "unknown|warning||0|".
  std::string out = fmt::format("{}|{}|{}|{}|{}", f.rule, f.severity, f.path, f.line, f.message);
  // Tests whether a key is set, not whether it has text: an empty key shows as " key=" and an
  // absent one as nothing, which lets the rows tell the two apart.
  if (f.key) out += " key=" + *f.key;
  if (f.stable) out += " stable";
  if (f.end_line) out += fmt::format(" end={}", *f.end_line);
  if (f.metrics) out += " metrics=" + *f.metrics;
  // Zero stands for unset in these numbers, so they are left out of the rows of tools that don't
  // fill them.
  if (f.value != 0) out += fmt::format(" value={}", f.value);
  if (f.size != 0 || f.limit != 0) out += fmt::format(" size={} limit={}", f.size, f.limit);
  return out;
}

// One row of the table: a report, the settings it is read under, and either the findings or the
// error it must give.
struct Case {
  const char* name;
  const char* tool;
  std::string report;
  std::vector<std::string> findings;  // summaries, in order
  // An empty string means the reading must succeed, so a row that expects a failure has to name at
  // least the start of its message.
  std::string error;                  // when the reading fails (a prefix is enough)
  // The environment of this row alone. Most rows leave it empty and so run with the default
  // limits.
  Env::Vars vars = {};
};

// Wraps results in the smallest report around them, one run with one list. `inner` is pasted in as
// it is, so it can hold several results split by commas, none at all, or broken text.
std::string sarif_result(const std::string& inner) { return R"({"runs":[{"results":[)" + inner + "]}]}"; }

// The first function is over both default limits, 16 against 15 and 120 against 100. The second
// sits exactly on both, so it must give nothing by default, and it ends in extra text that must
// not stop the match. The third line must be skipped. With LIZARD_CCN at -1 and LIZARD_LENGTH at
// 500 both functions give a ccn finding and neither a length one; the second then ends at 3 + 100
// - 1 = 102.
const std::string kLizard = "src/a.py:10: warning: parse has 30 NLOC, 16 CCN, 200 token, 2 PARAM, 120 length\n"
                            "src/b.py:3: warning: ok has 3 NLOC, 15 CCN, 20 token, 0 PARAM, 100 length trailing\n"
                            "not a warning line\n";

// The rows don't depend on each other, and a new one can go anywhere. Expected findings are
// written in the form summary() gives and must stand in the order the reader returns them. Keys
// that are hashes are computed here from the fragment with its white space already collapsed: "x =
// 1;\n  y" must hash as "x = 1; y".
std::vector<Case> cases() {
  // In the diff-cover rows, neighbouring lines join into ranges in the order given: 7,8,9,12,14,15
  // becomes 7-9,12,14-15, while 5,3,4 becomes 5,3-4. Percentages are rounded, 50.5 to 50 and 66.6
  // to 67. A total of 80 meets the default minimum and gives nothing; at a total of 85 a minimum
  // of "90" gives a finding, but " 90" and "0x5A" don't, since neither is read as a number. In the
  // knip error rows the column counts bytes up to the value: in the line `  "issues": {}` the
  // brace is the 13th.
  return {
      {"sarif empty text", "sarif", "", {}, "EOF while parsing"},
      {"osv empty text", "osv", "", {}, "EOF while parsing"},
      {"megalinter empty text", "megalinter", "", {}, "EOF while parsing"},
      {"sarif not an object", "sarif", "[]", {}, "the report is not a JSON object"},
      {"sarif empty object", "sarif", "{}", {}},
      {"sarif runs not a list", "sarif", R"({"runs":{}})", {}},
      {"sarif run without results", "sarif", R"({"runs":[{}]})", {}},
      {"sarif defaults", "sarif", sarif_result("{}"), {"unknown|warning||0|"}},
      {"sarif full result", "sarif",
       sarif_result(R"({"ruleId":"R1","level":"note","message":{"text":"  two\n\twords  "},)"
                    R"("locations":[{"physicalLocation":{"artifactLocation":{"uri":"file:///repo/src/a.py"},"region":{"startLine":12}}}]})"),
       {"R1|info|src/a.py|12|two words"}},
      {"sarif levels and rule fallbacks", "sarif",
       sarif_result(R"({"ruleId":5,"rule":{"id":"R2"},"level":"none"},{"level":"Error"},{"level":"error"},)"
                    R"({"locations":[{"physicalLocation":{"region":{"startLine":12.0}}}]},)"
                    R"({"locations":[{"physicalLocation":{"region":{"startLine":-1}}}]})"),
       {"R2|info||0|", "unknown|warning||0|", "unknown|error||0|", "unknown|warning||0|", "unknown|warning||0|"}},
      {"megalinter rule prefix", "megalinter",
       R"({"runs":[{"tool":{"driver":{"name":" eslint "}},"results":[{"ruleId":"no-var"}]},{"results":[{}]}]})",
       {"eslint/no-var|warning||0|", "megalinter/unknown|warning||0|"}},
      {"osv keys", "osv",
       sarif_result(R"({"ruleId":"GHSA-1","level":"error","message":{"text":"Package 'lodash@4.17.0' is vulnerable"}},)"
                    R"({"ruleId":"GHSA-1","message":{"text":"Package '@scope/pkg@1.0.0' is old"}},)"
                    R"({"ruleId":"GHSA-1","message":{"text":"Package 'plain' x"}},)"
                    R"({"ruleId":"GHSA-1","message":{"text":"short"}})"),
       {"GHSA-1|warning||0|Package 'lodash@4.17.0' is vulnerable key=GHSA-1|lodash",
        "GHSA-1|warning||0|Package '@scope/pkg@1.0.0' is old key=GHSA-1|@scope/pkg",
        "GHSA-1|warning||0|Package 'plain' x key=GHSA-1|Package 'plain' x", "GHSA-1|warning||0|short key=GHSA-1|short"}},
      {"semgrep", "semgrep",
       R"({"results":[{"check_id":"rules.security.eval-detected","path":"a.py","start":{"line":3},"extra":{"severity":"ERROR","message":" eval\n used "}},)"
       R"({"check_id":"plain","path":"b.py","start":{"line":4},"extra":{"severity":"Error"}},)"
       R"({"check_id":"x.","path":"c.py","start":{"line":5},"extra":{"severity":"INFO"}}]})",
       {"eval-detected|error|a.py|3|eval used", "plain|warning|b.py|4|", "|info|c.py|5|"}},
      {"semgrep without start line", "semgrep", R"({"results":[{"check_id":"a","path":"p","start":{}}]})", {},
       "result.start.line is not an integer"},
      {"semgrep path missing", "semgrep", R"({"results":[{"check_id":"a","start":{"line":1}}]})", {},
       "path is missing or not a string"},
      {"gitleaks empty", "gitleaks", "", {}},
      {"gitleaks blank", "gitleaks", "  ", {}, "EOF while parsing"},
      {"gitleaks object", "gitleaks", "{}", {}, "gitleaks output is not an array"},
      {"gitleaks finding", "gitleaks",
       R"([{"RuleID":"aws","File":"k.env","StartLine":2,"Secret":"AKIAXXXX","Fingerprint":"k.env:aws:2"},{"RuleID":"r","File":"f","StartLine":1,"Description":" d  x "}])",
       {"aws|error|k.env|2|secret key=k.env:aws:2", "r|error|f|1| d  x  key="}},
      {"gitleaks line missing", "gitleaks", R"([{"RuleID":"a","File":"f"}])", {}, "StartLine is missing or not an integer"},
      {"shellcheck json1", "shellcheck",
       R"({"comments":[{"file":"s.sh","line":3,"code":2086,"level":"warning","message":"Double quote\tto prevent"},)"
       R"({"file":"s.sh","line":4,"code":2034,"level":"style","message":"m"},{"file":"t.sh","line":1,"code":1,"level":"ERROR","message":"e"}]})",
       {"SC2086|warning|s.sh|3|Double quote\tto prevent", "SC2034|info|s.sh|4|m", "SC1|info|t.sh|1|e"}},
      {"shellcheck code as text", "shellcheck", R"({"comments":[{"file":"s","line":1,"code":"2086","message":"m"}]})", {},
       "comment.code is not an integer"},
      {"trivy-config", "trivy-config",
       R"({"Results":[{"Target":"main.tf","Misconfigurations":[{"ID":"AVD-1","Severity":"CRITICAL","Title":"Open","Message":" port  22 ","CauseMetadata":{"Resource":"aws_sg.a","StartLine":7}},)"
       R"({"ID":"AVD-2","Severity":"MEDIUM","Message":"no cause"}]},{"Class":"secret"}]})",
       {"AVD-1|warning|main.tf|7|Open: port 22 key=aws_sg.a stable", "AVD-2|info|main.tf|0|: no cause key=no cause stable"}},
      {"trivy-config target missing", "trivy-config", R"({"Results":[{"Misconfigurations":[{"ID":"A"}]}]})", {},
       "Target is missing or not a string"},
      {"tofu-validate", "tofu-validate",
       "{\"dir\":\".\",\"validate\":{\"diagnostics\":[{\"severity\":\"error\",\"summary\":\"Bad\",\"detail\":\"on main.tf line 12, in resource\","
       "\"range\":{\"filename\":\"main.tf\",\"start\":{\"line\":12}}},{\"severity\":\"warning\",\"summary\":\"W\",\"detail\":\"line 12abc line abc line\"}]}}\n"
       "\n   \n{\"dir\":\"mod\"}\r\n",
       {"validate|error|./main.tf|12|Bad: on main.tf line 12, in resource key=Bad on main.tf line, in resource stable",
        "validate|info|.|0|W: line 12abc line abc line key=W line 12abc line abc line stable"}},
      {"tofu-validate dir missing", "tofu-validate", "{\"validate\":{}}\n", {}, "dir is missing or not a string"},
      {"jscpd", "jscpd",
       R"({"duplicates":[{"firstFile":{"name":"src/a.ts:10","start":10},"secondFile":{"name":"src/b.ts","start":30},"lines":12,"tokens":80,"fragment":"x =  1;\n  y"}]})",
       {"clone|warning|src/a.ts|10|12 lines, 80 tokens duplicated with src/b.ts:30 key=" + sha256_hex("x = 1; y")}},
      {"jscpd without fragment", "jscpd",
       R"({"duplicates":[{"firstFile":{"name":"C:x","start":1},"secondFile":{"name":"b","start":2},"lines":1,"tokens":2}]})",
       {"clone|warning|C|1|1 lines, 2 tokens duplicated with b:2 key=" + sha256_hex("")}},
      {"jscpd side missing", "jscpd", R"({"duplicates":[{"firstFile":{"name":"a","start":1}}]})", {},
       "name is missing or not a string"},
      {"diff-cover at the minimum", "diff-cover", R"({"total_percent_covered":80,"src_stats":{"a.py":{"violation_lines":[1]}}})", {}},
      {"diff-cover below", "diff-cover",
       R"({"total_percent_covered":72.4,"src_stats":{"b.py":{"violation_lines":[5,3,4],"percent_covered":66.6},)"
       R"("a.py":{"violation_lines":[7,8,9,12,14,15],"percent_covered":50.5},"c.py":{"violation_lines":["1",-2]}}})",
       {"uncovered-lines|warning|a.py|7|6 changed line(s) not covered by tests (50% of this file's diff covered; diff total 72%): 7-9,12,14-15 key=a.py:7-9,12,14-15",
        "uncovered-lines|warning|b.py|5|3 changed line(s) not covered by tests (67% of this file's diff covered; diff total 72%): 5,3-4 key=b.py:5,3-4"}},
      {"diff-cover coverage beyond any whole counter", "diff-cover",
       R"({"total_percent_covered":-0.4,"src_stats":{"a.py":{"violation_lines":[2],"percent_covered":1e20}}})",
       {"uncovered-lines|warning|a.py|2|1 changed line(s) not covered by tests (100000000000000000000% of this file's diff covered; diff total 0%): 2 key=a.py:2"}},
      {"diff-cover minimum from the environment", "diff-cover",
       R"({"total_percent_covered":85,"src_stats":{"a.py":{"violation_lines":[2],"percent_covered":0}}})",
       {"uncovered-lines|warning|a.py|2|1 changed line(s) not covered by tests (0% of this file's diff covered; diff total 85%): 2 key=a.py:2"},
       "", {{"DIFF_COVER_MIN", "90"}}},
      {"diff-cover minimum with a blank", "diff-cover", R"({"total_percent_covered":85,"src_stats":{"a.py":{"violation_lines":[2]}}})",
       {}, "", {{"DIFF_COVER_MIN", " 90"}}},
      {"diff-cover minimum in hexadecimal is no number", "diff-cover",
       R"({"total_percent_covered":85,"src_stats":{"a.py":{"violation_lines":[2]}}})", {}, "",
       {{"DIFF_COVER_MIN", "0x5A"}}},
      {"knip empty", "knip", "", {}},
      {"knip", "knip",
       R"({"issues":[{"file":"src/x.ts","files":[{"name":"ignored"}],"exports":[{"name":"","file":"b","line":3},null,7,{"line":-3}],"types":[],"deps":{}},)"
       R"({"dependencies":["left-pad"]},{"file":"./portal/web//src/../a.ts","unlisted":["u"]}]})",
       {"files|warning|portal/web/src/x.ts|0|unused files: src/x.ts key=files|portal/web/src/x.ts|src/x.ts stable",
        "exports|warning|portal/web/src/x.ts|3|unused exports: b key=exports|portal/web/src/x.ts|b stable",
        "exports|warning|portal/web/src/x.ts|0|unused exports: None key=exports|portal/web/src/x.ts|None stable",
        "exports|warning|portal/web/src/x.ts|0|unused exports: 7 key=exports|portal/web/src/x.ts|7 stable",
        "exports|warning|portal/web/src/x.ts|0|unused exports: unknown key=exports|portal/web/src/x.ts|unknown stable",
        "dependencies|warning|portal/web/.|0|unused dependencies: left-pad key=dependencies|portal/web/.|left-pad stable",
        "unlisted|warning|portal/web/a.ts|0|unused unlisted: u key=unlisted|portal/web/a.ts|u stable"}},
      // A report of the wrong shape names where the value at fault begins.
      {"knip not an object", "knip", "\n [1]", {}, "invalid type: expected a JSON object at line 2 column 2"},
      {"knip issues not a list", "knip", "{\n  \"issues\": {}\n}", {}, "invalid type: issues is not a list at line 2 column 13"},
      {"knip issues given twice, the last not a list", "knip", R"({"issues":[],"issues":5})", {},
       "invalid type: issues is not a list at line 1 column 23"},
      {"knip issue not an object", "knip", "{\"a\":\"]}\\\"[\", \"issu\\u0065s\":[{\"x\":[]},\n 3]}", {},
       "invalid type: an issue is not an object at line 2 column 2"},
      {"knip repeated members keep their first place and their last value", "knip",
       R"({"issues":[{"exports":["a"],"file":"x.ts","types":["t"],"exports":["b","c"],"file":"y.ts"}]})",
       {"exports|warning|portal/web/y.ts|0|unused exports: b key=exports|portal/web/y.ts|b stable",
        "exports|warning|portal/web/y.ts|0|unused exports: c key=exports|portal/web/y.ts|c stable",
        "types|warning|portal/web/y.ts|0|unused types: t key=types|portal/web/y.ts|t stable"}},
      {"lizard defaults", "lizard", kLizard,
       {"ccn|warning|src/a.py|10|parse: cyclomatic complexity 16 is over 15 key=parse end=129 metrics=30 NLOC, 16 CCN, 200 "
        "token, 2 PARAM, 120 length value=16",
        "length|warning|src/a.py|10|parse: lines 120 is over 100 key=parse end=129 metrics=30 NLOC, 16 CCN, 200 token, 2 "
        "PARAM, 120 length value=120"}},
      {"lizard limits from the environment", "lizard", kLizard,
       {"ccn|warning|src/a.py|10|parse: cyclomatic complexity 16 is over -1 key=parse end=129 metrics=30 NLOC, 16 CCN, 200 "
        "token, 2 PARAM, 120 length value=16",
        "ccn|warning|src/b.py|3|ok: cyclomatic complexity 15 is over -1 key=ok end=102 metrics=3 NLOC, 15 CCN, 20 token, 0 "
        "PARAM, 100 length value=15"},
       "", {{"LIZARD_CCN", "-1"}, {"LIZARD_LENGTH", "500"}}},
      {"lizard limit not a number", "lizard", "a:1: warning: f has 1 NLOC, 16 CCN, 1 token, 0 PARAM, 1 length\n",
       {"ccn|warning|a|1|f: cyclomatic complexity 16 is over 15 key=f end=1 metrics=1 NLOC, 16 CCN, 1 token, 0 PARAM, 1 "
        "length value=16"},
       "", {{"LIZARD_CCN", "20.0"}}},
      {"lizard line out of range", "lizard",
       "a:99999999999999999999: warning: f has 1 NLOC, 1 CCN, 1 token, 0 PARAM, 1 length\n", {},
       "lizard: line is out of range"},
      {"filesize", "filesize",
       "a.ts\t600\t500\t-\nb.ts\t600\t500\t550\nc.ts\t 600 \t500\t400\nd.ts\t600\t500\t600\ne.ts\t600\t500\nf.ts\t1\t2\t3\t4\n",
       {"file-size|warning|a.ts|1|a.ts: 600 lines, limit 500 (absent at the base): extract into a submodule in this MR, or "
        "file a refactor issue first key=a.ts stable size=600 limit=500",
        "file-size|warning|b.ts|1|b.ts: grew from 550 to 600 lines while over its limit 500 (code over a limit can only "
        "shrink): extract into a submodule in this MR, or file a refactor issue first key=b.ts stable size=600 limit=500",
        "file-size|warning|c.ts|1|c.ts: 600 lines, limit 500 (400 at the base): extract into a submodule in this MR, or file "
        "a refactor issue first key=c.ts stable size=600 limit=500"}},
      {"filesize bad literal", "filesize", "a.ts\t6e2\t500\t-\n", {}, "filesize: invalid literal 6e2"},
      {"filesize blank dash", "filesize", "a.ts\t600\t500\t -\n", {}, "filesize: invalid literal  -"},
      {"docs-sync empty", "docs-sync", "", {}},
      {"docs-sync object", "docs-sync", "{}", {}, "docs-sync output is not an array"},
      {"docs-sync", "docs-sync",
       R"([{"tool":"docs","rule":"r","severity":"odd","path":"./d.md","line":4,"message":"m","_key":"","_stable":"yes"},)"
       R"({"tool":"docs","rule":"s","severity":"error","path":"e.md","line":0,"message":"n","_stable":true}])",
       {"r|odd|./d.md|4|m key=", "s|error|e.md|0|n stable"}},
      {"docs-sync rule missing", "docs-sync", R"([{"tool":"d"}])", {}, "rule is missing or not a string"},
      {"docs-sync fractional line", "docs-sync", R"([{"tool":"d","rule":"r","severity":"s","path":"p","line":1.5}])", {},
       "line is missing or not an integer"},
      {"cargo-machete", "cargo-machete",
       "\twidgets\ncargo-machete found the following unused dependencies in ./crates/../crates/app:\n\tearly\n"
       "app -- crates/app/Cargo.toml:\n\twidgets\n  spaced\ncargo-machete found the following unused dependencies in Cargo.toml:\n"
       "\tgone\nroot -- Cargo.toml:\n\tserde\n",
       {"unused-dependency|warning|crates/app|0|app: unused dependency widgets key=crates/app|app|widgets stable",
        "unused-dependency|warning|Cargo.toml|3|root: unused dependency serde key=Cargo.toml|root|serde stable"}},
      {"unknown tool", "Lizard", "", {}, "unknown tool Lizard"},
  };
}

// Sends each row through normalize_tool_report, the entry point shared by the tools, so choosing
// the reader by name is tested along with the reading.
TEST(ToolReports, EachReaderOverItsEdgeCases) {
  testing::TempDir root("repo");
  root.write("Cargo.toml", "[dependencies]\nanyhow = \"1\"\n  \"serde\" = { version = \"1\" }\n");
  root.mkdir("crates/app");
  for (const Case& c : cases()) {
    // Names the row in each failure message, as the checks below are the same lines for the whole
    // table.
    SCOPED_TRACE(c.name);
    const Env env(c.vars, root.path().string());
    // The sarif rows hold absolute file URIs under /repo, so they need that root to come out as
    // src/a.py. The other rows get the temporary directory, which cargo-machete needs in order to
    // find the Cargo.toml written above.
    const std::filesystem::path report_root = std::string(c.tool) == "sarif" ? std::filesystem::path("/repo") : root.path();
    const auto read = normalize_tool_report(c.tool, c.report, report_root, {}, env);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the test function, so the rows after this one don't run; a failed
      // EXPECT lets them go on.
      ASSERT_FALSE(read);
      // Comparing only the start lets a row leave out the place or detail that follows the
      // message.
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
      continue;
    }
    // Has to be an ASSERT, because the loop below reads the findings, which a failed reading
    // doesn't have.
    ASSERT_TRUE(read) << read.error();
    std::vector<std::string> got;
    for (const GateFinding& f : *read) {
      // The tool is checked here because summary() leaves it out. A docs-sync finding carries the
      // tool named in its report, and that is "docs" in the rows above.
      EXPECT_EQ(f.tool, std::string(c.tool) == "docs-sync" ? "docs" : c.tool);
      got.push_back(summary(f));
    }
    // Compares whole lists, so a missing, extra or reordered finding fails the row.
    EXPECT_EQ(got, c.findings);
  }
}

// The SARIF readers walk the text rather than parse it whole; over every kind of text they give
// what reading the whole document gives, broken texts' errors included.
TEST(ToolReports, SarifWalkGivesWhatTheWholeDocumentGives) {
  // The brackets balance, so 130 arrays inside one another are well formed and only their depth
  // can make a reader refuse them. It is used below both inside a result and in a member beside
  // "runs".
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // A result with every part the readers look at: a message with extra spaces, a URI with an
  // escaped space, a start line, and a second location of another shape.
  const std::string result =
      R"({"ruleId":"R1","level":"error","message":{"text":" a  b "},"locations":[{"physicalLocation":)"
      R"({"artifactLocation":{"uri":"file:///repo/src/a%20b.py"},"region":{"startLine":7}}},{"x":1}]})";
  // No expected values are written here, because each text is read in both ways and the two
  // outcomes are compared. A new text can therefore be added without working out its findings. The
  // texts go from wrong top-level types through repeated members and escapes to broken JSON, where
  // the fault often lies outside "runs", in a part the walk could pass over.
  const std::vector<std::string> texts = {
      "", " ", "{}", "[]", "5", "\"runs\"", "null", R"({"runs":null})", R"({"runs":{}})", R"({"runs":[]})",
      R"({"runs":[1,"a",null,[],{}]})", sarif_result(result), sarif_result(result + "," + result),
      sarif_result(R"(7,"s",[],null,{},{"locations":[]},{"locations":{}},{"locations":[5]})"),
      // members given twice keep their last value, at every level
      R"({"runs":[{"results":[{"ruleId":"A"}]}],"runs":[{"results":[{"ruleId":"B","ruleId":"C"}],"results":[{"level":"note"}]}]})",
      R"({"runs":[{"tool":{"driver":{"name":"one"}},"results":[{}],"tool":{"driver":{"name":" two "}}}]})",
      R"({"runs":[{"results":[{"ruleId":"A"}],"results":5}]})", R"({"runs":[{"results":[{}]}],"runs":7})",
      // escaped keys, and brackets, quotes and backslashes inside skipped strings
      R"({"ru\u006es":[{"results":[{"rule\u0049d":"E","rule":{"id":"F"},"x":"]}\"\\{["}]}],"y":"\"]"})",
      R"({ "runs" : [ { "results" : [ { "ruleId" : 5 , "rule" : { "id" : "G" } , "level" : "none" } ] } ] } )",
      R"({"runs":[{"results":[{"message":{"text":"\u00e9\ud83d\ude00\n"},"level":"warning","n":[1.5e3,-0,true,false]}]}]})",
      R"({"runs":[{"results":[{"locations":[{"physicalLocation":{"region":{"startLine":-1}}}]},)"
      R"({"locations":[{"physicalLocation":{"region":{"startLine":1.0}}}]}]}]})",
      // broken texts: each fails as the whole parse fails, wherever the fault is
      sarif_result(result) + "x", sarif_result(result + ","), sarif_result(result).substr(0, 60),
      R"({"runs":[{"results":[{"other":)" + deep + "}]}]}", R"({"other":)" + deep + R"(,"runs":[]})",
      R"({"runs":[],"n":1e999})", R"({"runs":[],"s":"\udc00"})", R"({"runs":[],"s":"\ud800x"})",
      "{\"runs\":[],\"s\":\"\xff\"}", "{\"runs\":[],\"s\":\"a\tb\"}", R"({"runs":[],"s":"\q"})",
      R"({"runs":[],"n":01})", R"({"runs":[],})", R"({"runs":[] "x":1})", "\xEF\xBB\xBF{}", R"({"runs":[{"results":[}]})",
  };
  // The three tools share the SARIF format but differ in rule names and keys, so each text is
  // tried under each of them.
  for (const char* tool : {"sarif", "osv", "megalinter"}) {
    for (const std::string& text : texts) {
      // Cut to 120 bytes, as the deeply nested texts would flood the message.
      SCOPED_TRACE(std::string(tool) + ": " + text.substr(0, 120));
      // Root and prefix list must be the same in both calls, or the paths could differ for reasons
      // that have nothing to do with the walk.
      auto walked = normalize_tool_report(tool, text, "/repo", {"src/x"}, Env({}, "/repo"));
      auto whole = sarif_findings_of_document(tool, text, "/repo", {"src/x"});
      // The two must agree on success before either side is opened. The message shows the error of
      // whichever side failed: if the walk succeeded, it is the other one. It is only built when
      // the check fails, so neither side is asked for an error it doesn't have.
      ASSERT_EQ(walked.has_value(), whole.has_value()) << (walked ? whole.error() : walked.error());
      if (!walked) {
        // The whole text is compared, place included, so the walk has to report the same fault at
        // the same byte.
        EXPECT_EQ(walked.error(), whole.error());
        continue;
      }
      std::vector<std::string> a, b;
      for (const GateFinding& f : *walked) a.push_back(summary(f));
      for (const GateFinding& f : *whole) b.push_back(summary(f));
      EXPECT_EQ(a, b);
    }
  }
  // Texts with bytes changed at random: where the walk could lose its way in a text the checker
  // let through, the two would part.
  const std::string base = R"({"runs":[{"tool":{"driver":{"name":"d"}},"results":[)" + result + "," + result +
                           R"(,{"ruleId":"x\"y","rule":{"id":"z"}}]}],"v":"2.1"})";
  // Mostly bytes that mean something in JSON: brackets, quote, comma, colon, backslash, and parts
  // of numbers and escapes. One such change can open a string, end a list early or turn a plain
  // letter into an escape.
  const std::string bytes = "{}[]\",:\\ 0a-.eu";
  // A fixed seed gives the same 3000 texts on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // A linear congruential step on 32 bits. Overflow is part of it and well defined, as the type is
  // unsigned. The lambda stores the new state and returns it, so each call moves the sequence on.
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    // Changes one to three bytes in place, so the length stays that of `base`. Since C++17 the
    // right side of an assignment is evaluated first, so the byte is drawn before its position.
    // Both can repeat, and a text may come out unchanged.
    for (int k = 1 + next() % 3; k > 0; --k) text[next() % text.size()] = bytes[next() % bytes.size()];
    // Here the whole text is shown, because the seed alone doesn't say which text failed.
    SCOPED_TRACE(text);
    // Only megalinter is run here. It also uses the driver name of the run, so a walk that loses
    // "tool" shows up as a wrong rule prefix.
    auto walked = normalize_tool_report("megalinter", text, "/repo", {}, Env({}, "/repo"));
    auto whole = sarif_findings_of_document("megalinter", text, "/repo", {});
    // The checks in this loop are ASSERTs, so the test stops at the first text where the two part,
    // instead of printing a long list.
    ASSERT_EQ(walked.has_value(), whole.has_value());
    if (!walked) {
      ASSERT_EQ(walked.error(), whole.error());
      continue;
    }
    // Equal sizes must hold before the loop below, which indexes both lists by the length of the
    // first.
    ASSERT_EQ(walked->size(), whole->size());
    for (std::size_t j = 0; j < walked->size(); ++j) ASSERT_EQ(summary((*walked)[j]), summary((*whole)[j]));
  }
}

TEST(ToolReports, JsonFailuresNameTheirPlace) {
  const auto read = normalize_tool_report("semgrep", "{\n  \"results\": [,]\n}", "/repo", {}, Env());
  ASSERT_FALSE(read);
  // Only the end of the message is compared, which leaves its wording free and fixes the place.
  EXPECT_TRUE(read.error().ends_with(" at line 2 column 15")) << read.error();
}

TEST(ReportPaths, UrisRootsAndStripPrefixes) {
  // Hides the Case of the table above within this test.
  struct Case {
    std::string uri;
    // Prefixes to take off the front of a path. An empty list leaves the root as the only thing a
    // path is measured against.
    std::vector<std::string> strip;
    std::string path;
  };
  // Escapes are decoded in a file URI, so a%20b.py becomes "a b.py", but not in a plain relative
  // path, and a malformed one such as %zz stays as it is. An absolute path outside the root comes
  // out with "../", and the root itself as "". A prefix that doesn't match is passed over for the
  // next: /builds/proj/src/a.py loses /builds/proj after /nothing fails. A trailing slash on the
  // prefix makes no difference.
  const Case cases[] = {
      {"file:///repo/src/a.py", {}, "src/a.py"},
      {"file:///other/x.py", {}, "../other/x.py"},
      {"src/a%20b.py", {}, "src/a%20b.py"},
      {"file:///repo/a%20b.py", {}, "a b.py"},
      {"file:///repo/a%zzb.py", {}, "a%zzb.py"},
      {"file://h/a.py", {}, "h/a.py"},
      {"https://host", {}, ""},
      {"https://host/src/a.py", {}, "../src/a.py"},
      {"/repo", {}, ""},
      {"/builds/proj/src/a.py", {"/nothing", "/builds/proj"}, "src/a.py"},
      {"/builds/proj/src/a.py", {"/builds/proj/"}, "src/a.py"},
      {"/x/y", {"/"}, "x/y"},
      {"rel\\win.py", {"other"}, "rel\\win.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // The root is /repo in each row, so only the URI and the prefixes vary.
    EXPECT_EQ(normalize_report_path(c.uri, "/repo", c.strip), c.path);
  }
  // "." is skipped, b is kept and then taken back by "..", and c follows a.
  EXPECT_EQ(clean_slash_path("a/./b/../c"), "a/c");
  // Nothing lies above the root, so the ".." is dropped.
  EXPECT_EQ(clean_slash_path("/../x"), "/x");
  // In a relative path the same ".." is kept, as it leads out of the starting directory.
  EXPECT_EQ(clean_slash_path("../x"), "../x");
  // No segment is kept, but the leading slash remains, so the result isn't ".".
  EXPECT_EQ(clean_slash_path("/"), "/");
  // The empty path stands for the current directory. The knip reader relies on this for issues
  // that name no file.
  EXPECT_EQ(clean_slash_path(""), ".");
}

}  // namespace
}  // namespace tavrel::gate
