/*
 * Tests the filter, the renderers and the pin check directly on JSON built by hand, mostly against
 * whole texts or whole failure lists, so order and spacing count as well. The check-packages
 * command is run over temporary folders by a helper that parses real arguments and catches both
 * output streams. Its tests tell two kinds of failure apart: an error that the command returns,
 * and an exit code of 1 with FAIL lines. Tables of cases put the row at hand into the trace, so a
 * failure names it.
 */
#include "cli/src/release_tools/release_tools.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The `source` member lets a test see that filtering leaves the rest of the answer alone.
json releases(std::vector<json> list) { return json{{"source", "gitlab"}, {"releases", std::move(list)}}; }

TEST(Changelog, KeepsOnlyTheReleasesNewerThanSince) {
  struct Case {
    const char* since;
    std::vector<std::string> versions;
    std::vector<std::string> kept;
  };
  // In the second row "0.6" is {0,6}, so the longer "0.6.0" is newer while the equal "0.6" is not.
  // In the third, blanks and "v" fall away, 10 beats 6 as a number though "10" sorts before "6" as
  // text, and "latest" counts as {0}.
  const Case cases[] = {
      {"v0.6.0", {"0.7.0", "0.6.1", "0.6.0", "0.5.9"}, {"0.7.0", "0.6.1"}},
      {"0.6", {"0.6.0", "0.6", "0.5"}, {"0.6.0"}},
      {" v0.6.0 ", {"v0.10.0", "latest"}, {"v0.10.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since);
    std::vector<json> list;
    for (const auto& v : c.versions) list.push_back({{"version", v}});
    // Joins every row and must drop out each time: without a version it counts as {0}, which is
    // below each row's floor.
    list.push_back(json{{"title", "no version"}});
    json answer = releases(list);
    keep_newer_releases(answer, c.since);
    std::vector<std::string> kept;
    for (const json& r : answer["releases"]) kept.push_back(r["version"]);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(answer["source"], "gitlab");
  }
  // An array has no `releases` member, and looking one up by a text key would throw, so the
  // function has to return before that.
  json not_an_object = json::array({1, 2});
  keep_newer_releases(not_an_object, "1.0");
  EXPECT_EQ(not_an_object, json::array({1, 2}));
}

// The second area has no name and falls back to "other", and an entry without an iid shows
// "#null". The last release holds only a date that is a number, not a text, so its whole header is
// "?".
TEST(Changelog, RendersHeadersAndTheClosedIssuesByArea) {
  const json answer = releases(
      {{{"version", "0.7.0"},
        {"date", "2026-12-01"},
        {"title", "Components"},
        {"areas", {{{"area", "portal"}, {"entries", {{{"iid", 12}, {"title", "List"}}, {{"title", "No iid"}}}}},
                   {{"entries", {{{"iid", 3}, {"title", "Other"}}}}}}}},
       {{"version", "0.6.0"}, {"title", "Without a date"}},
       json{{"date", 5}}});
  EXPECT_EQ(render_changelog(answer),
            "0.7.0 — 2026-12-01 — Components\n"
            "  - List (#12, portal)\n"
            "  - No iid (#null, portal)\n"
            "  - Other (#3, other)\n"
            "0.6.0 — Without a date\n"
            "?\n");
  EXPECT_EQ(render_changelog(releases({})), "no releases\n");
  // An answer that is a bare text has no list to walk and ends in the same words as an empty list.
  EXPECT_EQ(render_changelog(json("nothing")), "no releases\n");
}

// The item mixes full, null, missing and wrongly typed members. `sha256` is null and `owner` is
// missing, yet both show a dash; `signed` is the text "true" and so shows as unknown; `python`
// alone brings up the Wheelhouse line; the empty `scans` leaves no title behind.
TEST(Vendor, TheItemViewShowsEveryMemberAsItsCellText) {
  const json item = {{"name", "odbc-18"},
                     {"version", "18.3"},
                     {"kind", "msi"},
                     {"state", "approved"},
                     {"sha256", nullptr},
                     {"python", "3.12"},
                     {"verify", {{"method", "none"}}},
                     {"artifact", {{"reference", "ruriva/odbc:18.3"}, {"pushed_at", "2026-11-02"}}},
                     {"signed", "true"},
                     {"attested", true},
                     {"sbom", false},
                     {"scans", json::array()},
                     {"used_by", {{{"package", "odbc"}, {"source", "fleet"}}}},
                     {"machines", {{{"environment", "prod"}, {"host", "db1"}, {"recipe", "odbc"}, {"version", 2}}}},
                     {"updates", {{{"title", "odbc 18.4"}}, {{"title", nullptr}, {"url", "https://u"}}, 3}},
                     {"notes", {"checked by hand", 7}}};
  // The three updates differ in how they fill their line. Without a url the title keeps the space
  // after it, a null title becomes a dash, and the number 3 leaves both places empty: two spaces
  // of indent plus the one between the cells.
  EXPECT_EQ(render_vendor_item(item),
            "odbc-18 18.3 (msi)  license: -  owner: -\n"
            "State: approved\n"
            "Origin: - (file -)\n"
            "sha256: -\n"
            "Wheelhouse: requirements -, python 3.12, platform -\n"
            "Publisher check: none\n"
            "warning: the publisher is not checked: no reason given\n"
            "Ruriva: ruriva/odbc:18.3 (pushed 2026-11-02), its sha256 was not compared\n"
            "Signed: unknown \u00b7 attested: yes \u00b7 SBOM: no\n"
            "Used by:\n"
            "  odbc (source fleet)\n"
            "Machines:\n"
            "  prod db1: odbc 2\n"
            "Newer upstream (Renovate):\n"
            "  odbc 18.4 \n"
            "  - https://u\n"
            "   \n"
            "Notes:\n"
            "  - checked by hand\n"
            "  - 7\n");
  // An array in place of the item has no members at all, so the fixed lines stay with their
  // placeholders and the Wheelhouse line, the warning and the lists are gone.
  EXPECT_EQ(render_vendor_item(json::array()),
            "- - (-)  license: -  owner: -\nState: -\nOrigin: - (file -)\nsha256: -\nPublisher check: -\n"
            "Ruriva: not in Ruriva\nSigned: unknown \u00b7 attested: unknown \u00b7 SBOM: unknown\n");
}

// The same text with line breaks is put into many members, and each view must keep it on one line.
// "\r\n" folds into a single space, not two.
TEST(Vendor, APortalsTextStartsNoLineOfItsOwn) {
  const std::string forged = "x\nnext: tavrel forged\r\nok";
  const std::string one = "x next: tavrel forged ok";
  const json changelog = releases({{{"version", forged},
                                    {"date", forged},
                                    {"title", forged},
                                    {"areas", {{{"area", forged}, {"entries", {{{"iid", forged}, {"title", forged}}}}}}}}});
  // The iid is written as JSON, so its line breaks appear as escapes inside the quotes instead of
  // being folded into spaces.
  EXPECT_EQ(render_changelog(changelog), one + " — " + one + " — " + one + "\n  - " + one +
                                             " (#\"x\\nnext: tavrel forged\\r\\nok\", " + one + ")\n");
  const json item = {{"name", forged}, {"state", forged}, {"notes", {forged}}, {"updates", {{{"title", forged}}}}};
  const std::string shown = render_vendor_item(item);
  // Looks for the injected text at the start of a line; the checks after it make sure that the
  // folded text is really shown, in a plain cell, a note and an upstream line. The last has a
  // space before the line's end because the update has no url.
  EXPECT_EQ(shown.find("\nnext:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("State: " + one + "\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  - " + one + "\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  " + one + " \n"), std::string::npos) << shown;
}

// The lists are compared as a whole, so the order of the failures is part of the expectation.
TEST(PackagePins, EveryProblemOfThePinsAndTheScriptInReportOrder) {
  const std::string sha(64, 'a');
  auto pin = [&](std::string file, std::string url, std::string version, std::string digest) {
    return json{{"file", file}, {"url", url}, {"version", version}, {"sha256", digest}};
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, json>> pins;
    std::string script;
    std::vector<std::string> failures;
  };
  // Each row targets one stage. In "members", x's url is not https either, but its wrong fields
  // end its checks first, and z would pass the url ending test with its empty file. In "version
  // and digest" the failures add up for one pin, whose digest is one character short. In
  // "references", "$packages.-x" holds no name and "$Packages.foo" differs in case, so foo counts
  // as unused.
  const Case cases[] = {
      {"valid", {{"b", pin("x-1.2.msi", "https://h/x-1.2.msi", "1.2", sha)}, {"a", pin("a-1.msi", "https://h/a-1.msi", "1", sha)}},
       "$packages.b.url $packages.a.sha256 $packages.b.file", {}},
      {"http",
       {{"x", pin("x-1.2.msi", "http://h/x-1.2.msi", "1.2", sha)}},
       "$packages.x",
       {"x: url must be https: http://h/x-1.2.msi"}},
      {"members",
       {{"x", json{{"file", "f"}, {"url", "u"}, {"version", "1"}, {"note", "n"}}}, {"y", json(3)},
        {"z", pin("", "https://h/", "1", sha)}},
       "$packages.x $packages.y $packages.z",
       {"x: fields must be exactly [file, sha256, url, version] (missing [sha256], unexpected [note])",
        "y: must be an object", "z: every field must be a non-empty string"}},
      {"version and digest",
       {{"x", pin("x-1.3.msi", "https://h/x-1.3.msi", "1.2", std::string(63, 'a'))}},
       "$packages.x",
       {"x: version 1.2 does not appear in file: x-1.3.msi", "x: version 1.2 does not appear in url: https://h/x-1.3.msi",
        "x: sha256 must be 64 lowercase hex characters: " + std::string(63, 'a')}},
      {"references",
       {{"foo", pin("f-1", "https://h/f-1", "1", sha)}},
       "$packages.bar $packages.-x $Packages.foo",
       {"install.ps1 reads $packages.bar, which is not in packages.json",
        "foo: in packages.json but install.ps1 never uses it (dead pin)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_package_pins(c.pins, c.script), c.failures);
  }
}

// The command over a folder of real files: a folder in the place of either file, or bytes that are
// not UTF-8, is a file that cannot be read, named with the reason.
// `check-packages --dir <dir>` as the program runs it: its outcome and what it wrote.
struct CheckPackagesRun {
  Outcome outcome;
  std::string out, err;
};
// Goes through the grammar instead of filling CheckPackagesArgs, so the declared option and the
// handler's lookup are tested together. The arguments start at the command's name, without the
// program's.
CheckPackagesRun run_check_packages(const std::filesystem::path& dir) {
  grammar::Command root("tavrel");
  grammar::Command check("check-packages", "");
  add_check_packages_grammar(check);
  root.with_subcommand(std::move(check));
  grammar::Parsed parsed;
  const std::vector<std::string> args{"check-packages", "--dir", dir.string()};
  EXPECT_FALSE(grammar::parse(root, args, parsed));
  StringWriter out, err;
  Output output(out, err, false);
  const Env env({}, "");
  const std::filesystem::path config;
  testing::FakeClock clock;
  LocalRunner runner(env);
  Services services{clock, runner, curl_client_factory()};
  RunContext ctx{output, env, config, services};
  // `--dir` belongs to the subcommand, so the handler gets the subcommand's matches and not the
  // root's.
  Outcome outcome = run_check_packages_command(*parsed.matches.subcommand(), ctx);
  return {std::move(outcome), out.text(), err.text()};
}

TEST(CheckPackagesCommand, AFileThatCannotBeReadAsTextEndsTheCheck) {
  const std::string pins = R"({"x": {"file": "x-1.msi", "url": "https://h/x-1.msi", "version": "1", "sha256": ")" +
                           std::string(64, 'a') + "\"}}";
  // A file left empty here is replaced: by a folder, or by the bytes given.
  struct Case {
    const char* file;
    std::string bytes;
    std::string reason;
  };
  // The first row changes nothing and shows that the base folder passes, so in the others the
  // failure comes from the one file replaced. 0xFF occurs nowhere in UTF-8, and 0xC3 opens a
  // two-byte character that never ends. The last row starts with whole JSON, so the text check
  // must come before the parser.
  const Case cases[] = {
      {"", "", ""},
      {"packages.json", "", "Is a directory"},
      {"install.ps1", "", "Is a directory"},
      {"install.ps1", "\xFF\xFE", "stream did not contain valid UTF-8"},
      {"packages.json", "{}\xC3", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.reason);
    const testing::TempDir dir;
    dir.write("packages.json", pins);
    dir.write("install.ps1", "$packages.x.url\n");
    // The file has to go first, because the folder takes the same name.
    if (*c.file && c.bytes.empty()) {
      std::filesystem::remove(dir.file(c.file));
      dir.mkdir(c.file);
    } else if (*c.file) {
      dir.write(c.file, c.bytes);
    }
    const CheckPackagesRun run = run_check_packages(dir.path());
    const Outcome& outcome = run.outcome;
    if (!*c.file) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(run.out, "OK: 1 packages checked (x)\n");
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, dir.file(c.file).string() + ": " + c.reason);
    // The command returns this error and writes nothing itself.
    EXPECT_EQ(run.out + run.err, "");
  }
}

// A name given twice in packages.json is two pins: both are counted and checked, each in its place.
TEST(CheckPackagesCommand, ARepeatedNameIsTakenTwice) {
  const std::string good = R"({"file": "x-1.msi", "url": "https://h/x-1.msi", "version": "1", "sha256": ")" +
                           std::string(64, 'a') + "\"}";
  struct Case {
    const char* name;
    std::string pins;
    int code;
    std::string out, err;
    // Set only for a row that ends in an error; its `code`, `out` and `err` are then not compared.
    std::optional<std::string> failure = std::nullopt;
  };
  // In the second row the first x is whole and only the second fails, so neither value may replace
  // the other. In the third the repeat lies inside a pin, which ends the parse; column 26 is the
  // closing quote of the second "file" key.
  const Case cases[] = {
      {"both whole", "{\"x\": " + good + ", \"x\": " + good + "}", 0, "OK: 2 packages checked (x, x)\n", ""},
      {"the second broken", "{\"x\": " + good + ", \"x\": 5}", 1, "", "FAIL x: must be an object\n"},
      {"a repeat inside a pin", "{\"x\": {\"file\": \"a\", \"file\": \"b\"}}", 1, "", "",
       "packages.json: duplicate field `file` at line 1 column 26"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    dir.write("packages.json", c.pins);
    dir.write("install.ps1", "$packages.x.url\n");
    const CheckPackagesRun run = run_check_packages(dir.path());
    const Outcome& outcome = run.outcome;
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, *c.failure);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message;
    // A failed check is still a successful outcome that holds 1, unlike a file that cannot be read
    // or parsed.
    EXPECT_EQ(*outcome, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace tavrel
