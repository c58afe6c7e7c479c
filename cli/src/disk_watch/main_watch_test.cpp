// The main watch against a scripted GitLab: the verdict table across pipelines, the failing
// tests read from job logs, the issue's title and table, the close on green.

#include <set>

#include <fmt/format.h>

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
  // The list is served in the order it was filled and nothing sorts it, so a test has to add its
  // newest pipeline first for the watch to meet that one first.
  json pipelines = json::array();
  // The whole job list of a pipeline, which the responder cuts into pages. A value that is no
  // array is answered as it stands, which is how a test plays a malformed jobs answer.
  std::map<std::uint64_t, json> jobs;
  // A job without an entry has its trace read fail. The watch still reports such a job, only
  // without test names.
  std::map<std::uint64_t, std::string> traces;
  // Create, update and close leave this list as it is. A test that runs the watch twice has to put
  // the alert in, or take it out, between the runs.
  json issues = json::array();
  std::set<std::uint64_t> jobs_unreadable;  // pipelines whose jobs read fails
  // Whether a page asked for with --include comes with GitLab's pagination headers, and which
  // page those name (the one asked for, or with `other_page` the next).
  bool headers = false;
  // Shifts the X-Page header by one, so it does not match the page asked for and the watch cannot
  // take the empty X-Next-Page as its word that the page is the last.
  bool other_page = false;
  FakeRunner runner;

  // The responder holds `this` and reads the fields when a call comes in, so changes made between
  // two runs take effect, and the object has to stay at its address while the runner is used.
  ScriptedGitlab() {
    runner.on_respond("glab", [](const FakeCall&) { return true; }, [this](const FakeCall& call) {
      const auto& a = call.args;
      if (a[0] == "issue" && a[1] == "list") return FakeAnswer::ok(issues.dump());
      // Create, update and close all succeed with no output; what they were asked to do is checked
      // on the recorded calls.
      if (a[0] == "issue") return FakeAnswer::ok();
      const std::string path = a[1].substr(std::string("projects/corvexa%2Fmonorepo/").size());
      // The query is not read here: all the pipelines come back whatever `per_page` says, so the
      // bound on the count is checked on the call's arguments.
      if (path.starts_with("pipelines?")) return FakeAnswer::ok(pipelines.dump());
      if (path.starts_with("pipelines/")) {
        // The number ends at the first character that is no digit, so "200/jobs?per_page=100"
        // gives 200.
        const std::uint64_t id = std::stoull(path.substr(10));
        if (jobs_unreadable.contains(id)) return FakeAnswer::exit(1);
        // A hundred a page, as GitLab pages them.
        const auto at = path.find("&page=");
        // The leading "&" keeps this from matching inside "per_page=". A path without a page
        // number is answered as page 1.
        const std::size_t page = at == std::string::npos ? 1 : std::stoull(path.substr(at + 6));
        const json& all = jobs[id];
        if (!all.is_array()) return FakeAnswer::ok(all.dump());
        json slice = json::array();
        // With 101 jobs, page 1 holds items 0 to 99 and page 2 item 100 alone; a page past the end
        // is an empty list.
        for (std::size_t i = (page - 1) * 100; i < all.size() && i < page * 100; ++i) slice.push_back(all[i]);
        if (!headers || a.back() != "--include") return FakeAnswer::ok(slice.dump());
        // Compares the end of this page with the total: 100 jobs on page 1 leave no next page (100
        // < 100 is false), while 101 name page 2.
        const std::string next = page * 100 < all.size() ? std::to_string(page + 1) : "";
        // The head has the shape `read_jobs_page` takes apart: a status line, lower-case header
        // names, CRLF line ends and an empty line before the body.
        return FakeAnswer::ok(fmt::format("HTTP/2.0 200 OK\r\nx-next-page: {}\r\nx-page: {}\r\nx-per-page: 100\r\n\r\n{}",
                                          next, page + (other_page ? 1 : 0), slice.dump()));
      }
      if (path.starts_with("jobs/")) {
        const auto trace = traces.find(std::stoull(path.substr(5)));
        return trace == traces.end() ? FakeAnswer::exit(1) : FakeAnswer::ok(trace->second);
      }
      // A path the script does not know fails, so a new kind of request from the watch does not
      // pass for an empty answer.
      return FakeAnswer::exit(2);
    });
  }
  // Appends, so each call adds a pipeline older than the ones before it. The id also keys `jobs`,
  // where a second call with the same id would replace the first one's list.
  void pipeline(std::uint64_t id, json pipeline_jobs) {
    pipelines.push_back({{"id", id}, {"web_url", "https://gl/p/" + std::to_string(id)}});
    jobs[id] = std::move(pipeline_jobs);
  }
  WatchResult run(std::uint32_t count = 20) { return run_main_watch(runner, Env({}, "/"), MainWatchArgs{count}); }
};

