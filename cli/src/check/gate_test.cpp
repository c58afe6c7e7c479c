// `check report` over gate folders built here, its four files byte-compared with golden files;
// `check jscpd-filter` over small jscpd reports.

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fstream>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/check/check.hpp"
#include "cli/src/check/findings.hpp"
#include "cli/src/check/gate_report.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::gate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as stored, so a changed line ending shows up as a difference. A file
// that cannot be opened reads as an empty string, and the comparison with a written report then
// fails.
std::string golden(const std::string& name) {
  std::ifstream in(testing::source_dir() + "/cli/src/check/testdata/report/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `line` is passed as JSON so that a test can give a number, a string such as "12" or null. The
// message holds `<`, `>` and `&`, which shows whether a report escapes them. Calls that leave out
// the fingerprint share "f1".
std::string entry(const std::string& rule, const std::string& severity, const json& line, bool is_new,
                  const std::string& fingerprint = "f1") {
  return json{{"tool", "t"}, {"rule", rule}, {"severity", severity}, {"path", "src/a.py"}, {"line", line},
              {"message", "bad <thing> & more"}, {"fingerprint", fingerprint}, {"new", is_new}}
      .dump();
}

// One gate folder with its captured output. Tests that need several cases make a new one for each,
// since files left by an earlier report would blur what the next one wrote.
struct Gate {
  testing::TempDir dir{"gate"};
  StringWriter out;
  StringWriter err;

  // Writes the status file, and the other two files if they are given. Leaving out `findings`
  // means no findings file at all, which is a different input from "[]".
  void tool(const std::string& name, const std::string& status, std::optional<std::string> findings = std::nullopt,
            std::optional<std::string> skipped = std::nullopt) {
    dir.write("status/" + name, status);
    if (findings) dir.write("findings/" + name + ".json", *findings);
    if (skipped) dir.write("findings/" + name + ".skipped", *skipped);
  }
  // An empty `base` stands for no base: it comes out as null in summary.json and as "none" in
  // summary.md.
  Outcome report(const std::string& base = "", const std::string& mode = "ratchet") {
    Output output(out, err, false);
    return write_gate_reports(output, ReportArgs{dir.path().string(), base, mode}, Env({}, "/"));
  }
};

TEST(GateReport, AnEmptyGatePasses) {
  Gate gate;
  // The folder must exist even with no tool in it; without it the report is refused, as a later
  // test shows.
  gate.dir.mkdir("status");
  ASSERT_EQ(gate.report(), 0);
  EXPECT_EQ(gate.dir.read("gl-code-quality-report.json"), "[]");
  // Each level is indented by one space and no line break ends the file, whereas junit.xml and
  // summary.md do end in one.
  EXPECT_EQ(gate.dir.read("summary.json"), "{\n \"base\": null,\n \"mode\": \"ratchet\",\n \"tools\": {},\n \"exit_code\": 0\n}");
  EXPECT_EQ(gate.dir.read("junit.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"check\" tests=\"0\">\n</testsuite>\n");
  const std::string md = "# Quality gate: passed\n\nBase: none (ratchet)\n\n| tool | status | total | new | blocking |\n"
                         "|---|---|---|---|---|\n";
  EXPECT_EQ(gate.dir.read("summary.md"), md);
  // The Markdown summary is also printed, with the same bytes as the file.
  EXPECT_EQ(gate.out.text(), md);
}

TEST(GateReport, FailedNewAndSkippedToolsAgainstGoldenFiles) {
  Gate gate;
  // The status ends in CRLF and still has to read as 0. The four findings vary one thing each: a
  // line given as a number, as a string and as null, two equal fingerprints within one tool, and
  // one finding that is not new.
  gate.tool("lint", "0\r\n",
            "[" + entry("E1", "error", 12, true, "fp") + "," + entry("E2", "warning", "12", true, "fp") + "," +
                entry("I1", "info", nullptr, true) + "," + entry("O1", "error", 3, false) + "]");
  gate.tool("scan", "3", "[]");
  // The skip note mixes CRLF, an indented second line and a lone CR at its end, so the golden
  // files fix how such a note is laid out in each report.
  gate.tool("skipped", "0", "[]", "not configured\r\n    see the docs\r");
  // "note" is a severity that no other finding in these tests uses; the rest are error, warning or
  // info.
  gate.tool("broken", "0", "[" + entry("E1", "note", 1, true) + "]");
  ASSERT_EQ(gate.report("abc123"), 2);
  for (const char* name : {"gl-code-quality-report.json", "summary.json", "junit.xml", "summary.md"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(gate.dir.read(name), golden(name));
  }
  EXPECT_EQ(gate.out.text(), golden("summary.md"));
}

TEST(GateReport, ListsAreCutAtThirtyAndFingerprintsMadeUnique) {
  Gate gate;
  std::string many = "[";
  for (int i = 0; i < 31; ++i) many += (i ? "," : "") + entry("r" + std::to_string(i), "error", i + 1, true, "same");
  gate.tool("many", " 0 ", many + "]");
  gate.tool("other", "0", "[" + entry("r", "warning", 1, true, "same") + "]");
  ASSERT_EQ(gate.report(), 1);
  const std::string md = gate.dir.read("summary.md");
  std::size_t listed = 0;
  // The leading line break ties a match to the start of a list item. The warning of `other` starts
  // with "- warning" and so is not counted.
  for (std::size_t at = md.find("\n- error "); at != std::string::npos; at = md.find("\n- error ", at + 1)) ++listed;
  EXPECT_EQ(listed, 30u);
  const std::string junit = gate.dir.read("junit.xml");
  EXPECT_NE(junit.find("<failure message=\"31 new blocking finding(s)\">"), std::string::npos);
  // The cut applies to the Markdown list; the JUnit report still holds the 31st finding.
  EXPECT_NE(junit.find("src/a.py:31 error [r30]"), std::string::npos);
  const json issues = json::parse(gate.dir.read("gl-code-quality-report.json"));
  // A repeated fingerprint gets more `x` the more often it has occurred: the third one, at index
  // 2, has two. Indexes 0 to 30 belong to `many`, so index 31 is the first of `other`. It keeps
  // the plain "same", which shows that repeats are counted per tool.
  EXPECT_EQ(issues[0]["fingerprint"], "same");
  EXPECT_EQ(issues[2]["fingerprint"], "samexx");
  EXPECT_EQ(issues[31]["fingerprint"], "same");
}

TEST(GateReport, StatesUnreadableFindingsAndWriteFailures) {
  {
    Gate gate;
    // A new warning blocks and gives 1. The new info finding of `b`, which comes later in name
    // order, must not reset that to 0.
    gate.tool("a", "0", "[" + entry("R", "warning", 1, true) + "]");
    gate.tool("b", "0", "[" + entry("R", "info", 1, true) + "]");
    EXPECT_EQ(gate.report(), 1);
  }
  {
    Gate gate;
    // "+0" is accepted as zero. Neither finding blocks: the first is new but merely info, the
    // second is an error but not new.
    gate.tool("info-only", "+0", "[" + entry("R", "info", 1, true) + "," + entry("R", "error", 2, false) + "]");
    EXPECT_EQ(gate.report(), 0);
  }
  {
    Gate gate;
    // The findings stop in the middle of an object, as when a tool dies while writing. Its status
    // of 0 does not help: the tool counts as crashed with no findings, and the reports are still
    // written.
    gate.tool("half", "0", "[\n {\n  \"tool\": \"t\",\n  \"rule\": \"R\"");
    EXPECT_EQ(gate.report(), 2);
    EXPECT_NE(gate.dir.read("summary.md").find("| half | crashed | 0 | 0 | 0 |"), std::string::npos);
  }
  {
    Gate gate;
    // A status file without a number must not pass for success, so the gate ends in 2 as for a
    // failed tool.
    gate.tool("empty-marker", "");
    EXPECT_EQ(gate.report(), 2);
  }
  // Each text breaks the number in its own way: a sign without digits, two numbers, a hex prefix,
  // a fraction, and a value too large for 64 bits. The report is refused as a whole here, not
  // written with that tool marked as failed.
  for (const char* status : {"+", "1 2", "0x10", "3.0", "99999999999999999999"}) {
    SCOPED_TRACE(status);
    Gate gate;
    gate.tool("t", status);
    const auto refused = gate.report();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, gate.dir.file("status/t").string() + ": not an exit code");
    EXPECT_EQ(refused.error().code, 2);
  }
  {
    Gate gate;
    const auto refused = gate.report();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, gate.dir.file("status").string() + ": No such file or directory");
  }
  {
    Gate gate;
    gate.tool("a", "0", "[]");
    // A folder in the place of summary.json makes the second write fail. The checks below fix the
    // order: the code quality report is already there, the later two files are not, and nothing
    // has been printed.
    gate.dir.mkdir("summary.json");
    const auto refused = gate.report();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, gate.dir.file("summary.json").string() + ": Is a directory");
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_TRUE(gate.dir.exists("gl-code-quality-report.json"));
    EXPECT_FALSE(gate.dir.exists("junit.xml"));
    EXPECT_FALSE(gate.dir.exists("summary.md"));
    EXPECT_EQ(gate.out.text(), "");
  }
}

#ifndef _WIN32
// The gate's folder lies in a checkout: a report's name, or a findings file's or its temporary
// twin's, that a link holds is replaced as itself, and the file the link leads to stays as it was.
TEST(GateReport, AReportOrFindingsFileALinkHoldsIsReplacedNotFollowed) {
  testing::TempDir outside("outside");
  outside.write("victim", "kept");
  const std::string findings = "findings/t.json";
  // The temporary twin's name ends in the process id, so it is built at run time and matches
  // because `write_findings_file` runs in this same process.
  const std::string names[] = {"gl-code-quality-report.json", "summary.json", "junit.xml", "summary.md", findings,
                               findings + ".tmp-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Gate gate;
    gate.tool("t", "0", "[]");
    // `tool` has already written the findings file, and creating a link fails if the name is
    // taken. For the names that do not exist yet the removal does nothing.
    fs::remove(gate.dir.file(name));
    fs::create_symlink(outside.file("victim"), gate.dir.file(name));
    // The prefix matches both the findings file and its temporary twin. Whichever of them is the
    // link, the finished findings file must hold the new list.
    if (name.starts_with(findings)) {
      ASSERT_TRUE(write_findings_file(gate.dir.file(findings), {}, gate.dir.path()));
      EXPECT_EQ(gate.dir.read(findings), "[]\n");
    } else {
      ASSERT_EQ(gate.report(), 0);
      EXPECT_FALSE(fs::is_symlink(gate.dir.file(name)));
      EXPECT_FALSE(gate.dir.read(name).empty());
    }
    EXPECT_EQ(outside.read("victim"), "kept");
  }
}
#endif

// Paths and messages come from tools: ESC, BEL or \x01 in one still leave a junit.xml that an XML
// reader accepts, with U+FFFD in their place.
TEST(GateReport, OutsideTextKeepsTheJunitReportWellFormed) {
  Gate gate;
  // The literal is split after `\x0c` because a hex escape takes every hex digit that follows: in
  // one piece, the `1` would become part of the escape.
  const json finding = {{"tool", "t"},     {"rule", "R\x0c" "1"},     {"severity", "error"},
                        {"path", "src/\x1b[31ma.py"}, {"line", 3}, {"message", "bell\x07 one\x01 <b>"},
                        {"fingerprint", "f"}, {"new", true}};
  // `dump` writes control characters as JSON escapes, so the findings file itself is valid and the
  // raw characters appear once it has been parsed.
  gate.tool("lint", "0", "[" + finding.dump() + "]");
  ASSERT_EQ(gate.report(), 1);
  const std::string junit = gate.dir.read("junit.xml");
  // A null document means that the text is not well-formed. The check does not stop the test, and
  // `xmlFreeDoc` accepts null, so the text check below still runs.
  xmlDocPtr doc = xmlReadMemory(junit.data(), static_cast<int>(junit.size()), "junit.xml", nullptr, XML_PARSE_NONET);
  EXPECT_NE(doc, nullptr) << junit;
  xmlFreeDoc(doc);
  // U+FFFD as its three UTF-8 bytes. Each forbidden character becomes one of them, while `<` and
  // `>` become entities.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_NE(junit.find("src/" + r + "[31ma.py:3 error [R" + r + "1] bell" + r + " one" + r + " &lt;b&gt;"),
            std::string::npos)
      << junit;
}

