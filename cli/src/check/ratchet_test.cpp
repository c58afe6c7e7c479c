// `check ratchet` end to end: normalize over report files, and ratchet in real repositories with
// a stand-in tool and with Debian's shellcheck.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/check/check.hpp"
#include "cli/src/check/normalize.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::gate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A repository in a temporary folder, real git, the runner of the program.
class Repo {
 public:
  // The folder must exist before git init, since git() runs inside it, and the identity must be
  // set before the first commit.
  explicit Repo(testing::EnvBuilder::Vars vars = {}) : env_(vars) {
    testing::set_git_identity(env_);
    env_.set("LIZARD_CCN", "1000");
    env_.cwd(temp().mkdir("repo"));
    git({"init", "-q", "-b", "main"});
  }
  const testing::TempDir& temp() const { return env_.temp(); }
  fs::path dir() const { return temp().file("repo"); }
  void write(const std::string& path, const std::string& text) const { temp().write("repo/" + path, text); }
  std::string read(const std::string& path) const { return temp().read("repo/" + path); }
  bool exists(const std::string& path) const { return temp().exists("repo/" + path); }
  void remove(const std::string& path) const { fs::remove(dir() / path); }
  std::string git(const std::vector<std::string>& args) const { return testing::git_in(dir(), env_.build(), args); }
  // Stages new, changed and removed files alike, so the commit is the whole tree as written so
  // far. The hash it returns serves the tests as BASE.
  std::string commit(const std::string& message) const {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
    return git({"rev-parse", "HEAD"});
  }
  void set(std::string_view name, std::string_view value) { env_.set(name, value); }

  // The environment is built anew for each run, so a set() between two runs takes effect in the
  // second.
  Outcome ratchet(RatchetArgs args) const {
    const Env env = env_.build();
    LocalRunner runner(env);
    return run_ratchet_operation(env, runner, args);
  }
  // The findings file at `out` as "path:line rule new|old message" lines.
  std::vector<std::string> findings(const std::string& out) const {
    // The lines keep the order of the file, so a test that compares the whole list also pins the
    // order of the findings.
    std::vector<std::string> lines;
    for (const json& f : json::parse(read(out)))
      lines.push_back(f["path"].get<std::string>() + ":" + std::to_string(f["line"].get<int>()) + " " +
                      f["rule"].get<std::string>() + " " + (f["new"].get<bool>() ? "new" : "old") + " " +
                      f["message"].get<std::string>());
    return lines;
  }

 private:
  testing::EnvBuilder env_;
};

// The run fails with exit code 1 and `message`, and writes no findings file.
void expect_refused(const Repo& repo, const RatchetArgs& args, const std::string& message) {
  // The ASSERT below returns from this helper only, so a loop over cases in the caller goes on to
  // the next one.
  const auto outcome = repo.ratchet(args);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, message);
  EXPECT_EQ(outcome.error().code, 1);
  // This holds only while no earlier run in the same repository has succeeded, so tests call this
  // helper before their first good run.
  EXPECT_FALSE(repo.exists("out.json"));
}

// The leading "--" is kept as it stands on a command line; the ratchet drops it.
std::vector<std::string> lizard_command() {
  return {"--", testing::require_program("python3").string(), testing::source_dir() + "/cli/src/check/testdata/lizard_stub.py"};
}

// Only names files.txt and does not write it: each test has to put its own list there before a run
// that should succeed.
RatchetArgs ratchet_args(const std::string& base, std::vector<std::string> cmd = lizard_command()) {
  RatchetArgs args;
  args.mode = RatchetMode::kRatchet;
  args.tool = "lizard";
  args.files_from = "files.txt";
  args.out = "out.json";
  args.base = base;
  args.cmd = std::move(cmd);
  return args;
}