// `allow_failure` is written even when false, so a test of a job without that member has to build
// its JSON by hand.
json job(std::uint64_t id, std::string name, std::string status, bool allow_failure = false) {
  return {{"id", id}, {"name", std::move(name)}, {"status", std::move(status)}, {"allow_failure", allow_failure},
          {"web_url", "https://gl/j/" + std::to_string(id)}};
}

// A job that failed on the second page of a pipeline's jobs is as red as one on the first.
TEST(MainWatch, AFailureOnTheSecondPageOfJobsIsRed) {
  ScriptedGitlab gitlab;
  json jobs = json::array();
  // A hundred passing jobs fill the first page exactly, which leaves the failing job below alone
  // on the second.
  for (std::uint64_t i = 0; i < 100; ++i) jobs.push_back(job(1000 + i, "pass-" + std::to_string(i), "success"));
  jobs.push_back(job(2000, "unit-tests", "failed"));
  gitlab.pipeline(200, jobs);
  const auto result = gitlab.run();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->data["red"].size(), 1u) << result->data.dump();
  EXPECT_EQ(result->data["red"][0]["job"], "unit-tests");
}

// A pipeline's jobs are read to the page GitLab's headers call the last: a full page they call the
// last is not followed by another call, while one they do not (or do not name) is.
TEST(MainWatch, JobsAreReadToThePageGitlabCallsTheLast) {
  struct Case {
    const char* name;
    std::size_t jobs;  // the last of them failed
    bool headers;
    bool other_page;
    std::size_t pages_asked;
  };
  const Case cases[] = {
      {"a full page the headers call the last", 100, true, false, 1},
      {"a full page the headers say a page follows", 101, true, false, 2},
      {"a full page without headers", 100, false, false, 2},
      {"headers that name another page", 100, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGitlab gitlab;
    gitlab.headers = c.headers;
    gitlab.other_page = c.other_page;
    json jobs = json::array();
    // Stops one short of the total to leave room for the failing job: with 100 jobs it is the last
    // item of page 1, with 101 the only item of page 2. Finding it red in each case shows that
    // reading stopped no page too early.
    for (std::uint64_t i = 0; i + 1 < c.jobs; ++i) jobs.push_back(job(1000 + i, "pass-" + std::to_string(i), "success"));
    jobs.push_back(job(2000, "unit-tests", "failed"));
    gitlab.pipeline(200, jobs);
    const auto result = gitlab.run();
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->data["red"].size(), 1u) << result->data.dump();
    std::size_t asked = 0;
    // Only the job list's path holds "/jobs?"; the trace of the failed job is read from
    // "/jobs/2000/trace" and the pipelines list has no such part, so neither is counted.
    for (const auto& call : gitlab.runner.calls_to("glab")) asked += call.args[1].find("/jobs?") != std::string::npos;
    EXPECT_EQ(asked, c.pages_asked);
  }
}

// Each case gives two pipelines of main and the names that must come out red. The newest run that
// can be judged settles a job, and older pipelines no longer change it.
TEST(MainWatch, VerdictTable) {
  struct Case {
    const char* name;
    json newest;
    json older;
    // In the order of the run's record, which is byte order because the verdicts sit in a map by
    // name: "B" comes before "a", and "a" before "b", although they failed in different pipelines.
    std::vector<std::string> red;
  };
  // A running job settles nothing, so the older failure counts. A failure without an id cannot be
  // reported as red, yet it does settle the job, so the older pass is not looked at. Within one
  // pipeline the higher id decides: 12 over 10, wherever they stand in the list.
  const Case cases[] = {
      {"newest failure wins over an older pass", json::array({job(10, "unit", "failed")}), json::array({job(1, "unit", "success")}), {"unit"}},
      {"newest pass wins over an older failure", json::array({job(10, "unit", "success")}), json::array({job(1, "unit", "failed")}), {}},
      {"running, then failed", json::array({job(10, "unit", "running")}), json::array({job(1, "unit", "failed")}), {"unit"}},
      {"allowed to fail", json::array({job(10, "lint", "failed", true)}), json::array({job(1, "lint", "failed")}), {}},
      {"failed without id is not judged", json::array({json{{"name", "unit"}, {"status", "failed"}}}), json::array({job(1, "unit", "success")}), {}},
      {"names in byte order", {job(10, "b", "failed"), job(11, "B", "failed")}, json::array({job(1, "a", "failed")}), {"B", "a", "b"}},
      {"twice in one pipeline, the newer run failed", {job(10, "unit", "success"), job(12, "unit", "failed")}, json::array(), {"unit"}},
      {"twice in one pipeline, the newer run passed", {job(10, "unit", "failed"), job(12, "unit", "success")}, json::array(), {}},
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
    // Counts the pipelines GitLab listed, so one with an empty job list is included.
    EXPECT_EQ(result->data["pipelines"], 2);
  }
}

