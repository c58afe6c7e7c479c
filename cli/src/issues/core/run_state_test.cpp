// The run state folded from an issue's journal events, the live-author test, and the failure
// class and fingerprint of an agent's failure text.

#include "cli/src/issues/core/run_state.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// The three identifying keys are written after the caller's fields, so they win over the same keys
// in `fields`; a test that needs another project, or an iid of another type, builds its event by
// hand.
json issue_event(std::string_view name, json fields = json::object()) {
  fields["event"] = name;
  fields["project"] = "g/p";
  fields["iid"] = 5;
  return fields;
}

// The first "start" comes before the claim and leaves nothing behind. The last three events must
// change nothing: "would_claim" is no claim, the next has its iid as the string "5" instead of a
// number, and the last belongs to project "g/q". Were one of them taken for a claim, the kind
// would be "claude" and the worktree would be lost.
TEST(ReplayIssueRunState, FoldsTheAuthorFromTheLastClaim) {
  const std::vector<json> events = {
      issue_event("start", {{"worktree", "/old"}, {"agent_name", "old"}}),
      issue_event("claim", {{"kind", "codex"}, {"model", "m1"}, {"model_arg", "a1"}, {"reasoning", "xhigh"}}),
      issue_event("author_model", {{"model", "m2"}}),
      issue_event("start", {{"agent_name", "ag"}, {"worktree", "/wt"}, {"pane", "p1"}, {"branch", "5-b"}}),
      issue_event("author_restart", {{"pane", "p2"}}),
      issue_event("would_claim", {{"kind", "claude"}}),
      {{"event", "claim"}, {"project", "g/p"}, {"iid", "5"}, {"kind", "claude"}},
      {{"event", "claim"}, {"project", "g/q"}, {"iid", 5}, {"kind", "claude"}},
  };
  const IssueRunState state = replay_issue_run_state(events, "g/p", 5);
  EXPECT_EQ(state.kind, "codex");
  EXPECT_EQ(state.model, "m2");
  // "author_model" carried a model but no argument, so the claim's "a1" is dropped with "m1": an
  // argument belongs to the model it was journaled with and must not outlive it.
  EXPECT_EQ(state.model_arg, std::nullopt);
  EXPECT_EQ(state.reasoning, ReasoningEffort::kXhigh);
  EXPECT_EQ(state.agent_name, "ag");
  EXPECT_EQ(state.worktree, "/wt");
  // The restart names only a pane, so "p1" gives way to "p2" while the agent name, worktree and
  // branch of the start stay.
  EXPECT_EQ(state.pane, "p2");
  EXPECT_EQ(state.branch, "5-b");

  // A second claim starts over: the worktree of the first run is gone.
  auto again = events;
  // The replay begins at the last claim, and this one has no "start" after it, so nothing of the
  // earlier author may show through.
  again.push_back(issue_event("claim", {{"kind", "claude"}}));
  EXPECT_EQ(replay_issue_run_state(again, "g/p", 5).worktree, std::nullopt);
}

