// The GitLab reads of a health reading against a loopback GitLab that answers each route.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/health/health_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// The loopback server matches this path with a plain slash in "grp/repo". It is a bare pointer, so
// a test that appends a literal wraps it in std::string first, because two character pointers
// cannot be added.
constexpr const char* kProject = "/api/v4/projects/grp/repo";

// Each test gets its own HTTPS server. A test first registers routes through `answer` or
// `server_.on`, then passes `api()` to one of the readers, and last looks at the result, the notes
// and the requests the server recorded. A route has to be registered before the read that needs
// it.
class HealthGitlabTest : public ::testing::Test {
 protected:
  HealthGitlabTest() : server_(ca_) {}

  // The client is given the PEM of the test CA, because the server's certificate comes from that
  // CA and the TLS handshake depends on it.
  GitLabApi api() {
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(client);
    return *new_gitlab_api(server_.url(), "grp/repo", "glpat-x", *client);
  }
  // The body is dumped as JSON, so a bare number or string passed here still arrives as a valid
  // document. That is how tests serve answers that parse but are no list.
  void answer(const std::string& route, json body, int status = 200) {
    server_.on("GET", kProject + route, Reply{.status = status, .body = body.dump()});
  }
  // The queries sent to one route, in the order they are recorded. Paths are compared without the
  // query, and an empty result means that the route was not asked at all.
  std::vector<std::string> queries_of(const std::string& route) const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      if (request.path == kProject + route) out.push_back(request.query);
    }
    return out;
  }

  // Has to stay above `server_`: members are initialized in declaration order, and the server's
  // constructor takes this CA.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
};

