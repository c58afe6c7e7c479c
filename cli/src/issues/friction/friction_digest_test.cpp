// The friction digest's planner over hand-made tool errors and issues: the marker line and the
// block around it, the fix classes, and what one digest asks for as a signature opens, keeps
// occurring, spikes, goes quiet and comes back.

#include <gtest/gtest.h>

#include "cli/src/issues/friction/friction_digest.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// Being a multiple of 900, it puts the events of recent() in interval 1,999,999, while a spike
// noted at kNow is stamped 2,000,000.
constexpr std::uint64_t kNow = 1'800'000'000;  // the start of interval 2,000,000
constexpr std::uint64_t kHour = 3600;
const std::string kSig = "0123456789abcdef";

// Fills the record by position, so it depends on the field order of ToolErrorRecord. Signature,
// tool and agent are fixed, which puts all events of one area under one key.
ToolErrorRecord error_at(std::uint64_t at, std::string excerpt = "boom", std::uint64_t count = 1,
                         std::string actor = "tavrel-dispatcher", std::string area = "portal") {
  return ToolErrorRecord{std::move(area), kSig, "Bash", "claude", std::move(excerpt), std::move(actor), count, at};
}

// Events one second apart from kNow - 100 on, in time order: n = 4 ends at kNow - 97. An n above
// 101 would run past kNow, and collect_friction would drop the surplus.
std::vector<ToolErrorRecord> recent(std::size_t n, std::string excerpt = "boom") {
  std::vector<ToolErrorRecord> events;
  for (std::size_t i = 0; i < n; ++i) events.push_back(error_at(kNow - 100 + i, excerpt));
  return events;
}

// By default closed is 0, the state of an issue the digest did not close.
FrictionMarker marker(std::uint64_t last_seen, std::uint64_t peak = 1, std::uint64_t spike = 0,
                      std::uint64_t closed = 0) {
  return FrictionMarker{"portal", kSig, last_seen, peak, spike, closed};
}

// A friction issue whose block a digest wrote from `samples` under `m`, between two texts of
// its own.
FrictionIssue tracked_issue(std::uint64_t iid, const FrictionMarker& m, bool open, std::uint64_t updated_at,
                            std::vector<ToolErrorRecord> samples = {error_at(1'000'000)}) {
  // The totals stay at 0, so the block reads "0 events". A digest with recent events renders
  // another text and has an update to write.
  FrictionStats stats;
  // Must come before the move below, which empties samples; back() also needs the list to hold at
  // least one record.
  stats.latest = samples.back();
  stats.samples = std::move(samples);
  return FrictionIssue{iid, open, {"friction", "owner::portal"},
                       "Found by the loop.\n" + render_friction_block(stats, m) + "\nKeep this line.", updated_at};
}

// The first three lines differ in spacing, extra pieces, key order and a sign, yet have to give
// the same marker.
TEST(FrictionMarker, ReadsItsLineByTheRulesOfItsKeysAndNumbers) {
  const std::string head = "<!-- tavrel-friction ";
  struct Case {
    std::string line;
    std::optional<FrictionMarker> expected;
  };
  const FrictionMarker plain{"portal", "abc", 5, 2, 0, 0};
  // In the third line the later peak=2 replaces peak=1. 18446744073709551616 is one more than 64
  // unsigned bits hold and must be refused, not wrapped to 0. The last line lacks the space that
  // ends the prefix.
  const std::vector<Case> cases{
      {head + "area=portal sig=abc last_seen=5 peak=2 spike=0 closed=0 -->", plain},
      {head + "area=portal  sig=abc last_seen=5 peak=2 spike=0 closed=0 extra=1 loose -->", plain},
      {head + "closed=0 spike=0 peak=1 peak=2 last_seen=+5 sig=abc area=portal -->", plain},
      {head + "area=portal sig=a=b last_seen=5 peak=2 spike=0 closed=0 -->", FrictionMarker{"portal", "a=b", 5, 2, 0, 0}},
      {head + "area=portal sig=abc last_seen=5 peak=-2 spike=0 closed=0 -->", std::nullopt},
      {head + "area=portal sig=abc last_seen=5 peak= spike=0 closed=0 -->", std::nullopt},
      {head + "area=portal sig=abc last_seen=5 peak=1.5 spike=0 closed=0 -->", std::nullopt},
      {head + "area=portal sig=abc last_seen=5 peak=+ spike=0 closed=0 -->", std::nullopt},
      {head + "area=portal sig=abc last_seen=18446744073709551616 peak=2 spike=0 closed=0 -->", std::nullopt},
      {head + "area=portal sig=abc last_seen=5 peak=2 spike=0 -->", std::nullopt},
      {head + "area=portal sig=abc last_seen=5 peak=2 spike=0 closed=0", std::nullopt},
      {"<!-- tavrel-friction-->", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_friction_marker(c.line), c.expected);
  }
  // The largest 64-bit number has to survive writing and reading back, as the counterpart of the
  // overflowing one above.
  const FrictionMarker big{"miltrane", kSig, 18446744073709551615u, 7, 2000000, 1800000000};
  EXPECT_EQ(parse_friction_marker(render_friction_marker(big)), big);
}

