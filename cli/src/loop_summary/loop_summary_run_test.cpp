// `tavrel loop-summary` through its grammar and handler: the fixture state folder, a loopback
// GitLab for the merge count (pages, the window's edge, a GitLab that fails) and the usage errors.

#include "cli/src/loop_summary/loop_summary.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

constexpr std::uint64_t kRunDay = 1772668800;  // 2026-03-05T00:00:00Z
// The project part must agree with TAVREL_DISPATCH_PROJECT in the fixture, or the replies set here
// would not be found.
constexpr const char* kMergeRequests = "/api/v4/projects/grp/repo/merge_requests";

std::string read_run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string run_testdata(const std::string& name) { return testing::source_dir() + "/cli/src/loop_summary/testdata/" + name; }

// A page of merge requests: `inside` merged in the fixture day, the rest merged the day before.
std::string page(std::size_t inside, std::size_t before, std::size_t first_iid = 0) {
  // `first_iid` lets a test give each page its own range of iids, so no merge request appears on
  // two pages.
  json items = json::array();
  for (std::size_t i = 0; i < inside; ++i)
    items.push_back({{"iid", first_iid + i}, {"merged_at", "2026-03-05T10:00:00.000Z"}});
  // One second before the window opens. GitLab's `updated_after` filters on the last update, so a
  // request merged earlier but touched since can still be listed, and the count has to look at
  // `merged_at` itself.
  for (std::size_t i = 0; i < before; ++i)
    items.push_back({{"iid", first_iid + inside + i}, {"merged_at", "2026-03-04T23:59:59Z"}});
  return items.dump();
}

