/*
 * Checks the attribution rules from the small parts upwards: labels and trailers first, then the
 * parsing of paths and logs, then whole lookups against one sample index. Most checks run over
 * tables of cases, with SCOPED_TRACE showing the input of a failing row.
 */
#include <gtest/gtest.h>

#include "cli/src/health/attribution.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

TEST(AuthorKindTest, LabelsThenTheClosedIssueThenTheBot) {
  struct Case {
    json labels;
    std::optional<json> closed;
    bool by_bot;
    std::optional<std::string> kind;
  };
  // The rows follow the order of precedence: a label beats the closed issue, which beats the bot.
  // The number 3 shows that entries other than strings are skipped, "author::" gives an empty kind
  // rather than none, and the last row is a bare string, not an array, so it is not searched.
  const Case cases[] = {
      {json{"bug", "author::claude"}, json{"author::codex"}, true, "claude"},
      {json{"bug", 3}, json{"author::codex"}, true, "codex"},
      {json{"author::"}, std::nullopt, false, ""},
      {json::array(), std::nullopt, true, "agent"},
      {json::array(), json{"bug"}, false, std::nullopt},
      {"author::x", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels.dump());
    EXPECT_EQ(author_kind_from_labels(c.labels, c.closed, c.by_bot), c.kind);
  }
}

TEST(AuthorKindTest, TheFirstTrailerLineNamingAVendorWins) {
  EXPECT_EQ(vendor_from_trailers("Claude <noreply@anthropic.com>\nCodex <codex@openai.com>"), "claude");
  // The first line names no vendor and is passed over; the second matches although its address has
  // capitals, and it wins over the claude line after it.
  EXPECT_EQ(vendor_from_trailers("ann <a@x>\r\nCodex <codex@OpenAI.com>\nClaude <c@x>"), "codex");
  EXPECT_EQ(vendor_from_trailers("someone <s@ANTHROPIC.com>"), "claude");
  EXPECT_EQ(vendor_from_trailers("Ann <ann@example.org>"), std::nullopt);
}

TEST(CommitHistoryTest, RenamesLockfilesAndBadHeaders) {
  struct Case {
    std::string path;
    std::string now;
    bool moved;
  };
  // Covers braces with either side empty, plain arrows, and quoting on both sides, on one side or
  // without a rename. In the last row the quote is never closed, so the path comes back empty.
  const Case cases[] = {
      {"src/{old => new}/x.rs", "src/new/x.rs", true},
      {"{ => lib}/y.rs", "lib/y.rs", true},
      {"a/{sub => }/f", "a/f", true},
      {"old.txt => new.txt", "new.txt", true},
      {"plain.txt", "plain.txt", false},
      {R"("q\"a.rs" => "q\"b.rs")", "q\"b.rs", true},
      {R"(old.rs => "caf\303\251.rs")", "caf\xC3\xA9.rs", true},
      {R"("caf\303\251.rs" => new.rs)", "new.rs", true},
      {R"("line\nbreak.rs")", "line\nbreak.rs", false},
      {R"("cut short => x)", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(renamed_path(c.path), std::make_pair(c.now, c.moved));
  }
  // Of the first commit only src/a.cpp is left: four files are lockfiles, one of them with a
  // quoted name, and logo.png has no line counts. The time "soon" is no number, so bbb is dropped
  // along with ignored.cpp. In ccc `+200` reads as 200, and the unclosed quote leaves the branch
  // unset.
  const auto commits = parse_commit_history(
      "@@aaa\t100\tMerge branch '12-fix' into 'main'\n3\t1\tsrc/a.cpp\n1\t1\tCargo.lock\n2\t0\tweb/package-lock.json\n"
      "1\t0\tpnpm-lock.yaml\n-\t-\tlogo.png\n1\t1\t\"caf\\303\\251/Cargo.lock\"\n"
      "@@bbb\tsoon\tbroken\n5\t5\tignored.cpp\n"
      "@@ccc\t+200\tMerge branch 'unclosed\n0\t2\t{a => b}/c\n");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].merge_branch, "12-fix");
  ASSERT_EQ(commits[0].changes.size(), 1u);
  EXPECT_EQ(commits[0].changes[0].path, "src/a.cpp");
  EXPECT_EQ(commits[1].sha, "ccc");
  EXPECT_EQ(commits[1].time, 200);
  EXPECT_EQ(commits[1].merge_branch, std::nullopt);
  ASSERT_EQ(commits[1].changes.size(), 1u);
  EXPECT_TRUE(commits[1].changes[0].moved);
}

// The commits are given out of time order, so the built index holds them as abcdef, 0badc0 and
// feed01. Two records share the branch 12-fix: the first has no kind and must get one from the
// trailers, the second keeps "agent".
AttributionIndex sample_index() {
  std::vector<Commit> commits = {
      {.sha = "feed0123456789", .merge_branch = "12-fix", .time = 300},
      {.sha = "abcdef0123456", .time = 100},
      {.sha = "0badc0de00000", .merge_branch = "7-other", .time = 200},
  };
  std::vector<MergeRecord> merges = {
      {.source_branch = "12-fix", .iid = 40},
      {.source_branch = "12-fix", .iid = 41, .author_kind = "agent"},
      {.source_branch = "7-other", .iid = 34, .author_kind = "codex"},
      {.source_branch = "nowhere", .iid = 50},
  };
  TrailersMap trailers = {{"feed0123456789", "Claude <c@anthropic.com>"}, {"abcdef0123456", "Codex <x@openai.com>"}};
  return build_attribution_index(std::move(commits), std::move(merges), std::move(trailers));
}

TEST(AttributionTest, RecordsCommitsRevertsAndIncidentsFindTheirKinds) {
  const auto index = sample_index();
  EXPECT_EQ(index.commits.front().time, 100);
  EXPECT_EQ(index.merges[0].author_kind, "claude");  // its merge commit's trailers
  EXPECT_EQ(index.merges[3].author_kind, "human");   // no merge commit for its branch
  EXPECT_EQ(author_kind_of_commit(index, index.commits[2]), "claude");  // the first record of 12-fix
  EXPECT_EQ(author_kind_of_commit(index, index.commits[0]), "codex");   // no branch: its trailers

  struct Case {
    std::string entry;
    std::string kind;
  };
  // The capitals show that hashes are compared case-sensitively. 0badc0d has no trailers and gets
  // "codex" from the record of its branch.
  const Case reverts[] = {{"abcdef0", "codex"}, {"ABCDEF0", "unattributed"}, {"revert@100", "unattributed"},
                          {"0badc0d", "codex"}};
  for (const auto& c : reverts) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(attribute_revert(index, c.entry), c.kind);
  }

  struct Incident {
    std::string description;
    std::string kind;
    std::optional<std::uint64_t> mr;
  };
  // In the first row the commit outranks `!34`, and 40 is the first record of its branch. In the
  // second no commit has that hash, so `!34` decides. The third skips `!x`, and in the fourth no
  // record has the iid 99.
  const Incident incidents[] = {
      {"broke in commit `feed012` see !34", "claude", 40},
      {"broke in commit `1234567` see !34", "codex", 34},
      {"hey !x then !34", "codex", 34},
      {"hey !x then !99", "unattributed", std::nullopt},
      {"nothing here", "unattributed", std::nullopt},
  };
  for (const auto& c : incidents) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(attribute_incident(index, c.description), std::make_pair(c.kind, c.mr));
  }
}

}  // namespace
}  // namespace tavrel::health