// The planner puts before and after around each new block, so a character lost in the split would
// be lost from the text around it in the issue.
TEST(FrictionBlock, SplitsADescriptionIntoThreePartsThatJoinBack) {
  const std::string block = "<!-- tavrel-friction x -->\nbody\n<!-- /tavrel-friction -->";
  // The first text holds a second end marker, which has to stay in the part after the block, since
  // the block ends at the first one.
  for (const std::string& description :
       {"intro\n" + block + "\ntail <!-- /tavrel-friction -->", std::string("intro\n<!-- tavrel-friction x -->\nno end"),
        block}) {
    SCOPED_TRACE(description);
    const auto split = split_friction_block(description);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->before + split->block + split->after, description);
    EXPECT_TRUE(split->block.starts_with("<!-- tavrel-friction "));
  }
  // The line break behind the end marker belongs to the text after the block, which is why a
  // rendered block ends without one.
  EXPECT_EQ(split_friction_block("intro\n" + block + "\ntail")->after, "\ntail");
  EXPECT_EQ(split_friction_block("intro\n<!-- tavrel-friction x -->\nno end")->after, "");
  // An end marker alone opens no block, so an issue with such a description is not tracked.
  EXPECT_FALSE(split_friction_block("<!-- /tavrel-friction --> only the end"));
}

// The first case holds words of two classes, "denied" and "restart", and the permission rule is
// asked first. The last case holds no listed word and falls through to the tool bug class.
TEST(FrictionFix, TheFirstMatchingWordDecidesWhateverItsCase) {
  const std::vector<std::pair<std::string, FrictionFix>> cases{
      {"Permission DENIED, please restart", FrictionFix::kPermission},
      {"the Classifier said no", FrictionFix::kPermission},
      {"command Not Allowed", FrictionFix::kPermission},
      {"No Such Tool: Foo", FrictionFix::kInstructions},
      {"BLOCKED: outside the worktree", FrictionFix::kInstructions},
      {"File has not been read yet", FrictionFix::kInstructions},
      {"InputValidationError: x", FrictionFix::kInstructions},
      {"Request Interrupted by user", FrictionFix::kHarness},
      {"needs a RESTART", FrictionFix::kHarness},
      {"segmentation fault", FrictionFix::kToolBug},
  };
  for (const auto& [text, fix] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(classify_friction_fix(text), fix);
  }
}