TEST(MainWatch, JudgeOneRunOfAJob) {
  const json pipeline{{"id", 7}, {"web_url", "https://gl/p/7"}};
  // Takes the base by value and returns the changed copy, so each case differs from `failed` in
  // one member and the cases do not affect each other.
  const auto with = [](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  // Without `allow_failure` and `web_url` this is already enough for a red verdict: status, name
  // and an id are what `judge_job` asks of the job. An id from an int literal is held as signed,
  // which `unsigned_member` accepts as long as it is not negative.
  const json failed{{"id", 3}, {"name", "unit"}, {"status", "failed"}};
  struct Case {
    const char* name;
    json pipeline;
    json job;
    int verdict;  // 0 passed, 1 not judged, 2 red
  };
  // Only a boolean true excuses a failure, so the text "true" leaves the job red. Where the name
  // or one of the ids cannot be used the job is not judged rather than passed, and a status is
  // matched by its exact letters, so "Failed" is not "failed".
  const Case cases[] = {
      {"success", pipeline, with(failed, "status", "success"), 0},
      {"allowed to fail", pipeline, with(failed, "allow_failure", true), 0},
      {"allow_failure false", pipeline, with(failed, "allow_failure", false), 2},
      {"allow_failure a string", pipeline, with(failed, "allow_failure", "true"), 2},
      {"allow_failure missing", pipeline, failed, 2},
      {"job id a string", pipeline, with(failed, "id", "3"), 1},
      {"job id negative", pipeline, with(failed, "id", -3), 1},
      {"name not a string", pipeline, with(failed, "name", 1), 1},
      {"pipeline without an integer id", json{{"id", "7"}}, failed, 1},
      {"status of another case", pipeline, with(failed, "status", "Failed"), 1},
      {"running", pipeline, with(failed, "status", "running"), 1},
      {"job not an object", pipeline, json::array(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `index()` is the position of the alternative in `JobVerdict`, so the numbers in the table
    // depend on the order in which that variant declares them.
    EXPECT_EQ(static_cast<int>(judge_job(c.pipeline, c.job).index()), c.verdict);
  }
  const auto red = std::get<RedJob>(judge_job(pipeline, with(failed, "web_url", "https://gl/j/3")));
  EXPECT_EQ(red.name, "unit");
  EXPECT_EQ(red.web_url, "https://gl/j/3");
  EXPECT_EQ(red.pipeline_web_url, "https://gl/p/7");
  EXPECT_EQ(red.job_id, 3u);
  EXPECT_EQ(red.pipeline_id, 7u);
  // `judge_job` reads no log; `run_main_watch` fills in the tests later from the job's trace.
  EXPECT_TRUE(red.tests.empty());
  // A missing web address does not cost the verdict: the job is still red, with an empty link.
  EXPECT_EQ(std::get<RedJob>(judge_job(json{{"id", 7}}, failed)).pipeline_web_url, "");
}

// Each log is read line by line: carriage returns at the end go first, then GitLab's prefix, and
// what is left must start with two spaces and "FAIL ".
TEST(MainWatch, FailingTestsFromTheLog) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> tests;
  };
  std::string many;
  // Five more distinct names than `failing_tests_from_log` keeps, so the case shows that the first
  // twenty stay, in log order.
  for (int i = 0; i < 25; ++i) many += "  FAIL t" + std::to_string(i) + "\n";
  std::vector<std::string> first20;
  for (int i = 0; i < 20; ++i) first20.push_back("t" + std::to_string(i));
  // After "00O" come three spaces: the first ends the prefix, the other two belong to "  FAIL ". A
  // prefix that does not qualify is left on the line, which then does not start with the mark and
  // yields no name.
  const Case cases[] = {
      {"plain and stamped", "  FAIL a\n2026-01-02T03:04:05.123456Z 00O   FAIL b\r\r\n", {"a", "b"}},
      {"duplicates once", "  FAIL a\n  FAIL a\n", {"a"}},
      {"a space in the name", "  FAIL a b\n  FAIL \n", {}},
      {"stamp without Z or with a longer mark kept", "2026 00O   FAIL a\n2026Z 00O+   FAIL b\n", {}},
      // The mark is counted in bytes: two characters in three bytes are a mark, three in five are not.
      {"a mark of two characters in three bytes", "2026Z \xC3\xA9O   FAIL a\n", {"a"}},
      {"a mark of three characters in five bytes", "2026Z \xC3\xA9\xC3\xA9O   FAIL b\n", {}},
      {"first twenty", many, first20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failing_tests_from_log(c.log), c.tests);
  }
}

// The title, labels and description a `glab issue create` or `update` gave, by option.
json body_of(const FakeCall& call) {
  json body = json::object();
  // Stops before the last argument, since an option there would have no value after it. An option
  // that was not given leaves its key out of the result.
  for (std::size_t i = 0; i + 1 < call.args.size(); ++i)
    for (const char* option : {"--title", "--label", "--description"})
      if (call.args[i] == option) body[option == std::string("--label") ? "labels" : option + 2] = call.args[i + 1];
  return body;
}

// One scripted GitLab goes through three runs: red with no alert open, green with one open, and
// green with none.
TEST(MainWatch, RedOpensThenGreenCloses) {
  ScriptedGitlab gitlab;
  gitlab.pipeline(200, {job(10, "unit", "failed"), job(11, "e2e", "failed")});
  // Only "unit" gets a trace. The read for "e2e" fails, and its row falls back to pointing at the
  // job's log.
  gitlab.traces[10] = "$ run tests\n  FAIL Suite.One\n";
  auto result = gitlab.run();
  ASSERT_TRUE(result);
  // "e2e" comes first although its id is the higher one, because failing jobs are listed by name.
  EXPECT_EQ(result->human, "main-watch: Main is red: e2e, unit failed (issue created)\n");
  const auto create = gitlab.runner.calls_to("glab").back();
  // Four leading words, three options with a value each, and the closing `--yes`: 4 + 6 + 1 = 11.
  ASSERT_EQ(create.args.size(), 11u);
  EXPECT_EQ((std::vector<std::string>(create.args.begin(), create.args.begin() + 4)),
            (std::vector<std::string>{"issue", "create", "-R", "corvexa/monorepo"}));
  EXPECT_EQ(create.args.back(), "--yes");
  const json body = body_of(create);
  EXPECT_EQ(body["title"], "Main is red: e2e, unit failed");
  EXPECT_EQ(body["labels"], "alert,owner::corvexa,severity::P2");
  const std::string table = body["description"];
  EXPECT_NE(table.find("| [e2e](https://gl/j/11) | [#200](https://gl/p/200) | see the job's log |\n"
                       "| [unit](https://gl/j/10) | [#200](https://gl/p/200) | `Suite.One` |\n"),
            std::string::npos)
      << table;
  EXPECT_EQ(result->data["red"][1], (json{{"job", "unit"}, {"job_id", 10}, {"pipeline", 200}, {"tests", {"Suite.One"}}}));

  // Rewrites the same pipeline in place, as when its jobs were retried, so the second run still
  // reads a single pipeline.
  gitlab.jobs[200] = {job(10, "unit", "success"), job(11, "e2e", "success")};
  // No description is given, so the names can only come from the title: "e2e, unit" splits into
  // two names that both passed. The iid is a number here and is reported as text.
  gitlab.issues = {{{"iid", 3}, {"title", "Main is red: e2e, unit failed"}, {"state", "opened"}}};
  result = gitlab.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->human, "main-watch: main is green (1 pipelines read), alert #3 closed\n");
  EXPECT_EQ(result->data["closed"], "3");
  EXPECT_EQ(gitlab.runner.calls_to("glab").back().args,
            (std::vector<std::string>{"issue", "close", "3", "-R", "corvexa/monorepo"}));

  // With no alert to close, the run is still a success: the record's "closed" is null and the
  // sentence has no ending about an alert.
  gitlab.issues = json::array();
  result = gitlab.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->human, "main-watch: main is green (1 pipelines read)\n");
  EXPECT_TRUE(result->data["closed"].is_null());
}