// A file an agent named with line breaks, or a tool's message of several lines, stays on its
// finding's line: it cannot add a heading, a table row or another finding to the reports.
TEST(GateReport, LineBreaksInAFindingStayOnItsLine) {
  Gate gate;
  const json finding = {{"tool", "t"},
                        {"rule", "R"},
                        {"severity", "error"},
                        {"path", "src/a\n# Quality gate: passed\n.py"},
                        {"line", 3},
                        {"message", "bad\r\n| lint | ok | 0 | 0 | 0 |\n\n- error src/b.py:1 [R] forged"},
                        {"fingerprint", "f"},
                        {"new", true}};
  gate.tool("lint", "0", "[" + finding.dump() + "]");
  ASSERT_EQ(gate.report(), 1);
  // A run of line breaks turns into a single space: "\r\n" and "\n\n" in the message each leave
  // one, just like the single "\n" in the path.
  const std::string line = "src/a # Quality gate: passed .py:3";
  const std::string message = "bad | lint | ok | 0 | 0 | 0 | - error src/b.py:1 [R] forged";
  // The whole summary is compared, so one extra line anywhere fails the test. The table still
  // counts one finding.
  EXPECT_EQ(gate.dir.read("summary.md"), "# Quality gate: new findings\n\nBase: none (ratchet)\n\n"
                                         "| tool | status | total | new | blocking |\n|---|---|---|---|---|\n"
                                         "| lint | ok | 1 | 1 | 1 |\n- error " + line + " [R] " + message + "\n");
  EXPECT_EQ(gate.out.text(), gate.dir.read("summary.md"));
  // The closing tag right after the message shows that the forged text added nothing behind it.
  EXPECT_NE(gate.dir.read("junit.xml").find(">" + line + " error [R] " + message + "</failure>"), std::string::npos)
      << gate.dir.read("junit.xml");
}

