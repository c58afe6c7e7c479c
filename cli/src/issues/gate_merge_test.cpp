// The merging steps of a `--merge` gate pass against the fake GitLab: which eligible merge
// requests merge under the stop, the breakers, the caps and the one-per-area rule, what each
// merge leaves behind, the hand-backs, the one rebase and re-arm, and the hourly summary note.

#include "cli/src/issues/gate_merge.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/gate_rebase.hpp"
#include "cli/src/issues/gate_summary.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using testing::Reply;

const std::string kProject = "g/p";
const std::string kToken = "glpat-merger-Zz9";

// A full-length sha of one repeated letter; the event texts shorten it to ten, as in aaaaaaaaaa.
std::string sha_of(char c) { return std::string(40, c); }

// Parses one JSON value per line. A file that doesn't exist gives an empty list, so a test can
// expect that no event was written.
std::vector<json> read_lines(const std::filesystem::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  // The journal's isolation file puts an "ARGS -t <tag>" line before each event.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && !line.starts_with("ARGS ")) lines.push_back(json::parse(line));
  return lines;
}

// Gives each test a fake GitLab on a loopback server, a fake clock and a journal file in a
// temporary folder. add creates both sides of a merge request, the entry on the server and the
// gate's candidate, and merge runs merge_eligible over such candidates in a newly built context.
// Tests change env_, args_ or the fake's answers first, then look at the outcome, the notes, the
// journal and the requests. server_ is declared before gitlab_, which takes it in its constructor.
class GateMergeTest : public ::testing::Test {
 protected:
  GateMergeTest() : gitlab_(server_) {
    gitlab_.add_token(kToken, {{"id", 300}, {"username", "tavrel-merger"}});
    // The tests read back the notes that a merge leaves, so the fake has to keep what is posted to
    // it.
    gitlab_.keep_posted_notes();
    // Journal events go to a file in the temporary folder, where journal() picks them up.
    env_.set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal.jsonl").string())
        .set("TAVREL_POLL_SECONDS", "30");
    args_.merge = true;
  }

  // An open merge request of the bot and the gate's candidate for it: eligible, tier 0, at its head.
  MergeCandidate add(std::uint64_t iid, std::optional<std::string> area, std::string updated_at,
                     char head = 'a') {
    // The issue's number is the merge request's minus 10, so !16 belongs to issue 6. The
    // subtraction is unsigned, so iid must be above 10.
    gitlab_.add_issue(project_, iid - 10, {{"title", "issue"}, {"labels", {"agent::review"}}});
    gitlab_.add_merge_request(project_, {{"iid", iid}, {"sha", sha_of(head)}, {"state", "opened"}});
    MergeCandidate c;
    c.iid = iid;
    c.issue = iid - 10;
    c.head = sha_of(head);
    c.updated_at = std::move(updated_at);
    c.web_url = "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(iid);
    c.title = "change " + std::to_string(iid);
    c.area = std::move(area);
    c.eligible = true;
    // The note and the change event quote these values: review_evidence and counted become
    // "other-vendor (openai gpt-5 general)" in the expected texts.
    c.evidence = {{"review_evidence", "other-vendor"},
                  {"counted", {{{"vendor", "openai"}, {"model", "gpt-5"}, {"lens", "general"}}}},
                  {"tier", 0}, {"tier_evidence", {{"required", false}}}, {"no_mutation_files", json::array()},
                  {"rules", json::array()}};
    return c;
  }

  // The name in merged_by decides whether this merge counts towards the hourly cap: the merger's
  // do, a person's don't.
  void add_recent_merge(std::uint64_t iid, std::string by) {
    gitlab_.add_merge_request(project_, {{"iid", iid}, {"state", "merged"}, {"merged_by", {{"username", by}}}});
  }

