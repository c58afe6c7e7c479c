/*
 * Runs the review convergence against an in-process fake GitLab and checks which next step comes
 * out. The fixture's tests set up notes, journal lines and herdr answers, then call `converge()`,
 * which builds a fresh input from that state and returns the outcome. Nothing is written back to
 * the journal by that call, so a test that wants an event remembered pushes it itself before
 * calling again. The last test skips the server and feeds a hand-built round straight to the
 * smaller functions.
 */
#include "cli/src/issues/review/review_convergence.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/work/work.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kConvergenceProject = "grp/repo";
constexpr std::uint64_t kMr = 7;
// The user ids tie a note to a vendor: SetUp registers each under its reviewer username, and
// `review()` signs notes with them.
constexpr std::uint64_t kOpenAi = 201, kGoogle = 202, kAnthropic = 203;
// A full 40-digit sha, since the review notes quote the whole head; the expected messages below
// show only its first ten digits, `0123abcdef`.
const std::string kConvergenceHead = "0123abcdef0123456789abcdef0123456789abcd";

// One FINDING line of a review note. The default path is the file the fixture's merge request
// changes, so the finding stays in scope; another path makes it fall outside the change.
std::string finding(std::string_view id, std::string_view path = "docs/a.md") {
  return "FINDING " + json{{"id", id}, {"path", path}, {"description", "wrong"}, {"fix", "right"}}.dump();
}

// The fake GitLab with the three reviewer identities, a merge request of the issue changing a
// docs file (tier 0), and an agents manifest of claude and codex.
class Convergence : public ::testing::Test {
 protected:
  void SetUp() override {
    gitlab_.accept_token("glpat-bot");
    gitlab_.add_user(json{{"id", kOpenAi}, {"username", "tavrel-reviewer-openai"}});
    gitlab_.add_user(json{{"id", kGoogle}, {"username", "tavrel-reviewer-google"}});
    gitlab_.add_user(json{{"id", kAnthropic}, {"username", "tavrel-reviewer-anthropic"}});
    // The innermost braces make an object and the pair around it an array, giving `{"changes":
    // [{"new_path": "docs/a.md"}]}`.
    gitlab_.set_merge_request_changes(kConvergenceProject, kMr, json{{"changes", {{{"new_path", "docs/a.md"}}}}});
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), kConvergenceProject, "glpat-bot", *client);
    // With claude as the author, codex is the only kind here that can review from another vendor.
    // Google has an identity but no agent, so tests can ask for more approvals than this setup can
    // supply.
    vars_["TAVREL_AGENTS_MANIFEST"] =
        dir_.write("agents.json", R"({"agents":[{"kind":"claude"},{"kind":"codex"}]})").string();
    // The author's claim. Its kind agrees with the `author_kind` that `converge()` passes, which
    // makes the anthropic reviewer the author's own vendor.
    journal_ = {{{"event", "claim"}, {"project", kConvergenceProject}, {"iid", 12}, {"kind", "claude"}, {"model", "claude-opus"}}};
  }
  // Notes pile up within a test and keep their order, which matters where only the newest ones are
  // read.
  void review(std::uint64_t author, std::string body) {
    gitlab_.add_merge_request_note(kConvergenceProject, kMr, json{{"author", {{"id", author}}}, {"body", std::move(body)}});
  }
  // A recorded start of the codex seat. Its agent name and tab agree with the default
  // `herdr_list_` and `herdr_state_`, so the reviewer counts as alive until a test changes one of
  // them. `ts` is in seconds on the same clock as `now_`.
  json start_event(std::uint64_t ts, std::string sha = kConvergenceHead) {
    return {{"event", "review_start"}, {"project", kConvergenceProject}, {"iid", 12}, {"kind", "codex"}, {"sha", sha},
            {"round", 1}, {"agent_name", "repo-12-review"}, {"label", "review"}, {"model", "default"},
            {"lens", "general"}, {"tab", "t1"}, {"ts", ts}};
  }
  ReviewOutcome converge(std::vector<std::string> labels = {}, std::uint32_t max_rounds = 3) {
    const Env env(vars_, "/");
    // The plan pass is new for each call while `identities_` lives in the fixture, so repeated
    // calls behave like several issues of one run sharing the identity lookup.
    ReviewPlanPass pass;
    ConvergeInput input{api_, env, pass, identities_};
    input.project = std::string(kConvergenceProject);
    input.iid = 12;
    input.mr_iid = kMr;
    input.head = kConvergenceHead;
    input.labels = std::move(labels);
    input.author_kind = "claude";
    input.author_user_id = 100;
    input.max_rounds = max_rounds;
    input.journal = journal_;
    input.now = now_;
    // Every agent name gets the same state. Both lambdas read the members when called, so a test
    // changes herdr's answer by assigning the member between two calls.
    input.herdr = [this](std::string_view) -> std::expected<HerdrAgentState, std::string> { return herdr_state_; };
    input.herdr_list = [this] { return herdr_list_; };
    return converge_reviews(input);
  }

  // The order of these members matters: the server is built from the CA and the fake GitLab from
  // the server, and destruction runs the other way round.
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeGitlab gitlab_{server_};
  testing::TempDir dir_;
  GitLabApi api_;
  Env::Vars vars_;
  ReviewerIdentityCache identities_;
  std::vector<json> journal_;
  std::int64_t now_ = 10000;
  HerdrAgentState herdr_state_{"t1", "working"};
  // An empty `agents` array means herdr answered and lists nobody; `nullopt` means herdr could not
  // be asked. The two lead to different outcomes.
  std::optional<json> herdr_list_ = json{{"agents", json::array({{{"name", "repo-12-review"}}})}};
};

