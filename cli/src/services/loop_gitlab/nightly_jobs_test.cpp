// The mutation run's artifacts: which summaries report a failed or incomplete run, what
// survivors.json says survived, and which pipeline is the newest.

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/loop_gitlab/nightly_jobs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

TEST(MutantsSummaryTest, RefusesEmptyTextsAndTheFirstLineThatReportsAFailure) {
  struct Case {
    const char* text;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"portal/a caught 3 missed 1 timeout 0\n", std::nullopt},
      {"", "summary.txt is empty"},
      {"ok\nFAIL  mutations: 3\nshard failed\n", "summary.txt: FAIL  mutations: 3"},
      {"FAIL mutations: 3\n", std::nullopt},  // one space is not the runner's failure line
      {"Failed to start\n", std::nullopt},     // the words are matched with their case
      {"tree not restored\r\n", "summary.txt: tree not restored"},
      {"2 shards missing\n", "summary.txt: 2 shards missing"},
      // A summary of blank lines says nothing about the run: it is no complete result.
      {"\n  \n\t\n", "summary.txt is empty"},
      {"\n  portal/web shard failed  \n", "summary.txt: portal/web shard failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = check_mutation_summary(c.text);
    EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error()), c.refusal);
  }
}

TEST(SurvivorsJsonTest, KeepsTheSurvivorsAndStopsAtTheFirstFaultyEntry) {
  using Result = std::expected<std::vector<Survivor>, std::string>;
  struct Case {
    std::string text;
    Result want;
  } cases[] = {
      {R"([{"file":"a.rs","line":3,"mutant":"x","outcome":"CAUGHT"}])", std::vector<Survivor>{}},
      {R"([{"file":"b.rs","line":9,"mutant":"replace\n  a   with b ","outcome":"MISSED"},
           {"file":"a.rs","line":1,"mutant":"y","outcome":"TIMEOUT"}])",
       std::vector<Survivor>{{"b.rs", 9, "replace a with b"}, {"a.rs", 1, "y"}}},
      {R"([{"file":"a.rs","line":1,"mutant":"y","outcome":"MISSED"},{"file":"a.rs","line":"2","mutant":"y","outcome":"MISSED"}])",
       std::unexpected(std::string("entry 1: needs a numeric line and an outcome"))},
      {R"([{"file":"   ","line":2,"mutant":"y","outcome":"CAUGHT"}])",
       std::unexpected(std::string("entry 0: needs a file and a mutant"))},
      // Unicode white space is white space too: an ideographic and a no-break space are no mutant.
      {"[{\"file\":\"a.rs\",\"line\":2,\"mutant\":\"\u3000\u00a0\",\"outcome\":\"MISSED\"}]",
       std::unexpected(std::string("entry 0: needs a file and a mutant"))},
      {"[{\"file\":\"a.rs\",\"line\":2,\"mutant\":\"a\u2003\u2003b\",\"outcome\":\"MISSED\"}]",
       std::vector<Survivor>{{"a.rs", 2, "a b"}}},
      {R"([{"line":2}])", std::unexpected(std::string("entry 0: needs a numeric line and an outcome"))},
      {R"({"file":"a"})", std::unexpected(std::string("not a JSON array of {file, line, mutant, outcome}"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_survivors_json(c.text), c.want);
  }
  EXPECT_TRUE(parse_survivors_json("[{").error().starts_with("not JSON: "));
}

TEST(SurvivorsJsonTest, OneJobsArtifactsMustBothBeThereAndComplete) {
  const std::string survivors = R"([{"file":"a.rs","line":1,"mutant":"y","outcome":"MISSED"}])";
  EXPECT_EQ(read_artifact_survivors(survivors, "42 mutants tested\n"), (std::vector<Survivor>{{"a.rs", 1, "y"}}));
  EXPECT_EQ(read_artifact_survivors(std::nullopt, "ok\n").error(), "the artifact lacks survivors.json or summary.txt");
  EXPECT_EQ(read_artifact_survivors(survivors, std::nullopt).error(), "the artifact lacks survivors.json or summary.txt");
  EXPECT_EQ(read_artifact_survivors(survivors, "shard failed: 2\n").error(), "incomplete run: summary.txt: shard failed: 2");
  EXPECT_EQ(read_artifact_survivors("{}", "ok\n").error(),
            "survivors.json: not a JSON array of {file, line, mutant, outcome}");
}