  // Builds everything anew from the current env_, args_ and project_, so a test can change them
  // between runs. The environment snapshot comes first because the runner and the merger's user
  // name are taken from it. out_ is new as well, so its warnings and telemetry events are those of
  // the last run only.
  GateMergeContext& context(GateSwitch automerge = GateSwitch::kOn) {
    env_snapshot_.emplace(env_.build());
    runner_.emplace(*env_snapshot_);
    out_.emplace(out_text_, err_text_, true);
    client_ = *build_http_client(curl_client_factory(), std::nullopt);
    api_ = *new_gitlab_api(server_.url(), project_, kToken, client_);
    context_.emplace(GateMergeContext{*api_, args_, automerge, gate_merger_user(*env_snapshot_), *env_snapshot_, *out_,
                                      clock_, *runner_});
    return *context_;
  }

  // Without a watch record given, the run has neither a stop nor an open breaker.
  std::expected<MergeOutcome, CommandError> merge(const std::vector<MergeCandidate>& candidates,
                                                  const WatchRecord& watch = {}) {
    return merge_eligible(context(), candidates, watch);
  }

  // Matches the project both encoded and plain, so an empty list means that no request for g/p was
  // sent in either form.
  std::vector<std::string> gitlab_calls() const {
    std::vector<std::string> calls;
    for (const auto& r : server_.requests())
      if (r.path.starts_with("/api/v4/projects/g%2Fp/") || r.path.starts_with("/api/v4/projects/g/p/"))
        calls.push_back(r.method + " " + r.path.substr(r.path.find("/p/") + 2));
    return calls;
  }

  std::vector<json> journal() const { return read_lines(env_.temp().file("journal.jsonl")); }

  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::EnvBuilder env_;
  // This is 2027-01-15T08:00:00Z, an hour or more after the update times that the candidates
  // carry.
  testing::FakeClock clock_{1'800'000'000};
  // Kept apart from kProject because the test of the caps moves each case to a project of its own.
  std::string project_ = kProject;
  GateArgs args_;
  StringWriter out_text_, err_text_;
  // Optional from here on, since context() can fill these only once a test has set up its
  // environment.
  std::optional<Env> env_snapshot_;
  std::optional<LocalRunner> runner_;
  std::optional<Output> out_;
  std::shared_ptr<HttpClient> client_;
  std::optional<GitLabApi> api_;
  std::optional<GateMergeContext> context_;
};

// Keeps just the numbers, for tests that care which merge requests merged and in what order.
json iids_of(const json& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(e["iid"]);
  return out;
}

// The expected order is by update time: 19 at 05:00, 16 at 06:00, 18 at 06:30, with 20 behind 19
// at the same time. By then 19 has taken the bucket without an area and 16 has taken portal, so 20
// and 17 are refused.
TEST_F(GateMergeTest, OneMergePerAreaOldestFirstEachLeavingNotesAndAChangeEvent) {
  // Given out of age order; the two without an area are one bucket too.
  const std::vector<MergeCandidate> candidates = {
      add(17, "portal", "2027-01-15T07:00:00Z"), add(16, "portal", "2027-01-15T06:00:00Z"),
      add(18, "miltrane", "2027-01-15T06:30:00Z"), add(19, std::nullopt, "2027-01-15T05:00:00Z"),
      add(20, std::nullopt, "2027-01-15T05:00:00Z")};
  // Differs from the actor expected in the events, so an event that took its actor from the user
  // name would fail.
  env_.set("TAVREL_MERGER_USER", "gate-bot");
  // As many slots as candidates, so only the rule of one merge per area can hold any back.
  args_.max_in_flight = 5;
  auto outcome = merge(candidates);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->merged, (json{{{"iid", 19}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}},
                                   {{"iid", 16}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}},
                                   {{"iid", 18}, {"sha", sha_of('a')}, {"merge_sha", "merge-" + sha_of('a')}}}));
  EXPECT_EQ(outcome->refused, (json{{{"iid", 20}, {"reason", "area_in_flight"}}, {{"iid", 17}, {"reason", "area_in_flight"}}}));
  EXPECT_FALSE(outcome->cap);
  // The merge names the head that was judged, so GitLab refuses it if the branch has moved since.
  EXPECT_EQ(gitlab_.merge_puts(kProject, 16), (std::vector<json>{{{"sha", sha_of('a')}, {"should_remove_source_branch", true}}}));
  // A candidate refused for its area never reaches GitLab as a merge.
  EXPECT_TRUE(gitlab_.merge_puts(kProject, 17).empty());

  const auto notes = gitlab_.merge_request_notes(kProject, 16);
  ASSERT_EQ(notes.size(), 1u);
  // The rule names come from gate_rules_text, so a new rule doesn't break this expectation, while
  // any other change to the wording does.
  EXPECT_EQ(notes[0], "Merged by the gate: tier 0, reasons checked: " + gate_rules_text(false) +
                          ", review evidence other-vendor (openai gpt-5 general), sha " + sha_of('a'));
  // Issue 6 gets the same text with (!16) added, which tells its readers which merge request is
  // meant.
  EXPECT_EQ(gitlab_.notes(kProject, 6).back().value("body", ""), notes[0] + " (!16)");

  // Change events for the two with an area, by the merger whatever its user name; a warning for the other.
  const auto events = journal();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["_msg"], "MR !16 merged by the gate (tier 0, head aaaaaaaaaa; review evidence other-vendor "
                               "(openai gpt-5 general))");
  for (const char* key : {"kind", "type", "area", "actor", "target", "sha", "review_evidence"})
    EXPECT_TRUE(events[0].contains(key)) << key;
  EXPECT_EQ(events[0]["actor"], "tavrel-merger");
  EXPECT_EQ(events[0]["kind"], "change");
  EXPECT_EQ(events[0]["target"], "MR !16");
  // The evidence has an empty no_mutation_files list, and the event leaves the key out.
  EXPECT_FALSE(events[0].contains("no_mutation_files"));
  // The same two changes are also handed on as telemetry events, which keep the text under msg and
  // carry no _time.
  const auto& relayed = out_->telemetry_events();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[1]["kind"], "change");
  EXPECT_EQ(relayed[1]["msg"], events[1]["_msg"]);
  EXPECT_FALSE(relayed[1].contains("_time"));
  EXPECT_EQ(out_->warnings(), json::array({"no change event for !19: its issue has no owner:: label"}));
}