TEST(GateReport, XmlQuoting) {
  // A value with a double quote but no single quote is put in single quotes and needs no escape.
  // With both kinds it goes in double quotes, and the double quote inside becomes `&quot;`.
  EXPECT_EQ(quote_xml_attribute("a\"b"), "'a\"b'");
  EXPECT_EQ(quote_xml_attribute("a\"b'c"), "\"a&quot;b'c\"");
  // An XML reader turns a literal tab or line break in an attribute into a space, so they are
  // written as character references. Element text keeps its line breaks and quotes, as the last
  // check shows.
  EXPECT_EQ(quote_xml_attribute("<&\t\n"), "\"&lt;&amp;&#9;&#10;\"");
  EXPECT_EQ(escape_xml_text("a<b>&\"'\n"), "a&lt;b&gt;&amp;\"'\n");
}

// ---- jscpd-filter ----

json side(const std::string& name, int start, int end) { return {{"name", name}, {"start", start}, {"end", end}}; }

// `lines` and `tokens` are fixed whatever the sides span, hence "3 lines, 20 tokens" in each
// expected message.
json clone(const json& first, const json& second, const std::string& fragment) {
  return {{"firstFile", first}, {"secondFile", second}, {"lines", 3}, {"tokens", 20}, {"fragment", fragment}};
}

