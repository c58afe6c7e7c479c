// The observation commands against a loopback portal (the real HTTP client and session), their
// texts as tables, and `logs --follow` on a fake clock.

#include <deque>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/observe/observe.hpp"
#include "testing/fake_clock.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Registers each command word with its grammar and its handler, so a test line runs the whole way
// from parsing to the HTTP request. The trailing `true` stands on the three commands that have
// subcommands.
class ObserveTest : public testing::PortalFamilyTest {
 protected:
  ObserveTest() : PortalFamilyTest({{"logs", add_logs_grammar, run_logs_command},
                                    {"metrics", add_metrics_grammar, run_metrics_command},
                                    {"changes", add_changes_grammar, run_changes_command},
                                    {"ci", add_ci_grammar, run_ci_command, true},
                                    {"open", add_open_grammar, run_open_command, true},
                                    {"observability", add_observability_grammar, run_observability_command, true}}) {}

  // The path and query of the newest request. It needs a run that reached the server first: back()
  // on an empty list is undefined.
  std::string last_target() const { return server_.requests().back().target; }
};

TEST_F(ObserveTest, EachCommandLineAsksTheExactPath) {
  sign_in();
  server_.on_prefix("GET", "/api/observability", Reply{200, "{}"});
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  // The strings pin the order of the pairs as well as the escaping. `+7` arrives as `limit=7`, `a
  // b&c` as `a%20b%26c`, and empty values vanish: `metrics "" --since ""` keeps nothing but
  // `preset=cpu`. The grafana lines pass --no-open so that no browser command is run.
  const Case cases[] = {
      {{"logs"}, "/api/observability/logs?since=1h"},
      {{"logs", "env-1", "--grep", "a b&c", "--app", "api", "--level", "error", "--limit", "+7", "--owner", "u/1",
        "--logsql", "x:=1"},
       "/api/observability/logs?environment=env-1&application=api&level=error&contains=a%20b%26c&since=1h&limit=7&"
       "owner=u%2F1&logsql=x%3A%3D1"},
      {{"logs", "--grep", ""}, "/api/observability/logs?since=1h"},
      {{"metrics"}, "/api/observability/metrics?preset=cpu&since=1h"},
      {{"metrics", "--memory", "--instant"}, "/api/observability/metrics?preset=memory&since=1h&instant=true"},
      {{"metrics", "--cpu", "--instant"}, "/api/observability/metrics?preset=cpu&since=1h&instant=true"},
      {{"metrics", "ws-2", "--query", "sum(rate(x[5m]))", "--owner", "bo"},
       "/api/observability/metrics?environment=ws-2&query=sum%28rate%28x%5B5m%5D%29%29&since=1h&owner=bo"},
      {{"changes"}, "/api/observability/changes?since=2h"},
      {{"changes", "--type", "deploy", "--area", "the portal", "--limit", "5"},
       "/api/observability/changes?since=2h&type=deploy&area=the%20portal&limit=5"},
      {{"changes", "--type", ""}, "/api/observability/changes?since=2h"},
      {{"metrics", "", "--since", ""}, "/api/observability/metrics?preset=cpu"},
      {{"ci", "failures"}, "/api/observability/ci-failures?ref=main&since=24h"},
      {{"ci", "failures", "--ref", "feature/x", "--limit", "3"},
       "/api/observability/ci-failures?ref=feature%2Fx&since=24h&limit=3"},
      {{"open", "grafana", "--no-open"}, "/api/observability/grafana-link?"},
      {{"open", "grafana", "env-1", "--owner", "ann", "--no-open"},
       "/api/observability/grafana-link?environment=env-1&owner=ann"},
      {{"observability", "describe"}, "/api/observability"},
      {{"observability", "hits"}, "/api/observability/logs/hits?since=1h"},
      {{"observability", "hits", "env-1", "--grep", "time out", "--step", "5m"},
       "/api/observability/logs/hits?environment=env-1&contains=time%20out&since=1h&step=5m"},
      {{"observability", "hits", "--app", "api", "--level", "error", "--owner", "bo", "--logsql", "*"},
       "/api/observability/logs/hits?application=api&level=error&since=1h&owner=bo&logsql=%2A"},
      {{"observability", "friction"}, "/api/observability/friction?since=24h"},
      {{"observability", "friction", "--area", "portal"}, "/api/observability/friction?since=24h&area=portal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(run(c.args), 0);
    EXPECT_EQ(last_target(), c.target);
  }
}

// Covers counts that are not plain decimals, readings that exclude each other, and commands given
// without their subcommand.
TEST_F(ObserveTest, BadLinesStopBeforeAnyRequest) {
  // Signed in, so a missing session cannot be what stops these lines.
  sign_in();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"changes", "--limit", "-1"}, {"changes", "--limit", "1x"},
        {"logs", "--limit", "ten"}, {"metrics", "--cpu", "--memory"}, {"metrics", "--memory", "--query", "up"},
        {"metrics", "--cpu", "--query", "up"}, {"ci"}, {"open"}, {"observability"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
  }
  // Exit code 2 alone would not show when the check ran; the empty request list does.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ObserveTest, RefusalsKeepThePortalsWords) {
  EXPECT_EQ(run({"changes"}).error().code, 4);  // nobody signed in
  sign_in();
  // An empty message or next means that the field is not compared, not that it has to be empty.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    int code;
    std::string message;
    std::string next;
  };
  // The exit code follows the status, 403 and 404 giving 5 and 503 giving 7, except that the two
  // 429 bodies carry a code which refine_observe_failure turns into 3. In the metrics row `error`
  // is a number and is passed over. The grafana row shows the portal's own words being replaced.
  const Case cases[] = {
      {{"logs"}, 429, R"({"code":"rate_limited","error":"slow down","next":"wait a minute"})", 3, "slow down",
       "wait a minute"},
      {{"logs", "-f"}, 429, R"({"code":"too_many_tails","error":"one tail at a time"})", 3, "one tail at a time", ""},
      {{"changes"}, 403, R"({"code":"forbidden","error":"not yours"})", 5, "not yours", ""},
      {{"ci", "failures"}, 403, R"({"code":"gitlab_not_connected","error":"connect GitLab","next":"tavrel gitlab connect"})",
       5, "connect GitLab", "tavrel gitlab connect"},
      {{"metrics"}, 404, R"({"error":7})", 5, "", ""},
      {{"observability", "describe"}, 503, "{}", 7, "", ""},
      {{"open", "grafana"}, 403, R"({"code":"forbidden","error":"admins","next":"elsewhere"})", 5,
       "Grafana is for admins only", "ask an admin; the logs and metrics are in `tavrel logs` and `tavrel metrics`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    server_.on_prefix("GET", "/api/observability", Reply{c.status, c.body});
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().message, c.message);
    }
    if (!c.next.empty()) {
      EXPECT_EQ(outcome.error().next, c.next);
    }
  }
  // A refused `open grafana` must not start a browser, even without --no-open.
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(ObserveTest, AnswersAreTheDataAndOddShapesNeverFail) {
  sign_in();
  // Newest line first, as query_logs expects; the text below has them turned round, t1 before t2.
  const json answer = {{"lines", {{{"_time", "t2"}, {"_msg", "two"}, {"level", "info"}},
                                  {{"_time", "t1"}, {"_msg", "one"}, {"level", "warn"}, {"name", "api"}}}},
                       {"truncated", true}};
  server_.on_prefix("GET", "/api/observability", Reply{200, answer.dump()});
  ASSERT_EQ(run({"logs"}), 0);
  // The level is padded to seven characters. The second line names no source, so its empty column
  // leaves two separators in a row: `info` is followed by three spaces for the width and two more.
  EXPECT_EQ(out_.text(), "t1 warn    api one\nt2 info     two\n(more lines: narrow --since or add filters)\n");
  ASSERT_EQ(run({"--json", "logs"}, true), 0);
  EXPECT_EQ(json::parse(out_.text()).at("data"), answer);

  // All four are valid JSON of the wrong shape. The last one has `truncated` as a string, which
  // does not count as true, so no note about more lines appears.
  for (const char* odd : {"[]", "null", "3", R"({"lines":"x","truncated":"true"})"}) {
    SCOPED_TRACE(odd);
    server_.on_prefix("GET", "/api/observability", Reply{200, odd});
    ASSERT_EQ(run({"logs"}), 0);
    EXPECT_EQ(out_.text(), "no log lines\n");
    ASSERT_EQ(run({"changes"}), 0);
    EXPECT_EQ(out_.text(), "no changes in that time\n");
    ASSERT_EQ(run({"ci", "failures"}), 0);
    EXPECT_EQ(out_.text(), "no failed pipelines in that time\n");
    ASSERT_EQ(run({"observability", "friction"}), 0);
    EXPECT_EQ(out_.text(), "no tool errors in that time\n");
    ASSERT_EQ(run({"metrics"}), 0);
    EXPECT_EQ(out_.text(), "\n");
  }
}