TEST_F(GateMergeTest, ARefusedMergeKeepsItsAreaAttemptedAndGivesGitLabsReason) {
  const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"),
                                                  add(17, "portal", "2027-01-15T07:00:00Z")};
  // A 409 refuses this one merge request: GitLab's message becomes the reason and the pass goes
  // on. The 500 in a later test is treated as an error instead.
  gitlab_.fault("PUT", "/merge_requests/16/merge", Reply{409, R"({"message":"SHA does not match HEAD"})"});
  auto outcome = merge(candidates);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->merged, json::array());
  // Nothing merged in portal, yet 17 is held back, because the attempt alone takes the area for
  // the rest of the pass.
  EXPECT_EQ(outcome->refused, (json{{{"iid", 16}, {"reason", "merge_refused: SHA does not match HEAD"}},
                                    {{"iid", 17}, {"reason", "area_in_flight"}}}));
  // An event stands for a merge that took place, so a refused one leaves none.
  EXPECT_TRUE(journal().empty());
}

TEST_F(GateMergeTest, TheStopTheBreakersAndTheBlockersHoldBackBeforeAnyRequest) {
  auto blocked = add(18, "miltrane", "2027-01-15T06:00:00Z");
  // Only the first blocker becomes the reason; conflicts does not show up in the result.
  blocked.merge_blockers = {{"draft", "the merge request is a draft"}, {"conflicts", "x"}};
  auto not_eligible = add(19, "corvexa", "2027-01-15T06:00:00Z");
  // A candidate that is not eligible is left out altogether, neither merged nor listed as refused.
  not_eligible.eligible = false;
  const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"), blocked, not_eligible};
  WatchRecord watch;
  // The 2 comes back in the reason, breaker_open(portal, 2). A breaker holds its own area only, so
  // 18 is refused for its draft state.
  watch.breakers = {{"portal", 2}};
  auto outcome = merge(candidates, watch);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->refused, (json{{{"iid", 16}, {"reason", "breaker_open(portal, 2)"}},
                                    {{"iid", 18}, {"reason", "draft: the merge request is a draft"}}}));
  // The stop outranks the breaker and the blockers: both eligible candidates now get main_red,
  // although their own reasons still hold.
  watch.stop = "main_red";
  outcome = merge(candidates, watch);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->refused, (json{{{"iid", 16}, {"reason", "main_red"}}, {{"iid", 18}, {"reason", "main_red"}}}));
  // Covers both runs: every refusal so far was decided from the candidates and the watch record
  // alone.
  EXPECT_TRUE(gitlab_calls().empty());

  // Automerge not on: nothing at all.
  outcome = merge_eligible(context(GateSwitch::kUnknown), candidates, watch);
  ASSERT_TRUE(outcome);
  // The stop is still set, but nothing is refused, since candidates are not judged at all unless
  // the switch is on.
  EXPECT_EQ(outcome->refused, json::array());
}

