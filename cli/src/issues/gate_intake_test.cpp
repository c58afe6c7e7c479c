/*
 * Holds the intake checks to their codes, order and limits. present, facts and evidence build a
 * record, its surroundings and a merge request that agree, so they are accepted as they stand; the
 * cases then change a few fields and expect the matching codes. The later tests cover the report,
 * the marker's way into a note and back, and the pairing of reads with candidates.
 */
#include "cli/src/issues/gate_intake.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tavrel {
namespace {
using json = nlohmann::json;

// facts uses this as the current time and present sets the record's times around it, so the cases
// at the limits need no real clock.
constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kHead(40, 'c');

// These values must agree with facts and evidence: project 9, merge request 42, issue 7, author 55
// and head kHead. Changing one side alone makes the accepted case fail.
IntakeRead present() {
  IntakeRecord r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.version = 1;
  r.project_id = 9;
  r.issue_iid = 7;
  r.mr_iid = 42;
  r.head_sha = kHead;
  r.actor = {"ann", 55};
  r.author = {"anthropic", "opus"};
  // The slash at the end makes this a folder entry, which is why infra/dns/zone.txt passes and
  // infra/dnsx does not.
  r.allowed_paths = {"infra/dns/"};
  r.max_tier = 2;
  r.incident = {"INC-1", "high", "dns down"};
  // Issued 100 s ago and expiring in 3600 s, the record lives 3,700 s, within the lifetime limit
  // that facts leaves at its default.
  r.issued_at = static_cast<std::int64_t>(kNow) - 100;
  r.expires_at = static_cast<std::int64_t>(kNow) + 3600;
  return {42, IntakeStatus::kPresent, 1, r};
}

IntakeFacts facts() {
  IntakeFacts f;
  f.intake = GateSwitch::kOn;
  f.project_id = 9;
  f.mr_iid = 42;
  f.issue_iid = 7;
  f.author_id = 55;
  // Must not hold 55, the author; one case adds it to turn the author into an agent.
  f.agent_ids = {100};
  f.active_developer = true;
  f.targets_main = true;
  f.issue_open = true;
  f.changed_paths = {"infra/dns/zone.txt"};
  // An empty list and no list differ: empty means that no id was used before and passes, while a
  // missing one is refused as a replay.
  f.recent_intake_ids = std::vector<std::string>{};
  f.main_after_last_intake = MainAfterIntake::kSuccess;
  f.now = kNow;
  return f;
}

MergeRequestEvidence evidence() {
  MergeRequestEvidence e;
  e.head_sha = kHead;
  e.pipeline_sha = kHead;
  e.closes_issue = true;
  // Owner prefixes apply on top of the record's allowed paths, so infra/ has to cover the changed
  // file as well.
  e.owner_prefixes = std::vector<std::string>{"infra/"};
  e.changes = {{"infra/dns/zone.txt", 1, 0, 0, false, false}};
  return e;
}

// Order matters in the expected lists. In the case without a Vault session the read is malformed
// too, yet only intake_unknown comes back, because the switch is judged before the read.
TEST(GateIntake, EveryFailingCheckIsNamedInItsOrder) {
  struct Case {
    std::string name;
    std::function<void(IntakeFacts&, IntakeRead&, MergeRequestEvidence&)> change;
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
         // Two failures in one case show the order of the codes: the version check comes before
         // the project check.
         r.version = 2;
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
         // The record and the change both say 3, so the record's own limit would let it through;
         // the fixed ceiling of 2 refuses it.
         r.record->max_tier = 3;
         e.tier_label = 3;
       },
       {"intake_tier"}},
      {"issued 60 s ahead", [](auto&, auto& r, auto&) { r.record->issued_at = kNow + 60; }, {}},
      {"issued 61 s ahead", [](auto&, auto& r, auto&) { r.record->issued_at = kNow + 61; }, {"intake_expired"}},
      {"expiring now", [](auto&, auto& r, auto&) { r.record->expires_at = kNow; }, {"intake_expired"}},
      {"living 86,401 s",
       [](auto&, auto& r, auto&) {
         // Issued 1 s ago and expiring in 86,400 s, the record is neither expired nor early, so
         // only the limit on its whole lifetime can refuse it.
         r.record->issued_at = kNow - 1;
         r.record->expires_at = kNow + 86400;
       },
       {"intake_expired"}},
      {"times far in the past do not wrap", [](auto&, auto& r, auto&) { r.record->issued_at = INT64_MIN; }, {"intake_expired"}},
      {"used before", [](auto& f, auto& r, auto&) { f.recent_intake_ids = std::vector<std::string>{r.record->id}; },
       {"intake_replayed"}},
      {"the history did not read", [](auto& f, auto&, auto&) { f.recent_intake_ids.reset(); }, {"intake_replayed"}},
      {"main still running", [](auto& f, auto&, auto&) { f.main_after_last_intake = MainAfterIntake::kRunning; },
       {"intake_busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so one case's change can't reach the next.
    IntakeFacts f = facts();
    IntakeRead r = present();
    MergeRequestEvidence e = evidence();
    c.change(f, r, e);
    EXPECT_EQ(read_intake_refusals(f, r, e), c.codes);
  }
}

TEST(GateIntake, TheReportShowsTheRecordButNotItsPathsOrAuthor) {
  // expires_at is kNow + 3600, or 1,800,003,600. The whole object is compared, so any field added
  // to the report makes this fail.
  EXPECT_EQ(intake_report_json(present(), {"intake_busy"}),
            json::parse(R"({"id":"0123456789abcdef0123456789abcdef","actor":{"id":55,"username":"ann"},
              "head":")" + kHead + R"(","issue":7,"mr":42,"expires_at":1800003600,
              "incident":{"ref":"INC-1","severity":"high"},"reasons":["intake_busy"]})"));
  // Without a present record the report holds the codes alone; even the merge request's number is
  // left out.
  EXPECT_EQ(intake_report_json({42, IntakeStatus::kMalformed, {}, {}}, {"intake_malformed"}),
            (json{{"reasons", {"intake_malformed"}}}));
}

// In the fifth case a space follows the first intake=, so its run is empty and the valid marker
// after it is not tried.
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
  // The id must survive being written and read back; the space that intake_marker puts after it
  // ends the run.
  EXPECT_EQ(parse_intake_marker(intake_marker(*present().record)), present().record->id);
  const std::vector<json> notes = {
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=aa"}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "intake=bb"}, {"system", true}},
      {{"author", {{"username", "someone"}}}, {"body", "intake=cc"}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", 5}},
      {{"author", {{"username", "tavrel-merger"}}}, {"body", "x intake=dd"}},
  };
  // bb is in a system note, cc was written by someone else and one body is a number, which leaves
  // aa and dd in the order of the notes.
  EXPECT_EQ(find_intake_markers(notes, "tavrel-merger"), (std::vector<std::string>{"aa", "dd"}));
}

// A single refusal among other results becomes unreadable for that candidate, but when all are
// refused nothing is paired and not_provisioned is set. Reads are matched by number and not by
// position: the result for 5 does not stand in for candidate 4. With no reads at all,
// not_provisioned stays false.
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
    // Cut down to number and status, the two things that the pairing decides.
    std::vector<std::pair<std::uint64_t, IntakeStatus>> paired;
    for (const auto& r : pairing.paired) paired.emplace_back(r.iid, r.status);
    EXPECT_EQ(paired, c.paired);
  }
}

}  // namespace
}  // namespace tavrel