TEST_F(Convergence, ApprovalsConvergeOrSayWhatIsMissing) {
  review(kOpenAi, "REVIEW " + kConvergenceHead + " APPROVE model=default lens=general available=openai");
  review(kAnthropic, "REVIEW " + kConvergenceHead + " APPROVE model=claude-sonnet lens=general available=none");  // not trusted
  const auto converged = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewConverged>(converged));
  // The model tells the two notes apart: `default` is the openai approval, `claude-sonnet` would
  // be the one from the author's vendor.
  EXPECT_EQ(std::get<ReviewConverged>(converged).approval.model, "default");

  // Tier 1 needs two vendors; only codex can review here and it answered: blocked for a person.
  journal_.push_back(start_event(9000));
  // The label lifts the tier above the 0 that the docs path gives, and the required approvals go
  // from one to two.
  const auto one_of_two = converge({"tier::1"});
  ASSERT_TRUE(std::holds_alternative<ReviewBlocked>(one_of_two));
  EXPECT_EQ(std::get<ReviewBlocked>(one_of_two).message,
            "1 of 2 required approval(s) count at tier 1, and every reviewer answered");
  // The identities were looked up once for the run.
  std::size_t user_reads = 0;
  for (const auto& request : server_.requests()) user_reads += request.path == "/api/v4/users";
  // One read for each of the three vendors, although `converge()` ran twice; a second lookup would
  // make it six.
  EXPECT_EQ(user_reads, 3u);
}

// The merge request's notes are read as a list: a success that is no list is GitLab away, where
// it was read as no verdict and the reviewers were taken as silent.
TEST_F(Convergence, NotesThatAreNoListAreAnErrorNotSilence) {
  // A valid approval is in place, so the outcome would be convergence if the faulty answer were
  // passed over.
  review(kOpenAi, "REVIEW " + kConvergenceHead + " APPROVE model=default lens=general available=openai");
  // An object, a number and a string: all valid JSON under status 200, so neither the status nor
  // the parser catches them, only the check for a list.
  for (const char* body : {R"({"message":"rate limited"})", "3", R"("notes")"}) {
    SCOPED_TRACE(body);
    gitlab_.fault("GET", "/merge_requests/7/notes", testing::Reply{200, body});
    const auto outcome = converge();
    gitlab_.clear_fault("GET", "/merge_requests/7/notes");
    ASSERT_TRUE(std::holds_alternative<CommandError>(outcome));
    EXPECT_EQ(std::get<CommandError>(outcome).code, 7);
    EXPECT_EQ(std::get<CommandError>(outcome).message, "GitLab: /merge_requests/7/notes did not answer a list");
  }
}

