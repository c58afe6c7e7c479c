/*
 * Checks the intake's decisions first on plain values and then against a fake GitLab. The first
 * tests start from a record, facts and evidence that pass together, change a detail and compare
 * the exact list of refusal codes; others cover the report, the marker in merge notes, the pairing
 * of Vault reads with candidates and the parsing of GitLab's JSON. The fixture tests then read the
 * merge history that supplies two of those facts: the ids already used and the state of main after
 * the latest intake merge. Throughout, something that could not be read is kept apart from
 * something that is empty, because the first refuses and the second passes.
 */
#include "cli/src/issues/gate/gate_intake.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/gate/gate_summary.hpp"
#include "testing/gate_merge_fixture.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// This is 2027-01-15T08:00:00Z, the time from which the record's issue and expiry times are
// counted.
constexpr std::uint64_t kIntakeNow = 1'800'000'000;
const std::string kIntakeHead(40, 'c');

// A read whose record agrees with facts() and evidence() on project, issue, merge request, author
// and head. A change to one of these values has to be made in all three helpers, or the accepted
// case fails.
IntakeRead present() {
  IntakeRecord r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.version = 1;
  r.project_id = 9;
  r.issue_iid = 7;
  r.mr_iid = 42;
  r.head_sha = kIntakeHead;
  r.actor = {"ann", 55};
  r.author = {"anthropic", "opus"};
  r.allowed_paths = {"infra/dns/"};
  r.max_tier = 2;
  r.incident = {"INC-1", "high", "dns down"};
  r.issued_at = kIntakeNow - 100;
  r.expires_at = kIntakeNow + 3600;
  // The third value, 1, is the version of the stored entry, separate from the version inside the
  // record. Anything but 1 is refused as intake_rewritten.
  return {42, IntakeStatus::kPresent, 1, r};
}

IntakeFacts facts() {
  IntakeFacts f;
  f.intake = GateSwitch::kOn;
  f.project_id = 9;
  f.mr_iid = 42;
  f.issue_iid = 7;
  f.author_id = 55;
  // Holds the ids of agents. The operator's id 55 must not be among them, or the author is refused
  // although the record names that id.
  f.agent_ids = {100};
  f.active_developer = true;
  f.targets_main = true;
  f.issue_open = true;
  f.changed_paths = {"infra/dns/zone.txt"};
  // An empty list means the history was read and no id was used. Leaving the optional unset would
  // mean the history is unknown and refuse the record as replayed.
  f.recent_intake_ids = std::vector<std::string>{};
  // Success is the state that lets another intake through; running and unknown both give
  // intake_busy.
  f.main_after_last_intake = MainAfterIntake::kSuccess;
  f.now = kIntakeNow;
  return f;
}

MergeRequestEvidence evidence() {
  MergeRequestEvidence e;
  e.head_sha = kIntakeHead;
  e.pipeline_sha = kIntakeHead;
  e.closes_issue = true;
  // The changed path has to lie within the owner's prefixes as well as the record's allowed paths.
  // Here infra/ covers infra/dns/zone.txt, and the record narrows it to infra/dns/.
  e.owner_prefixes = std::vector<std::string>{"infra/"};
  e.changes = {{"infra/dns/zone.txt", 1, 0, 0, false, false}};
  return e;
}

