// The main watch against a scripted GitLab: the verdict table across pipelines, the failing
// tests read from job logs, the issue's title and table, the close on green.

#include <gtest/gtest.h>

#include "cli/src/disk_watch/disk_watch.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeCall;
using testing::FakeRunner;

// GitLab as `glab api` and `glab issue` answer it: pipelines newest first, jobs per pipeline,
// traces per job, and the open alert issues.
struct ScriptedGitlab {
  json pipelines = json::array();
  std::map<std::uint64_t, json> jobs;
  std::map<std::uint64_t, std::string> traces;
  json issues = json::array();
  FakeRunner runner;

  ScriptedGitlab() {
    runner.on_respond("glab", [](const FakeCall&) { return true; }, [this](const FakeCall& call) {
      const auto& a = call.args;
      if (a[0] == "issue" && a[1] == "list") return FakeAnswer::ok(issues.dump());
      if (a[0] == "issue") return FakeAnswer::ok();
      const std::string path = a[1].substr(std::string("projects/corvexa%2Fmonorepo/").size());
      if (path.starts_with("pipelines?")) return FakeAnswer::ok(pipelines.dump());
      if (path.starts_with("pipelines/")) return FakeAnswer::ok(jobs[std::stoull(path.substr(10))].dump());
      if (path.starts_with("jobs/")) {
        const auto trace = traces.find(std::stoull(path.substr(5)));
        return trace == traces.end() ? FakeAnswer::exit(1) : FakeAnswer::ok(trace->second);
      }
      return FakeAnswer::exit(2);
    });
  }
  void pipeline(std::uint64_t id, json pipeline_jobs) {
    pipelines.push_back({{"id", id}, {"web_url", "https://gl/p/" + std::to_string(id)}});
    jobs[id] = std::move(pipeline_jobs);
  }
  WatchResult run(std::uint32_t count = 20) { return run_main_watch(runner, Env({}, "/"), MainWatchArgs{count}); }
};

json job(std::uint64_t id, std::string name, std::string status, bool allow_failure = false) {
  return {{"id", id}, {"name", std::move(name)}, {"status", std::move(status)}, {"allow_failure", allow_failure},
          {"web_url", "https://gl/j/" + std::to_string(id)}};
}

TEST(MainWatch, VerdictTable) {
  struct Case {
    const char* name;
    json newest;
    json older;
    std::vector<std::string> red;
  };
  const Case cases[] = {
      {"newest failure wins over an older pass", {job(10, "unit", "failed")}, {job(1, "unit", "success")}, {"unit"}},
      {"newest pass wins over an older failure", {job(10, "unit", "success")}, {job(1, "unit", "failed")}, {}},
      {"running, then failed", {job(10, "unit", "running")}, {job(1, "unit", "failed")}, {"unit"}},
      {"allowed to fail", {job(10, "lint", "failed", true)}, {job(1, "lint", "failed")}, {}},
      {"failed without id is not judged", {json{{"name", "unit"}, {"status", "failed"}}}, {job(1, "unit", "success")}, {}},
      {"names in byte order", {job(10, "b", "failed"), job(11, "B", "failed")}, {job(1, "a", "failed")}, {"B", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGitlab gitlab;
    gitlab.pipeline(200, c.newest);
    gitlab.pipeline(100, c.older);
    const auto result = gitlab.run();
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::string> red;
    for (const auto& item : result->data["red"]) red.push_back(item["job"]);
    EXPECT_EQ(red, c.red);
    EXPECT_EQ(result->data["pipelines"], 2);
  }
}

TEST(MainWatch, FailingTestsFromTheLog) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> tests;
  };
  std::string many;
  for (int i = 0; i < 25; ++i) many += "  FAIL t" + std::to_string(i) + "\n";
  std::vector<std::string> first20;
  for (int i = 0; i < 20; ++i) first20.push_back("t" + std::to_string(i));
  const Case cases[] = {
      {"plain and stamped", "  FAIL a\n2026-01-02T03:04:05.123456Z 00O   FAIL b\r\r\n", {"a", "b"}},
      {"duplicates once", "  FAIL a\n  FAIL a\n", {"a"}},
      {"a space in the name", "  FAIL a b\n  FAIL \n", {}},
      {"stamp without Z or with a longer mark kept", "2026 00O   FAIL a\n2026Z 00O+   FAIL b\n", {}},
      {"first twenty", many, first20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failing_tests(c.log), c.tests);
  }
}

TEST(MainWatch, RedOpensThenGreenCloses) {
  ScriptedGitlab gitlab;
  gitlab.pipeline(200, {job(10, "unit", "failed"), job(11, "e2e", "failed")});
  gitlab.traces[10] = "$ run tests\n  FAIL Suite.One\n";
  auto result = gitlab.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->human, "main-watch: Main is red: e2e, unit failed (issue created)\n");
  const auto create = gitlab.runner.calls_to("glab").back().args;
  EXPECT_EQ(std::vector<std::string>(create.begin(), create.begin() + 8),
            (std::vector<std::string>{"issue", "create", "-R", "corvexa/monorepo", "--title",
                                      "Main is red: e2e, unit failed", "--label", "alert,owner::corvexa,severity::P2"}));
  const std::string& table = create[9];  // after "--description"
  EXPECT_NE(table.find("| [e2e](https://gl/j/11) | [#200](https://gl/p/200) | see the job's log |\n"
                       "| [unit](https://gl/j/10) | [#200](https://gl/p/200) | `Suite.One` |\n"),
            std::string::npos)
      << table;
  EXPECT_EQ(result->data["red"][1], (json{{"job", "unit"}, {"job_id", 10}, {"pipeline", 200}, {"tests", {"Suite.One"}}}));

  gitlab.jobs[200] = {job(10, "unit", "success"), job(11, "e2e", "success")};
  gitlab.issues = {{{"iid", 3}, {"title", "Main is red: e2e, unit failed"}, {"state", "opened"}}};
  result = gitlab.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->human, "main-watch: main is green (1 pipelines read), alert #3 closed\n");
  EXPECT_EQ(result->data["closed"], "3");
  EXPECT_EQ(gitlab.runner.calls_to("glab").back().args,
            (std::vector<std::string>{"issue", "close", "3", "-R", "corvexa/monorepo"}));

  gitlab.issues = json::array();
  result = gitlab.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->human, "main-watch: main is green (1 pipelines read)\n");
  EXPECT_TRUE(result->data["closed"].is_null());
}

TEST(MainWatch, PipelineCountBoundedAndUnreadableAnswers) {
  for (const auto& [asked, sent] : std::vector<std::pair<std::uint32_t, std::string>>{{0, "1"}, {500, "100"}}) {
    ScriptedGitlab gitlab;
    ASSERT_TRUE(gitlab.run(asked));
    EXPECT_TRUE(gitlab.runner.calls_to("glab").front().args[1].ends_with("&per_page=" + sent));
  }
  ScriptedGitlab gitlab;
  gitlab.pipelines = {{{"id", -4}}};
  const auto result = gitlab.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "main-watch: cannot read main's pipelines from GitLab");
}

}  // namespace
}  // namespace tavrel
