/*
 * Pins the classification rules, the job filters and the JSON look-ups with small in-memory
 * tables, without a server. The first test fixes how names and paths map to classes, the second
 * feeds those path results into the filters, and the third covers the rebase decision and the
 * journal queries. Many rows are near misses, differing from a match by case, a slash, a space or
 * a JSON type, so loosening a comparison makes a row fail.
 */
#include "cli/src/services/loop_delivery/ci_classes.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

// Job names are matched byte for byte: "MegaLinter" and " tofu" are kOther, and "portal" lacks the
// dash its prefix needs, while the bare prefix "lab-" already counts as lab.
TEST(CiClasses, JobNamesAndPathsFallIntoTheirOwners) {
  struct Job {
    std::string name;
    OwnerClass owner;
  } jobs[] = {
      {"portal-api", OwnerClass::kPortal}, {"lab-tests", OwnerClass::kLab},     {"learner-sync", OwnerClass::kLearner},
      {"tofu", OwnerClass::kInfra},        {"tofu-plan", OwnerClass::kOther},   {"pages-mr", OwnerClass::kChecks},
      {"megalinter", OwnerClass::kChecks}, {"MegaLinter", OwnerClass::kOther},  {"lint", OwnerClass::kOther},
      {"lab-", OwnerClass::kLab},          {"portal", OwnerClass::kOther},      {" tofu", OwnerClass::kOther},
      {"", OwnerClass::kOther},            {"trivy-config", OwnerClass::kInfra}, {"check", OwnerClass::kChecks},
  };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.name);
    EXPECT_EQ(classify_ci_job(j.name), j.owner);
  }
  EXPECT_EQ(static_cast<int>(OwnerClass::kOther), 6);  // records carry the number

  using P = OwnerClass;
  // The slash decides: "lab/" is the lab area, but "lab" and "infra" are other code. The last row
  // meets infra, lab and portal in that order and expects them sorted and without repeats.
  struct Paths {
    std::vector<std::string> paths;
    ChangeAreas change;
  } changes[] = {
      {{"portal/app/main.py", "docs/intro.md", "README.md"}, {{P::kPortal}, false}},
      {{"infra/data/x.csv"}, {{P::kLearner, P::kInfra}, false}},
      {{"infra"}, {{}, true}},
      {{"lab/"}, {{P::kLab}, false}},
      {{"lab"}, {{}, true}},
      {{"Portal/x"}, {{}, true}},
      {{".md"}, {{}, false}},
      {{"md"}, {{}, true}},
      {{"a.md", "docs/"}, {{}, false}},
      {{"targets/x", "lab/a", "images/y", "portal/b", "lab/c"}, {{P::kPortal, P::kLab, P::kInfra}, false}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    EXPECT_EQ(classify_changed_paths(c.paths), c.change);
  }
}

// Adding "Makefile" to the same portal change sets touches_other, which is the sole difference
// between the two change values and turns "lab-e2e" from outside to not outside.
TEST(CiClasses, TheChangesOwnFailuresAreToldFromOtherAreasAndFromMain) {
  const ChangeAreas portal_only = classify_changed_paths({"portal/a.py"});
  const ChangeAreas with_other = classify_changed_paths({"portal/a.py", "Makefile"});
  EXPECT_EQ(job_outside_change("lab-e2e", portal_only), OwnerClass::kLab);
  EXPECT_EQ(job_outside_change("portal-unit", portal_only), std::nullopt);
  EXPECT_EQ(job_outside_change("lab-e2e", with_other), std::nullopt);
  EXPECT_EQ(job_outside_change("check", portal_only), std::nullopt);

  // Each job that must be dropped fails a different condition: "portal-lint" is allowed to fail,
  // "portal-api" succeeded, and "Failed" with a capital is not the status looked for.
  const std::vector<CiJob> jobs = {
      {1, "lab-e2e", "failed", false},     {2, "portal-unit", "failed", false}, {3, "portal-lint", "failed", true},
      {4, "check", "failed", false},       {5, "portal-api", "success", false}, {6, "portal-x", "Failed", false},
  };
  // "lab-e2e" goes because the change is portal only; "check" stays because it belongs to no area.
  EXPECT_EQ(failed_jobs_in_own_area(jobs, portal_only), (std::vector<CiJob>{jobs[1], jobs[3]}));
  EXPECT_EQ(failed_jobs_in_own_area(jobs, with_other), (std::vector<CiJob>{jobs[0], jobs[1], jobs[3]}));

  // Main lists "portal-unit" twice, once successful and once failed, to show that the success does
  // not outweigh the failure.
  const std::vector<CiJob> main_jobs = {
      {10, "check", "success", false}, {11, "portal-unit", "success", false}, {12, "portal-unit", "failed", false}};
  // "lab-e2e" is unknown to main and therefore stays. The input is deliberately not in id order,
  // so the result also shows that the order given is kept.
  EXPECT_EQ(jobs_passing_on_main({jobs[1], jobs[3], jobs[0]}, main_jobs), (std::vector<CiJob>{jobs[3], jobs[0]}));

  EXPECT_EQ(describe_ci_jobs({jobs[0], jobs[1]}, {{"lab-e2e", OwnerClass::kLab}, {"portal-unit", OwnerClass::kPortal}}),
            "`lab-e2e` (lab/), `portal-unit` (portal/)");
  EXPECT_EQ(describe_ci_jobs({}, {}), "");
}