// A switch that is not on, or a read that is not present, ends the check with one code: with the
// switch unknown and the record malformed, only intake_unknown is named. Once a record is present
// the checks add up, each code appearing once in a fixed order. A closed issue and a missing owner
// together still give a single intake_wrong_mr.
TEST(GateIntake, EveryFailingCheckIsNamedInItsOrder) {
  struct Case {
    std::string name;
    // Alters fresh copies of the passing values, so a case lists only what differs from them.
    std::function<void(IntakeFacts&, IntakeRead&, MergeRequestEvidence&)> change;
    // The complete expected list. The case that allows infra/check/ is refused although no changed
    // file lies there, because the allowed paths themselves are checked against the protected
    // folders.
    std::vector<std::string> codes;
  } cases[] = {
      {"accepted", [](auto&, auto&, auto&) {}, {}},
      {"intake off", [](auto& f, auto&, auto&) { f.intake = GateSwitch::kOff; }, {"intake_off"}},
      {"no Vault session", [](auto& f, auto& r, auto&) { f.intake = GateSwitch::kUnknown; r.status = IntakeStatus::kMalformed; },
       {"intake_unknown"}},
      {"no record", [](auto&, auto& r, auto&) { r = {42, IntakeStatus::kAbsent, {}, {}}; }, {"no_intake"}},
      {"refused", [](auto&, auto& r, auto&) { r = {42, IntakeStatus::kRefused, {}, {}}; }, {"intake_unreadable"}},
      {"malformed", [](auto&, auto& r, auto&) { r = {42, IntakeStatus::kMalformed, {}, {}}; }, {"intake_malformed"}},
      {"rewritten and for another project",
       [](auto& f, auto& r, auto&) {
         // Sets the version of the stored entry, not the one inside the record.
         r.version = 2;
         // The record still says project 9, so two checks fail at once and the case fixes their
         // order.
         f.project_id = 10;
       },
       {"intake_rewritten", "intake_wrong_project"}},
      {"no version", [](auto&, auto& r, auto&) { r.version.reset(); }, {"intake_rewritten"}},
      {"a closed issue without an owner", [](auto& f, auto&, auto& e) { f.issue_open = false; e.owner_prefixes.reset(); },
       {"intake_wrong_mr"}},
      {"claimed by the loop", [](auto& f, auto&, auto&) { f.issue_claimed = true; }, {"intake_issue_claimed"}},
      {"an agent as the author", [](auto& f, auto&, auto&) { f.agent_ids.push_back(55); }, {"intake_wrong_actor"}},
      {"a pipeline of another head", [](auto&, auto&, auto& e) { e.pipeline_sha = std::string(40, 'd'); },
       {"intake_head_changed"}},
      {"an unknown pipeline head passes", [](auto&, auto&, auto& e) { e.pipeline_sha.reset(); }, {}},
      {"a prefix that is not a folder", [](auto& f, auto&, auto&) { f.changed_paths = {"infra/dnsx"}; },
       {"intake_path_outside"}},
      {"a path that climbs out", [](auto& f, auto&, auto&) { f.changed_paths = {"infra/dns/../secrets/x"}; },
       {"intake_path_outside"}},
      {"an exact allowed path", [](auto& f, auto& r, auto&) { r.record->allowed_paths = {"infra/dns"}; f.changed_paths = {"infra/dns"}; },
       {}},
      {"an allowed path under a protected folder", [](auto&, auto& r, auto&) { r.record->allowed_paths.push_back("infra/check/"); },
       {"intake_path_protected"}},
      {"max tier 3 on a tier-3 change",
       [](auto&, auto& r, auto& e) {
         // The limit equals the tier and is still refused, while a limit of 2 on a tier-2 change
         // passes. Raising max_tier therefore does not admit a tier-3 change.
         r.record->max_tier = 3;
         e.tier_label = 3;
       },
       {"intake_tier"}},
      {"issued 60 s ahead", [](auto&, auto& r, auto&) { r.record->issued_at = kIntakeNow + 60; }, {}},
      {"issued 61 s ahead", [](auto&, auto& r, auto&) { r.record->issued_at = kIntakeNow + 61; }, {"intake_expired"}},
      {"expiring now", [](auto&, auto& r, auto&) { r.record->expires_at = kIntakeNow; }, {"intake_expired"}},
      {"living 86,401 s",
       [](auto&, auto& r, auto&) {
         // From now - 1 to now + 86400 is a life of 86,401 seconds, one more than a day. The
         // record is neither issued ahead nor expired, so only the limit on its length can refuse
         // it.
         r.record->issued_at = kIntakeNow - 1;
         r.record->expires_at = kIntakeNow + 86400;
       },
       {"intake_expired"}},
      {"times far apart do not wrap",
       [](auto&, auto& r, auto&) {
         // Unsigned subtraction would wrap here: 0 - UINT64_MAX is 1, which would pass for a life
         // of one second. The comparisons must hold up without trusting that difference.
         r.record->issued_at = UINT64_MAX;
         r.record->expires_at = 0;
       },
       {"intake_expired"}},
      {"used before", [](auto& f, auto& r, auto&) { f.recent_intake_ids = std::vector<std::string>{r.record->id}; },
       {"intake_replayed"}},
      {"the history did not read", [](auto& f, auto&, auto&) { f.recent_intake_ids.reset(); }, {"intake_replayed"}},
      {"main still running", [](auto& f, auto&, auto&) { f.main_after_last_intake = MainAfterIntake::kRunning; },
       {"intake_busy"}},
      {"main's state unknown", [](auto& f, auto&, auto&) { f.main_after_last_intake = MainAfterIntake::kUnknown; },
       {"intake_busy"}},
      {"unreadable", [](auto&, auto& r, auto&) { r = {42, IntakeStatus::kUnreadable, {}, {}}; }, {"intake_unreadable"}},
      {"another merge request", [](auto& f, auto&, auto&) { f.mr_iid = 43; }, {"intake_wrong_mr"}},
      {"a target other than main", [](auto& f, auto&, auto&) { f.targets_main = false; }, {"intake_wrong_mr"}},
      {"a description that does not close the issue", [](auto&, auto&, auto& e) { e.closes_issue = false; },
       {"intake_wrong_mr"}},
      {"another operator", [](auto& f, auto&, auto&) { f.author_id = 56; }, {"intake_wrong_actor"}},
      {"an author without Developer access", [](auto& f, auto&, auto&) { f.active_developer = false; },
       {"intake_wrong_actor"}},
      {"another head", [](auto&, auto&, auto& e) { e.head_sha = std::string(40, 'd'); }, {"intake_head_changed"}},
      {"no head", [](auto&, auto&, auto& e) { e.head_sha.reset(); }, {"intake_head_changed"}},
      {"a changed path outside the owner's area",
       [](auto&, auto&, auto& e) { e.owner_prefixes = std::vector<std::string>{"lab/"}; }, {"intake_path_outside"}},
      {"a renamed file's old side outside", [](auto& f, auto&, auto&) {
         // The new side is allowed, but infra/old.txt is outside the record's infra/dns/, though
         // inside the owner's infra/. A rename must not take a file out of a folder the record
         // does not cover.
         f.changed_paths = {"infra/dns/zone.txt", "infra/old.txt"};
       }, {"intake_path_outside"}},
      {"max tier 2 on a tier-2 change", [](auto&, auto&, auto& e) { e.tier_label = 2; }, {}},
      {"max tier 1 under a tier label 3", [](auto&, auto& r, auto& e) {
         // With the limit at 1 and the label at 3, the label alone is enough to refuse; the
         // changed path stays the same.
         r.record->max_tier = 1;
         e.tier_label = 3;
       }, {"intake_tier"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three values are built anew for each case, so no change leaks into the next one.
    IntakeFacts f = facts();
    IntakeRead r = present();
    MergeRequestEvidence e = evidence();
    c.change(f, r, e);
    // The vectors are compared whole, so an extra code, a repeated code or a different order fails
    // as well as a missing one.
    EXPECT_EQ(read_intake_refusals(f, r, e), c.codes);
  }
}

// The expected JSON also leaves out the incident's summary and the time of issue. 1800003600 is
// kIntakeNow plus the 3600 seconds that present() gives the record.
TEST(GateIntake, TheReportShowsTheRecordButNotItsPathsOrAuthor) {
  EXPECT_EQ(intake_report_json(present(), {"intake_busy"}),
            json::parse(R"({"id":"0123456789abcdef0123456789abcdef","actor":{"id":55,"username":"ann"},
              "head":")" + kIntakeHead + R"(","issue":7,"mr":42,"expires_at":1800003600,
              "incident":{"ref":"INC-1","severity":"high"},"reasons":["intake_busy"]})"));
  // Without a record there is nothing to show but the reasons, so no empty id or head appears.
  EXPECT_EQ(intake_report_json({42, IntakeStatus::kMalformed, {}, {}}, {"intake_malformed"}),
            (json{{"reasons", {"intake_malformed"}}}));
}

// The id is the run of letters and digits after "intake=", and all of it must be lower-case hex:
// 3fa9-x1 ends at the dash and gives 3fa9, while 3fg9 gives nothing rather than 3f. Only the first
// "intake=" counts, so an empty one is not made good by a later one.
TEST(GateIntake, MarkersNameLowerCaseHexIdsOfTheMergerOnly) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  } cases[] = {{"merged; intake=3fa9 actor=ann(#55)", "3fa9"}, {"intake=3FA9", std::nullopt},
               {"intake=3fa9-x1", "3fa9"},                      {"intake=3fg9", std::nullopt},
               {"intake= x intake=abc", std::nullopt},           {"no marker", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_intake_marker(c.body), c.id);
  }
  // The text the gate writes must be readable by its own parser, or a used record would not be
  // recognised on the next run.
  EXPECT_EQ(parse_intake_marker(intake_marker(*present().record)), present().record->id);
  // A note counts when the merger wrote it, its body is text and it is not a system note. So bb,
  // cc and the body 5 drop out, while dd shows that the marker may stand anywhere in the text.
  const std::vector<json> notes = {
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=aa"}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=bb"}, {"system", true}},
      {{"author", {{"username", "someone"}}}, {"body", "intake=cc"}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", 5}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "x intake=dd"}},
      // Only a system flag that is true drops a note: any other value is a note of the user.
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=e1"}, {"system", nullptr}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=e2"}, {"system", "true"}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=e3"}, {"system", 1}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=e4"}, {"system", false}},
  };
  EXPECT_EQ(find_intake_markers(notes, "tavrel-merger"),
            (std::vector<std::string>{"aa", "dd", "e1", "e2", "e3", "e4"}));
}