// With no issues passed in, a create is the only action that can come out. Both thresholds, 3 and
// 10, are tried one below and exactly at their value.
TEST(CollectFriction, OpensAnIssueOnceASignatureCrossesItsThreshold) {
  struct Case {
    std::string name;
    std::vector<ToolErrorRecord> events;
    std::optional<std::vector<std::string>> labels;  // of the one issue created, none for no action
  };
  // Five events are enough by number; only their area, which the planner does not list, keeps them
  // from opening an issue.
  std::vector<ToolErrorRecord> elsewhere = recent(5);
  for (ToolErrorRecord& e : elsewhere) e.area = "core";
  std::vector<ToolErrorRecord> future = recent(2);
  // One second past now, the third event is dropped, which leaves two.
  future.push_back(error_at(kNow + 1));
  std::vector<ToolErrorRecord> older = recent(2);
  // The recent stretch starts just after now - 900, so an event at exactly that time is older:
  // recent is 2 and stays below 3.
  older.push_back(error_at(kNow - 900));  // the interval before the recent one
  const std::vector<std::string> plain{"friction", "owner::portal"};
  // The count of an event is summed, so a single record of 3 is enough. The nine events of "exited
  // with" and "Non-Zero Exit" would pass a threshold of 3, so no action shows that both wordings
  // are held to 10.
  const std::vector<Case> cases{
      {"two recent events", recent(2), std::nullopt},
      {"three recent events", recent(3), plain},
      {"one event counted three times", {error_at(kNow - 5, "boom", 3)}, plain},
      {"an older third event", older, std::nullopt},
      {"an exit status nine times", recent(9, "Exit Code 1"), std::nullopt},
      {"an exit status ten times", recent(10, "Exit Code 1"), plain},
      {"a command that exited with a status", recent(9, "it exited with 2"), std::nullopt},
      {"a non-zero exit", recent(9, "Non-Zero Exit"), std::nullopt},
      {"a denied permission", recent(3, "Permission denied"),
       std::vector<std::string>{"friction", "owner::portal", "needs::human"}},
      {"an area no owner has", elsewhere, std::nullopt},
      {"an event later than now", future, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FrictionAction> actions = collect_friction(c.events, {}, kNow);
    if (!c.labels) {
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 1u);
    const auto* create = std::get_if<FrictionCreate>(&actions[0]);
    ASSERT_TRUE(create);
    EXPECT_EQ(create->labels, *c.labels);
    EXPECT_EQ(create->title, "friction: Bash " + kSig);
  }
}

// The whole text is compared, because a later digest skips its update only when it renders exactly
// the same description.
TEST(CollectFriction, ANewIssueCarriesTheMarkerSummaryAndNewestDistinctExamples) {
  // All four lie in interval 1,999,999, so the peak is 1 + 1 + 1 + 2 = 5. Read back from the
  // newest, the examples are c, a and b, and the oldest a is a repeat. The actors come out sorted,
  // not in order of appearance.
  const std::vector<ToolErrorRecord> events{error_at(kNow - 40, "a", 1, "zed"), error_at(kNow - 30, "b", 1, "amy"),
                                            error_at(kNow - 20, "a", 1, "zed"), error_at(kNow - 10, "c", 2, "amy")};
  const auto actions = collect_friction(events, {}, kNow);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<FrictionCreate>(actions[0]).description,
            "<!-- tavrel-friction area=portal sig=0123456789abcdef last_seen=1799999990 peak=5 spike=0 closed=0 -->\n"
            "\n"
            "Friction digest: tool `Bash` of `claude`, signature `0123456789abcdef`, owner area `portal`.\n"
            "\n"
            "- Fix class: tool-bug\n"
            "- Last 48 h: 5 events, busiest interval 5, last seen 2027-01-15T07:59:50Z\n"
            "- Reported by: amy, zed\n"
            "\n"
            "Examples (masked):\n"
            "\n"
            "```text\n"
            "c\n"
            "a\n"
            "b\n"
            "```\n"
            "\n"
            "Fix: the tool or CLI, by the owner.\n"
            "<!-- /tavrel-friction -->");
}

TEST(CollectFriction, OutsideTextInTheBlockNeitherEndsItNorPassesForAMarker) {
  // An agent's failed call may print anything, the digest's own marker texts included.
  const std::string end = "<!-- /tavrel-friction -->";
  // A complete marker line with another signature: left whole in the block, it would make the
  // issue track that signature as well.
  const std::string fake = "<!-- tavrel-friction area=portal sig=ffffffffffffffff last_seen=1 peak=1 spike=0 closed=0 -->";
  std::vector<ToolErrorRecord> events{error_at(kNow - 30, fake), error_at(kNow - 20, "x " + end + " y"),
                                      error_at(kNow - 10, "plain", 1, "two\nlines")};
  // The third event is the latest, so its tool is the one named in the summary line.
  events[2].tool = "<!--Bash";
  const auto created = collect_friction(events, {}, kNow);
  ASSERT_EQ(created.size(), 1u);
  const std::string block = std::get<FrictionCreate>(created[0]).description;
  // Splitting the filed text again shows the effect: an end marker left whole in the second
  // excerpt would cut the block there and push the rest into the part after it.
  const auto split = split_friction_block("intro\n" + block + "\ntail");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->block, block);
  EXPECT_EQ(split->after, "\ntail");
  // The line break in the actor's name is shown as "?", so the name cannot begin a line of its
  // own.
  EXPECT_NE(block.find("two?lines"), std::string::npos);

  // Filed, it is tracked under its own signature only, and the next digest finds it current.
  FrictionIssue issue{8, true, {"friction", "owner::portal"}, "intro\n" + block + "\ntail", kNow};
  // The same events and the same now render the same block. Recent is 3, but without older events
  // there is no spike, so neither an update nor a note is due.
  EXPECT_TRUE(collect_friction(events, {issue}, kNow).empty());
}