TEST(CiClasses, RebaseNeedAndJournalLookUps) {
  // Rows pair signals that disagree: a lag of 4 loses to merge_when_pipeline_succeeds, and
  // "need_rebase" loses to a running rebase but beats a count of 0. The text "2" is no count and
  // the text "true" is no flag, so the latter leaves a lag of 1 to decide.
  struct Case {
    json mr;
    bool needs;
  } cases[] = {
      {{{"diverged_commits_count", 0}, {"detailed_merge_status", "need_rebase"}}, true},
      {{{"merge_when_pipeline_succeeds", true}, {"diverged_commits_count", 4}}, false},
      {{{"rebase_in_progress", true}, {"detailed_merge_status", "need_rebase"}}, false},
      {{{"diverged_commits_count", 2}, {"detailed_merge_status", "mergeable"}}, true},
      {{{"diverged_commits_count", "2"}, {"detailed_merge_status", "mergeable"}}, false},
      {{{"merge_when_pipeline_succeeds", "true"}, {"diverged_commits_count", 1}}, true},
      {json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mr.dump());
    EXPECT_EQ(mr_needs_rebase(c.mr), c.needs);
  }

  // Of the four retry records two match fully; the third carries its iid as text and the fourth
  // another head. The bare string at the end checks that an element that is no object is passed
  // over.
  const std::vector<json> events = {
      {{"event", "job_retry"}, {"project", "g/p"}, {"iid", 12}, {"head", "abc"}, {"job", "lab-e2e"}},
      {{"event", "job_retry"}, {"project", "g/p"}, {"iid", 12}, {"head", "abc"}, {"job", "lab-e2e"}},
      {{"event", "job_retry"}, {"project", "g/p"}, {"iid", "12"}, {"head", "abc"}, {"job", "lab-e2e"}},
      {{"event", "job_retry"}, {"project", "g/p"}, {"iid", 12}, {"head", "def"}, {"job", "lab-e2e"}},
      {{"event", "job_failure_reported"}, {"project", "g/p"}, {"iid", 12}, {"head", "abc"}},
      {{"event", "rebased_by_dispatcher"}, {"project", "g/p"}, {"iid", 12}, {"from_head", "abc"}, {"head", "def"}},
      "not an event",
  };
  EXPECT_EQ(count_job_retries(events, "g/p", 12, "abc", "lab-e2e"), 2u);
  // "lab" is a prefix of the recorded job name, so a count of 0 shows that the whole name is
  // compared.
  EXPECT_EQ(count_job_retries(events, "g/p", 12, "abc", "lab"), 0u);
  EXPECT_EQ(count_job_retries(events, "g/q", 12, "abc", "lab-e2e"), 0u);
  EXPECT_TRUE(job_failure_reported(events, "g/p", 12, "abc"));
  EXPECT_FALSE(job_failure_reported(events, "g/p", 12, "def"));
  EXPECT_FALSE(job_failure_reported(events, "g/p", 13, "abc"));
  EXPECT_TRUE(rebased_by_dispatcher_from(events, "g/p", 12, "abc"));
  // "def" is the head the rebase produced, held under "head", and must not be taken for its
  // starting point.
  EXPECT_FALSE(rebased_by_dispatcher_from(events, "g/p", 12, "def"));
}

}  // namespace
}  // namespace tavrel