// Three merge requests cover the three outcomes: #1 has a branch issue with a claim, #2 has only a
// closing reference in its description, and #3 has a branch issue whose history fails and a merge
// time that cannot be read. The branch number wins for #1, so its "Closes #7" is ignored.
TEST_F(HealthGitlabTest, MergesTakeTheirClaimFromTheBranchIssueAndTheirLabelsFromTheClosedIssue) {
  answer("/merge_requests",
         json::array({
             {{"iid", 1}, {"source_branch", "12-fix-login"}, {"description", "Closes #7"},
              {"merged_at", "2026-01-02T00:00:00Z"}, {"created_at", "2026-01-01T00:00:00Z"},
              {"labels", {"x"}}, {"author", {{"username", "tavrel-agent"}}}},
             {{"iid", 2}, {"source_branch", "feature"}, {"description", "Fixes #7"},
              {"merged_at", "2026-01-03T00:00:00Z"}, {"created_at", "2026-01-02T00:00:00Z"},
              {"author", {{"username", "ann"}}}},
             {{"iid", 3}, {"source_branch", "13-other"}, {"merged_at", "garbled"}},
         }));
  answer("/issues", json::array({{{"iid", 12}, {"labels", {"author::claude"}}}, {{"iid", 7}, {"labels", {"bug"}}}}));
  // Only the branch issues 12 and 13 get a label history here. Issue 7 has none, and no warning
  // about it is expected, since a claim is looked up by the branch number alone.
  answer("/issues/12/resource_label_events",
         json::array({{{"action", "add"}, {"label", {{"name", "agent::working"}}}, {"created_at", "2026-01-01T12:00:00Z"}}}));
  answer("/issues/13/resource_label_events", {{"message", "500"}}, 500);
  answer("/pipelines", json::array({{{"id", 4}, {"status", "success"}, {"sha", "a"},
                                     {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:05:00Z"}}}));
  ReadingNotes notes;
  // 1767225600 is 2026-01-01T00:00:00Z, so taking off one day gives the merged_after of 2025-12-31
  // that is checked below.
  auto read = read_merges_and_pipelines(api(), 1767225600 - 86400, "tavrel-agent", notes);
  ASSERT_TRUE(read) << read.error().message;

  ASSERT_EQ(read->samples.size(), 2u);
  // The claim at noon is 1767225600 + 43200 = 1767268800, twelve hours after the merge request was
  // created.
  EXPECT_EQ(read->samples[0].start, 1767268800);  // the claim
  EXPECT_FALSE(read->samples[0].fallback);
  // The creation on 2 January is 1767225600 + 86400 = 1767312000.
  EXPECT_EQ(read->samples[1].start, 1767312000);  // no claim: the creation
  EXPECT_TRUE(read->samples[1].fallback);
  // These are the labels of issue 12. The merge request's own label "x" must not show up here.
  EXPECT_EQ(read->records[0].closed_labels, json({"author::claude"}));
  EXPECT_TRUE(read->records[0].by_bot);
  EXPECT_EQ(read->records[1].closed_labels, json({"bug"}));
  EXPECT_FALSE(read->records[1].by_bot);
  EXPECT_EQ(read->records[0].author_kind, "claude");
  EXPECT_EQ(read->records[1].author_kind, std::nullopt);  // filled later from the history
  EXPECT_EQ(read->pipelines.pipelines.size(), 1u);

  const auto issue_queries = queries_of("/issues");
  ASSERT_EQ(issue_queries.size(), 1u);
  // One request fetches the labels of all three issues. "%5B%5D" is the encoded "[]" that GitLab
  // expects on a repeated parameter, and the order 12, 13, 7 is part of the expectation although
  // the merge requests name them as 12, 7, 13.
  EXPECT_EQ(issue_queries[0], "state=all&iids%5B%5D=12&iids%5B%5D=13&iids%5B%5D=7&per_page=100&page=1");
  EXPECT_EQ(queries_of("/merge_requests")[0],
            "state=merged&target_branch=main&merged_after=2025-12-31T00%3A00%3A00Z&per_page=100&page=1");
  // Merge request #3 causes both warnings: the history of issue 13 is asked for even though the
  // merge request itself is then left out for its times.
  ASSERT_EQ(notes.warnings.size(), 2u);
  EXPECT_EQ(notes.warnings[0],
            "issue #13: the label history is unreadable (GitLab answered 500 for /issues/13/resource_label_events): its "
            "lead time starts at the merge request's creation");
  EXPECT_EQ(notes.warnings[1], "1 merged merge requests have no readable merged_at or created_at and are left out");
}

// The two failures weigh differently. Missing issue labels only cost some fields, so the reading
// goes on to the pipelines, while a pipeline answer that is an object and no array makes the whole
// call return an error.
TEST_F(HealthGitlabTest, AFailedIssueBatchIsAWarningAndAFailedPipelineListingEndsTheReading) {
  answer("/merge_requests", json::array({{{"iid", 2}, {"source_branch", "feature"}, {"description", "fixes #7"},
                                          {"merged_at", "2026-01-03T00:00:00Z"}, {"created_at", "2026-01-02T00:00:00Z"}}}));
  answer("/issues", {{"message", "nope"}}, 403);
  answer("/pipelines", {{"message", "moved"}});
  ReadingNotes notes;
  auto read = read_merges_and_pipelines(api(), 0, "tavrel-agent", notes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, exit_code::kUnavailable);
  EXPECT_EQ(read.error().message, "GitLab: /pipelines did not answer a list");
  // Notes are filled through a reference, so the warning about the labels survives although the
  // call returned no reading.
  ASSERT_EQ(notes.warnings.size(), 1u);
  EXPECT_TRUE(notes.warnings[0].starts_with("the labels of the issues the merge requests close are unreadable (GitLab answered 403"));
}

// The candidates are tried in the order given. Pipeline 9 has no job named "check" and is passed
// over, pipeline 8 has one, and the artifacts are then read from the job chosen there.
TEST_F(HealthGitlabTest, TheGateReadsTheNewestFinishedCheckJob) {
  answer("/pipelines/9/jobs", json::array({{{"name", "build"}, {"status", "success"}, {"id", 90}}}));
  // Job 42 has the highest id but is still running, so 41 is taken. Its failed status does not
  // matter, since a failed check still leaves its artifacts.
  answer("/pipelines/8/jobs", json::array({{{"name", "check"}, {"status", "success"}, {"id", 40}},
                                           {{"name", "check"}, {"status", "failed"}, {"id", 41}},
                                           {{"name", "check"}, {"status", "running"}, {"id", 42}}}));
  // Only job 41 serves artifacts, so choosing 40 or 42 would leave the figures empty. The skipped
  // tool has a total of 3 that must be dropped, while the tool without a status keeps its 12.
  server_.on("GET", std::string(kProject) + "/jobs/41/artifacts/.check/summary.json",
             Reply{.body = R"({"tools":{"lizard":{"status":"skipped","total":3},"jscpd":{"total":12}}})"});
  server_.on("GET", std::string(kProject) + "/jobs/41/artifacts/.check/findings/osv.json", Reply{.body = "[]"});
  ReadingNotes notes;
  auto gate = read_gate_figures(api(), {9, 8, 7}, notes);
  EXPECT_EQ(gate.lizard, std::nullopt);
  EXPECT_EQ(gate.jscpd, 12u);
  EXPECT_EQ(gate.osv_findings, "[]");
  EXPECT_TRUE(notes.warnings.empty());
  // The search stops at the first pipeline with a finished check job, so the third candidate costs
  // no request.
  EXPECT_TRUE(queries_of("/pipelines/7/jobs").empty());
}

// The rows reach an unknown figure by different ways: no candidate, a missing artifact, text that
// is not JSON, and a job listing that fails or is no list. Both figures stay empty each time, and
// the first warning tells which way it was.
TEST_F(HealthGitlabTest, AGateWithoutAReadableSummaryLeavesItsFiguresNull) {
  struct Case {
    std::vector<std::uint64_t> candidates;
    int summary_status;
    std::string summary;
    std::string warning;
  };
  const Case cases[] = {
      {{}, 200, "", "no readable .check/summary.json in main's last 5 push pipelines: lizard and jscpd are null"},
      {{8}, 404, "", "no readable .check/summary.json in main's last 5 push pipelines: lizard and jscpd are null"},
      {{8}, 200, "{not json", "the gate's summary.json is not JSON: lizard and jscpd are null"},
      {{6}, 200, "", "pipeline #6: its jobs are unreadable (GitLab answered 500 for /pipelines/6/jobs)"},
      // A success that is no list is no pipeline without a check job: the search ends as on 500.
      {{5, 8}, 200, "", "pipeline #5: its jobs are unreadable (GitLab: /pipelines/5/jobs did not answer a list)"},
      {{4, 8}, 200, "", "pipeline #4: its jobs are unreadable (GitLab: /pipelines/4/jobs did not answer a list)"},
      {{3, 8}, 200, "", "pipeline #3: its jobs are unreadable (GitLab: /pipelines/3/jobs did not answer a list)"},
  };
  answer("/pipelines/8/jobs", json::array({{{"name", "check"}, {"status", "success"}, {"id", 40}}}));
  answer("/pipelines/6/jobs", {}, 500);
  answer("/pipelines/5/jobs", {{"message", "rate limited"}});
  // A number and, on the next line, a string: both are valid JSON, so they test the check for a
  // list and not the parser.
  answer("/pipelines/4/jobs", 3);
  answer("/pipelines/3/jobs", "jobs");
  server_.on("GET", std::string(kProject) + "/jobs/40/artifacts/.check/findings/osv.json", Reply{.status = 404});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // Registered anew for each row, so that job 40 answers with that row's status and body. The
    // other routes are the same for every row.
    server_.on("GET", std::string(kProject) + "/jobs/40/artifacts/.check/summary.json",
               Reply{.status = c.summary_status, .body = c.summary});
    ReadingNotes notes;
    auto gate = read_gate_figures(api(), c.candidates, notes);
    EXPECT_EQ(gate.lizard, std::nullopt);
    EXPECT_EQ(gate.jscpd, std::nullopt);
    EXPECT_EQ(notes.warnings.front(), c.warning);  // the summary warning follows a failed job search
  }
}

// All issue listings share one path and differ only in their query, so a single handler picks the
// answer from the label or search text it finds there.
TEST_F(HealthGitlabTest, TheBoardCountsOpenIssuesAndIncidentsKeepOnlyTheExactRedTitle) {
  server_.on("GET", std::string(kProject) + "/issues", [](const RecordedRequest& request) {
    // A query that no branch recognizes gets an empty list, which is where the count of 0 for
    // `needs_human` comes from.
    json body = json::array();
    if (request.query.find("labels=agent%3A%3Aready") != std::string::npos) {
      // The third issue has no creation time. It still counts towards the 3 ready issues but adds
      // nothing to the oldest age.
      body = {{{"created_at", "2026-01-01T00:00:00Z"}}, {{"created_at", "2025-12-31T00:00:00Z"}}, {{"iid", 3}}};
    } else if (request.query.find("labels=flaky") != std::string::npos) {
      body = json::array({json::object()});
    } else if (request.query.find("labels=incident") != std::string::npos) {
      body = {{{"iid", 5}, {"title", "outage"}}};
    } else if (request.query.find("search=") != std::string::npos) {
      // Three near matches for the title search, of which just one survives: the comparison is
      // exact, so a capital letter or a trailing word rules an issue out.
      body = {{{"iid", 6}, {"title", "main is red"}}, {{"iid", 7}, {"title", "Main is red"}},
              {{"iid", 8}, {"title", "main is red again"}}};
    }
    return Reply{.body = body.dump()};
  });
  ReadingNotes notes;
  auto board = read_board(api(), 1767225600, notes);
  ASSERT_TRUE(board) << board.error().message;
  EXPECT_EQ(board->board.ready, 3u);
  EXPECT_EQ(board->board.needs_human, 0u);
  EXPECT_EQ(board->flaky, 1u);
  // The oldest readable creation is 2025-12-31, one day before the `now` of 1767225600, hence
  // 86400 seconds.
  EXPECT_EQ(board->board.ready_oldest_age, 86400u);
  auto incidents = read_incident_issues(api(), 0, notes);
  ASSERT_TRUE(incidents) << incidents.error().message;
  // Issue 5 comes from the incident label whatever its title, and issue 6 from the search, in that
  // order.
  ASSERT_EQ(incidents->size(), 2u);
  EXPECT_EQ((*incidents)[1]["iid"], 6);
}

// Each row is one way through the nightly run: pipeline, job, artifact, counts. Whatever step
// fails, the score is empty and exactly one warning gives the reason; a row with a score expects
// no warning.
TEST_F(HealthGitlabTest, MutationScoreComesFromTheNightlyRunOrIsNullWithItsReason) {
  struct Case {
    const char* name;
    json pipelines;
    json jobs;
    std::optional<std::string> summary;  ///< none: the artifact answers 404
    std::optional<double> score;
    std::string warning;
  };
  const json mutation_job = json::array({{{"id", 90}, {"name", "portal-mutants-hardening"}, {"status", "success"}}});
  // In the first row 3 caught out of 3 + 1 gives 0.75. The shard row holds the same counts, yet
  // its failed shard line makes the score unknown, because the counts are then incomplete.
  const std::vector<Case> cases = {
      {"counted", json::array({{{"id", 9}}, {{"id", 8}}}), mutation_job, "portal/a caught 3 missed 1 timeout 0\n", 0.75, ""},
      {"no run", json::array(), json::array(), std::nullopt, std::nullopt,
       "mutation_score is null: no finished nightly mutation run"},
      {"no mutation job", json::array({{{"id", 8}}}), json::array({{{"id", 1}, {"name", "lint"}, {"status", "success"}}}),
       std::nullopt, std::nullopt, "mutation_score is null: the nightly run has no Rust mutation job"},
      {"no summary", json::array({{{"id", 8}}}), mutation_job, std::nullopt, std::nullopt,
       "mutation_score is null: portal-mutants-hardening (#90) has no readable summary.txt"},
      {"a failed shard", json::array({{{"id", 8}}}), mutation_job, "portal/a caught 3 missed 1 timeout 0\nshard failed: 2\n",
       std::nullopt, "mutation_score is null: summary.txt: shard failed: 2"},
      {"no counts", json::array({{{"id", 8}}}), mutation_job, "all good\n", std::nullopt,
       "mutation_score is null: summary.txt has no mutant counts"},
      {"pipelines not a list", json::object(), json::array(), std::nullopt, std::nullopt,
       "mutation_score is null: GitLab: /pipelines did not answer a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row keeps routes and recorded requests apart, so that `requests().front()`
    // below is this row's pipeline listing.
    testing::LoopbackServer server(ca_);
    server.on("GET", std::string(kProject) + "/pipelines", Reply{.body = c.pipelines.dump()});
    // The newest pipeline without jobs is passed over for the next one.
    server.on("GET", std::string(kProject) + "/pipelines/9/jobs", Reply{.body = "[]"});
    server.on("GET", std::string(kProject) + "/pipelines/8/jobs", Reply{.body = c.jobs.dump()});
    server.on("GET", std::string(kProject) + "/jobs/90/artifacts/.check/mutants/summary.txt",
              c.summary ? Reply{.body = *c.summary, .content_type = "text/plain"} : Reply{.status = 404, .body = "{}"});
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    ReadingNotes notes;
    EXPECT_EQ(read_mutation_score(*new_gitlab_api(server.url(), "grp/repo", "glpat-x", *client), notes), c.score);
    EXPECT_EQ(notes.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // Rows with an empty list or an empty object skip the query check, so it runs just for those
    // that list pipelines.
    if (!c.pipelines.empty()) {
      EXPECT_EQ(server.requests().front().query, "ref=main&source=schedule&order_by=id&sort=desc&per_page=20");
    }
  }
}

}  // namespace
}  // namespace tavrel::health