TEST(CollectFriction, ASpikeOnATrackedIssueUpdatesItAndIsNotedOncePerInterval) {
  // One event in each of the two intervals before the recent one, four in it: usually 1.
  std::vector<ToolErrorRecord> events{error_at(kNow - 2700), error_at(kNow - 1800)};
  // The first event lies 1800 s before the recent stretch, which makes 2 windows. The usual rate
  // is (2 + 2 - 1) / 2 = 1, a spike needs max(3, 3 * 1) = 3, and four events pass that.
  for (const ToolErrorRecord& e : recent(4)) events.push_back(e);
  // The marker's last_seen and its peak of 1 lie below what the events give, so they have to rise
  // to kNow - 97 and 4.
  const FrictionIssue issue = tracked_issue(7, marker(kNow - 5000), true, kNow - kHour);
  const auto actions = collect_friction(events, {issue}, kNow);
  ASSERT_EQ(actions.size(), 2u);
  const auto& update = std::get<FrictionUpdate>(actions[0]);
  EXPECT_EQ(update.iid, 7u);
  EXPECT_TRUE(update.description.starts_with(
      "Found by the loop.\n<!-- tavrel-friction area=portal sig=0123456789abcdef last_seen=1799999903 peak=4 "
      "spike=2000000 closed=0 -->\n"));
  EXPECT_TRUE(update.description.ends_with("<!-- /tavrel-friction -->\nKeep this line."));
  EXPECT_NE(update.description.find("- Last 48 h: 6 events, busiest interval 4,"), std::string::npos);
  EXPECT_EQ(std::get<FrictionNote>(actions[1]), (FrictionNote{7, "Spike: 4 events in the last interval (usually 1)."}));

  // The next digest of the same interval finds its own description: nothing to write.
  FrictionIssue updated = issue;
  // Its marker now says spike=2000000, which equals kNow / 900: the spike still holds but is not
  // noted again.
  updated.description = update.description;
  EXPECT_TRUE(collect_friction(events, {updated}, kNow).empty());

  // Without older events there is no usual rate, so no spike however busy: only the update.
  const auto busy = collect_friction(recent(30), {issue}, kNow);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FrictionUpdate>(busy[0]));
}

TEST(CollectFriction, AQuietIssueClosesAfter48HoursOfNeitherEventsNorEdits) {
  // Exactly 172800 s, the smallest age that closes an issue.
  const std::uint64_t quiet = kNow - 48 * kHour;
  // Peak 2 and spike 5 are values that closing must carry over unchanged.
  const FrictionIssue issue = tracked_issue(3, marker(quiet, 2, 5), true, quiet);
  const auto actions = collect_friction({}, {issue}, kNow);
  ASSERT_EQ(actions.size(), 1u);
  const auto& close = std::get<FrictionClose>(actions[0]);
  EXPECT_EQ(close.iid, 3u);
  // Swapping just the marker line in the old description gives the expected one, so any other
  // change made by the close would fail the comparison.
  const std::string old_marker = render_friction_marker(marker(quiet, 2, 5));
  const std::string new_marker = render_friction_marker(marker(quiet, 2, 5, kNow));
  std::string expected = issue.description;
  expected.replace(expected.find(old_marker), old_marker.size(), new_marker);
  EXPECT_EQ(close.description, expected);
  EXPECT_EQ(close.note, "No event of this signature for 48 hours: closed by the friction digest. It reopens if it comes back.");

  struct Case {
    std::string name;
    FrictionIssue issue;
    std::vector<ToolErrorRecord> events;
  };
  FrictionIssue working = issue;
  working.labels.push_back("agent::working");
  // Each case undoes one condition for closing and leaves the others met. The event of 47 hours
  // ago is not recent, so it brings no update, yet it is later than the marker's last_seen and
  // restarts the quiet time.
  const std::vector<Case> stays_open{
      {"edited by someone 47 hours ago", tracked_issue(3, marker(quiet), true, kNow - 47 * kHour), {}},
      {"seen by its marker 47 hours ago", tracked_issue(3, marker(kNow - 47 * kHour), true, quiet), {}},
      {"an event in the window but none recent", issue, {error_at(kNow - 47 * kHour)}},
      {"an agent working on it", working, {}},
  };
  for (const Case& c : stays_open) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(collect_friction(c.events, {c.issue}, kNow).empty());
  }
}