class LoopSummaryRun : public ::testing::Test {
 protected:
  // The time is the end of the fixture day, both in the environment and in the fake clock, so a
  // run of one day covers exactly kRunDay to kRunDay + 86400. The members are built before this
  // body runs, so the server's address is already known.
  LoopSummaryRun() {
    env_.set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_NOW_UNIX", std::to_string(kRunDay + 86400))
        .set("TAVREL_GITLAB_HOST", "gitlab.lab.example")
        .set("TAVREL_GITLAB_URL", gitlab_.url())
        .set("TAVREL_GITLAB_TOKEN", "glpat-person")
        .set("TAVREL_DISPATCH_PROJECT", "grp/repo")
        .set("TAVREL_DISPATCHER_CREDENTIALS", env_.temp().file("none.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("workspace").string())
        .set("TAVREL_LOOP_PRICE_CLAUDE_OPUS_4_1", "15,75,1.5,18.75")
        .set("TAVREL_LOOP_PRICE_CODEX", "1.25,10,0.125,0");
    env_.temp().write("state/tavrel/dispatch.jsonl", read_run_file(run_testdata("journal.jsonl")));
    env_.temp().write("state/tavrel/loop-metrics/events.jsonl", read_run_file(run_testdata("spool.jsonl")));
  }

  // Takes the arguments after the subcommand's name. A grammar error is turned into a command
  // error with code 2, the same code the handler's own usage errors carry, so tests can check both
  // alike. The environment is built anew on each call, but `out_` and `err_` keep growing across
  // calls.
  Outcome run(std::vector<std::string> args, bool json_mode = true) {
    grammar::Command root("tavrel");
    grammar::Command command("loop-summary", "The loop's day: issues, rounds, tokens and cost");
    add_loop_summary_grammar(command);
    root.with_subcommand(std::move(command));
    args.insert(args.begin(), "loop-summary");
    grammar::Parsed parsed;
    if (auto error = grammar::parse(root, args, parsed)) return std::unexpected(new_command_error(2, error->message));
    const Env env = env_.build();
    Output output(out_, err_, json_mode);
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const std::filesystem::path config = env_.temp().mkdir("config");
    RunContext ctx{output, env, config, services};
    return run_loop_summary_command(*parsed.matches.subcommand(), ctx);
  }

  // Each line of standard output must be one JSON value; anything else makes the parse throw and
  // fails the test. It reads all that `out_` holds, so a test that runs the command repeatedly
  // clears it first.
  std::vector<json> records() const {
    std::vector<json> lines;
    std::istringstream in(out_.text());
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  testing::EnvBuilder env_;
  testing::LoopbackServer gitlab_;
  testing::FakeClock clock_{kRunDay + 86400};
  StringWriter out_;
  StringWriter err_;
};

// The first page holds 60 + 40 = 100 items, a full page, so a second is asked for. That one has
// only 4 + 3 = 7, which ends the paging. The merges that count are 60 + 4 = 64.
TEST_F(LoopSummaryRun, CountsGitLabsMergesInTheWindowPageByPage) {
  gitlab_.on("GET", kMergeRequests, [](const testing::RecordedRequest& request) {
    // The "&" or the end of the query after "page=1" keeps "per_page=100" from passing for the
    // first page.
    const bool first = request.query.find("page=1&") != std::string::npos ||
                       request.query.ends_with("page=1");
    if (first) return testing::Reply{.body = page(60, 40)};
    // Stamps that are no full date-time with its zone name no instant, inside the day or not.
    json last = json::parse(page(4, 0, 100));
    // In order: no zone, no seconds, and an offset without its colon.
    for (const char* stamp : {"2026-03-05T10:00:00", "2026-03-05T10:00Z", "2026-03-05T10:00:00+0100"})
      last.push_back({{"iid", 900}, {"merged_at", stamp}});
    return testing::Reply{.body = last.dump()};
  });
  ASSERT_EQ(run({"--date", "2026-03-05"}), 0);
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  // Only the merge count and its source may differ from the local summary; rounds, tokens and cost
  // still come from the state folder.
  json expected = json::parse(read_run_file(run_testdata("summary_day.json")));
  expected["merged"] = 64;
  expected["merged_source"] = "gitlab";
  EXPECT_EQ(lines[0]["data"], expected);
  const auto requests = gitlab_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "state=merged&updated_after=2026-03-05T00%3A00%3A00Z&per_page=100&page=1");
  EXPECT_EQ(requests[1].query, "state=merged&updated_after=2026-03-05T00%3A00%3A00Z&per_page=100&page=2");
}

TEST_F(LoopSummaryRun, StopsAfterTwentyFullPages) {
  gitlab_.on("GET", kMergeRequests, [](const testing::RecordedRequest& request) {
    // Searching from the right finds the page number, not the "page=" inside "per_page="; the 5 is
    // the length of "page=". Page 1 gets iids 100 to 199 and page 20 gets 2000 to 2099, with no
    // overlap.
    const std::size_t number = std::stoul(request.query.substr(request.query.rfind("page=") + 5));
    return testing::Reply{.body = page(100, 0, number * 100)};
  });
  ASSERT_EQ(run({"--days", "1"}), 0);
  // The server would answer with full pages for ever, so only the cap ends the run: 20 pages of
  // 100 give 2000 merges.
  EXPECT_EQ(gitlab_.requests().size(), 20u);
  EXPECT_EQ(records().at(0)["data"]["merged"], 2000);
}

TEST_F(LoopSummaryRun, AGitLabThatFailsLeavesTheSpoolsCountWithOneWarning) {
  struct Case {
    const char* name;
    testing::Reply reply;
  } cases[] = {{"refused", {.status = 403, .body = "{\"message\":\"403 Forbidden\"}"}},
               {"server error", {.status = 500, .body = "oops"}},
               // A success that is no list once counted no merge at all, from GitLab.
               {"an object", {.body = "{\"message\":\"rate limited\"}"}},
               {"a number", {.body = "3"}},
               {"a string", {.body = "\"merge_requests\""}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    gitlab_.on("GET", kMergeRequests, c.reply);
    // A failing GitLab doesn't fail the command. With no options the window is the fixture day, so
    // the data must equal the unchanged golden file, after a single warning record.
    ASSERT_EQ(run({}), 0);
    const auto lines = records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"], "warning");
    EXPECT_TRUE(lines[0]["message"].get<std::string>().starts_with(
        "merged is the local spool's count: GitLab could not be read ("))
        << lines[0];
    EXPECT_EQ(lines[1]["data"], json::parse(read_run_file(run_testdata("summary_day.json"))));
  }
}

TEST_F(LoopSummaryRun, TheHumanFormIsTheGoldenTextAndTheWarningGoesToStandardError) {
  // With the server stopped there is no HTTP reply at all, unlike the error replies above, yet the
  // result is the same fallback.
  gitlab_.stop();
  ASSERT_EQ(run({"--days", "30"}, false), 0);
  // The exact match also shows that the warning stays out of standard output in human form.
  EXPECT_EQ(out_.text(), read_run_file(run_testdata("summary_30days.txt")));
  EXPECT_TRUE(err_.text().starts_with("warning: merged is the local spool's count: GitLab could not be read ("))
      << err_.text();
}

// The first three cases are stopped by the grammar, whose wording is left open. The last two parse
// well and are refused when the window is worked out, so their messages are exact. In both cases
// no request is sent and nothing is printed.
TEST_F(LoopSummaryRun, RefusesBothOptionsAndBadValuesBeforeReadingAnything) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // empty: any usage message of the grammar
  } cases[] = {
      {{"--days", "1", "--date", "2026-03-05"}, ""},
      {{"--date", "2026-03-05", "--days", "7"}, ""},
      {{"--days", "x"}, ""},
      {{"--days", "31"}, "--days is between 1 and 30"},
      {{"--date", "2026-02-30"}, "--date is a UTC day as YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    if (*c.message) {
      EXPECT_EQ(outcome.error().message, c.message);
    }
  }
  EXPECT_TRUE(gitlab_.requests().empty());
  EXPECT_EQ(out_.text(), "");
}

}  // namespace
}  // namespace tavrel