TEST(RatchetMode, OnlyNewFindingsStayNewAndGrowthIsNamed) {
  Repo repo;
  // The three numbers after a name are its lines, its NLOC and its CCN, as the growth message for
  // grow shows. With 120 lines each of these is over the limit of 100 at BASE already.
  repo.write("a.py", "def keep 120 50 20\ndef grow 120 50 20\ndef longer 120 50 20\ndef shrink 120 50 20\n"
                     "def twice 120 50 20\n");
  const std::string base = repo.commit("base");
  // The comment on top moves each function down by one line, so a match cannot rest on line
  // numbers. The function twice now stands there two times against one at BASE, which can absorb
  // only the first.
  repo.write("a.py", "# moved down\ndef keep 120 50 20\ndef grow 130 60 25\ndef longer 125 50 20\n"
                     "def shrink 110 40 10\ndef twice 120 50 20\ndef twice 120 50 20\ndef fresh 200 50 20\n");
  // b.py is not in the base commit, so git show fails for it and the run goes on without a copy.
  // 101 is the smallest count over the limit.
  repo.write("b.py", "def added 101 1 1\n");
  // The blank line and the spaces around b.py must not become part of a path.
  repo.write("files.txt", "a.py\n\n  b.py  \n");

  // New findings do not make the run fail: it returns 0 and leaves the verdict to whoever reads
  // the file.
  ASSERT_EQ(repo.ratchet(ratchet_args(base)), 0);
  // The growth text names only what rose: all three sizes for grow, the lines alone for longer.
  // The second twice is new without that text, since no BASE finding was left to compare it with.
  EXPECT_EQ(repo.findings("out.json"),
            (std::vector<std::string>{
                "a.py:2 length old keep: lines 120 is over 100",
                "a.py:3 length new grow: lines 130 is over 100 (grew from 120 to 130 lines, NLOC from 50 to 60, "
                "CCN from 20 to 25 since the base: code over a limit can only shrink)",
                "a.py:4 length new longer: lines 125 is over 100 (grew from 120 to 125 lines since the base: code "
                "over a limit can only shrink)",
                "a.py:5 length old shrink: lines 110 is over 100",
                "a.py:6 length old twice: lines 120 is over 100",
                "a.py:7 length new twice: lines 120 is over 100",
                "a.py:8 length new fresh: lines 200 is over 100",
                "b.py:1 length new added: lines 101 is over 100",
            }));

  // A BASE that git does not know: every finding is new.
  ASSERT_EQ(repo.ratchet(ratchet_args("0000000000000000000000000000000000000000")), 0);
  // git show fails for each file, so there are no copies, the tool does not run a second time and
  // nothing is absorbed.
  for (const std::string& line : repo.findings("out.json")) EXPECT_NE(line.find(" new "), std::string::npos) << line;
  // No BASE: no git at all, every finding new.
  ASSERT_EQ(repo.ratchet(ratchet_args("")), 0);
  // The same eight findings as in the first run: the comparison with BASE changes flags and
  // messages but removes nothing.
  EXPECT_EQ(repo.findings("out.json").size(), 8u);
}

TEST(RatchetMode, CodeMovedOutOfALostFileIsNotNew) {
  Repo repo;
  // At 150 lines this function is the only one here over the limit; stays and other, at 10, give
  // no finding.
  const std::string body = "def moved 150 30 20\n  return compute(x)\n  finish(y)\n";
  repo.write("a.py", "def stays 10 1 1\n" + body);
  repo.write("c.py", "def other 10 1 1\n");
  const std::string base = repo.commit("base");
  repo.write("a.py", "def stays 10 1 1\n");
  repo.write("c.py", "def other 10 1 1\n" + body);
  // Only c.py is listed. a.py, where the function came from, can reach the BASE side only as a
  // lost file.
  repo.write("files.txt", "c.py\n");

  RatchetArgs args = ratchet_args(base);
  // Matches a.py, so its BASE copy is checked too, and the finding there absorbs the one now in
  // c.py, with the same 150 lines.
  args.moves = "\\.py$";
  ASSERT_EQ(repo.ratchet(args), 0);
  EXPECT_EQ(repo.findings("out.json"), std::vector<std::string>{"c.py:2 length old moved: lines 150 is over 100"});

  // Matches no lost file, so only c.py is copied from BASE, and that copy holds no finding to
  // absorb this one.
  args.moves = "^src/";
  ASSERT_EQ(repo.ratchet(args), 0);
  EXPECT_EQ(repo.findings("out.json"), std::vector<std::string>{"c.py:2 length new moved: lines 150 is over 100"});

  // An unclosed group does not compile. expect_refused cannot be used here, because the runs above
  // have already written out.json.
  args.moves = "(";
  const auto refused = repo.ratchet(args);
  ASSERT_FALSE(refused);
  // Only the prefix is compared; the rest is PCRE2's own wording.
  EXPECT_TRUE(refused.error().message.starts_with("--moves: ")) << refused.error().message;
  EXPECT_EQ(refused.error().code, 1);
}