TEST_F(Convergence, ARenameOutOfATierThreePathIsATierThreeChange) {
  // The gate counts both sides of a rename: so does the round, or it converges on one approval
  // where the gate wants two.
  gitlab_.set_merge_request_changes(
      kConvergenceProject, kMr,
      json{{"changes", {{{"old_path", "infra/secrets/x"}, {"new_path", "docs/a.md"}, {"renamed_file", true}}}}});
  review(kOpenAi, "REVIEW " + kConvergenceHead + " APPROVE model=default lens=general available=openai");
  journal_.push_back(start_event(9000));
  // No label is passed, so the tier 3 in the message can come only from the old path; `docs/a.md`
  // alone is tier 0 and would converge on this one approval.
  const auto outcome = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewBlocked>(outcome));
  EXPECT_EQ(std::get<ReviewBlocked>(outcome).message,
            "1 of 2 required approval(s) count at tier 3, and every reviewer answered");
}

TEST_F(Convergence, ChangeRequestsGiveOneFixPassPerLens) {
  review(kOpenAi, "REVIEW " + kConvergenceHead + " CHANGES model=default lens=general\n" + finding("F1") + "\n" +
                      finding("F2", "src/elsewhere.cpp"));
  // The cases differ in the `fix_round` lines. One for the current head leaves it in round 1,
  // already handed to the author. One for the older head `aaaa` puts the current head in round 2:
  // past a limit of 1, but within 3, where the lens recorded as fixed is what blocks.
  struct Case {
    const char* name;
    std::vector<json> journal;
    std::uint32_t max_rounds;
    std::string outcome;  // "fix pass" or the message
  } cases[] = {
      {"the first change request", {}, 3, "fix pass"},
      {"the head already went back",
       {{{"event", "fix_round"}, {"project", kConvergenceProject}, {"iid", 12}, {"sha", kConvergenceHead}}},
       3,
       "changes requested on 0123abcdef (round 1): waiting for the author's push"},
      {"past --max-rounds",
       {{{"event", "fix_round"}, {"project", kConvergenceProject}, {"iid", 12}, {"sha", "aaaa"}}},
       1,
       "the review did not converge: changes were still requested in round 2, past --max-rounds 1"},
      {"the lens had its fix pass",
       {{{"event", "fix_round"}, {"project", kConvergenceProject}, {"iid", 12}, {"sha", "aaaa"}, {"lenses", {"general"}}}},
       3,
       "the general review asked for changes again after the one fix pass it gets (head 0123abcdef); unresolved "
       "findings: F1"},
  };
  const std::vector<json> base = journal_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the claim alone, so the `fix_round` of one case does not count as a
    // round in the next.
    journal_ = base;
    journal_.insert(journal_.end(), c.journal.begin(), c.journal.end());
    const auto outcome = converge({}, c.max_rounds);
    if (c.outcome == "fix pass") {
      ASSERT_TRUE(std::holds_alternative<ReviewFixPass>(outcome));
      const auto& fix = std::get<ReviewFixPass>(outcome);
      EXPECT_EQ(fix.round, 1u);
      EXPECT_EQ(fix.lenses, std::vector<std::string>{"general"});
      ASSERT_EQ(fix.findings.size(), 1u);  // the other finding's file is not in the change
      EXPECT_EQ(fix.findings[0].id, "F1");
    } else if (std::holds_alternative<ReviewWaiting>(outcome)) {
      EXPECT_EQ(std::get<ReviewWaiting>(outcome).message, c.outcome);
    } else {
      ASSERT_TRUE(std::holds_alternative<ReviewBlocked>(outcome));
      EXPECT_EQ(std::get<ReviewBlocked>(outcome).message, c.outcome);
    }
  }
}