TEST_F(ObserveTest, GrafanaOpensTheLinkUnlessToldNot) {
  sign_in();
  // The reply brings an `opened` of its own, to show that the command's boolean replaces it.
  server_.on("GET", "/api/observability/grafana-link", Reply{200, R"({"grafana_link":"https://g/d/1","opened":"x"})"});
  ASSERT_EQ(run({"--json", "open", "grafana", "--no-open"}, true), 0);
  EXPECT_EQ(json::parse(out_.text()).at("data"), json({{"grafana_link", "https://g/d/1"}, {"opened", false}}));
  EXPECT_TRUE(runner_.calls().empty());

  // A display is set before the runs that open the link, and the fake runner answers xdg-open with
  // exactly this link as its argument.
  env_.set("DISPLAY", ":0");
  runner_.on("xdg-open", {"https://g/d/1"}, testing::FakeAnswer{});
  ASSERT_EQ(run({"--json", "open", "grafana"}, true), 0);
  EXPECT_EQ(json::parse(out_.text()).at("data").at("opened"), true);
  ASSERT_EQ(runner_.calls_to("xdg-open").size(), 1u);
  ASSERT_EQ(run({"open", "grafana"}), 0);
  EXPECT_EQ(out_.text(), "https://g/d/1\n");
}

TEST(ObserveTextTest, LinesTablesAndBlocks) {
  // Each renderer takes the answer and returns the text, so the rows need no portal and no Output.
  // The name is shown when a row fails.
  struct Case {
    const char* name;
    std::string (*render)(const json&);
    json answer;
    std::string text;
  };
  // Odd values are part of the rows. In the metrics, the last of `values` wins (0.25), an empty
  // list falls back to `value` (7), and a sample that is not a string prints as `-`. Labels fill
  // 40 characters, so web-1 gets 35 spaces. A 40-digit sha is cut to 8 characters, while
  // `0123456é` is 8 characters in 9 bytes and stays whole. The friction count is right-aligned in
  // 5 characters: `7` gets four spaces, `12345` none, the quoted `é` two. A change that is no
  // object still prints a row of blanks.
  const Case cases[] = {
      {"log line", format_log_line,
       {{"_time", "2025-01-01T00:00:00Z"}, {"level", "warn"}, {"application", ""}, {"name", "api"}, {"_msg", "slow"}},
       "2025-01-01T00:00:00Z warn    api slow\n"},
      {"log line without source, long level", format_log_line,
       {{"_time", 5}, {"level", "critical!"}, {"host", ""}, {"_msg", "m"}}, " critical!  m\n"},
      {"metrics", metrics_text,
       {{"query", "q"},
        {"unit", "cores"},
        {"data",
         {{"result",
           {{{"metric", {{"instance", "web-1"}}}, {"values", {{1, "0.1"}, {2, "0.25"}}}},
            {{"metric", {{"name", "n"}, {"instance", "i"}}}, {"values", json::array()}, {"value", {3, "7"}}},
            {{"metric", json::object()}, {"values", {{1, 0.5}}}},
            {{"values", {{1, "1"}}}}}}}}},
       "q\n  web-1" + std::string(35, ' ') + " 0.25 cores\n  n" + std::string(39, ' ') + " 7 cores\n  {}" +
           std::string(38, ' ') + " - cores\n  null" + std::string(36, ' ') + " 1 cores\n"},
      {"changes", changes_text,
       {{"truncated", true},
        {"changes",
         {{{"time", "t"}, {"type", "deploy"}, {"area", "portal"}, {"outcome", "success"}, {"actor", 7},
           {"target", "api"}, {"msg", "größe"}},
          "odd"}}},
       "t deploy   portal      success                api größe\n"
       " " + std::string(8, ' ') + " " + std::string(11, ' ') + " " + std::string(11, ' ') + " " +
           std::string(10, ' ') + "  \n(more changes: narrow --since or add --type/--area)\n"},
      {"changes truncated but empty", changes_text, {{"truncated", true}, {"changes", json::array()}},
       "no changes in that time\n"},
      {"ci failures", ci_failures_text,
       {{"failures",
         {{{"pipeline_id", 1234}, {"ref", "main"}, {"sha", "0123456789abcdef0123456789abcdef01234567"},
           {"job_name", "test"}, {"stage", "check"}, {"failure_reason", "script_failure"}, {"web_url", "https://j/1"},
           {"log_tail", "a\r\nb\n"}},
          {{"pipeline_id", "77"}, {"sha", "abc123"}},
          {{"sha", "0123456é"}}}}},
       "pipeline #1234 main 01234567: job test (check) script_failure\n  https://j/1\n    | a\n    | b\n"
       "pipeline #\"77\"  abc123: job  () \n  \n"
       "pipeline #null  0123456é: job  () \n  \n"},
      {"describe", describe_text,
       {{"configured", {{"logs", "true"}, {"metrics", true}}},
        {"you", {{"scope", {{"kind", "own"}}}}},
        {"operations", {{{"name", "logs"}}, {{"name", 3}}, {{"name", "metrics"}}}}},
       "logs configured: no, metrics configured: yes\nscope: own\noperations: logs, metrics\n"},
      {"describe without operations", describe_text, json::object(),
       "logs configured: no, metrics configured: no\nscope: ?\noperations: \n"},
      {"hits", hits_text,
       {{"query", "*"}, {"step", "1m"}, {"hits", {{{"fields", {{"level", "error"}}}, {"total", 4}}, json::object()}}},
       "* per 1m\n  error: 4 lines\n  (all): null lines\n"},
      {"friction", friction_text,
       {{"truncated", true},
        {"friction",
         {{{"day", "2025-01-02"}, {"area", "portal"}, {"signature", "sig"}, {"tool", "bash"}, {"count", 7},
           {"examples", {"ls: no such file"}}},
          {{"day", "d"}, {"count", 12345}, {"examples", json::array()}},
          {{"day", "e"}, {"count", "é"}}}}},
       "2025-01-02 portal      sig bash                     7x ls: no such file\n"
       "d " + std::string(11, ' ') + "  " + std::string(20, ' ') + " 12345x \n"
       "e " + std::string(11, ' ') + "  " + std::string(20, ' ') + "   \"é\"x \n"
       "(more events: narrow --since or add --area)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.render(c.answer), c.text);
  }
}

// `--follow` with a scripted portal: each poll's answer in turn, the paths it was asked.
struct ScriptedPortal {
  // Taken from the front, one for each request. When they run out the portal answers with no
  // lines, so a follow can go on quietly until its deadline.
  std::deque<std::expected<json, CommandError>> answers;
  std::vector<std::string> paths;
  // The function holds a pointer to this portal and must not outlive it. The path is recorded
  // before an answer is picked, so a poll that fails is counted too.
  ObserveFetch fetch() {
    return [this](const std::string& path) -> std::expected<json, CommandError> {
      paths.push_back(path);
      if (answers.empty()) return json{{"lines", json::array()}};
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
  }
};

json line(const char* time, const char* msg) { return {{"_time", time}, {"_msg", msg}, {"level", "info"}}; }

TEST(ObserveFollowTest, PrintsEachLineOnceAndPollsByTheClock) {
  testing::FakeClock clock;
  StringWriter out, err;
  Output output(out, err, true);
  ScriptedPortal portal;
  portal.answers.push_back(json{{"lines", {line("t2", "b"), line("t1", "a")}}});
  portal.answers.push_back(json{{"lines", {line("t3", "c"), line("t2", "b")}}});   // t2 again: once
  portal.answers.push_back(json{{"lines", {line("t3", "c2")}}});                   // changed: again
  // The interval of 0 is raised to one second. With `--for` 3 the polls fall at seconds 1 and 2,
  // and at second 3 the deadline ends the loop before another request.
  FollowHost host{clock, {}, 0};
  LogsArgs args;
  args.follow = true;
  args.follow_for = 3;
  ASSERT_EQ(query_logs(args, output, portal.fetch(), host), 0);
  std::vector<json> records;
  for (std::size_t pos = 0, end; (end = out.text().find('\n', pos)) != std::string::npos; pos = end + 1)
    records.push_back(json::parse(out.text().substr(pos, end - pos)));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], json({{"data", line("t1", "a")}, {"type", "log"}}));
  EXPECT_EQ(records[1]["data"]["_msg"], "b");
  EXPECT_EQ(records[2]["data"]["_msg"], "c");
  // The same time as the record before it, yet printed: a line is remembered by its whole JSON,
  // not by its time.
  EXPECT_EQ(records[3]["data"]["_msg"], "c2");
  // The first request counts as a poll, so it and the two later ones give 3.
  EXPECT_EQ(records[4]["data"], json({{"ended", "for"}, {"lines", 4}, {"polls", 3}}));
  // A poll interval of 0 is one second; after the first answer the cursor is sent as `start`.
  ASSERT_EQ(portal.paths.size(), 3u);
  EXPECT_EQ(portal.paths[0], "/api/observability/logs?since=1h");
  // Lines are printed oldest first and the cursor is the time of the last one printed, here t2.
  EXPECT_EQ(portal.paths[1], "/api/observability/logs?start=t2");
  EXPECT_EQ(portal.paths[2], "/api/observability/logs?start=t3");
}

// An application that logged a credential: the JSON answer and the follow's records lose it as
// the terminal's lines do, and keep every other value and field as it came.
TEST(ObserveFollowTest, ALoggedSecretReachesNoForm) {
  // Three shapes of secret: a `code` in a query string, a bearer token in a header and a password
  // in a connection URL. The last sits in a field the terminal line does not print, so the JSON
  // forms are where its masking shows.
  const json logged = {{"_time", "t1"},
                       {"level", "error"},
                       {"name", "api"},
                       {"_msg", "GET /cb?code=4AbC9x&lang=en Authorization: Bearer eyJhbGciOi.e30.sig"},
                       {"dsn", "postgres://app:s3cr3tpw@db/app"},
                       {"status", 500}};
  const json shown = {{"_time", "t1"},
                      {"level", "error"},
                      {"name", "api"},
                      {"_msg", "GET /cb?code=***&lang=en Authorization: ***"},
                      {"dsn", "postgres://app:***@db/app"},
                      {"status", 500}};
  // Both ways of reading, each in both output forms, since a followed line goes through
  // print_new_log_lines and a single answer through emit_result.
  for (const bool follow : {false, true}) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(std::string(follow ? "follow" : "once") + (as_json ? " json" : " human"));
      testing::FakeClock clock;
      StringWriter out, err;
      Output output(out, err, as_json);
      ScriptedPortal portal;
      portal.answers.push_back(json{{"lines", {logged}}, {"truncated", false}});
      FollowHost host{clock, {}, 1};
      LogsArgs args;
      args.follow = follow;
      // With 0 the follow ends after its first wait, so the scripted answer is the only one.
      args.follow_for = 0;
      ASSERT_EQ(query_logs(args, output, portal.fetch(), host), 0);
      for (const char* secret : {"4AbC9x", "eyJhbGciOi", "s3cr3tpw"}) EXPECT_EQ(out.text().find(secret), std::string::npos);
      if (!as_json) {
        EXPECT_TRUE(out.text().starts_with("t1 error   api GET /cb?code=***&lang=en Authorization: ***\n"));
        continue;
      }
      const json first = json::parse(out.text().substr(0, out.text().find('\n')));
      // A follow emits the line itself as the record's data; a single answer keeps the portal's
      // object around it.
      EXPECT_EQ(follow ? first["data"] : first["data"]["lines"][0], shown);
    }
  }
}

