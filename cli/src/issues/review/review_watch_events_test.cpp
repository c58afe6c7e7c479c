/*
 * Runs the watch command against a fake GitLab and a fake clock, then checks the printed events,
 * the result record and the state file. The fixture seeds one set of issues and merge requests
 * that gives exactly five events, and the tests add faults or break the state folder from there.
 * Most of them first finish a good pass, so that a later failure can be shown to leave the stored
 * text alone. The last test calls the event and state functions directly, without the command.
 */
#include "cli/src/issues/review/review_watch_events.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/lines.hpp"
#include "testing/issues_lab_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using issues_lab::Args;

constexpr std::string_view kProject = "grp/app";

// The watch as the person (TAVREL_GITLAB_TOKEN) against the fake GitLab.
class WatchEvents : public issues_lab::IssuesLab {
 protected:
  // Issue 12 has two watched labels and so stands for two events, which with issue 13, the merge
  // and the breaker makes five.
  WatchEvents() {
    env_.set("TAVREL_GITLAB_TOKEN", "glpat-person-7Yt");
    gitlab_.add_token("glpat-person-7Yt", {{"id", 7}, {"username", "tavrel-ann"}});
    gitlab_.add_issue(kProject, 12, json{{"title", "Stuck"}, {"labels", {"agent::blocked", "alert"}}});
    gitlab_.add_issue(kProject, 13, json{{"title", "Ask"}, {"labels", {"needs::human"}}});
    gitlab_.add_merge_request(kProject, json{{"iid", 40}, {"state", "merged"}, {"title", "Fix"}, {"web_url", "https://gl/mr/40"}});
    // Four merge requests but two distinct revert branches: "revert-abc" repeats, and "revert"
    // lacks the dash. The expected key is therefore "breaker:2".
    for (const char* branch : {"revert-abc", "revert-abc", "revert-def", "revert"})
      gitlab_.add_merge_request(kProject, json{{"state", "closed"}, {"author", {{"username", "tavrel-merger"}}},
                                                {"source_branch", branch}});
  }
  // Two passes by default, so a plain run already shows that the second pass repeats nothing.
  Outcome watch(std::string passes = "2", std::string interval = "0") {
    return run_issues({"watch-events", "--project", std::string(kProject), "--passes", passes, "--interval-secs", interval});
  }
  // Skips the closing result record, which is no event. The tests count on the text holding the
  // latest run alone.
  std::vector<json> events() const {
    std::vector<json> found;
    for (const std::string_view line : text_lines(out_text_.text())) {
      const json record = json::parse(line);
      if (record.value("type", "") == "event") found.push_back(record);
    }
    return found;
  }
  std::filesystem::path state_file() const { return env_.temp().file("state/tavrel/coordwatch.json"); }
};

TEST_F(WatchEvents, EachEventOnceAlsoAcrossARestart) {
  ASSERT_EQ(watch(), 0);
  std::vector<std::string> keys;
  for (const json& event : events()) keys.push_back(event["key"]);
  // Pass order: the labels blocked, needs_human and alert, then merges, then the breaker.
  EXPECT_EQ(keys, (std::vector<std::string>{"blocked:#12", "needs_human:#13", "alert:#12", "merged:!40", "breaker:2"}));
  const json first = events()[0];
  EXPECT_EQ(first["data"]["iid"], 12);
  EXPECT_EQ(first["data"]["title"], "Stuck");
  EXPECT_TRUE(first["data"]["url"].is_string());
  EXPECT_EQ(first["kind"], "blocked");
  EXPECT_EQ(first["ts"], 1'800'000'000);
  EXPECT_EQ(events()[4]["data"], (json{{"days", 7}, {"reverts", 2}}));
  // Five events over two passes: the second found the same five keys and printed none.
  EXPECT_EQ(result(), (json{{"emitted", 5}, {"passes", 2}}));

  ASSERT_EQ(watch("0"), 0);  // a restart: nothing again, one pass
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(result(), (json{{"emitted", 0}, {"passes", 1}}));
  const auto state = read_file_text(state_file());
  ASSERT_TRUE(state);
  // The keys are stored sorted, unlike the order they were printed in, and `since` equals the
  // pass's `ts`.
  EXPECT_EQ(*state, R"({"seen":["alert:#12","blocked:#12","breaker:2","merged:!40","needs_human:#13"],"since":1800000000})");
}

TEST_F(WatchEvents, AnIntervalPastTheLongestWaitWaitsTheLongest) {
  // Two passes have one wait between them, hence a single sleep, and the largest 64-bit interval
  // is cut to the longest wait.
  ASSERT_EQ(watch("2", std::to_string(std::numeric_limits<std::uint64_t>::max())), 0);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(kLongestWaitSeconds)}));
}