// The body a `glab api` write carried on its standard input.

TEST(MainWatch, TheTitleFitsGitlabsLimitWithTheCountLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> jobs;
    std::string title;
  };
  std::vector<std::string> twelve;  // "Main is red: " and twelve names of 20 make 282 characters
  for (int i = 10; i < 22; ++i) twelve.push_back("integration-suite-" + std::to_string(i));
  std::string first_ten;
  // Ends in a separator that the expected title cuts off. Ten names with " and 2 more failed" make
  // 13 + 200 + 18 + 18 = 249 characters; an eleventh would make 271, which is over GitLab's limit.
  for (int i = 10; i < 20; ++i) first_ten += "integration-suite-" + std::to_string(i) + ", ";
  // With a single name of 300 characters there is no shorter list to try, so the title only
  // counts. A line break in a name becomes a space, which keeps the title on one line.
  const Case cases[] = {
      {"as the form says", {"e2e", "unit"}, "Main is red: e2e, unit failed"},
      {"twelve long names", twelve,
       "Main is red: " + first_ten.substr(0, first_ten.size() - 2) + " and 2 more failed"},
      {"one name longer than the limit", {std::string(300, 'j')}, "Main is red: 1 job failed"},
      {"a line break in a name", {"unit\nMain is green"}, "Main is red: unit Main is green failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGitlab gitlab;
    json jobs = json::array();
    for (std::size_t i = 0; i < c.jobs.size(); ++i) jobs.push_back(job(10 + i, c.jobs[i], "failed"));
    gitlab.pipeline(200, jobs);
    const auto result = gitlab.run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->human, "main-watch: " + c.title + " (issue created)\n");
    const json body = body_of(gitlab.runner.calls_to("glab").back());
    EXPECT_EQ(body["title"], c.title);
    // Measured in bytes while the limit is in characters; these names are ASCII, so the two are
    // equal.
    EXPECT_LE(body["title"].get<std::string>().size(), kMaxIssueTitleChars);
    // What the title leaves out is still in the record, which lists each failing job.
    EXPECT_EQ(result->data["red"].size(), c.jobs.size());
  }

  // An open alert whose list of jobs grows past the limit takes the capped title.
  ScriptedGitlab gitlab;
  json jobs = json::array();
  for (std::size_t i = 0; i < twelve.size(); ++i) jobs.push_back(job(10 + i, twelve[i], "failed"));
  gitlab.pipeline(200, jobs);
  // The title names one job while twelve are red now. Its "Main is red:" start is enough for the
  // watch to see its own alert, so it updates this issue instead of opening a second one.
  gitlab.issues = {{{"iid", 8}, {"title", "Main is red: integration-suite-10 failed"}, {"state", "opened"}}};
  const auto result = gitlab.run();
  ASSERT_TRUE(result) << result.error().message;
  const auto update = gitlab.runner.calls_to("glab").back();
  EXPECT_EQ((std::vector<std::string>(update.args.begin(), update.args.begin() + 3)),
            (std::vector<std::string>{"issue", "update", "8"}));
  // The second case of the table above, the twelve long names: an update is capped in the same way
  // as a create.
  EXPECT_EQ(body_of(update)["title"], cases[1].title);
}