// The slots are the in-flight maximum minus the entries in waiting_main: 2 with 1 waiting leaves
// one. The hourly cap narrows them further: 3 with 2 already merged leaves one, though three slots
// are free. The two candidates are in different areas, so these limits alone decide. A
// max_per_hour of 0 sets no limit, as the first and third cases merge under it.
TEST_F(GateMergeTest, TheInFlightSlotsAndThePerHourCapBoundTheMerges) {
  struct Case {
    std::string name;
    std::uint64_t waiting, max_in_flight, max_per_hour, merged_by_merger;
    json merged;
    // A candidate left over once the slots are used up is not listed; only a stop that holds
    // everything gives these cases a refusal.
    json refused;
    // Set only when the cap was already reached before the first merge; a cap that still leaves
    // room stays unset.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cap;
  } cases[] = {
      {"waiting_main lifted below the in-flight cap: one slot", 1, 2, 0, 0, json{16}, json::array(), std::nullopt},
      {"waiting_main at the in-flight cap holds all", 1, 1, 0, 0, json::array(),
       json{{{"iid", 16}, {"reason", "waiting_main"}}, {{"iid", 17}, {"reason", "waiting_main"}}}, std::nullopt},
      {"no slot left still merges one", 0, 0, 0, 0, json{16}, json::array(), std::nullopt},
      {"the cap reached", 0, 3, 2, 2, json::array(), json::array(), std::pair<std::uint64_t, std::uint64_t>{2, 2}},
      {"the cap leaves one", 0, 3, 3, 2, json{16}, json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the table makes a separate project, so merges from earlier cases don't
    // count towards this one's cap.
    project_ = "g/cap" + std::to_string(&c - cases);
    const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"),
                                                    add(17, "miltrane", "2027-01-15T07:00:00Z")};
    for (std::uint64_t i = 0; i < c.merged_by_merger; ++i) add_recent_merge(40 + i, "tavrel-merger");
    add_recent_merge(50, "ann");  // a person's merge never counts
    WatchRecord watch;
    watch.value = {{"waiting_main", json::array()}};
    for (std::uint64_t i = 0; i < c.waiting; ++i) watch.value["waiting_main"].push_back({{"iid", 30 + i}});
    // Unlike main_red, this stop gives way while waiting_main has fewer entries than the in-flight
    // maximum.
    if (c.waiting) watch.stop = "waiting_main";
    args_.max_in_flight = c.max_in_flight;
    args_.max_per_hour = c.max_per_hour;
    auto outcome = merge(candidates, watch);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(iids_of(outcome->merged), c.merged);
    EXPECT_EQ(outcome->refused, c.refused);
    EXPECT_EQ(outcome->cap, c.cap);
  }
}