// The merged and the merger's merge requests are read as lists: a success that is no list stops
// the watch as GitLab away does, where it was read as no merge and the window moved past it.
TEST_F(WatchEvents, AMergeRequestListThatIsNoListStopsTheWatchAndKeepsTheState) {
  // A good pass first, so there is a stored state whose text can be compared afterwards.
  ASSERT_EQ(watch("1"), 0);
  const std::string before = read_file_text(state_file()).value_or("");
  // An object, a number and a string, all valid JSON with status 200, so it is the shape alone
  // that fails.
  for (const char* body : {R"({"message":"rate limited"})", "3", R"("merge_requests")"}) {
    SCOPED_TRACE(body);
    gitlab_.fault("GET", "/merge_requests", testing::Reply{200, body});
    const auto failed = watch("1");
    gitlab_.clear_fault("GET", "/merge_requests");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 7);
    EXPECT_EQ(failed.error().message, "GitLab: /merge_requests did not answer a list");
    EXPECT_TRUE(events().empty());
    // Equal text means `since` has not moved either, so the next run asks for the same window.
    EXPECT_EQ(read_file_text(state_file()).value_or(""), before);
  }
}

TEST_F(WatchEvents, FailuresStopTheWatchAndKeepTheState) {
  ASSERT_EQ(watch("1"), 0);
  const std::string before = read_file_text(state_file()).value_or("");
  // The alert is read before the merge requests fail, so an empty event list below proves that a
  // pass prints all or nothing.
  gitlab_.add_issue(kProject, 14, json{{"title", "New"}, {"labels", {"alert"}}});
  gitlab_.fault("GET", "/merge_requests", testing::Reply{502, R"({"message":"502 Bad Gateway"})"});
  const auto failed = watch("1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 7);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(read_file_text(state_file()).value_or(""), before);

  // The state file cannot be replaced: the message names it with the system's cause alone.
  std::filesystem::remove(state_file());
  // A directory that is not empty now stands at the state file's path. Loading from it gives the
  // empty state, and the pass fails only when it saves.
  std::filesystem::create_directories(state_file() / "x");
  gitlab_.clear_fault("GET", "/merge_requests");
  const auto unwritable = watch("1");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code, 1);
  EXPECT_EQ(unwritable.error().message,
            "cannot write " + state_file().string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
  std::filesystem::remove_all(state_file());

  env_.unset("XDG_STATE_HOME").unset("HOME");
  // Counted before the run, to show that a missing state folder stops the watch before any
  // request.
  const std::size_t asked = gitlab_requests().size();
  const auto no_state = watch("1");
  ASSERT_FALSE(no_state);
  EXPECT_EQ(no_state.error().code, 2);
  EXPECT_EQ(no_state.error().message, "no state directory (HOME or XDG_STATE_HOME)");
  EXPECT_EQ(gitlab_requests().size(), asked);
  // The GitLab identity is settled first: without one, its own failure is the answer.
  env_.unset("TAVREL_GITLAB_TOKEN");
  const auto no_identity = watch("1");
  ASSERT_FALSE(no_identity);
  EXPECT_TRUE(no_identity.error().message.starts_with("no GitLab token")) << no_identity.error().message;
}

TEST(CoordinatorEvents, MergesBreakersAndFreshKeys) {
  // The iid must be a number; the text "40" gives no event.
  EXPECT_EQ(merged_mr_event(json{{"iid", "40"}}), std::nullopt);
  // Absent title and url appear as null instead of being left out.
  EXPECT_EQ(merged_mr_event(json{{"iid", 40}})->data, (json{{"iid", 40}, {"title", nullptr}, {"url", nullptr}}));
  const auto mrs = [](std::vector<const char*> branches) {
    json list = json::array();
    for (const char* branch : branches) list.push_back({{"source_branch", branch}});
    return list;
  };
  // One branch twice is still one revert, below the two a breaker needs.
  EXPECT_FALSE(revert_breaker_event(mrs({"revert-a1", "revert-a1"})));
  EXPECT_FALSE(revert_breaker_event(mrs({"revert-a1", "revert", "main"})));
  // "revert-" with nothing after it is exactly the shortest name that counts.
  EXPECT_EQ(revert_breaker_event(mrs({"revert-a1", "revert-"}))->key, "breaker:2");
  EXPECT_EQ(revert_breaker_event(mrs({"revert-a1", "revert-b2", "revert-c3"}))->key, "breaker:3");
  // "a" was seen before, and the second "b" is dropped despite its other kind, because only the
  // key is compared.
  const auto [fresh, seen] = split_fresh_events({"a"}, {{"a", "x", {}}, {"b", "x", {}}, {"b", "y", {}}});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].key, "b");
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));

  tavrel::testing::TempDir dir;
  EXPECT_EQ(load_coordwatch_state(dir.file("none.json")), CoordwatchState{});
  // The `since` of 3 is valid, but one bad key empties the whole state.
  EXPECT_EQ(load_coordwatch_state(dir.write("bad.json", R"({"seen":[1],"since":3})")), CoordwatchState{});
  // An unset `since` is written as null and must load as unset again.
  ASSERT_TRUE(save_coordwatch_state(CoordwatchState{{"k"}, std::nullopt}, dir.file("s.json")));
  EXPECT_EQ(read_file_text(dir.file("s.json")).value_or(""), R"({"seen":["k"],"since":null})");
  EXPECT_EQ(load_coordwatch_state(dir.file("s.json")), (CoordwatchState{{"k"}, std::nullopt}));
}

}  // namespace
}  // namespace tavrel
