/*
 * Checks how the notes are shared out among the builds. The table uses generated notes whose
 * commits carry their position, so an expected list of commits reads as a range of rows. The other
 * tests compare whole records, tell unknown notes from an empty list of builds, and load the notes
 * through a fake program.
 */
#include "desktop/src/ops/whats_new.hpp"

#include <gtest/gtest.h>

#include "testing/fake_tavrel.hpp"

namespace tavrel::desktop {
namespace {

// Notes c0..cN-1, newest first; the ones listed in `internal` carry no readable line.
nlohmann::json notes_of(int count, const std::vector<int>& internal = {}) {
  nlohmann::json notes = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    const bool hidden = std::find(internal.begin(), internal.end(), i) != internal.end();
    // A hidden note has a line of spaces only, which trims to nothing and so counts as internal;
    // the others are padded so that they pass through the trimming too.
    nlohmann::json lines = hidden ? nlohmann::json{{"en", "  "}} : nlohmann::json{{"en", " line " + std::to_string(i) + " "}};
    notes.push_back({{"commit", "c" + std::to_string(i)}, {"mr", i}, {"title", "internal title"}, {"note", lines}});
  }
  return {{"notes", notes}};
}

// The build number is left unset, and the version follows from the commit.
Install build(const std::string& commit) { return {commit, "1.0." + commit, std::nullopt, 100}; }

std::vector<std::string> commits_of(const nlohmann::json& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.at("commit"));
  return out;
}

TEST(WhatsNew, SplitsTheNotesByTheRecordedBuilds) {
  // `update_lines` and `update_internal` run parallel, with one entry for each build but the last,
  // whose rows are expected in `before_lines` and `more`.
  struct Case {
    std::string name;
    nlohmann::json data;
    std::vector<Install> builds;
    std::vector<std::vector<std::string>> update_lines;
    std::vector<int> update_internal;
    std::vector<std::string> before_lines;
    int more;
  };
  // In the first case c3 takes rows 3 to 19, which is 17 lines: ten are shown and 7 remain. In the
  // second, c0 covers rows 0 to 4, where c2 is internal, so four lines and a count of 1 are
  // expected. An update list of `{{}}` means one card without lines, `{}` no card at all.
  const std::vector<Case> cases = {
      {"one build found at 3 of 20", notes_of(20), {build("c3")}, {}, {},
       {"c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12"}, 7},
      {"new at 0 and old at 5, one internal note", notes_of(8, {2}), {build("c0"), build("c5")},
       {{"c0", "c1", "c3", "c4"}}, {1}, {"c5", "c6", "c7"}, 0},
      {"the middle build not found", notes_of(6), {build("c0"), build("gone"), build("c4")},
       {{"c0", "c1", "c2", "c3"}, {}}, {0, 0}, {"c4", "c5"}, 0},
      {"no build found: before starts at the newest note", notes_of(3), {build("x"), build("y")}, {{}}, {0},
       {"c0", "c1", "c2"}, 0},
      {"only the oldest is missing: nothing before", notes_of(3), {build("c1"), build("y")}, {{"c1", "c2"}}, {0}, {}, 0},
      {"a later build above an earlier one gives no notes", notes_of(6), {build("c4"), build("c1")}, {{}}, {0},
       {"c1", "c2", "c3", "c4", "c5"}, 0},
      {"exactly ten lines", notes_of(10), {build("c0")}, {}, {},
       {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}, 0},
      {"twelve lines", notes_of(12), {build("c0")}, {}, {},
       {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json answer = whats_new_from_data(c.data, c.builds);
    EXPECT_EQ(answer.at("known"), true);
    // The sizes must agree before the loop, which indexes the answer by the positions of the
    // expected list.
    ASSERT_EQ(answer.at("updates").size(), c.update_lines.size());
    for (std::size_t i = 0; i < c.update_lines.size(); ++i) {
      EXPECT_EQ(commits_of(answer["updates"][i].at("lines")), c.update_lines[i]);
      EXPECT_EQ(answer["updates"][i].at("internal"), c.update_internal[i]);
      EXPECT_EQ(answer["updates"][i].at("commit"), c.builds[i].commit);
    }
    EXPECT_EQ(commits_of(answer.at("before").at("lines")), c.before_lines);
    EXPECT_EQ(answer["before"].at("more"), c.more);
    EXPECT_EQ(answer["before"].at("commit"), c.builds.back().commit);
  }
}

TEST(WhatsNew, RowsCardsAndUnknownNotes) {
  // The first note shows that a no-break space and a tab are trimmed and that "de" is dropped. The
  // second has a number as its commit, which matches no build, and an empty line, which makes it
  // internal.
  const nlohmann::json data = {{"notes",
                                {{{"commit", "a"}, {"note", {{"es", " hola "}, {"en", "\u00a0hi\t"}, {"de", "x"}}}},
                                 {{"commit", 5}, {"note", {{"fr", ""}}}}}}};
  const Install first{"a", "2.0.0", 812, 1700};
  const nlohmann::json answer = whats_new_from_data(data, {first});
  // The internal second note appears neither in `lines` nor in `more`, and the missing `mr` comes
  // out as null.
  EXPECT_EQ(answer.at("before"), (nlohmann::json{{"commit", "a"}, {"version", "2.0.0"}, {"build", 812}, {"at", 1700},
                                                 {"more", 0},
                                                 {"lines", {{{"commit", "a"}, {"mr", nullptr},
                                                             {"note", {{"en", "hi"}, {"es", "hola"}}}}}}}));
  // Without builds there is no card to fill, yet the notes were read, so `known` stays true.
  EXPECT_EQ(whats_new_from_data(data, {}),
            (nlohmann::json{{"updates", nlohmann::json::array()}, {"before", nullptr}, {"known", true}}));
  const nlohmann::json unknown = {{"updates", nlohmann::json::array()}, {"before", nullptr}, {"known", false}};
  // A null list and data that is itself null both count as unknown, even with a build given.
  EXPECT_EQ(whats_new_from_data({{"notes", nullptr}}, {first}), unknown);
  EXPECT_EQ(whats_new_from_data(nullptr, {first}), unknown);
  EXPECT_EQ(whats_new_update_entry({"b", "1", std::nullopt, 9}, {})["build"], nullptr);
}

TEST(WhatsNew, LoadAsksForTheNotes) {
  testing::FakeTavrel fake;
  Cli cli;
  cli.path = fake.program();
  fake.answer("components notes", R"({"type":"result","ok":true,"data":{"notes":[{"commit":"a","note":{"en":"x"}}]}})");
  const auto answer = load_whats_new(cli, {{"a", "1.0", std::nullopt, 1}});
  ASSERT_TRUE(answer) << answer.error();
  // The commit "a" is found at row 0, so its single note lands in the last card.
  EXPECT_EQ(answer->at("before").at("lines").size(), 1u);
  fake.answer("components notes", R"({"type":"result","ok":false,"error":"no release"})");
  // The run fails before any split, so the empty list of builds plays no part.
  EXPECT_EQ(load_whats_new(cli, {}).error(), "no release");
}

}  // namespace
}  // namespace tavrel::desktop