TEST(SurvivorsJsonTest, TheSetIsSortedByLineAsANumberAndHoldsEachOnce) {
  EXPECT_EQ(collect_survivor_set({{"b", 1, "m"}, {"a", 10, "m"}, {"a", 9, "z"}, {"a", 9, "m"}, {"a", 10, "m"}}),
            (std::vector<Survivor>{{"a", 9, "m"}, {"a", 9, "z"}, {"a", 10, "m"}, {"b", 1, "m"}}));
}

TEST(NightlyPipelinesTest, NewestFirstPassingOverWhatDoesNotRead) {
  const auto page = nlohmann::json::parse(
      R"([{"id":5,"sha":"e"},{"id":9},{"id":12,"sha":"c"},{"id":-1,"sha":"x"},{"id":7,"sha":"d"}])");
  std::vector<std::uint64_t> ids;
  for (const auto& p : pipelines_newest_first(page)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{12, 7, 5}));
  EXPECT_TRUE(pipelines_newest_first(nlohmann::json::object()).empty());
}

// The search of the newest mutation run against a fake GitLab: pipelines in GitLab's order are
// ranked by id, a retried job is read at its newest, and only success and failed are finished.
TEST(NightlyPipelinesTest, TheNewestRunWithAFinishedMutationJob) {
  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  gitlab.accept_token("t");
  auto client = build_http_client(curl_client_factory(), ca.ca_pem());
  ASSERT_TRUE(client);
  const GitLabApi api = *new_gitlab_api(server.url(), "g/p", "t", *client);
  auto job = [&](std::uint64_t pipeline, std::uint64_t id, std::string name, std::string status) {
    gitlab.add_job("g/p", pipeline, {{"id", id}, {"name", name}, {"status", status}}, "");
  };
  EXPECT_EQ(find_nightly_mutation_run(api).value(), std::nullopt);

  gitlab.add_pipeline("g/p", {{"id", 8}, {"sha", "older"}, {"source", "schedule"}});
  job(8, 80, "portal-mutants-hardening", "success");
  job(8, 81, "portal-web-mutants-hardening", "failed");
  gitlab.add_pipeline("g/p", {{"id", 11}, {"sha", "newest"}, {"source", "schedule"}});
  job(11, 110, "portal-web-mutants-hardening", "canceled");
  job(11, 111, "portal-mutants-hardening", "running");
  gitlab.add_pipeline("g/p", {{"id", 12}, {"source", "schedule"}});  // no sha: passed over
  gitlab.add_pipeline("g/p", {{"id", 10}, {"sha", "retried"}, {"source", "schedule"}});
  job(10, 100, "portal-web-mutants-hardening", "failed");
  job(10, 102, "portal-web-mutants-hardening", "success");
  job(10, 101, "portal-web-mutants-hardening", "skipped");
  gitlab.add_pipeline("g/p", {{"id", 13}, {"sha", "push"}, {"source", "push"}});
  job(13, 130, "portal-mutants-hardening", "success");

  // Pipeline 11 has nothing finished; 10 has the web job alone, and the older whole run of 8 is
  // not used in its place.
  const auto run = find_nightly_mutation_run(api).value();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->pipeline, 10u);
  EXPECT_EQ(run->sha, "retried");
  EXPECT_EQ(run->jobs, (std::vector<MutationJob>{{"portal-web-mutants-hardening", 102}}));

  gitlab.fault("GET", "/pipelines/10/jobs", testing::Reply{500, "{}"});
  EXPECT_EQ(find_nightly_mutation_run(api).error().code, 7);
}

}  // namespace
}  // namespace tavrel