// A value the replay can't read becomes no value, not an error. Reasoning must be a string in the
// exact lower-case spelling, so "High" and 3 both give none. A gateway must be an object of kind
// "pellow"; its model is read from "model" or from "mode", and a missing session gives an empty
// string while the gateway itself is kept.
TEST(ReplayIssueRunState, ReasoningAndGatewayOfTheClaim) {
  struct Case {
    json claim;
    std::optional<ReasoningEffort> reasoning;
    std::optional<GatewaySession> gateway;
  } cases[] = {
      {{{"reasoning", "low"}}, ReasoningEffort::kLow, std::nullopt},
      {{{"reasoning", "High"}}, std::nullopt, std::nullopt},
      {{{"reasoning", 3}}, std::nullopt, std::nullopt},
      {{{"gateway", {{"kind", "pellow"}, {"model", "g"}}}}, std::nullopt, GatewaySession{"g", ""}},
      {{{"gateway", {{"kind", "pellow"}, {"model", "g"}, {"session", "s"}}}}, std::nullopt, GatewaySession{"g", "s"}},
      // As the dispatcher's claim writes it.
      {{{"gateway", {{"kind", "pellow"}, {"mode", "org/m"}, {"session", "s"}}}}, std::nullopt, GatewaySession{"org/m", "s"}},
      {{{"gateway", {{"kind", "other"}, {"model", "g"}}}}, std::nullopt, std::nullopt},
      {{{"gateway", "pellow"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim.dump());
    const IssueRunState state = replay_issue_run_state({issue_event("claim", c.claim)}, "g/p", 5);
    EXPECT_EQ(state.reasoning, c.reasoning);
    EXPECT_EQ(state.gateway, c.gateway);
  }
}

// Each event changes only the kinds it names, so the result is a merge and not the last event's
// map. Entries that are not objects ("bad") or have no room ("roomless") are left out, and an
// event whose quotas are an array is passed over whole.
TEST(ReplayIssueRunState, QuotaEntriesComeFromTheRunsVendorChoices) {
  const auto choice = [](json quotas) { return issue_event("vendor_choice", {{"quotas", std::move(quotas)}}); };
  const json exhausted{{"room", "exhausted"}, {"until", "2027-01-02T03:00:00Z"}, {"remaining", nullptr}};
  const std::vector<json> events = {
      choice({{"claude", exhausted}}),  // before the claim: another run's
      issue_event("claim", {{"kind", "claude"}}),
      choice({{"claude", exhausted}, {"codex", exhausted}}),
      // A later reading of a kind replaces the earlier; a kind it does not name keeps its own.
      choice({{"claude", {{"room", "ok"}, {"until", nullptr}, {"remaining", 9}}}}),
      choice({{"gemini", {{"room", "low"}, {"until", "soon"}}}, {"bad", "exhausted"}, {"roomless", json::object()}}),
      choice(json::array({exhausted})),
      // The author's vendor choice names no issue: it is not this run's.
      {{"event", "vendor_choice"}, {"project", "g/p"}, {"quotas", {{"claude", exhausted}}}},
  };
  const IssueRunState state = replay_issue_run_state(events, "g/p", 5);
  // Claude was exhausted and then "ok", so its reset time goes with the old reading. Codex keeps
  // its only reading, with 2027-01-02T03:00:00Z turned into 1798858800 seconds since the epoch.
  // Gemini's "soon" is no time: the room "low" is kept and the reset time is empty.
  const std::map<std::string, QuotaEntry, std::less<>> want = {
      {"claude", {"ok", std::nullopt}},
      {"codex", {"exhausted", 1798858800}},
      {"gemini", {"low", std::nullopt}},
  };
  EXPECT_EQ(state.quotas, want);
  EXPECT_TRUE(state.quotas.at("codex").limited());
  EXPECT_FALSE(state.quotas.at("gemini").limited());
}

// Slots are keyed by label, so a second "review" start takes the place of the first, while the
// review runs form a history that keeps both heads. A start with "how" set to "prompted again"
// updates a slot that exists and is not counted as a new review.
TEST(ReplayIssueRunState, ReviewSlotsRunsRoundsAndVerdicts) {
  const std::vector<json> events = {
      issue_event("claim"),
      issue_event("review_start", {{"label", "review"}, {"kind", "codex"}, {"agent_name", "r1"}, {"tab", "t1"},
                                   {"model", "m"}, {"lens", "general"}, {"sha", "aaa"}}),
      issue_event("review_start", {{"label", "review"}, {"kind", "claude"}, {"agent_name", "r2"}, {"tab", "t2"}}),
      issue_event("review_start", {{"how", "prompted again"}, {"agent_name", "r3"}, {"model", "m9"}}),
      issue_event("review_start", {{"label", "sec"}, {"kind", "codex"}, {"sha", "bbb"}}),
      issue_event("fix_round", {{"lenses", json::array({"general", 3, "security-scope"})}, {"sha", "ccc"}}),
      issue_event("gate_round", {{"sha", "ddd"}}),
      issue_event("gate_round"),
      issue_event("review_approve", {{"sha", "eee"}}),
  };
  const IssueRunState state = replay_issue_run_state(events, "g/p", 5);
  // Four "review_start" events give two slots: three of them land in "review", and one opens
  // "sec".
  ASSERT_EQ(state.slots.size(), 2u);
  // The re-prompt kept the second review's kind and tab, took its model only where none was,
  // and cleared the lens.
  EXPECT_EQ(state.slots[0], (ReviewSlot{"review", "claude", "m9", std::nullopt, "r3", "t2", std::nullopt}));
  EXPECT_EQ(state.slots[1], (ReviewSlot{"sec", "codex", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt}));
  // The last new review had no tab: the current reviewer has none.
  EXPECT_EQ(state.reviewer_kind, "codex");
  EXPECT_EQ(state.reviewer_tab, std::nullopt);
  // A run is recorded only for a start that names a sha: the "claude" review and the re-prompt
  // have none, which leaves "aaa" and "bbb". The first run still shows "codex" and "r1" although
  // its slot was since overwritten.
  EXPECT_EQ(state.review_runs,
            (std::vector<ReviewRun>{{"aaa", "review", "codex", "m", "general", "r1"},
                                    {"bbb", "sec", "codex", std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(state.reviewed_shas, (std::vector<std::string>{"aaa", "bbb"}));
  // The number 3 among the lenses is skipped, and the strings around it are kept in order.
  EXPECT_EQ(state.lenses, (std::vector<std::string>{"general", "security-scope"}));
  EXPECT_EQ(state.fix_shas, std::vector<std::string>{"ccc"});
  EXPECT_EQ(state.gate_shas, std::vector<std::string>{"ddd"});
  // One fix round and two gate rounds make 3. The gate round without a sha counts here but adds
  // nothing to `gate_shas`, so the rounds can't be derived from the sha lists.
  EXPECT_EQ(state.rounds, 3u);
  EXPECT_EQ(state.last_verdict, (LastVerdict{"APPROVE", "eee"}));

  // Without a label the slot falls back to "review", and without a sha there is a slot but no
  // review run.
  const IssueRunState unlabelled = replay_issue_run_state({issue_event("review_start", {{"kind", "x"}})}, "g/p", 5);
  ASSERT_EQ(unlabelled.slots.size(), 1u);
  EXPECT_EQ(unlabelled.slots[0].label, "review");
  EXPECT_TRUE(unlabelled.review_runs.empty());
}

// Each case breaks one condition or moves it. A cleanup ends a run only when it follows the last
// claim, so claim, cleanup, claim, start is live again. The worktree has to exist on disk, which
// is why the live cases use a real temporary folder.
TEST(HasLiveAuthorRun, NeedsAClaimNoCleanupAndTheWorktreeOnDisk) {
  testing::TempDir dir;
  const std::string worktree = dir.mkdir("wt").string();
  const json claim = issue_event("claim");
  const json start = issue_event("start", {{"worktree", worktree}});
  struct Case {
    std::string name;
    std::vector<json> events;
    bool live;
  } cases[] = {
      {"claimed and started", {claim, start}, true},
      {"never claimed", {start}, false},
      {"cleaned up", {claim, start, issue_event("cleanup")}, false},
      {"cleaned up before the last claim", {claim, issue_event("cleanup"), claim, start}, true},
      {"worktree gone", {claim, issue_event("start", {{"worktree", dir.file("gone").string()}})}, false},
      {"no worktree", {claim}, false},
  };
  // The same runs as issues of one journal, their events interleaved, found in one walk.
  std::vector<json> journal;
  std::vector<std::uint64_t> live;
  // Takes the first event of every case, then the second, and so on, so that the issues' events
  // alternate while each issue keeps its own order. Four is the length of the longest case: a
  // longer one needs a higher bound, or its last events never reach the journal.
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (k < cases[i].events.size()) {
        json event = cases[i].events[k];
        // Replaces the 5 that `issue_event` set, giving every case its own issue: case 0 becomes
        // issue 10, case 3 becomes issue 13.
        event["iid"] = 10 + i;
        journal.push_back(std::move(event));
      }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(has_live_author_run(cases[i].events, "g/p", 5), cases[i].live);
    if (cases[i].live) live.push_back(10 + i);
  }
  // Shares iid 10 with the first live case but belongs to another project. If the walk grouped by
  // iid alone, issue 10 would end up with the worktree "/elsewhere".
  journal.push_back(json{{"event", "start"}, {"project", "g/other"}, {"iid", 10}, {"worktree", "/elsewhere"}});
  std::vector<std::uint64_t> found;
  for (const LiveAuthorRun& run : live_author_runs(journal, "g/p")) {
    found.push_back(run.iid);
    // The single walk must agree with a replay of the same issue from the whole journal.
    EXPECT_EQ(run.state.worktree, replay_issue_run_state(journal, "g/p", run.iid).worktree) << run.iid;
  }
  // Sorting leaves the comparison to which issues were found, whatever order they came in.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, live);
}

// Where a text fits several rules the order decides: "rate limit hit; context window full" has a
// transient and a budget phrase, and budget wins. A server status needs one of the leading words
// and exactly three digits starting with 5, so "status 5000", "code 5a3" and "got 503" all fall
// through to deterministic, as the empty text does.
TEST(ClassifyAgentFailure, BudgetBeforeTransientBeforeServerStatus) {
  struct Case {
    std::string text;
    AgentFailureClass cls;
  } cases[] = {
      {"PROMPT IS TOO LONG for this model", AgentFailureClass::kBudgetExhausted},
      {"rate limit hit; context window full", AgentFailureClass::kBudgetExhausted},
      {"networking trouble", AgentFailureClass::kTransient},
      // Lower case is Unicode's: the Kelvin sign is a capital K.
      {"TO\u212AEN LIMIT reached", AgentFailureClass::kBudgetExhausted},
      {"NETWOR\u212A unreachable", AgentFailureClass::kTransient},
      {"the request timed out", AgentFailureClass::kTransient},
      {"http 503", AgentFailureClass::kTransient},
      {"status: 502", AgentFailureClass::kTransient},
      {"http 404", AgentFailureClass::kDeterministic},
      {"status 5000", AgentFailureClass::kDeterministic},
      {"code 5a3", AgentFailureClass::kDeterministic},
      {"got 503", AgentFailureClass::kDeterministic},
      {"", AgentFailureClass::kDeterministic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_agent_failure(c.text), c.cls);
  }
}

// Both texts reduce to the same one before hashing: 1234 and 99, the two hex ids, and 3 and 12
// differ only in parts that are normalized away. The same failure therefore keeps its fingerprint
// from one attempt to the next.
TEST(FailureFingerprint, IgnoresNumbersAndIdsButNotTheStep) {
  const std::string a = failure_fingerprint("start", AgentFailureClass::kDeterministic,
                                            "build 1234 failed at deadbeef1234567 after 3 tries");
  const std::string b = failure_fingerprint("start", AgentFailureClass::kDeterministic,
                                            "build 99 failed at 0123456789abcdef after 12 tries");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, failure_fingerprint("blocked", AgentFailureClass::kDeterministic, "build 1 failed at deadbeef1 after 3 tries"));
  // Only a leading part of the text is hashed: what comes after the first 200 characters makes no
  // difference here.
  const std::string long_text(200, 'x');
  EXPECT_EQ(failure_fingerprint("s", AgentFailureClass::kTransient, long_text + "tail one"),
            failure_fingerprint("s", AgentFailureClass::kTransient, long_text + "tail two"));

  // The event starts with a stale class to show that it is overwritten; the comparison of the
  // whole object also proves that no other key is added.
  json event = {{"class", "old"}};
  auto [fingerprint, cls] = agent_failure_fingerprint(event, "ci_fix_round", "HTTP 502 from the runner");
  EXPECT_EQ(cls, AgentFailureClass::kTransient);
  EXPECT_EQ(event, (json{{"class", "transient"}, {"fingerprint", fingerprint}}));
  EXPECT_EQ(failure_fingerprint_suffix("ci_fix_round", "HTTP 502 from the runner"),
            " Failure fingerprint `" + fingerprint + "` (step ci_fix_round, class transient): retried as before.");
  // The 35 characters skipped are the 22 up to and including the opening backquote, the 12 digits
  // of the fingerprint and the closing backquote, so the comparison begins at " (step".
  EXPECT_EQ(failure_fingerprint_suffix("start", "token limit").substr(35),
            " (step start, class budget-exhausted): too big for one session: a planner can split it.");
}

}  // namespace
}  // namespace tavrel
