// The grammar of `check` and the small text pieces: JSON writing, line splitting, findings file.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/check/check.hpp"
#include "cli/src/check/findings.hpp"
#include "cli/src/check/gate_text.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::gate {
namespace {

// Declares `check` the way a program root would, with `--json` as a global flag on the root and
// the rest left to add_check_grammar. A bare `check` is an error because a subcommand is required.
grammar::Command check_tree() {
  grammar::Command root("tavrel", "");
  root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
  grammar::Command check("check", "Local quality-gate checks");
  check.requiring_subcommand();
  add_check_grammar(check);
  root.with_subcommand(std::move(check));
  return root;
}

// Runs both stages, grammar::parse and then read_check_command, and reduces a refusal by either to
// its message, so a failing case does not tell which stage refused. The tests pass only the words
// after `check`. The tree is static: built on the first call and shared by later ones.
std::expected<CheckCommand, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "check");
  static const grammar::Command tree = check_tree();
  grammar::Parsed parsed;
  if (auto error = grammar::parse(tree, args, parsed)) return std::unexpected(error->message);
  auto command = read_check_command(*parsed.matches.subcommand());
  if (!command) return std::unexpected(command.error().message);
  return *command;
}

TEST(CheckGrammar, RatchetDefaultsModesAndTheCommandAfterIt) {
  // std::get also tests which alternative was chosen: it throws for another record type, which
  // gtest reports as a failure.
  const auto plain = std::get<RatchetArgs>(*parse({"ratchet", "normalize", "--tool", "sarif", "--out", "f.json"}));
  EXPECT_EQ(plain.mode, RatchetMode::kNormalize);
  EXPECT_FALSE(plain.raw);
  EXPECT_EQ(plain.root, ".");
  EXPECT_EQ(plain.base, "");
  EXPECT_EQ(plain.ok_codes, "0,1");
  EXPECT_TRUE(plain.strip_prefix.empty());
  EXPECT_TRUE(plain.cmd.empty());

  // Options may stand before the mode word. The `--` that ends the gate's own options is dropped,
  // so the command starts at "lizard".
  const auto dashed = std::get<RatchetArgs>(*parse({"ratchet", "--tool", "lizard", "--out", "o.json", "ratchet", "--",
                                                    "lizard", "src"}));
  EXPECT_EQ(dashed.mode, RatchetMode::kRatchet);
  EXPECT_EQ(dashed.cmd, (std::vector<std::string>{"lizard", "src"}));

  // Here "semgrep" itself starts the command, and from there on the words are kept as they are:
  // the second `--tool` does not reach the gate's option, and the later `--` stays, unlike the
  // leading one above.
  const auto verbatim = std::get<RatchetArgs>(*parse({"ratchet", "ratchet", "--tool", "semgrep", "--out", "o.json",
                                                      "semgrep", "--json", "--tool", "x", "--", "y"}));
  EXPECT_EQ(verbatim.cmd, (std::vector<std::string>{"semgrep", "--json", "--tool", "x", "--", "y"}));

  // A hyphen word that is no option of the gate can start the command too, without a `--` before
  // it.
  const auto hyphen = std::get<RatchetArgs>(*parse({"ratchet", "ratchet", "--tool", "knip", "--out", "o", "-x", "--y"}));
  EXPECT_EQ(hyphen.cmd, (std::vector<std::string>{"-x", "--y"}));

  // `--strip-prefix` may repeat, in both spellings, and keeps the order given. An empty `--base`
  // is accepted as a value and reads the same as the default.
  const auto strips = std::get<RatchetArgs>(*parse({"ratchet", "normalize", "--tool", "knip", "--out", "o",
                                                    "--strip-prefix", "a/", "--strip-prefix=b/", "--base", ""}));
  EXPECT_EQ(strips.strip_prefix, (std::vector<std::string>{"a/", "b/"}));
  EXPECT_EQ(strips.base, "");
}

TEST(CheckGrammar, ReportAndFilterRecords) {
  const auto report = std::get<ReportArgs>(*parse({"report", "--out", ".check", "--mode", "all"}));
  EXPECT_EQ(report.out, ".check");
  EXPECT_EQ(report.mode, "all");
  EXPECT_EQ(report.base, "");
  const auto filter = std::get<FilterArgs>(
      *parse({"jscpd-filter", "--head", "h.json", "--files", "f.txt", "--out", "o.json", "--moves-since", "main"}));
  EXPECT_EQ(filter.moves_since, "main");
  // `--moves-since` parses without `--base`, but filter_jscpd_clones looks at it only when a base
  // report is given.
  EXPECT_FALSE(filter.base);
}