TEST(RatchetMode, FailuresWriteNothing) {
  Repo repo;
  // The stub fails on a file of this name, so each case that gets as far as the tool with
  // lizard_command ends in exit code 2.
  repo.write("crash", "");
  repo.write("files.txt", "crash\n");
  struct Case {
    const char* name;
    RatchetArgs args;
    std::string message;
  };
  RatchetArgs no_files = ratchet_args("");
  no_files.files_from.reset();
  RatchetArgs bad_codes = ratchet_args("");
  // One empty piece refuses the whole value, though 0 and 1 alone would be fine.
  bad_codes.ok_codes = "0,,1";
  RatchetArgs no_command = ratchet_args("", {"--"});
  // The error text is cut to its last 500 characters: the 483 x's and the 17 characters of "tail
  // of the error" in the expected message.
  RatchetArgs crashed = ratchet_args("");
  // The list still names crash, so the message about --base also shows that the revision is
  // checked before the tool runs; otherwise the exit code would be reported.
  RatchetArgs option_base = ratchet_args("--output=/tmp/x");
  RatchetArgs missing_list = ratchet_args("");
  missing_list.files_from = "nowhere.txt";
  RatchetArgs blank_output = ratchet_args("", {"--", testing::require_program("python3").string(), "-c", "print()"});
  blank_output.tool = "gitleaks";
  const Case cases[] = {
      {"no --files-from", no_files, "ratchet needs --files-from"},
      {"ok codes with an empty piece", bad_codes, "invalid --ok-codes value: 0,,1"},
      {"no command", no_command, "ratchet needs a command after --"},
      {"exit code outside the ok codes", crashed, "lizard exited 2: " + std::string(483, 'x') + "tail of the error"},
      {"an output of blanks alone is no report", blank_output,
       "gitleaks: unreadable output (EOF while parsing a value at line 2 column 0)"},
      {"a BASE git would read as an option", option_base, "--base must be a revision"},
      {"file list missing", missing_list, (repo.dir() / "nowhere.txt").string() + ": No such file or directory"},
      {"a tool the system cannot start", ratchet_args("", {"--", (repo.dir() / "no-lizard").string()}),
       "lizard: No such file or directory"},
  };
  // All cases share one repository, which works because none of them may write out.json.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(repo, c.args, c.message);
  }
  // Git that cannot be started for a BASE copy is named with the system's reason.
  repo.write("a.py", "");
  repo.write("files.txt", "a.py\n");
  const std::string base = repo.commit("base");
  // PATH now names an empty folder, so git cannot be found. The commit comes first because git()
  // uses the same environment. The tool is started by the path from require_program, so the HEAD
  // run succeeds and the failure comes from git show.
  repo.set("PATH", repo.temp().mkdir("no-git").string());
  expect_refused(repo, ratchet_args(base), "git show a.py: No such file or directory");

  // Blanks around the codes are fine, and an empty list needs no command at all.
  RatchetArgs spaced = ratchet_args("", lizard_command());
  spaced.ok_codes = " 0 , 1 ,2";
  // PATH still has no git. The run succeeds because without a BASE git is not started at all.
  ASSERT_EQ(repo.ratchet(spaced), 0);
  repo.write("files.txt", "\n  \n");
  // The list holds only blanks, which counts as empty, so the run ends before the missing command
  // is noticed and writes an empty array.
  ASSERT_EQ(repo.ratchet(ratchet_args("", {})), 0);
  EXPECT_EQ(repo.read("out.json"), "[]\n");
}

TEST(RatchetMode, ShellcheckAtHeadAndBase) {
  const std::string shellcheck = testing::require_program("shellcheck").string();
  Repo repo;
  // The unquoted $1 is what SC2086 reports; it is there at BASE and stays at HEAD.
  repo.write("s.sh", "#!/bin/sh\necho $1\n");
  const std::string base = repo.commit("base");
  repo.write("s.sh", "#!/bin/sh\n\necho $1\nunused=1\n");
  repo.write("files.txt", "s.sh\n");
  // The command has no leading "--" here; the ratchet accepts both forms.
  RatchetArgs args = ratchet_args(base, {shellcheck, "-f", "json1"});
  args.tool = "shellcheck";
  ASSERT_EQ(repo.ratchet(args), 0);
  const std::vector<std::string> found = repo.findings("out.json");
  ASSERT_EQ(found.size(), 2u);
  // Only the start is compared, because the message after it is shellcheck's own wording.
  EXPECT_TRUE(found[0].starts_with("s.sh:3 SC2086 old ")) << found[0];
  EXPECT_TRUE(found[1].starts_with("s.sh:4 SC2034 new ")) << found[1];
}