TEST_F(GateMergeTest, AnUnexpectedStatusFailsTheFirstMergeAndEndsTheLaterOnes) {
  const std::vector<MergeCandidate> candidates = {add(16, "portal", "2027-01-15T06:00:00Z"),
                                                  add(17, "miltrane", "2027-01-15T07:00:00Z")};
  // Two slots and two areas, so 17 is tried after 16 in the same pass.
  args_.max_in_flight = 2;
  // By the time 17 fails, 16 has merged. The error becomes a refusal reason for 17, so the outcome
  // still reports the merge that went through.
  gitlab_.fault("PUT", "/merge_requests/17/merge", Reply{500, "{}"});
  auto outcome = merge(candidates);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(iids_of(outcome->merged), json{16});
  EXPECT_EQ(outcome->refused, (json{{{"iid", 17}, {"reason", "merge_error: GitLab answered 500 for /merge_requests/17/merge"}}}));

  // Now the first merge of the pass fails. Nothing has merged that would have to be reported, so
  // the whole call returns the error.
  gitlab_.fault("PUT", "/merge_requests/16/merge", Reply{500, "{}"});
  outcome = merge(candidates);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "GitLab answered 500 for /merge_requests/16/merge");
  EXPECT_EQ(outcome.error().code, 7);
}

// The sha is merge_commit_sha, or squash_commit_sha when the first key is missing, or else the
// candidate's head. An empty merge_commit_sha leads straight to the head without trying the squash
// sha, and a number is not taken as a sha.
TEST_F(GateMergeTest, TheMergeShaAndTheReadyTimeComeFromGitLabsAnswers) {
  struct Case {
    std::string answer;
    std::string merge_sha;
  } cases[] = {
      {R"({"merge_commit_sha":"m1","squash_commit_sha":"s1"})", "m1"},
      {R"({"squash_commit_sha":"s1"})", "s1"},
      {R"({"merge_commit_sha":"","squash_commit_sha":"s1"})", sha_of('a')},
      {R"({"merge_commit_sha":7})", sha_of('a')},
  };
  // The last time agent::ready was added counts: 07:00, not 05:00, and the removal at 07:30
  // changes nothing. With the clock at 08:00 that makes the 3600 s expected below.
  gitlab_.add_label_event(kProject, 6, {{"action", "add"}, {"label", {{"name", "agent::ready"}}}, {"created_at", "2027-01-15T05:00:00Z"}});
  gitlab_.add_label_event(kProject, 6, {{"action", "add"}, {"label", {{"name", "agent::ready"}}}, {"created_at", "2027-01-15T07:00:00Z"}});
  gitlab_.add_label_event(kProject, 6, {{"action", "remove"}, {"label", {{"name", "agent::ready"}}}, {"created_at", "2027-01-15T07:30:00Z"}});
  clock_.set_unix_seconds(*parse_rfc3339_seconds("2027-01-15T08:00:00Z"));
  const auto candidate = add(16, "portal", "2027-01-15T06:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Replaces the answer to the merge, so the same candidate can go through again in each round.
    gitlab_.fault("PUT", "/merge_requests/16/merge", Reply{200, c.answer});
    auto outcome = merge({candidate});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->merged[0]["merge_sha"], c.merge_sha);
  }
  // Needs a run before it, because context() is what fills env_snapshot_.
  const auto spool = resolve_loop_metrics_spool_path(*env_snapshot_);
  ASSERT_TRUE(spool);
  const auto loop_events = read_lines(*spool / "events.jsonl");
  ASSERT_FALSE(loop_events.empty());
  EXPECT_EQ(loop_events[0]["type"], "merge");
  EXPECT_EQ(loop_events[0]["issue"], 6);
  EXPECT_EQ(loop_events[0]["area"], "portal");
  EXPECT_EQ(loop_events[0]["ready_to_main_s"], 3600);

  // Without the label events the ready time is unknown. The merge must still succeed, and its
  // event then carries null instead of a duration.
  gitlab_.fault("GET", "/issues/6/resource_label_events", Reply{404, "{}"});
  ASSERT_TRUE(merge({candidate}));
  EXPECT_TRUE(read_lines(*spool / "events.jsonl").back()["ready_to_main_s"].is_null());
}

}  // namespace
}  // namespace tavrel