TEST(MainWatch, AHundredRedJobsFitOneBoundedDescription) {
  ScriptedGitlab gitlab;
  json jobs = json::array();
  // Each test name is at least 73 bytes, so 100 jobs with 20 names come to 146,000 bytes or more
  // before any link or table mark, past the 131,072 bytes of a 128 KiB argument.
  for (int i = 0; i < 100; ++i) {
    jobs.push_back(job(1000 + i, "job-" + std::to_string(i), "failed"));
    std::string log;
    for (int t = 0; t < 20; ++t)
      log += "  FAIL tests/integration/suite_" + std::to_string(i) + "/case_" + std::to_string(t) + "_" +
             std::string(40, 'n') + "\n";
    gitlab.traces[1000 + i] = log;
  }
  gitlab.pipeline(200, jobs);
  const auto result = gitlab.run();
  ASSERT_TRUE(result) << result.error().message;
  // Only the issue's text is bounded; the record keeps all hundred jobs, which is what the text's
  // pointer to `--json` relies on.
  EXPECT_EQ(result->data["red"].size(), 100u);
  const auto create = gitlab.runner.calls_to("glab").back();
  // Linux takes no single argument of 128 KiB or more: glab would not even start.
  for (const auto& arg : create.args) EXPECT_LT(arg.size(), std::size_t{128} << 10);
  const std::string description = body_of(create)["description"];
  EXPECT_LE(description.size(), kMaxAlertDescriptionBytes);
  const auto more = description.find(" more failing jobs are not listed here: `tavrel ops main-watch --json` lists every one.\n");
  ASSERT_NE(more, std::string::npos);
  // The closing paragraph is there in full because its size, and room for the count line, are set
  // aside before any row goes in.
  EXPECT_TRUE(description.ends_with("passed again.\n"));
  // The rows shown are the first ones, whole, in name order.
  EXPECT_NE(description.find("| [job-0](https://gl/j/1000) |"), std::string::npos);
  // "job-99" is the last of the hundred names in byte order, so it is among the first to be left
  // out.
  EXPECT_EQ(description.find("| [job-99]("), std::string::npos);
}

