/*
 * Checks build_gate_evidence field by field against hand-written merge request JSON. The fixture
 * holds the policy, merge method and issue as members; a test alters them and then calls build(),
 * which assembles a new context from their current values. No notes are passed in, so these tests
 * cover the record, the labels, the changes and the policy rather than votes or author claims.
 */
#include "cli/src/issues/gate/delivery_evidence.hpp"

#include <gtest/gtest.h>

#include "testing/fake_clock.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Parentheses matter here: they ask for 40 copies of 'a', the length of a SHA-1 in hex, while
// braces would make a two-character string.
const std::string kHead(40, 'a');

class GateEvidenceTest : public ::testing::Test {
 protected:
  GateEvidenceTest() {
    issue_.iid = 12;
    issue_.labels = {"agent::review", "owner::miltrane"};
  }
  MergeRequestEvidence build(const json& mr, std::vector<ChangedFile> changes = {}) {
    // The context is filled by position and refers to the fixture's policy, reviewers and clock
    // instead of owning them, so it must not outlive this call. The order has to follow the
    // struct's fields: 400, 200 and 1000 are the low, high and big limits.
    const GateEvidenceContext context{reviewers_, 100,  "frozen",      policy_, GateSwitch::kOn, 400, 200, 1000,
                                      true,       merge_method_, clock_};
    return build_gate_evidence(context, issue_, mr, {}, {}, std::move(changes));
  }
  static json merge_request() {
    return {{"iid", 45},
            {"sha", kHead},
            {"diverged_commits_count", 3},
            {"head_pipeline", {{"id", 9}, {"status", "success"}, {"sha", kHead}}},
            {"labels", {"tier::2"}},
            {"description", "Does it.\n\nCloses #12"}};
  }

  std::map<std::string, std::uint64_t> reviewers_;
  AutomergePolicy policy_;
  std::string_view merge_method_ = "ff";
  IssueRecord issue_;
  testing::FakeClock clock_{1'800'000'000};
};

TEST_F(GateEvidenceTest, ReadsTheHeadItsPipelineLabelsAndDescription) {
  policy_.tier3_veto_hours = 24;
  policy_.max_tier = 2;
  // One added line in a package.json is enough to set manifest_changed; the zeros are the removed
  // and moved counts.
  const auto e = build(merge_request(), {{"portal/package.json", 1, 0, 0, false, false}});
  EXPECT_EQ(e.behind, 3u);
  EXPECT_EQ(e.head_sha, kHead);
  EXPECT_EQ(e.pipeline_status, "success");
  EXPECT_EQ(e.pipeline_sha, kHead);
  EXPECT_EQ(e.tier_label, 2u);
  EXPECT_TRUE(e.manifest_changed);
  EXPECT_TRUE(e.closes_issue);
  EXPECT_FALSE(e.held);
  EXPECT_EQ(e.owner_prefixes, std::optional(std::vector<std::string>{"lab/", "docs/runbooks/", "docs/design/"}));
  EXPECT_EQ(e.kill_switch, "frozen");
  EXPECT_EQ(e.veto_hours, 24u);
  EXPECT_EQ(e.max_tier, 2u);
  EXPECT_EQ(e.now, 1'800'000'000u);
  EXPECT_TRUE(e.local_delivery);
  EXPECT_FALSE(e.merges_with_merge_commits);
  EXPECT_EQ(e.automerge, GateSwitch::kOn);
}

TEST_F(GateEvidenceTest, AbsentOrMistypedMembersLeaveTheirFieldsAbsent) {
  // Each record fails a different check: members missing, members of the wrong type, a count below
  // zero, and a top level that is not an object. The expectations are the same for every one.
  struct Case {
    const char* what;
    json mr;
  } cases[] = {
      {"nothing but an iid", {{"iid", 45}}},
      {"members of other types",
       {{"iid", 45},
        {"sha", 7},
        {"diverged_commits_count", "3"},
        {"head_pipeline", "running"},
        {"labels", "tier::2"},
        {"description", 12}}},
      {"a negative diverged count and a pipeline without status",
       {{"diverged_commits_count", -1}, {"head_pipeline", {{"id", 9}}}}},
      {"not an object", json::array({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = build(c.mr);
    EXPECT_FALSE(e.behind);
    EXPECT_FALSE(e.head_sha);
    EXPECT_FALSE(e.pipeline_status);
    EXPECT_FALSE(e.pipeline_sha);
    EXPECT_FALSE(e.tier_label);
    EXPECT_FALSE(e.closes_issue);
    EXPECT_TRUE(e.votes.empty());
  }
}

TEST_F(GateEvidenceTest, AHoldOnTheIssueOrTheMergeRequestHoldsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> issue_labels;
    json mr_labels;
    bool held;
  } cases[] = {
      {"on neither", {"agent::review"}, {"agent::review"}, false},
      {"only on the merge request", {"agent::review"}, {"tier::1", "agent::hold"}, true},
      {"only on the issue", {"agent::hold"}, json::array(), true},
      {"a label that only begins like it", {"agent::holding"}, {"agent::hold-off"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the fixture's labels, so each case decides alone what the issue carries.
    issue_.labels = c.issue_labels;
    EXPECT_EQ(build({{"iid", 45}, {"labels", c.mr_labels}}).held, c.held);
  }
}

TEST_F(GateEvidenceTest, ThePolicysOneLimitStandsForEveryTierAndTheMethodNamesMergeCommits) {
  auto e = build(merge_request());
  EXPECT_EQ(e.size_limit_low, 400u);
  EXPECT_EQ(e.size_limit_high, 200u);
  EXPECT_EQ(e.big_limit, 1000u);
  policy_.max_lines = 50;
  policy_.reviewer_policy = "same-vendor-other-model";
  merge_method_ = "merge";
  // The evidence is a snapshot, so it has to be built again before the changed policy and merge
  // method show. The big limit stays at 1000 because the policy's limit does not replace it.
  e = build(merge_request());
  EXPECT_EQ(e.size_limit_low, 50u);
  EXPECT_EQ(e.size_limit_high, 50u);
  EXPECT_EQ(e.big_limit, 1000u);
  EXPECT_TRUE(e.merges_with_merge_commits);
  EXPECT_TRUE(e.same_vendor_admitted);
  EXPECT_FALSE(e.no_review);
  policy_.reviewer_policy = "alpha-no-review";
  EXPECT_TRUE(build(merge_request()).no_review);
}

}  // namespace
}  // namespace tavrel