TEST(CheckGrammar, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
  };
  // The rows cover a missing and an unknown subcommand, tool and mode words in the wrong case,
  // required options or the mode left out, an option given twice and an option without its value.
  const Case cases[] = {
      {{}},
      {{"lint"}},
      {{"ratchet", "normalize", "--tool", "Sarif", "--out", "o"}},
      {{"ratchet", "Normalize", "--tool", "sarif", "--out", "o"}},
      {{"ratchet", "normalize", "--tool", "sarif"}},
      {{"ratchet", "--tool", "sarif", "--out", "o"}},
      {{"ratchet", "normalize", "--tool", "sarif", "--out", "o", "--out", "p"}},
      {{"report", "--out", ".check", "--mode", "All"}},
      {{"report", "--out", ".check"}},
      {{"jscpd-filter", "--head", "h", "--out", "o"}},
      {{"report", "--out"}},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, so the row without arguments gets a fixed label.
    SCOPED_TRACE(c.args.empty() ? std::string("(nothing)") : c.args.back());
    EXPECT_FALSE(parse(c.args));
  }
}

TEST(GateText, OrderedJsonIsAsciiWithOneSpacePerLevel) {
  std::string out;
  // A raw node is written without quotes, so 1 comes out as a number while the string "12" keeps
  // its quotes. Empty containers stay on one line as {} or [].
  write_json_node(json_object({{"a", JsonNode::raw("1")},
                               {"b", JsonNode::array({JsonNode::string("x"), json_object({})})},
                               {"n", json_object({{"k\xc3\xa9", JsonNode::string("12")}})}}),
                  0, out);
  EXPECT_EQ(out, "{\n \"a\": 1,\n \"b\": [\n  \"x\",\n  {}\n ],\n \"n\": {\n  \"k\\u00e9\": \"12\"\n }\n}");
  // A character beyond U+FFFF becomes a surrogate pair, a tab, quote or backslash its short
  // escape, and 0x7f is escaped as well although it is ASCII. The slash stays as it is.
  EXPECT_EQ(json_ascii_text("\xc3\xa9\x0b\x7f/\xf0\x9f\x98\x80\t\"\\"),
            "\"\\u00e9\\u000b\\u007f/\\ud83d\\ude00\\t\\\"\\\\\"");
  out.clear();
  write_json_node(JsonNode::array(), 0, out);
  EXPECT_EQ(out, "[]");
}

TEST(GateText, LinesSplitAtEveryBoundaryAndTheWordTest) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A line end closes a line and does not open another: "a\nb\n" gives two lines, "\n" one empty
  // line and "" none. CR LF counts as one end, two CRs as two, and U+2028 splits as well.
  const Case cases[] = {
      {"a\nb", {"a", "b"}},         {"a\nb\n", {"a", "b"}},          {"a\n\n", {"a", ""}},
      {"", {}},                     {"\n", {""}},                    {"a\r\nb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},   {"x\xe2\x80\xa8y", {"x", "y"}},  {"a\rb", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_lines_universal(c.text), c.lines);
  }
  // Punctuation and symbols of other scripts, a lone combining mark and a byte that is no UTF-8
  // hold no word character; letters, circled letters and numbers of every kind do.
  for (const char* text : {"    ", "});", "", "--", "\xd8\x8c", "\xe0\xa5\xa4", "\xe3\x83\xbb", "\xcc\x81",
                           "\xf0\x9d\x84\x9e", "\xff", "\xc2\xa0\xe2\x80\x94"})
    EXPECT_TRUE(has_no_word_characters(text)) << text;
  // The last sample is all dashes and spaces but for one Cyrillic letter: a single word character
  // anywhere is enough.
  for (const char* text : {"x", "2", "\xc3\xa9", "\xd9\xa3", "\xc2\xb2", "\xe2\x85\xb0", "\xe2\x92\xb6",
                           "\xe6\x97\xa5", "-- \xd0\x96 --"})
    EXPECT_FALSE(has_no_word_characters(text)) << text;
}