// One running story: journal, notes and herdr state carry over from step to step, so the order of
// the steps is part of the test.
TEST_F(Convergence, SilentMalformedAndLostReviewers) {
  // Nobody started yet: a new round with the codex seat.
  auto outcome = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewNextRound>(outcome));
  EXPECT_EQ(std::get<ReviewNextRound>(outcome).slots.size(), 1u);
  EXPECT_EQ(std::get<ReviewNextRound>(outcome).round, 1u);

  // Started and working: waiting for its verdict.
  journal_.push_back(start_event(9000));
  outcome = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewWaiting>(outcome));
  EXPECT_EQ(std::get<ReviewWaiting>(outcome).message,
            "waiting for review verdicts on 0123abcdef (round 1): codex/default/general");

  // Done in its tab past 600 s: nudged.
  herdr_state_ = HerdrAgentState{"t1", "done"};
  // Now is 10000 and the start was at 9000, so 1000 s have passed. The age was the same while the
  // agent was still `working`; the change to `done` is what brings the nudge.
  outcome = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewerPrompt>(outcome));
  // This event is not put in the journal, which is why the nudge is still due further down.
  EXPECT_EQ(std::get<ReviewerPrompt>(outcome).event["event"], "review_idle_nudge");

  // A malformed CHANGES note: asked once for a corrected one.
  review(kOpenAi, "REVIEW " + kConvergenceHead + " CHANGES model=default lens=general\nFINDING {broken");
  outcome = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewerPrompt>(outcome));
  const ReviewerPrompt reprompt = std::get<ReviewerPrompt>(outcome);
  EXPECT_EQ(reprompt.event["event"], "review_reprompt");
  EXPECT_TRUE(reprompt.prompt.starts_with("Your CHANGES note on `" + kConvergenceHead + "` is malformed (a FINDING line"));
  // Journaling the event is what uses up the single re-prompt; the next call then falls through to
  // the nudge.
  journal_.push_back(reprompt.event);
  outcome = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewerPrompt>(outcome));
  EXPECT_EQ(std::get<ReviewerPrompt>(outcome).event["event"], "review_idle_nudge");  // no second re-prompt

  // The agent is gone from herdr: lost, and started again.
  herdr_list_ = json{{"agents", json::array()}};
  // `herdr_state_` still says `done`, which earlier gave a nudge, so the search for lost reviewers
  // takes precedence over the follow-ups.
  outcome = converge();
  ASSERT_TRUE(std::holds_alternative<ReviewNextRound>(outcome));
  const auto& next = std::get<ReviewNextRound>(outcome);
  ASSERT_EQ(next.lost.size(), 1u);
  EXPECT_EQ(next.lost[0]["event"], "review_lost");
  EXPECT_EQ(next.lost[0]["agent_name"], "repo-12-review");
  // The restart stays in round 1, as the head has not changed.
  EXPECT_EQ(next.lost[0]["round"], 1);
  // Once journaled it is not handed over again; herdr not answering judges nobody lost.
  journal_.push_back(next.lost[0]);
  // The outcome is still a next round, so the slot is started again even though its loss is
  // already on record.
  EXPECT_TRUE(std::get<ReviewNextRound>(converge()).lost.empty());
  herdr_list_ = std::nullopt;
  EXPECT_FALSE(std::holds_alternative<ReviewNextRound>(converge()));
}

TEST_F(Convergence, AReviewerStartedWithoutATabIsStillWatchedWhenOverdue) {
  json start = start_event(1000);
  start["tab"] = nullptr;
  journal_.push_back(start);
  // 360 minutes after the start at 1000, that is 22600; the wait of 21600 s gives the
  // `waited_minutes` of 360 below.
  now_ = 1000 + 360 * 60;
  herdr_state_ = HerdrAgentState{std::nullopt, "idle"};
  const auto outcome = converge();
  ASSERT_TRUE(std::holds_alternative<StallStep>(outcome));
  const StallStep& step = std::get<StallStep>(outcome);
  EXPECT_EQ(step.step, StallStep::Step::kObservation);
  EXPECT_EQ(step.event["run_tab"], nullptr);
  EXPECT_EQ(step.event["waited_minutes"], 360);
}

TEST_F(Convergence, OnlyTheNewest100NotesCount) {
  review(kOpenAi, "REVIEW " + kConvergenceHead + " APPROVE model=default lens=general");
  // With the approval that makes 101 notes, pushing the approval, the oldest, just out of the
  // newest 100. With 99 of these it would still be read.
  for (int i = 0; i < 100; ++i) review(100, "progress " + std::to_string(i));
  EXPECT_TRUE(std::holds_alternative<ReviewNextRound>(converge()));
}