TEST(ObserveFollowTest, QuietPollsAskForTheIntervalAndAFailedPollEndsTheFollow) {
  testing::FakeClock clock;
  StringWriter out, err;
  Output output(out, err, false);
  ScriptedPortal portal;
  portal.answers.push_back(json{{"lines", json::array()}});
  portal.answers.push_back(json{{"lines", json::array()}});
  portal.answers.push_back(std::unexpected(new_command_error(3, "rate limited")));
  FollowHost host{clock, {}, 5};
  LogsArgs args;
  args.follow = true;
  args.follow_for = std::numeric_limits<std::uint64_t>::max();  // no deadline, never an overflow
  auto outcome = query_logs(args, output, portal.fetch(), host);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 3);
  // No line has been printed yet, so there is no cursor to start from. The poll looks back over
  // the interval plus five seconds, 5 + 5 = 10, which overlaps the poll before it.
  EXPECT_EQ(portal.paths[1], "/api/observability/logs?since=10s");
  EXPECT_EQ(out.text(), "");  // no summary after a failed poll

  // --for 0: the first request, one wait, then the end; Ctrl-C ends it as "interrupted". A wait
  // is the whole interval, however long: one longer than --for ends the follow after it.
  struct Row {
    std::uint64_t interval;
    std::uint64_t follow_for;
    bool stop;
    const char* ended;
  };
  // The second row has both a deadline already reached and a request to stop: the stop is looked
  // at first, so it ends as interrupted. In the third the single wait of 100000 seconds passes the
  // 90000 allowed.
  for (const Row& row : {Row{5, 0, false, "for"}, Row{5, 0, true, "interrupted"}, Row{100000, 90000, false, "for"}}) {
    const std::string ended = row.ended;
    SCOPED_TRACE(ended + " after " + std::to_string(row.interval));
    ScriptedPortal once;
    StringWriter human;
    Output quiet(human, err, false);
    // The flag is copied into the callback. The clock is shared by the rows and keeps its time;
    // each row still gets its full span, since query_logs counts the deadline from the moment its
    // loop is set up.
    FollowHost waits{clock, [stop = row.stop] { return stop; }, row.interval};
    args.follow_for = row.follow_for;
    ASSERT_EQ(query_logs(args, quiet, once.fetch(), waits), 0);
    EXPECT_EQ(once.paths.size(), 1u);
    EXPECT_EQ(human.text(), std::string("(0 lines, ") + ended + ")\n");
  }
}