TEST(Findings, FileLayoutFingerprintAndAnchor) {
  testing::TempDir repo("repo");
  testing::TempDir other("base");
  repo.write("a.py", "first\n    if x  ==  1:\r\nthird");
  other.write("a.py", "first\nif x == 1:\n");
  GateFinding first = new_gate_finding("shellcheck", "SC1", "warning", "a.py", 2, "caf\xc3\xa9\tdone");
  GateFinding second = new_gate_finding("lizard", "ccn", "info", "a.py", 0, "m");
  second.compared = true;
  second.is_new = false;

  EXPECT_EQ(finding_anchor(first, repo.path()), "if x == 1:");
  EXPECT_EQ(finding_fingerprint(first, repo.path()), finding_fingerprint(first, other.path()));
  // The file has three lines; a line past the end or a missing file gives an empty anchor, not an
  // error.
  GateFinding past_end = first;
  past_end.line = 9;
  EXPECT_EQ(finding_anchor(past_end, repo.path()), "");
  GateFinding missing = first;
  missing.path = "gone.py";
  EXPECT_EQ(finding_anchor(missing, repo.path()), "");
  GateFinding keyed = first;
  keyed.key = "parse";
  EXPECT_EQ(finding_anchor(keyed, repo.path()), "parse");

  const std::string print2 = finding_fingerprint(second, repo.path());
  EXPECT_EQ(print2, fingerprint_of(second, ""));
  ASSERT_TRUE(write_findings_file(repo.file("out.json"), {first, second}, repo.path()));
  const std::string text = repo.read("out.json");
  // Pins the order of the last two members: "fingerprint" before "new" for the plain finding, the
  // reverse for the one marked as compared.
  EXPECT_EQ(text, "[\n {\n  \"tool\": \"shellcheck\",\n  \"rule\": \"SC1\",\n  \"severity\": \"warning\",\n"
                  "  \"path\": \"a.py\",\n  \"line\": 2,\n  \"message\": \"caf\\u00e9\\tdone\",\n"
                  "  \"fingerprint\": \"" + finding_fingerprint(first, repo.path()) + "\",\n  \"new\": true\n },\n"
                  " {\n  \"tool\": \"lizard\",\n  \"rule\": \"ccn\",\n  \"severity\": \"info\",\n  \"path\": \"a.py\",\n"
                  "  \"line\": 0,\n  \"message\": \"m\",\n  \"new\": false,\n  \"fingerprint\": \"" + print2 + "\"\n }\n]\n");
  // The bytes are read as unsigned char because a signed char would make those above 127 negative,
  // and the check would pass for them.
  for (unsigned char c : text) EXPECT_LT(c, 128);
  ASSERT_TRUE(write_findings_file(repo.file("empty.json"), {}, repo.path()));
  EXPECT_EQ(repo.read("empty.json"), "[]\n");
  const auto refused = write_findings_file(repo.file("no/such/dir.json"), {}, repo.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), repo.file("no/such/dir.json").string() + ": No such file or directory");
}

TEST(Findings, AReportIsReadWholeWhateverKindOfFileNamesIt) {
  testing::TempDir dir("reports");
  dir.write("plain.json", "[1]\n");
  dir.mkdir("folder");
  EXPECT_EQ(read_text_file(dir.file("plain.json")).value_or("?"), "[1]\n");
  EXPECT_EQ(read_text_file(dir.file("folder")).error(), dir.file("folder").string() + ": Is a directory");
  EXPECT_EQ(read_text_file(dir.file("gone.json")).error(), dir.file("gone.json").string() + ": No such file or directory");
#ifndef _WIN32
  // A step may hand its report over a pipe (/dev/stdin, a process substitution).
  const std::filesystem::path pipe = dir.file("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // a reader that gives up early must fail the check, not end the run
  // Opening a FIFO for writing blocks until a reader opens it, and the reader waits for the writer
  // in turn, so the two need separate threads.
  std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << "{\"results\":[]}"; });
  const auto piped = read_text_file(pipe);
  // Joined before the result is checked: destroying a thread that is still joinable ends the whole
  // program.
  writer.join();
  EXPECT_EQ(piped.value_or("?"), "{\"results\":[]}");
#endif
}

}  // namespace
}  // namespace tavrel::gate