// A changed file whose name begins with "-" reaches the tool as a file at HEAD and at BASE, and
// its findings carry the name as listed; read as an option, it would hide findings or files.
TEST(RatchetMode, AListedNameIsNeverAnOption) {
  struct Case {
    std::string tool;
    std::vector<std::string> cmd;
    std::vector<std::string> names;
    std::string base_text;
    std::string head_text;
    std::vector<std::string> expected;  // per name: the old finding, then the new one
  };
  const std::string shellcheck = testing::require_program("shellcheck").string();
  // The names take different forms: one that would switch off SC2086, a lone "-", which many tools
  // read as standard input, long options, and a file in a folder called "-". The last name of each
  // list is a plain one for comparison.
  const std::vector<Case> cases = {
      {"shellcheck", {shellcheck, "-f", "json1"}, {"-eSC2086", "-", "--norc", "s.sh"}, "#!/bin/sh\necho $1\n",
       "#!/bin/sh\necho $1\nunused=1\n", {"2 SC2086 old", "3 SC2034 new"}},
      {"lizard", lizard_command(), {"-x.py", "--help", "-/deep.py", "b.py"}, "def keep 120 50 20\n",
       "def keep 120 50 20\ndef fresh 200 50 20\n", {"1 length old", "2 length new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // A new repository for each tool keeps the files of one case out of the commit of the next.
    Repo repo;
    std::string list;
    for (const std::string& name : c.names) {
      repo.write(name, c.base_text);
      list += name + "\n";
    }
    const std::string base = repo.commit("base");
    // The change is left uncommitted: HEAD findings come from the working tree, BASE ones from the
    // commit.
    for (const std::string& name : c.names) repo.write(name, c.head_text);
    repo.write("files.txt", list);
    RatchetArgs args = ratchet_args(base, c.cmd);
    args.tool = c.tool;
    ASSERT_EQ(repo.ratchet(args), 0);
    std::vector<std::string> expected;
    // Each name must give both findings, so four names make eight per tool. A name taken as an
    // option would lose its own two or hide those of others.
    for (const std::string& name : c.names)
      for (const std::string& finding : c.expected) expected.push_back(name + ":" + finding);
    std::vector<std::string> found;
    for (const json& f : json::parse(repo.read("out.json")))
      found.push_back(fmt::format("{}:{} {} {}", f["path"].get<std::string>(), f["line"].get<int>(),
                                  f["rule"].get<std::string>(), f["new"].get<bool>() ? "new" : "old"));
    // Both lists are sorted because the order in the file is not what this test is about.
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
}

// ---- normalize ----

RatchetArgs normalize_args(const std::string& tool, const std::string& raw) {
  // The mode is left at its default, so these tests count on that being normalize.
  RatchetArgs args;
  args.tool = tool;
  args.raw = raw;
  args.out = "out.json";
  return args;
}

// The check id is "r.eval", while the expected findings carry the rule "eval": the part before the
// dot is gone after normalizing.
std::string semgrep_report(const std::vector<std::pair<std::string, int>>& places) {
  json results = json::array();
  for (const auto& [path, line] : places)
    results.push_back({{"check_id", "r.eval"}, {"path", path}, {"start", {{"line", line}}}, {"extra", {{"message", "m"}}}});
  return json{{"results", results}}.dump();
}

TEST(NormalizeMode, BaseNewFromAndStripPrefixes) {
  Repo repo;
  repo.write("a.py", "x\ny\nz\n");
  // a.py:1 stands here twice but only once in base.json, and both come out old. Unlike in the
  // ratchet, a base finding is not used up by its first match.
  repo.write("head.json", semgrep_report({{"a.py", 1}, {"a.py", 1}, {"a.py", 2}, {"b.py", 3}}));
  repo.write("base.json", semgrep_report({{"a.py", 1}, {"a.py", 3}}));
  RatchetArgs compared = normalize_args("semgrep", "head.json");
  compared.base_from = "base.json";
  ASSERT_EQ(repo.ratchet(compared), 0);
  EXPECT_EQ(repo.findings("out.json"),
            (std::vector<std::string>{"a.py:1 eval old m", "a.py:1 eval old m", "a.py:2 eval new m", "b.py:3 eval new m"}));
  const std::string text = repo.read("out.json");
  // The order of the keys is part of the output: "new" comes before "fingerprint" with base_from
  // and after it with new_from, as checked further down.
  EXPECT_LT(text.find("\"new\""), text.find("\"fingerprint\""));

  RatchetArgs listed = normalize_args("semgrep", "head.json");
  // This report names what is new, the reverse of base_from: a finding that it lacks is old, and
  // so b.py:3 changes from new to old.
  repo.write("new.json", semgrep_report({{"a.py", 2}, {"a.py", 2}}));
  listed.new_from = "new.json";
  ASSERT_EQ(repo.ratchet(listed), 0);
  EXPECT_EQ(repo.findings("out.json"),
            (std::vector<std::string>{"a.py:1 eval old m", "a.py:1 eval old m", "a.py:2 eval new m", "b.py:3 eval old m"}));
  const std::string plain = repo.read("out.json");
  EXPECT_GT(plain.find("\"new\""), plain.find("\"fingerprint\""));

  repo.write("r.sarif", R"({"runs":[{"results":[)"
                        R"({"ruleId":"A","locations":[{"physicalLocation":{"artifactLocation":{"uri":"/ci/one/src/a.py"}}}]},)"
                        R"({"ruleId":"B","locations":[{"physicalLocation":{"artifactLocation":{"uri":"/ci/two/b.py"}}}]}]}]})");
  RatchetArgs stripped = normalize_args("sarif", "r.sarif");
  stripped.strip_prefix = {"/ci/one", "/ci/two/"};
  ASSERT_EQ(repo.ratchet(stripped), 0);
  EXPECT_EQ(repo.findings("out.json"), (std::vector<std::string>{"src/a.py:0 A new ", "b.py:0 B new "}));
}

TEST(NormalizeMode, ChangedLinesSinceARevision) {
  const auto ranges = parse_changed_ranges(
      "diff --git a/a.py b/a.py\n+++ b/a.py\n@@ -1,0 +10,3 @@\n@@ -5 +20 @@\n@@ -7 +30,0 @@\n+++ b/empty.py\n"
      "@@ -1 +0,0 @@\n@@ junk\n");
  EXPECT_EQ(ranges.at("a.py"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 12}, {20, 20}}));
  // The file keeps its entry without any range, so a file that only lost lines can be told from
  // one that was not changed.
  EXPECT_TRUE(ranges.at("empty.py").empty());
  // Git quotes a name with a byte above 0x7F, a quote or a control character, and ends one that
  // holds a blank with a tab: each is the file's own name.
  const auto quoted = parse_changed_ranges(
      "+++ \"b/caf\\303\\251.py\"\n@@ -0,0 +1 @@\n+++ b/two words.py\t\n@@ -0,0 +2 @@\n"
      "+++ \"b/tab\\there \\\"q\\\".py\"\n@@ -0,0 +3 @@\n+++ \"b/cut\n@@ -0,0 +4 @@\n");
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(quoted, (ChangedRanges{{"caf\xc3\xa9.py", Ranges{{1, 1}}},
                                   {"two words.py", Ranges{{2, 2}}},
                                   {"tab\there \"q\".py", Ranges{{3, 3}}}}));

  Repo repo;
  repo.write("a.py", "1\n2\n3\n4\n5\n");
  repo.write("c.py", "1\n");
  const std::string base = repo.commit("base");
  repo.write("a.py", "1\n2\nnew3\nnew4\n5\n6\n");
  repo.write("b.py", "only\n");
  repo.write("caf\xc3\xa9 \"x\".py", "new\n");
  repo.commit("head");
  // Findings outside the changed lines, a.py:2 and c.py:1, are left out of the result and not
  // marked old. b.py:0 has no real line and is kept because its file changed.
  repo.write("head.json", semgrep_report({{"a.py", 2}, {"a.py", 3}, {"a.py", 4}, {"a.py", 6}, {"b.py", 0}, {"c.py", 1},
                                          {"caf\xc3\xa9 \"x\".py", 1}}));
  RatchetArgs args = normalize_args("semgrep", "head.json");
  args.changed_since = base;
  ASSERT_EQ(repo.ratchet(args), 0);
  EXPECT_EQ(repo.findings("out.json"),
            (std::vector<std::string>{"a.py:3 eval new m", "a.py:4 eval new m", "a.py:6 eval new m", "b.py:0 eval new m",
                                      "caf\xc3\xa9 \"x\".py:1 eval new m"}));

  // Sides the person's git configuration names otherwise name the same files.
  for (const char* setting : {"diff.noprefix", "diff.mnemonicPrefix"}) {
    SCOPED_TRACE(setting);
    // With noprefix git writes the bare path after "+++", and with mnemonicPrefix it uses other
    // letters than a/ and b/. A reader that only strips "b/" would miss these files.
    repo.git({"config", setting, "true"});
    ASSERT_EQ(repo.ratchet(args), 0);
    EXPECT_EQ(repo.findings("out.json").size(), 5u);
    // Unset again so that the second setting is tested by itself.
    repo.git({"config", "--unset", setting});
  }

  args.changed_since = "no-such-revision";
  const auto refused = repo.ratchet(args);
  ASSERT_FALSE(refused);
  // 128 is git's exit code for a fatal error, here a revision that it cannot resolve.
  EXPECT_EQ(refused.error().message, "git diff exited 128");
}

TEST(NormalizeMode, FailuresWriteNothing) {
  Repo repo;
  repo.write("bad.json", "{");
  struct Case {
    const char* name;
    RatchetArgs args;
    std::string message;
  };
  RatchetArgs no_raw = normalize_args("sarif", "x");
  no_raw.raw.reset();
  // bad.json is no valid report, so the expected message about --changed-since shows that the
  // revision is checked before the report is parsed.
  RatchetArgs option_since = normalize_args("semgrep", "bad.json");
  option_since.changed_since = "--output=x";
  const Case cases[] = {
      {"no --raw", no_raw, "normalize needs --raw"},
      {"a revision git would read as an option", option_since, "--changed-since must be a revision"},
      {"report missing", normalize_args("semgrep", "gone.json"), (repo.dir() / "gone.json").string() + ": No such file or directory"},
      {"report not JSON", normalize_args("semgrep", "bad.json"), "EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(repo, c.args, c.message);
  }
  // Git that cannot be started for --changed-since is named with the system's reason.
  repo.write("good.json", semgrep_report({}));
  // The report is valid and empty, so reading it cannot fail and the error must come from git.
  RatchetArgs since = normalize_args("semgrep", "good.json");
  since.changed_since = "main";
  repo.set("PATH", repo.temp().mkdir("no-git").string());
  expect_refused(repo, since, "git diff: No such file or directory");
}

// new.ts has 300 lines, of which 200 were moved out of old.ts and only 100 are its own. With
// moves_since its row in the table gives no finding at all, not even an old one.
TEST(NormalizeMode, AFileCarvedOutOfABigOneIsNoFinding) {
  Repo repo;
  std::string block;
  for (int i = 0; i < 200; ++i) block += "line " + std::to_string(i) + "\n";
  std::string own;
  for (int i = 0; i < 100; ++i) own += "own " + std::to_string(i) + "\n";
  std::string rest;
  for (int i = 0; i < 700; ++i) rest += "rest " + std::to_string(i) + "\n";
  repo.write("old.ts", block + rest);
  const std::string base = repo.commit("base");
  // The block has to leave old.ts, or its lines in new.ts would be a copy and not a move. Neither
  // change is committed: the working tree is compared with base.
  repo.write("old.ts", rest);
  repo.write("new.ts", own + block);
  repo.write("table.tsv", "new.ts\t300\t250\t-\n");
  RatchetArgs args = normalize_args("filesize", "table.tsv");
  args.moves_since = base;
  ASSERT_EQ(repo.ratchet(args), 0);
  EXPECT_TRUE(repo.findings("out.json").empty());

  repo.write("table.tsv", "new.ts\t300\t1000\t-\nnew.ts\t300\t250\t-\n");
  repo.write("new.ts", own + own + block.substr(0, block.size() / 2) + own);
  ASSERT_EQ(repo.ratchet(args), 0);
  EXPECT_EQ(repo.findings("out.json").size(), 1u);
}

}  // namespace
}  // namespace tavrel::gate
