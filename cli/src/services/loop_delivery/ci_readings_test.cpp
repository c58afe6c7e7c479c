/*
 * Runs the CI readings against a fake GitLab server, so requests, filtering and error handling are
 * exercised together. The fixture registers jobs, pipelines and changed paths; failed_names then
 * reads pipeline 50 of merge request 7 and reduces the result to job names. The tests cover which
 * failures are kept, what counts as main's baseline, and how a 404, a server error and a success
 * of the wrong shape differ. The last test needs no server and checks the scope rule and the texts
 * directly.
 */
#include "cli/src/services/loop_delivery/ci_readings.hpp"

#include <gtest/gtest.h>

#include "testing/delivery_scene.hpp"

namespace tavrel {
namespace {

using delivery_fixture::LoopGitLabScene;
using nlohmann::json;
using testing::Reply;

// A path that is both in scope for "portal-mutants" and critical, so tests that need a job to
// survive the path filter use it.
constexpr const char* kGate = "portal/cli/src/issues/gate.rs";

// The merge request's pipeline 50 and main's pipelines, newest first, on the fake GitLab.
class CiReadingsTest : public LoopGitLabScene {
 public:
  void job(std::uint64_t pipeline, std::uint64_t id, const char* name, const char* status, bool allow = false) {
    gitlab_.add_job("g/p", pipeline, {{"id", id}, {"name", name}, {"status", status}, {"allow_failure", allow}}, "");
  }
  void changes(std::vector<std::string> paths) {
    json entries = json::array();
    for (const auto& p : paths) entries.push_back({{"new_path", p}, {"old_path", p}});
    // Registered for merge request 7 alone, the one failed_names asks for.
    server_.on("GET", "/api/v4/projects/g/p/merge_requests/7/changes", Reply{200, json{{"changes", entries}}.dump()});
  }
  // Both "nothing to report" and an empty list come back as no names, while a failed request is
  // flagged by the EXPECT; tests that must tell these apart call read_failed_jobs themselves.
  std::vector<std::string> failed_names() {
    auto found = read_failed_jobs(api_, 7, 50);
    EXPECT_TRUE(found) << found.error().message;
    std::vector<std::string> names;
    if (found && *found)
      for (const CiJob& job : **found) names.push_back(job.name);
    return names;
  }
};

TEST_F(CiReadingsTest, AFailedMutationJobOverACriticalPathCountsUnlessMainFailsItToo) {
  // The running pipeline has the higher id and so comes first in the listing. The reader must pass
  // over it and settle on pipeline 80.
  gitlab_.add_pipeline("g/p", {{"id", 90}, {"status", "running"}, {"ref", "main"}});
  gitlab_.add_pipeline("g/p", {{"id", 80}, {"status", "success"}, {"ref", "main"}});
  job(50, 1, "portal-mutants", "failed", true);  // allow_failure does not excuse it
  job(50, 2, "portal-web-mutants", "canceled");
  job(50, 3, "lab-tests", "failed");
  job(90, 9, "portal-mutants", "failed");  // still running: not the baseline
  job(80, 8, "portal-mutants", "success");
  changes({kGate, "docs/x.md"});
  // The web job is dropped for its status and "lab-tests" for its name. Had pipeline 90 been the
  // baseline, its failed "portal-mutants" would have emptied the list.
  EXPECT_EQ(failed_names(), (std::vector<std::string>{"portal-mutants"}));
  for (const auto& r : server_.requests()) {
    if (r.path == "/api/v4/projects/g/p/pipelines") {
      // Descending id order is what allows the reader to take the first finished pipeline as the
      // latest.
      EXPECT_EQ(r.query, "ref=main&order_by=id&sort=desc&per_page=20");
    }
  }

  // Pipeline 80 now holds the job twice, successful and failed, and the failed entry alone removes
  // it from the result.
  job(80, 81, "portal-mutants", "failed");  // main fails it as well
  EXPECT_EQ(failed_names(), std::vector<std::string>{});
}

// Each case on a GitLab of its own: main's pipeline, the merge request's failed job, its changes.
TEST(CiReadingsCases, ScopesAndBaselines) {
  // In the first two rows main passes the job, so only the path filter can empty the result. The
  // third shows that a failed pipeline still serves as a baseline and that a job absent from it is
  // kept. In the last, "skipped" is no finished status, so there is no baseline.
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    const char* main_status;
    bool main_has_job;
    std::vector<std::string> expected;
  } cases[] = {
      {"only web sources", {"portal/web/src/app.tsx"}, "success", true, {}},
      {"a critical migration is no .rs source", {"portal/api/migrations/0001.sql"}, "success", true, {}},
      {"a new job main does not run", {kGate}, "failed", false, {"portal-mutants"}},
      {"no finished pipeline on main", {kGate}, "skipped", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is used as a plain object, one per row, so that pipelines and jobs do not carry
    // over. This is why its helpers are public.
    CiReadingsTest scene;
    scene.gitlab_.add_pipeline("g/p", {{"id", 80}, {"status", c.main_status}, {"ref", "main"}});
    if (c.main_has_job) scene.job(80, 8, "portal-mutants", "success");
    scene.job(50, 1, "portal-mutants", "failed");
    scene.changes(c.paths);
    EXPECT_EQ(scene.failed_names(), c.expected);
  }
}

TEST_F(CiReadingsTest, AMissingPipelineIsNothingAndABrokenOneAFailure) {
  server_.on("GET", "/api/v4/projects/g/p/pipelines/50/jobs", Reply{404, R"({"message":"404 Not found"})"});
  auto missing = read_failed_jobs(api_, 7, 50);
  ASSERT_TRUE(missing);
  // The outer value is present and the inner one empty: a 404 is an answer of "nothing", not an
  // error. No changes are registered because the reading ends at the jobs request.
  EXPECT_FALSE(*missing);
  server_.on("GET", "/api/v4/projects/g/p/pipelines/50/jobs", Reply{502, "{}"});
  auto broken = read_failed_jobs(api_, 7, 50);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, 7);
  // The star unwraps the expected, so the check is on the optional inside it.
  EXPECT_FALSE(*list_pipeline_jobs(api_));  // main has no pipeline at all
}

// A success that is no list (a proxy's object, an error object under 200) is no "no failed
// job" and no "main has no pipeline": the reading fails.
TEST_F(CiReadingsTest, ASuccessThatIsNoListIsAFailureNotNothing) {
  // Three bodies that are valid JSON but not arrays: an object, a number and a string.
  for (const char* body : {R"({"message":"rate limited"})", "3", R"("jobs")"}) {
    SCOPED_TRACE(body);
    server_.on("GET", "/api/v4/projects/g/p/pipelines/50/jobs", Reply{200, body});
    auto jobs = read_failed_jobs(api_, 7, 50);
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error().code, 7);
    server_.on("GET", "/api/v4/projects/g/p/pipelines", Reply{200, body});
    // Called directly, because read_failed_jobs would already fail on the jobs route and not reach
    // main's pipelines.
    auto baseline = list_pipeline_jobs(api_);
    ASSERT_FALSE(baseline);
    EXPECT_EQ(baseline.error().code, 7);
  }
}

