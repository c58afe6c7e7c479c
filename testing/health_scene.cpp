/*
 * Fills the fake GitLab and the fake supply service with a small, fixed project history. Most
 * times are counted back from the caller's `now`, so ages stay the same whenever a test runs. The
 * two functions share the advisory id GHSA-x, so a test that uses both should pass them the same
 * `now`.
 */
#include "testing/health_scene.hpp"

#include <ctime>
#include <string>

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Formats in UTC whatever the machine's time zone: 0 gives "1970-01-01T00:00:00Z", which fits the
// buffer with room to spare.
std::string utc(std::int64_t seconds) {
  char buffer[32];
  const std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace

void add_health_scene(FakeGitlab& gitlab, std::string_view project, std::int64_t now) {
  // Open for one hour, from 7200 to 3600 seconds ago; its branch name starts with the number of
  // issue 3, added next.
  gitlab.add_merge_request(project, {{"iid", 1}, {"state", "merged"}, {"source_branch", "3-fix"},
                                     {"merged_at", utc(now - 3600)}, {"created_at", utc(now - 7200)},
                                     {"labels", json::array()}, {"author", {{"username", "ann"}}}});
  gitlab.add_issue(project, 3, {{"title", "Fix"}, {"state", "closed"}, {"labels", json::array()}});
  gitlab.add_pipeline(project, {{"id", 9}, {"source", "schedule"}, {"status", "success"}});
  // From creation to last update this pipeline spans 600 seconds.
  gitlab.add_pipeline(project, {{"id", 5}, {"source", "push"}, {"status", "success"}, {"sha", "abc"},
                                {"created_at", utc(now - 3000)}, {"updated_at", utc(now - 2400)}});
  gitlab.add_job(project, 5, {{"id", 50}, {"name", "check"}, {"status", "success"}}, "");
  gitlab.add_job(project, 9, {{"id", 90}, {"name", "portal-mutants-hardening"}, {"status", "success"}}, "");
  // Artifacts hang on job ids: 50 belongs to the push pipeline 5, and 90 to the scheduled pipeline
  // 9.
  gitlab.add_artifact(project, 50, ".check/summary.json", R"({"tools":{"lizard":{"total":3},"jscpd":{"total":2}}})");
  gitlab.add_artifact(project, 50, ".check/findings/osv.json", R"([{"rule":"GHSA-x"}])");
  gitlab.add_artifact(project, 90, ".check/mutants/summary.txt", "portal/a caught 8 missed 1 timeout 1\n");
  gitlab.add_issue(project, 4, {{"title", "Next"}, {"labels", {"agent::ready"}}, {"created_at", utc(now - 600)}});
  // In GitLab, access level 0 means that nobody may push to the branch.
  gitlab.fault("GET", "/protected_branches/main",
               Reply{.body = R"({"push_access_levels":[{"access_level":0}],"allow_force_push":false})"});
  gitlab.fault("GET", "/approval_rules", Reply{.body = R"([{"approvals_required":1}])"});
}

void add_health_supply(FakeSupply& supply, std::int64_t now) {
  supply.add_package("cargo", "serde", {{"1.0.0", "2021-01-01T00:00:00Z"}, {"1.1.0", "2022-01-01T00:00:00Z", true}});
  // The name is given percent-encoded, as it stands in a URL path: @scope/pkg.
  supply.add_package("npm", "%40scope%2Fpkg", {{"2.0.0", "2023-01-01T00:00:00Z", true}});
  // Published one day before `now`, under the rule id found in the osv.json artifact.
  supply.add_advisory("GHSA-x", utc(now - 86400));
}

}  // namespace tavrel::testing