TEST(ConvergenceParts, LostSlotsToleratedLensesAndFindings) {
  ReviewRound round;
  round.project = "g/p";
  round.iid = 42;
  round.head = kConvergenceHead;
  const ReviewerSlot general{"claude", ModelChoice{"claude-sonnet", "sonnet", std::nullopt}, "review", std::nullopt, Lens::kGeneral};
  const ReviewerSlot scope{"claude", ModelChoice{"claude-sonnet", "sonnet", std::nullopt}, "review2", std::nullopt, Lens::kSecurityScope};
  ReviewVerdict approval{.head = kConvergenceHead, .verdict = Verdict::kApprove, .lens = Lens::kGeneral, .model = "claude-sonnet",
                         .available = std::vector<std::string>{}, .note_id = 5};
  round.pairs = {VotedVerdict{vote_of_verdict(approval, "anthropic"), approval}};
  round.votes = {round.pairs[0].vote};
  round.tally = tally_votes(round.votes, std::string("anthropic"), std::string("claude-opus"), true);
  // One approval is present and two are required, so convergence below can come only from
  // tolerating the lost lens.
  round.required_approvals = 2;
  const std::vector<json> lost = {{{"event", "review_lost"}, {"lens", "security-scope"}, {"model", "claude-sonnet"}}};
  // Spaces around a word are trimmed, and both the empty entry and the unknown word drop out.
  EXPECT_EQ(parse_lens_list(" security-scope, ,bogus"), std::vector<Lens>{Lens::kSecurityScope});
  const Env tolerant({{"TAVREL_DISPATCH_REVIEW_ALLOW_FAILURE", " security-scope, ,bogus"}}, "/");
  ASSERT_TRUE(converge_without_lost_reviewer(round, tolerant, {general, scope}, lost));
  // Each refusal removes one condition: no tolerated lens in the environment, then no lost
  // reviewer, then a change request in the tally.
  EXPECT_FALSE(converge_without_lost_reviewer(round, Env(), {general, scope}, lost));
  EXPECT_FALSE(converge_without_lost_reviewer(round, tolerant, {general, scope}, {}));
  // The approval vote is reused as the entry; its presence among the changes is enough to refuse.
  round.tally.changes.push_back(round.votes[0]);
  EXPECT_FALSE(converge_without_lost_reviewer(round, tolerant, {general, scope}, lost));

  // A slot without a start goes back to be started; a closed session without its vote too, unreported.
  round.tally.changes.clear();
  // Only the second slot has a start, and its agent name is the one the `review_closed` line
  // carries. That match makes it a closed session rather than a lost one, although herdr lists
  // nobody.
  round.starts = {ReviewRun{kConvergenceHead, "review2", "claude", "claude-sonnet", "security-scope", "p-42-review2"}};
  round.journal = {{{"event", "review_closed"}, {"project", "g/p"}, {"iid", 42}, {"sha", kConvergenceHead}, {"agent_name", "p-42-review2"}}};
  const auto found = find_lost_reviewers(round, {general, scope}, [] { return json::array(); });
  EXPECT_TRUE(found.events.empty());
  EXPECT_EQ(found.to_start.size(), 2u);
  // Without a recorded start the name is built from the last part of `g/p`, the issue number and
  // the slot's label.
  EXPECT_EQ(reviewer_agent_name(round, general, std::nullopt), worktree_label("p", "42-review"));

  // F1 survives because `./src/a.cpp` matches `src/a.cpp`. F2 is the same finding once path and
  // text are trimmed, F3 has a blank description and lies outside the paths, and F4 is in scope
  // but refuted.
  const ReviewVerdict changes{.head = kConvergenceHead, .verdict = Verdict::kChanges,
                              .findings = {kit::Finding{"F1", "./src/a.cpp", 3, " wrong ", "fix"},
                                           kit::Finding{"F2", "src/a.cpp", 3, "wrong", "fix"},
                                           kit::Finding{"F3", "src/b.cpp", std::nullopt, "  ", "fix"},
                                           kit::Finding{"F4", "src/c.cpp", std::nullopt, "refuted", "fix"}},
                              .refuted = {"F4"}};
  const auto unresolved = unresolved_findings({changes}, std::vector<std::string>{"src/a.cpp", "src/c.cpp"});
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0].id, "F1");
  EXPECT_EQ(change_tier({}, false), 0);
  // The docs path gives 0 and the dependency change adds one; in the next check the path already
  // gives 3 and the cap holds it there.
  EXPECT_EQ(change_tier({"docs/a.md"}, true), 1);
  EXPECT_EQ(change_tier({"infra/secrets/x"}, true), 3);
  EXPECT_EQ(trusted_reviewer_ids({{"openai", 9}, {"anthropic", 3}, {"google", 4}}, "claude"), (std::vector<std::uint64_t>{4, 9}));
  // `opencode` matches none of these vendors, so no identity is left out, whereas `claude` above
  // removes anthropic's id 3.
  EXPECT_EQ(trusted_reviewer_ids({{"openai", 9}, {"anthropic", 3}}, "opencode"), (std::vector<std::uint64_t>{3, 9}));
}

}  // namespace
}  // namespace tavrel