TEST(CollectFriction, OnlyAnIssueTheDigestClosedReopensWhenItsSignatureIsBack) {
  const std::uint64_t closed_at = kNow - 5000;
  // The stamp in the marker, not the closed state, tells that the digest closed this issue.
  const FrictionIssue closed = tracked_issue(4, marker(kNow - 200000, 6, 0, closed_at), false, closed_at);
  const auto actions = collect_friction(recent(3), {closed}, kNow);
  ASSERT_EQ(actions.size(), 1u);
  const auto& reopen = std::get<FrictionReopen>(actions[0]);
  EXPECT_EQ(reopen.iid, 4u);
  // last_seen moves to the newest event at kNow - 98, the old peak of 6 stays because the new one
  // is only 3, and closed goes back to 0.
  EXPECT_TRUE(reopen.description.starts_with(
      "Found by the loop.\n" + render_friction_marker(marker(kNow - 98, 6, 0, 0)) + "\n\nFriction digest:"));
  EXPECT_TRUE(reopen.description.ends_with("\nKeep this line."));
  EXPECT_EQ(reopen.note, "The signature is back: 3 events in the last interval. Reopened by the friction digest.");

  // The first marker has closed = 0. The second issue was closed at kNow - 50, after the newest
  // event at kNow - 98, so nothing has come back since.
  const std::vector<std::pair<std::string, FrictionIssue>> stays_closed{
      {"closed by a person", tracked_issue(4, marker(kNow - 200000), false, closed_at)},
      {"closed after the events", tracked_issue(4, marker(kNow - 200000, 6, 0, kNow - 50), false, kNow - 50)},
  };
  for (const auto& [name, issue] : stays_closed) {
    SCOPED_TRACE(name);
    // No action also means no create: a signature whose issue is closed must not get a second one.
    EXPECT_TRUE(collect_friction(recent(3), {issue}, kNow).empty());
  }
  // Two events fall short of 3, the threshold that holds for reopening as it does for opening.
  EXPECT_TRUE(collect_friction(recent(2), {closed}, kNow).empty());
}

TEST(CollectFriction, TracksASignatureInItsOwnersIssueWithTheSmallestNumber) {
  const FrictionIssue later = tracked_issue(9, marker(kNow - 5000), true, kNow);
  const FrictionIssue earlier = tracked_issue(4, marker(kNow - 5000), true, kNow);
  // The larger number stands first in the list, so the smaller one has to replace an entry already
  // made.
  const auto actions = collect_friction(recent(3), {later, earlier}, kNow);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<FrictionUpdate>(actions[0]).iid, 4u);

  // Without its owner's label, or with a marker of no owner area, an issue tracks nothing: a
  // busy signature gets an issue of its own.
  FrictionIssue unowned = earlier;
  // The marker still says portal, so the owner label no longer agrees with it.
  unowned.labels = {"friction", "owner::corvexa"};
  FrictionIssue foreign = earlier;
  const std::string line = render_friction_marker(marker(kNow - 5000));
  foreign.description.replace(foreign.description.find(line), line.size(),
                              render_friction_marker(FrictionMarker{"core", kSig, 1, 1, 0, 0}));
  // With a matching owner label in place, only the missing entry in the planner's list of areas
  // can rule this marker out.
  foreign.labels.push_back("owner::core");
  for (const FrictionIssue& issue : {unowned, foreign}) {
    const auto created = collect_friction(recent(3), {issue}, kNow);
    // A single action shows that the untracked issue gets no write of its own beside the new one.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<FrictionCreate>(created[0]));
  }
}

TEST(CountFrictionActions, CountsEveryKindUnderItsName) {
  // Each kind is present even at 0, so a reader of the counts need not handle a missing name.
  EXPECT_EQ(count_friction_actions({}),
            (json{{"closed", 0}, {"created", 0}, {"noted", 0}, {"reopened", 0}, {"updated", 0}}));
  // The fields hardly matter here, since only the type of each action is counted: two updates of
  // different issues make 2.
  const std::vector<FrictionAction> actions{FrictionUpdate{1, ""}, FrictionNote{1, ""}, FrictionUpdate{2, ""},
                                            FrictionReopen{3, "", ""}};
  EXPECT_EQ(count_friction_actions(actions),
            (json{{"closed", 0}, {"created", 0}, {"noted", 1}, {"reopened", 1}, {"updated", 2}}));
}

}  // namespace
}  // namespace tavrel