// Past 10000 remembered lines the memory is emptied, all of it, before the next poll prints, so a
// line of an older poll may come out once more rather than the memory growing without end.
TEST(ObserveFollowTest, TheSeenLinesAreForgottenPastTheirBound) {
  testing::FakeClock clock;
  StringWriter out, err;
  Output output(out, err, false);
  ScriptedPortal portal;
  // The two sizes stand on either side of the bound. With 10000 the repeated line is recognised
  // and the count stays; with 10001 the memory is emptied first and the line is printed again,
  // 10001 + 1 = 10002.
  for (int size : {10000, 10001}) {
    SCOPED_TRACE(size);
    json lines = json::array();
    // Counts down so that the newest line, the one with the highest number, stands first. The
    // times are all equal; the message tells the lines apart.
    for (int i = size; i > 0; --i) lines.push_back(line("t", std::to_string(i).c_str()));
    // The next poll answers the newest line again, as a poll from the cursor does.
    portal.answers = {json{{"lines", lines}}, json{{"lines", {line("t", std::to_string(size).c_str())}}}};
    portal.paths.clear();
    out.clear();
    FollowHost host{clock, {}, 1};
    LogsArgs args;
    args.follow = true;
    // Two seconds at an interval of one leave room for one more poll, at second 1; the deadline
    // ends the follow at second 2.
    args.follow_for = 2;
    ASSERT_EQ(query_logs(args, output, portal.fetch(), host), 0);
    const std::string summary = out.text().substr(out.text().rfind('('));
    EXPECT_EQ(summary, "(" + std::to_string(size == 10000 ? 10000 : 10002) + " lines, for)\n");
  }
}

}  // namespace
}  // namespace tavrel