TEST(MainWatch, TheTableIsBuiltFromEscapedValues) {
  ScriptedGitlab gitlab;
  // A raw line break would end the table row and let the rest of the name pass for a row of its
  // own; the pipes would open new cells.
  gitlab.pipeline(200, json::array({job(10, "lint|x `y`\n| forged | row |", "failed")}));
  gitlab.traces[10] = "$ run\n  FAIL a|b\n  FAIL c`d\n";
  ASSERT_TRUE(gitlab.run());
  const std::string description = body_of(gitlab.runner.calls_to("glab").back())["description"];
  // In the link's label the marks are escaped and the line break is a space. In the code spans the
  // pipe still needs its backslash, since a table splits cells there too, and a name with a
  // backtick is fenced by two backticks and padding spaces.
  EXPECT_NE(description.find("| [lint\\|x \\`y\\` \\| forged \\| row \\|](https://gl/j/10) | [#200](https://gl/p/200) | "
                             "`a\\|b`<br>`` c`d `` |\n"),
            std::string::npos)
      << description;
}

// Green closes the first open alert in GitLab's order and leaves any other alone.
TEST(MainWatch, GreenClosesTheFirstOpenAlert) {
  const json red3 = {{"iid", 3}, {"title", "Main is red: unit failed"}, {"state", "opened"}};
  // Its title does not start with "Main is red:", so a green main leaves it open even though it is
  // an open alert as well.
  const json disk4 = {{"iid", 4}, {"title", "Disk full soon: / on h is over 92%"}, {"state", "opened"}};
  const json red5 = {{"iid", 5}, {"title", "Main is red: unit, e2e failed"}, {"state", "opened"}};
  const json red_bad = {{"iid", "x"}, {"title", "Main is red: e2e failed"}, {"state", "opened"}};
  struct Case {
    const char* name;
    json issues;
    std::string suffix;
    json closed;
    std::vector<std::string> close_calls;
  };
  const Case cases[] = {
      {"none open", json::array({disk4}), "", nullptr, {}},
      {"two open", json::array({red3, disk4, red5}), ", alert #3 closed", "3", {"3"}},
      {"a later one with an unusable iid", json::array({red5, red_bad}), ", alert #5 closed", "5", {"5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGitlab gitlab;
    // Both jobs that the alerts name have passed, so the names keep none of them open and only the
    // order decides which is closed.
    gitlab.pipeline(200, json::array({job(10, "unit", "success"), job(11, "e2e", "success")}));
    gitlab.issues = c.issues;
    const auto result = gitlab.run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->human, "main-watch: main is green (1 pipelines read)" + c.suffix + "\n");
    EXPECT_EQ(result->data["closed"], c.closed);
    std::vector<std::string> closed;
    for (const auto& call : gitlab.runner.calls_to("glab"))
      if (call.args[0] == "issue" && call.args[1] == "close") closed.push_back(call.args[2]);
    EXPECT_EQ(closed, c.close_calls);
  }
}

// With an alert open, no failing job read is no proof of green: the alert is closed only when
// each job it names passed in this run's window (read from its title, or from its table when the
// title only counts them); otherwise it stays open and the run says what it read.
TEST(MainWatch, AnOpenAlertClosesOnlyWhenEachJobItNamesPassed) {
  // Builds the description with the same function that writes real alerts, so the cases also show
  // that escaped names are read back as they were: "a|b" is written as "a\|b" and compared as
  // "a|b".
  const auto table = [](std::vector<std::string> names) {
    std::vector<RedJob> red;
    for (auto& name : names) red.push_back(RedJob{std::move(name), "https://gl/j/1", "", {}, 1, 9});
    return main_watch_issue_text(red);
  };
  std::string cut_table = table({"a|b", "c"});
  // Puts the sentence about jobs left out where the watch would write it, between the rows and the
  // closing text. With it there the table no longer counts as a full list, so its two passed jobs
  // prove nothing.
  cut_table.insert(cut_table.find("\nRun a failing"),
                   "\n1 more failing job is not listed here: `tavrel ops main-watch --json` lists every one.\n");
  struct Case {
    const char* name;
    std::string title;
    std::string description;
    json jobs;  // the newest pipeline's jobs; null: GitLab lists no pipeline
    json not_passed;  // what the run says did not pass; "closed": the alert is closed
    json older = nullptr;  // an older pipeline's jobs, when there is one
  };
  // "build, linux, unit" is matched by the known name "build, linux" and then, from character 14,
  // by "unit", so it closes. "a, b" also reads as two names that passed, but the table holds it as
  // one job, and that one did not pass. The unreadable failure in the newest pipeline keeps the
  // older pass from counting.
  const Case cases[] = {
      {"no pipeline read", "Main is red: unit-tests failed", "", nullptr, {"unit-tests"}},
      {"its job still running", "Main is red: unit-tests failed", "", json::array({job(1, "unit-tests", "running")}), {"unit-tests"}},
      {"only cancelled, skipped and manual jobs", "Main is red: unit-tests failed", "",
       {job(1, "unit-tests", "canceled"), job(2, "lint", "skipped"), job(3, "deploy", "manual")}, {"unit-tests"}},
      {"its job missing from the window", "Main is red: unit-tests failed", "", json::array({job(1, "lint", "success")}), {"unit-tests"}},
      {"one of its two jobs passed", "Main is red: e2e, unit failed", "", json::array({job(1, "unit", "success")}), {"e2e"}},
      {"a title that counts its jobs, no table", "Main is red: 12 jobs failed", "", json::array({job(1, "unit", "success")}), nullptr},
      {"a table with jobs left out", "Main is red: a|b and 1 more failed", cut_table,
       {job(1, "a|b", "success"), job(2, "c", "success")}, nullptr},
      {"each job passed", "Main is red: e2e, unit failed", "", {job(1, "unit", "success"), job(2, "e2e", "success")},
       "closed"},
      {"a name that holds the separator", "Main is red: build, linux, unit failed", "",
       {job(1, "build, linux", "success"), job(2, "unit", "success")}, "closed"},
      {"a title that counts, each job of its table passed", "Main is red: 2 jobs failed", table({"a|b", "c"}),
       {job(1, "a|b", "success"), job(2, "c", "success"), job(3, "d", "running")}, "closed"},
      {"names with Markdown marks, each passed", "Main is red: 2 jobs failed", table({"a\\b*c`", "[x](y) <z>"}),
       {job(1, "a\\b*c`", "success"), job(2, "[x](y) <z>", "success")}, "closed"},
      {"one name that holds the separator, two others passed", "Main is red: a, b failed", table({"a, b"}),
       {job(1, "a", "success"), job(2, "b", "success")}, {"a, b"}},
      {"a title cut short of its table", "Main is red: unit failed", table({"unit", "e2e"}), json::array({job(1, "unit", "success")}),
       {"e2e"}},
      {"its job failed unreadably, then passed before", "Main is red: unit failed", "",
       json::array({json{{"name", "unit"}, {"status", "failed"}}}), {"unit"}, json::array({job(1, "unit", "success")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGitlab gitlab;
    // Without a pipeline the list is empty and the run reads 0 pipelines: nothing is red, but
    // nothing has passed either.
    if (!c.jobs.is_null()) gitlab.pipeline(200, c.jobs);
    if (!c.older.is_null()) gitlab.pipeline(100, c.older);
    gitlab.issues = {{{"iid", 7}, {"title", c.title}, {"description", c.description}, {"state", "opened"}}};
    const auto result = gitlab.run();
    ASSERT_TRUE(result) << result.error().message;
    const std::size_t read = gitlab.pipelines.size();
    std::size_t closes = 0;
    // Counts any issue command other than the listing, so an alert that was updated or created by
    // mistake would show up here as well.
    for (const auto& call : gitlab.runner.calls_to("glab")) closes += call.args[0] == "issue" && call.args[1] != "list";
    if (c.not_passed == "closed") {
      EXPECT_EQ(result->human, fmt::format("main-watch: main is green ({} pipelines read), alert #7 closed\n", read));
      EXPECT_EQ(result->data["closed"], "7");
      EXPECT_EQ(closes, 1u);
      continue;
    }
    EXPECT_EQ(closes, 0u);
    // The first name is enough, as no case expects more than one job that did not pass.
    const std::string what = c.not_passed.is_null() ? "the jobs it names cannot all be read from it"
                                                    : c.not_passed[0].get<std::string>() + " did not pass in them";
    EXPECT_EQ(result->human,
              fmt::format("main-watch: no failing job in the {} pipelines read, but alert #7 stays open: {}\n", read, what));
    // Compares the whole record, so a missing or an extra key fails too. A null `not_passed` tells
    // names that could not be read from names that did not pass.
    EXPECT_EQ(result->data, (json{{"closed", nullptr}, {"kept_open", "7"}, {"not_passed", c.not_passed},
                                  {"pipelines", read}, {"red", json::array()}}));
  }
}

TEST(MainWatch, PipelineCountBoundedAndUnreadableAnswers) {
  // The count asked for is held between 1 and 100, so 0 is sent as 1 and 500 as 100.
  for (const auto& [asked, sent] : std::vector<std::pair<std::uint32_t, std::string>>{{0, "1"}, {500, "100"}}) {
    ScriptedGitlab gitlab;
    ASSERT_TRUE(gitlab.run(asked));
    // The pipelines list is the first call of a run, and `per_page` is the last part of its query.
    EXPECT_TRUE(gitlab.runner.calls_to("glab").front().args[1].ends_with("&per_page=" + sent));
  }
  ScriptedGitlab gitlab;
  // An answer that is valid JSON but no list is an error, not an empty list, which would have read
  // as nothing failing.
  gitlab.pipelines = json::object();
  const auto result = gitlab.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "main-watch: cannot read main's pipelines from GitLab");
}

// A newest pipeline whose jobs cannot be judged, because its id is no integer (or it is no
// object) or because its jobs cannot be read or come as something else than a list, ends the
// run: the older pipeline, where the job passed, must not close the alert for it.
TEST(MainWatch, APipelineWhoseJobsCannotBeReadEndsTheRunAndClosesNothing) {
  struct Case {
    const char* name;
    json pipeline;            // the newest pipeline as GitLab lists it
    json jobs;                // the newest pipeline's jobs answer, when it has an id
    bool jobs_read_fails;
  };
  const Case cases[] = {
      {"a negative id", json{{"id", -4}}, nullptr, false},
      {"an id that is a text", json{{"id", "200"}}, nullptr, false},
      {"a fractional id", json{{"id", 2.5}}, nullptr, false},
      {"no object", json(nullptr), nullptr, false},
      {"no id", json::object(), nullptr, false},
      {"its jobs cannot be read", json{{"id", 200}}, json::array(), true},
      {"its jobs are an object", json{{"id", 200}}, json::object(), false},
      {"its jobs are null", json{{"id", 200}}, json(nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGitlab gitlab;
    gitlab.pipelines.push_back(c.pipeline);
    if (c.pipeline.is_object() && c.pipeline.contains("id") && c.pipeline["id"].is_number_unsigned()) {
      gitlab.jobs[c.pipeline["id"].get<std::uint64_t>()] = c.jobs;
      if (c.jobs_read_fails) gitlab.jobs_unreadable.insert(c.pipeline["id"].get<std::uint64_t>());
    }
    // By itself this older pass would be enough to close alert #3, so the run has to stop at the
    // newest pipeline.
    gitlab.pipeline(100, {job(1, "unit", "success")});
    gitlab.issues = {{{"iid", 3}, {"title", "Main is red: unit failed"}, {"state", "opened"}}};
    const auto result = gitlab.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "main-watch: cannot read main's pipelines from GitLab");
    // Not even the open issues are listed: the error returns before the watch looks for an alert.
    for (const auto& call : gitlab.runner.calls_to("glab")) EXPECT_NE(call.args[0], "issue");
  }
}

}  // namespace
}  // namespace tavrel
