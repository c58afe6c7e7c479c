/*
 * Checks the notes from parsing to printed text without any download, on small records built in
 * memory. The first test sets the limits of a readable file, the second cuts one list of merges at
 * different installed commits, and the third follows titles and notes through shortening, language
 * choice and output. Commits are one character repeated 40 times, so a prefix of one cannot match
 * another.
 */
#include "cli/src/services/release/release_notes.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

// The character should be a hex digit, since the ancestry lookup refuses anything else.
std::string commit(char c) { return std::string(40, c); }

// The first ancestor is the release's own commit, so the list must not be empty. `source_sha` is
// copied before the list is moved away; the other order would read a moved-from vector.
ReleaseManifest line_of(std::vector<std::string> ancestors) {
  ReleaseManifest m;
  m.source_sha = ancestors.front();
  m.first_parent_ancestors = std::move(ancestors);
  return m;
}

// `value()` throws when there are no lines, so a refused selection cannot pass for an empty one.
std::vector<std::string> titles(const std::optional<std::vector<ChangeLine>>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines.value()) out.push_back(line.title);
  return out;
}

TEST(ReleaseNotes, OnlyAWellFormedFileOfFormatOneWithAtMost500EntriesIsRead) {
  auto entries = [](std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back({{"commit", commit('a')}, {"title", "t"}});
    return list;
  };
  struct Case {
    const char* name;
    json doc;
    bool read;
  };
  // 500 and 501 entries sit on either side of the limit; unknown keys are accepted both in the
  // file and in an entry.
  const Case cases[] = {
      {"extra keys", {{"format", 1}, {"source_sha", commit('a')}, {"x", 1},
                      {"notes", {{{"commit", commit('a')}, {"title", "t"}, {"y", 2}}}}}, true},
      {"500 entries", {{"format", 1}, {"source_sha", commit('a')}, {"notes", entries(500)}}, true},
      {"501 entries", {{"format", 1}, {"source_sha", commit('a')}, {"notes", entries(501)}}, false},
      {"format 2", {{"format", 2}, {"source_sha", commit('a')}, {"notes", json::array()}}, false},
      {"an entry without a title", {{"format", 1}, {"source_sha", commit('a')}, {"notes", {{{"commit", "c"}}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_release_notes(c.doc.dump()).has_value(), c.read);
  }
  // Written as raw text because a `json` object cannot hold the same key twice; the repeated
  // "format" must make the file unreadable although both values agree.
  EXPECT_FALSE(parse_release_notes(R"({"format":1,"format":1,"source_sha":"a","notes":[]})"));
}

TEST(ReleaseNotes, TheInstalledCommitSplitsTheMergesOfTheReleaseLine) {
  const ReleaseManifest release = line_of({commit('0'), commit('1'), commit('2'), commit('3'), commit('4')});
  ReleaseNotes notes;
  notes.source_sha = commit('0');
  for (char c : {'0', '1', '2', '3', '4'}) notes.notes.push_back({std::string("merge ") + c, std::nullopt, commit(c), std::nullopt});
  // This entry and the next match no ancestor, one by its commit and the other because it is
  // abbreviated. They therefore appear only where everything is selected.
  notes.notes.push_back({"elsewhere", std::nullopt, commit('9'), std::nullopt});
  notes.notes.push_back({"abbreviated", std::nullopt, commit('1').substr(0, 7), std::nullopt});
  const std::vector<std::string> every = {"merge 0", "merge 1", "merge 2", "merge 3", "merge 4", "elsewhere", "abbreviated"};
  struct Case {
    const char* name;
    std::optional<std::string> installed;
    std::vector<std::string> since, up_to;
  };
  // Index 3 shows the split: the two lists share nothing, and the installed merge belongs to the
  // second. A commit that cannot be placed, such as one of six digits, gives the full list on both
  // sides.
  const Case cases[] = {
      {"the release itself", commit('0'), {}, every},
      {"index 3", commit('3'), {"merge 0", "merge 1", "merge 2"}, {"merge 3", "merge 4"}},
      {"index 3, seven upper-case digits", std::string("3333333"), {"merge 0", "merge 1", "merge 2"}, {"merge 3", "merge 4"}},
      {"six digits", std::string("333333"), every, every},
      {"not hex", std::string("333333g"), every, every},
      {"off the line", commit('9'), every, every},
      {"unknown", std::nullopt, every, every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titles(notes_since_commit(notes, release, c.installed)), c.since);
    EXPECT_EQ(titles(notes_up_to_commit(notes, release, c.installed)), c.up_to);
  }
  // Commit 3 is still on the line, so only the differing source commit can make both calls return
  // none.
  notes.source_sha = commit('1');
  EXPECT_FALSE(notes_since_commit(notes, release, commit('3')));
  EXPECT_FALSE(notes_up_to_commit(notes, release, commit('3')));
}

TEST(ReleaseNotes, TextsAreShortenedAndOnlyEnglishFrenchAndSpanishLinesKept) {
  // The surrounding space goes before counting, so the remaining 300 characters get no ellipsis.
  EXPECT_EQ(shorten_note_text("  " + std::string(300, 'x') + "\n"), std::string(300, 'x'));
  // 301 characters in 303 bytes: the cut falls after the first two-byte letter, at byte 301, which
  // a count in bytes would miss.
  EXPECT_EQ(shorten_note_text(std::string(299, 'x') + "\u00e9\u00e9"), std::string(299, 'x') + "\u00e9\u2026");

  ReleaseNotes notes;
  notes.source_sha = commit('0');
  // The first note has no usable language left, the second keeps only its trimmed English, and the
  // third keeps French but loses "EN" for its upper case.
  notes.notes = {{"Blank English", 7, commit('0'), std::map<std::string, std::string>{{"en", "  "}, {"de", "Neu"}}},
                 {"With English", 8, commit('0'), std::map<std::string, std::string>{{"en", " Faster "}, {"fr", ""}}},
                 {"French only", std::nullopt, commit('0'), std::map<std::string, std::string>{{"fr", "Plus vite"}, {"EN", "x"}}}};
  auto lines = notes_since_commit(notes, line_of({commit('0')}), std::nullopt);
  ASSERT_TRUE(lines);
  EXPECT_FALSE((*lines)[0].note);
  EXPECT_EQ((*lines)[1].note, (std::map<std::string, std::string>{{"en", "Faster"}}));
  EXPECT_EQ(change_line_json((*lines)[0]), json({{"commit", commit('0')}, {"mr", 7}, {"note", nullptr}, {"title", "Blank English"}}));
  // The third line prints its title because its note has no English, and without a merge request
  // number it ends there.
  EXPECT_EQ(what_changes(lines), "\nwhat changes:\n  - Blank English (!7)\n  - Faster (!8)\n  - French only");
  EXPECT_EQ(what_changes(std::vector<ChangeLine>{}), "\nwhat changes: internal fixes and improvements");
  EXPECT_EQ(what_changes(std::nullopt), "");
  // A change that is not a merge: the missing `from` is printed as "-".
  ChangeLine tool;
  tool.title = "herdr";
  tool.to = "1.2";
  EXPECT_EQ(what_changes(std::vector<ChangeLine>{tool}), "\nwhat changes:\n  - herdr - \u2192 1.2");
}

}  // namespace
}  // namespace tavrel