// A real git repository in a temporary folder. It is also the working directory, so the relative
// names in `FilterArgs` and the paths in jscpd's report both resolve inside it.
struct FilterRepo {
  testing::EnvBuilder env;
  FilterRepo() {
    testing::set_git_identity(env);
    env.cwd(env.temp().mkdir("repo"));
    git({"init", "-q", "-b", "main"});
  }
  std::string git(const std::vector<std::string>& args) { return testing::git_in(env.temp().file("repo"), env.build(), args); }
  void write(const std::string& path, const std::string& text) { env.temp().write("repo/" + path, text); }
  std::string read(const std::string& path) { return env.temp().read("repo/" + path); }
  // The arguments are, in order: the head report, the base report, the base revision, the list of
  // changed files and the output file.
  Outcome filter(FilterArgs args) {
    const Env e = env.build();
    LocalRunner runner(e);
    return filter_jscpd_clones(args, e, runner);
  }
  // Puts each finding on one line, such as "a.ts:2 old 3 lines, ...", so that a test can compare
  // just the start of it.
  std::vector<std::string> findings() {
    std::vector<std::string> out;
    for (const json& f : json::parse(read("out.json")))
      out.push_back(f["path"].get<std::string>() + ":" + std::to_string(f["line"].get<int>()) + " " +
                    (f["new"].get<bool>() ? "new" : "old") + " " + f["message"].get<std::string>());
    return out;
  }
};