TEST(CiReadings, MutationScopesAndJobTexts) {
  // Each false row breaks one part of the rule: the wrong tree or extension for the job, a test or
  // declaration file, or a web file outside "src/".
  struct Case {
    const char* job;
    const char* path;
    bool in;
  } cases[] = {
      {"portal-mutants", "portal/cli/src/issues/gate.rs", true},
      {"portal-mutants", "portal/devkit/a.rs", true},
      {"portal-mutants", "portal/web/src/a.ts", false},
      {"portal-mutants", "portal/api/migrations/1.sql", false},
      {"portal-web-mutants", "portal/web/src/a.tsx", true},
      {"portal-web-mutants", "portal/web/src/a.test.ts", false},
      {"portal-web-mutants", "portal/web/src/a.test.tsx", false},
      {"portal-web-mutants", "portal/web/src/types.d.ts", false},
      {"portal-web-mutants", "portal/web/a.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " " + c.path);
    EXPECT_EQ(in_mutation_scope(c.job, c.path), c.in);
  }
  const std::vector<CiJob> jobs = {{1, "lab-e2e", "failed", false}, {2, "tofu", "failed", false}};
  // Two jobs must give two separate texts, not one joined by a comma.
  EXPECT_EQ(format_job_list(jobs, {{"lab-e2e", OwnerClass::kLab}, {"tofu", OwnerClass::kInfra}}),
            (std::vector<std::string>{"`lab-e2e` (lab/)", "`tofu` (infra/)"}));
}

}  // namespace
}  // namespace tavrel