// A refused read turns into kUnreadable for that merge request unless all reads were refused,
// which is reported once through not_provisioned with nothing paired. An absent record drops its
// candidate. A candidate without a result is kept as unreadable rather than lost, and a read for
// an iid that is no candidate is ignored. No reads at all does not count as all refused.
TEST(GateIntake, ReadsPairWithTheirCandidates) {
  auto read = [](std::uint64_t iid, IntakeStatus status) { return IntakeRead{iid, status, {}, {}}; };
  struct Case {
    std::string name;
    std::vector<std::uint64_t> candidates;
    std::vector<IntakeRead> reads;
    bool not_provisioned;
    std::vector<std::pair<std::uint64_t, IntakeStatus>> paired;
  } cases[] = {
      {"every read refused", {1, 2}, {read(1, IntakeStatus::kRefused), read(2, IntakeStatus::kRefused)}, true, {}},
      {"one refused of several",
       {1, 2, 3},
       {read(1, IntakeStatus::kRefused), read(2, IntakeStatus::kAbsent), read(3, IntakeStatus::kMalformed)},
       false,
       {{1, IntakeStatus::kUnreadable}, {3, IntakeStatus::kMalformed}}},
      {"a candidate without a result", {4}, {read(5, IntakeStatus::kPresent)}, false, {{4, IntakeStatus::kUnreadable}}},
      {"nothing read", {}, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pairing = pair_intake_reads(c.candidates, c.reads);
    EXPECT_EQ(pairing.not_provisioned, c.not_provisioned);
    // The pairs are reduced to iid and status, the two parts that the table states.
    std::vector<std::pair<std::uint64_t, IntakeStatus>> paired;
    for (const auto& r : pairing.paired) paired.emplace_back(r.iid, r.status);
    EXPECT_EQ(paired, c.paired);
  }
}

// Statuses are matched exactly, so "Success" is unknown. A pipeline that is being cancelled
// already counts as failed, and a skipped one proves nothing about main and is unknown.
TEST(GateIntake, PipelineStatusesAndChangedPaths) {
  struct Case {
    std::optional<std::string> status;
    MainAfterIntake state;
  } cases[] = {{"success", MainAfterIntake::kSuccess},   {"created", MainAfterIntake::kRunning},
               {"waiting_for_resource", MainAfterIntake::kRunning}, {"scheduled", MainAfterIntake::kRunning},
               {"canceling", MainAfterIntake::kFailed},   {"failed", MainAfterIntake::kFailed},
               {"skipped", MainAfterIntake::kUnknown},    {"Success", MainAfterIntake::kUnknown},
               {std::nullopt, MainAfterIntake::kUnknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("none"));
    EXPECT_EQ(pipeline_status_class(c.status), c.state);
  }
  // A rename contributes both of its sides, and a/new.txt is listed once although it occurs three
  // times. An empty path, a number and an entry that is no object are passed over without an
  // error.
  const json changes = {{"changes",
                         {{{"old_path", "b/old.txt"}, {"new_path", "a/new.txt"}},
                          {{"old_path", "a/new.txt"}, {"new_path", "a/new.txt"}},
                          {{"old_path", ""}, {"new_path", 7}},
                          "not a change"}}};
  EXPECT_EQ(changes_paths(changes), (std::vector<std::string>{"a/new.txt", "b/old.txt"}));
  // An answer of the wrong shape gives no paths instead of throwing.
  EXPECT_EQ(changes_paths(json::array()), std::vector<std::string>{});
}

// An author without an id can be told from the bot only when the bot's id is known. With both
// unknown the merge request is skipped, since it might be the bot's own. An iid that is not a
// number is skipped too.
TEST(GateIntake, WhoIsNoIntakeCandidate) {
  struct Case {
    std::string name;
    json mr;
    std::optional<std::uint64_t> bot;
    bool skipped;
  } cases[] = {
      {"an operator's", {{"iid", 4}, {"author", {{"id", 55}}}}, 100, false},
      {"the bot's", {{"iid", 4}, {"author", {{"id", 100}}}}, 100, true},
      {"already a review merge request", {{"iid", 3}, {"author", {{"id", 55}}}}, 100, true},
      {"an iid as text", {{"iid", "4"}, {"author", {{"id", 55}}}}, 100, true},
      {"an author without an id, the bot known", {{"iid", 4}, {"author", json::object()}}, 100, false},
      {"an author without an id, the bot unknown", {{"iid", 4}}, std::nullopt, true},
      {"an operator, the bot unknown", {{"iid", 4}, {"author", {{"id", 55}}}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The {3} is the list of iids already taken as review merge requests, which must not come up a
    // second time as intake.
    EXPECT_EQ(skip_intake_candidate(c.mr, {3}, c.bot), c.skipped);
  }
}

using gate_testing::sha_of;
using testing::Reply;

// The facts that only GitLab knows, read from the fake GitLab as the merger.
class GateIntakeFactsTest : public gate_testing::GateMergeTest {
 protected:
  // Both the merge and the note are the merger's, as a marker needs. The caller passes the commit
  // fields in `shas`, so a test can give a merge commit, only a squash commit, or none.
  void add_gate_merge(std::uint64_t iid, std::string merged_at, json shas, std::string note) {
    json mr = {{"iid", iid}, {"state", "merged"}, {"merged_by", {{"username", "tavrel-merger"}}}, {"merged_at", merged_at}};
    mr.update(shas);
    gitlab_.add_merge_request(project_, mr);
    gitlab_.add_merge_request_note(project_, iid, {{"body", std::move(note)}, {"author", {{"username", "tavrel-merger"}}}});
  }

  // context() is called for its effect before api_ is used, and its result is dropped. The time is
  // 08:00 on the 15th, so the 48 hours reach back to 08:00 on the 13th.
  RecentIntakeMerges recent() {
    context();
    return read_recent_intake_merges(*api_, "tavrel-merger", 1'800'000'000);
  }
};

TEST_F(GateIntakeFactsTest, TheLatestIntakeMergeNamesMainsPipeline) {
  const std::string squash(40, 's');
  add_gate_merge(60, "2027-01-15T05:00:00Z", {{"merge_commit_sha", sha_of('e')}}, "Merged; intake=aa11 head=x");
  // GitLab has no merge commit for this merge, so the squash commit must be used to find main's
  // pipeline.
  add_gate_merge(61, "2027-01-15T06:00:00Z", {{"merge_commit_sha", ""}, {"squash_commit_sha", squash}},
                 "Merged; intake=bb22 head=y");
  // The newest merge has no marker. It must not be taken as the latest intake merge, or main would
  // be judged by a commit without any pipeline here.
  add_gate_merge(62, "2027-01-15T07:00:00Z", {{"merge_commit_sha", sha_of('f')}}, "Merged by the gate");
  gitlab_.add_pipeline(project_, {{"id", 7}, {"sha", squash}, {"status", "success"}});
  // Pipeline 9 is newer than 7 on the same commit, so the state is running. Pipeline 11 is newer
  // still but failed on the older merge's commit and must not count.
  gitlab_.add_pipeline(project_, {{"id", 9}, {"sha", squash}, {"status", "running"}});
  gitlab_.add_pipeline(project_, {{"id", 11}, {"sha", sha_of('e')}, {"status", "failed"}});
  const RecentIntakeMerges found = recent();
  EXPECT_EQ(found.used_ids, (std::vector<std::string>{"aa11", "bb22"}));
  EXPECT_EQ(found.main_after, MainAfterIntake::kRunning);
  // Collects the two list requests with their queries, leaving out the reads of notes. The
  // comparison shows that only the latest intake merge has its pipelines looked up, once, and only
  // for pushes to main.
  std::vector<std::string> lists;
  for (const auto& r : server_.requests())
    if (r.path.ends_with("/merge_requests") || r.path.ends_with("/pipelines")) lists.push_back(r.path.substr(r.path.rfind('/')) + "?" + r.query);
  EXPECT_EQ(lists, (std::vector<std::string>{
                       "/merge_requests?state=merged&updated_after=2027-01-13T08%3A00%3A00Z&per_page=100",
                       "/pipelines?ref=main&source=push&sha=" + squash + "&per_page=20"}));
}

// With no intake merge found main counts as success, so a first intake is not held up. A known id
// without a commit to follow leaves only main unknown. A failed list or failed notes leave both
// unknown, which read_intake_refusals turns into intake_replayed and intake_busy.
TEST_F(GateIntakeFactsTest, AHistoryThatCannotBeReadIsTheCautiousOne) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::optional<std::vector<std::string>> used;
    MainAfterIntake main;
  } cases[] = {
      // Each case builds on the fake GitLab the one before left.
      {"no intake merge", [] {}, std::vector<std::string>{}, MainAfterIntake::kSuccess},
      {"an intake merge without a commit",
       [this] { add_gate_merge(60, "2027-01-15T05:00:00Z", json::object(), "intake=aa11"); },
       std::vector<std::string>{"aa11"}, MainAfterIntake::kUnknown},
      {"a merge list that fails",
       [this] { gitlab_.fault("GET", "/merge_requests", Reply{500, "{}"}); }, std::nullopt,
       MainAfterIntake::kUnknown},
      {"notes that fail", [this] { gitlab_.fault("GET", "/merge_requests/60/notes", Reply{500, "{}"}); },
       std::nullopt, MainAfterIntake::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const RecentIntakeMerges found = recent();
    EXPECT_EQ(found.used_ids, c.used);
    EXPECT_EQ(found.main_after, c.main);
    // Both faults are lifted after each case. The failing list of the third case would otherwise
    // stop the fourth before it reached the notes of merge 60.
    gitlab_.clear_fault("GET", "/merge_requests");
    gitlab_.clear_fault("GET", "/merge_requests/60/notes");
  }
}

// The merged merge requests and the summary issue's notes are read as lists: a success that is no
// list is GitLab away, where it was read as no intake merge (no intake id used) and as no earlier
// summary (a second summary posted within the hour).
TEST_F(GateIntakeFactsTest, AMergeListOrSummaryNotesThatAreNoListAreNotReadAsNone) {
  add_gate_merge(60, "2027-01-15T05:00:00Z", {{"merge_commit_sha", sha_of('e')}}, "Merged; intake=aa11 head=x");
  gitlab_.add_issue(project_, kGateSummaryIssue, {{"title", "gate summary"}});
  const std::vector<GateBlocked> blocked = {{16, {"too_large"}}};
  // An earlier summary stamped with the current time, so it falls within the hour and a second one
  // must not be posted.
  gitlab_.add_note(project_, kGateSummaryIssue,
                   {{"body", build_hourly_summary(blocked, 0).body},
                    {"author", {{"id", 300}, {"username", "tavrel-merger"}}},
                    {"created_at", format_unix_time(clock_.unix_seconds())}});
  // All three bodies are valid JSON sent with status 200, so neither the status nor the parser
  // reports a problem; only a check for a list can.
  for (const char* body : {R"({"message":"rate limited"})", "3", R"("list")"}) {
    SCOPED_TRACE(body);
    gitlab_.fault("GET", "/merge_requests", Reply{200, body});
    const RecentIntakeMerges found = recent();
    // The fault is cleared before the summary part, so that part fails on the notes alone.
    gitlab_.clear_fault("GET", "/merge_requests");
    EXPECT_EQ(found.used_ids, std::nullopt);
    EXPECT_EQ(found.main_after, MainAfterIntake::kUnknown);

    gitlab_.fault("GET", "/issues/76/notes", Reply{200, body});
    std::string text;
    // Merge request 17 makes the new summary differ from the posted one. Were the notes taken as
    // empty, it would be posted as a second note.
    keep_hourly_summary(context(), {{16, {"too_large"}}, {17, {"held"}}}, text);
    gitlab_.clear_fault("GET", "/issues/76/notes");
    EXPECT_EQ(gitlab_.notes(project_, kGateSummaryIssue).size(), 1u);
    // Exactly one warning is expected on each pass of the loop, and it names the request that was
    // not answered with a list.
    EXPECT_EQ(out_->warnings(),
              std::vector<std::string>{"hourly summary on #76 skipped: GitLab: /issues/76/notes did not answer a list"});
  }
}
}  // namespace
}  // namespace tavrel