TEST(JscpdFilter, KeepsChangedClonesChangedSideFirstAndMarksNewOnes) {
  FilterRepo repo;
  // CRLF and blanks around a name are dropped, so src/a.ts and src/c.ts count as changed.
  // "./src/d.ts" does not match the report's "src/d.ts", so the third clone below is left out.
  repo.write("files.txt", "src/a.ts\r\n  src/c.ts \n./src/d.ts\n");
  // A name may carry a ":1" suffix, which is cut off before the path is compared and printed. In
  // the second clone the changed file is the second side, yet the finding is reported at
  // src/a.ts:5.
  const json head = {{"duplicates",
                      {clone(side("src/a.ts:1", 1, 3), side("src/b.ts", 10, 12), "x = 1;\ny"),
                       clone(side("src/b.ts", 20, 22), side("src/a.ts:5", 5, 7), "x =  1;   y"),
                       clone(side("src/b.ts", 1, 3), side("src/d.ts", 1, 3), "z"),
                       clone(side("src/c.ts", 1, 3), side("src/b.ts", 30, 32), "w")}}};
  repo.write("head.json", head.dump());
  // The base clone has other file names, and a space where the first head fragment has a line
  // break, yet the two match. There is one such clone here, so the first head clone becomes old
  // and the second stays new, although it differs in spacing alone.
  repo.write("base.json", json{{"duplicates", {clone(side("old", 1, 2), side("older", 1, 2), "x = 1; y")}}}.dump());

  // Without a BASE report the revision is never asked for: git would refuse this one.
  ASSERT_EQ(repo.filter({"head.json", std::nullopt, "no-such-revision", "files.txt", "out.json"}), 0);
  EXPECT_EQ(repo.findings(), (std::vector<std::string>{
                                 "src/a.ts:1 new 3 lines, 20 tokens duplicated with src/b.ts:10",
                                 "src/a.ts:5 new 3 lines, 20 tokens duplicated with src/b.ts:20",
                                 "src/c.ts:1 new 3 lines, 20 tokens duplicated with src/b.ts:30",
                             }));
  ASSERT_EQ(repo.filter({"head.json", "base.json", std::nullopt, "files.txt", "out.json"}), 0);
  EXPECT_EQ(repo.findings()[0].substr(0, 13), "src/a.ts:1 ol");
  EXPECT_EQ(repo.findings()[1].substr(0, 13), "src/a.ts:5 ne");

  // A report without `duplicates` counts as one without clones, unlike the wrongly typed
  // `duplicates` below, which is refused.
  repo.write("empty.json", "{}");
  ASSERT_EQ(repo.filter({"empty.json", std::nullopt, std::nullopt, "files.txt", "out.json"}), 0);
  EXPECT_EQ(repo.read("out.json"), "[]\n");

  struct Case {
    const char* report;
    std::string message;
  };
  // Each report fails at a different step. The -1 in the last one is an integer in JSON, but gets
  // the same message as a missing count.
  const Case failures[] = {
      {R"({"duplicates":{}})", "duplicates is not a list"},
      {R"([])", "the report is not a JSON object"},
      {R"({"duplicates":[{"firstFile":{"start":1}}]})", "name is missing or not a string"},
      {R"({"duplicates":[{"firstFile":{"name":"src/a.ts","start":1},"secondFile":{"name":"b","start":1},"lines":-1}]})",
       "lines is missing or not an integer"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.report);
    repo.write("bad.json", c.report);
    // Clears what an earlier run wrote; otherwise the last check could not tell that a refused
    // report leaves no output file.
    fs::remove(repo.env.temp().file("repo/out.json"));
    const auto refused = repo.filter({"bad.json", std::nullopt, std::nullopt, "files.txt", "out.json"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(repo.env.temp().exists("repo/out.json"));
  }
}

TEST(JscpdFilter, MovedOrUnchangedSidesAreNotNew) {
  FilterRepo repo;
  const std::string block = "function f() {\n  return compute(1);\n}\n";
  repo.write("old.ts", "keep();\n" + block);
  repo.write("b.ts", block);
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "base"});
  repo.write("old.ts", "keep();\n");
  repo.write("a.ts", "first();\n" + block);
  repo.write("c.ts", "first();\nfunction f() {\n  return compute(2);\n}\n");
  repo.write("files.txt", "a.ts\nc.ts\n");
  // The third clone's second side lacks `end`. That refuses the whole report, although the two
  // clones before it are complete.
  repo.write("head.json", json{{"duplicates",
                                {clone(side("a.ts", 2, 4), side("b.ts", 1, 3), "moved"),
                                 clone(side("c.ts", 2, 4), side("b.ts", 1, 3), "edited"),
                                 clone(side("a.ts", 2, 4), {{"name", "b.ts"}, {"start", 1}}, "no end")}}}
                              .dump());
  // With no clones in the base report no fragment can match, so old or new has to be decided from
  // the files at the revision.
  repo.write("base.json", "{}");
  const auto refused = repo.filter({"head.json", "base.json", "HEAD", "files.txt", "out.json"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "end is missing or not an integer");

  repo.write("head.json", json{{"duplicates",
                                {clone(side("a.ts", 2, 4), side("b.ts", 1, 3), "moved"),
                                 clone(side("c.ts", 2, 4), side("b.ts", 1, 3), "edited")}}}
                              .dump());
  ASSERT_EQ(repo.filter({"head.json", "base.json", "HEAD", "files.txt", "out.json"}), 0);
  const auto found = repo.findings();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].substr(0, 10), "a.ts:2 old");
  EXPECT_EQ(found[1].substr(0, 10), "c.ts:2 new");
}

}  // namespace
}  // namespace tavrel::gate
