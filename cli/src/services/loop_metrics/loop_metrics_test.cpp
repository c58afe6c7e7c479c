// The loop's families from a fixture spool (every record kind, torn lines, the 7-day edge, a
// price per model), checked byte for byte and by promtool as the store would read them, and the
// end-of-pass push against a recording store: off, refused, silent and the gate's job label.

#include "cli/src/services/loop_metrics/loop_metrics.hpp"
#include "cli/src/base/text/base64.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/loop_inputs/loop_inputs.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"
#include "testing/victoria_metrics.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

// One fixed clock for the whole file: it goes straight into `aggregate_loop_metrics` and, as
// TAVREL_NOW_UNIX, into the pushes. Both therefore see the same 7-day window and can be held to
// the same golden files; moving it means regenerating them.
constexpr std::uint64_t kNow = 1772668800;

std::string testdata(const std::string& name) {
  return testing::source_dir() + "/cli/src/services/loop_metrics/testdata/" + name;
}

// Reads in binary so the golden comparison sees the bytes as stored, with no newline translation.
// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// text mismatch rather than as an error here.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each value lists four numbers, as many as `kTokenKinds` has entries; the second has blanks after
// its commas and the third leaves its last field empty. No entry names the model "m", which the
// unpriced case below relies on.
Env priced_env() {
  return testing::EnvBuilder({{"TAVREL_LOOP_PRICE_CLAUDE_OPUS_4_1", "15,75,1.5,18.75"},
                              {"TAVREL_LOOP_PRICE_CODEX", "1.25, 10, 0.125, 0"},
                              {"TAVREL_LOOP_PRICE_UNKNOWN", "1,1,1,"}})
      .build();
}

// promtool's verdict on a text, as the metrics store's reader would give it.
void expect_promtool_accepts(const std::string& text) {
  const auto promtool = testing::require_program("promtool");
  const Env env = testing::EnvBuilder().inherit("PATH").build();
  LocalRunner runner(env);
  RunRequest request{.program = promtool.string(), .args = {"check", "metrics"}, .stdin_bytes = text};
  const auto result = runner.run(request);
  // An ASSERT in a helper returns only from the helper: the calling test goes on with its next
  // case.
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success) << result->stdout_text << result->stderr_text;
  // Success alone is not enough: promtool must also print nothing, so a remark about a metric's
  // name or help text fails the test too.
  EXPECT_EQ(result->stdout_text + result->stderr_text, "");
}

TEST(AggregateLoopMetrics, TheFixtureSpoolGivesEachJobItsGoldenFamilies) {
  const auto records = read_jsonl_values(testdata("spool.jsonl"));
  const json snapshot = json::parse(read_file(testdata("gate-blocked.json")));
  struct Case {
    bool gate;
    const char* golden;
  } cases[] = {{false, "dispatcher.prom"}, {true, "gate.prom"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // Both cases get the same records, snapshot, clock and prices, and only `gate` differs. A
    // family that slips into the wrong job's set therefore breaks a golden comparison.
    const std::string text = aggregate_loop_metrics(c.gate, records, snapshot, kNow, priced_env());
    EXPECT_EQ(text, read_file(testdata(c.golden)));
    expect_promtool_accepts(text);
  }
}

// Each case lists substrings that must and must not occur in the text. An absent "# HELP" stands
// for no family at all, since a family left without samples may not leave its header behind
// either.
TEST(AggregateLoopMetrics, FamiliesWithoutSamplesAreLeftOutWhole) {
  // These two records are deliberately sparse. The wake has no latency, and the run counts input
  // tokens only: the cases expect 7 for "input" but still a written 0 for "cache_write", so a
  // model that appears at all gets its unused kinds too.
  const json wake = {{"type", "wake"}, {"job", "dispatch"}, {"cause", "start"}, {"outcome", "ok"}, {"ts", 5}};
  const json run = {{"type", "run"}, {"worktree", "/w"}, {"model", "m"}, {"tokens", {{"input", 7}}}};
  struct Case {
    const char* name;
    bool gate;
    std::vector<json> records;
    std::optional<json> snapshot;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"nothing at all", false, {}, std::nullopt, {}, {"# HELP"}},
      {"nothing for the gate", true, {}, std::nullopt, {}, {"# HELP"}},
      {"empty reasons end the blocked series", true, {}, json{{"reasons", json::object()}, {"ts", 1}}, {}, {"# HELP"}},
      {"reasons not an object", true, {}, json{{"reasons", json::array()}}, {}, {"# HELP"}},
      {"a wake without latency has no histogram", false, {wake}, std::nullopt,
       {"tavrel_loop_wake_coalesced_total{job=\"dispatch\"} 0\n", "tavrel_loop_wake_last_pass_timestamp_seconds"},
       {"latency"}},
      {"an unpriced model has tokens and no cost", false, {run}, std::nullopt,
       {"tavrel_loop_agent_tokens_total{model=\"m\",kind=\"input\"} 7\n",
        "tavrel_loop_agent_tokens_total{model=\"m\",kind=\"cache_write\"} 0\n"},
       {"cost"}},
      {"the dispatcher's records say nothing to the gate", true, {wake, run}, std::nullopt, {}, {"# HELP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = aggregate_loop_metrics(c.gate, c.records, c.snapshot, kNow, priced_env());
    for (const auto& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The search covers the header lines as well as the samples, so "cost" or "latency" in a
    // leftover help text would fail the case.
    for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

// An address without a query gets "?" before the label, and one that already has "?db=loop" gets
// "&", so the existing parameter survives.
TEST(WithGateJobLabel, AddsTheJobAfterTheRightSeparator) {
  EXPECT_EQ(with_gate_job_label("https://m.example/api/v1/import/prometheus"),
            "https://m.example/api/v1/import/prometheus?extra_label=job=tavrel-gate");
  EXPECT_EQ(with_gate_job_label("https://m.example/import?db=loop"),
            "https://m.example/import?db=loop&extra_label=job=tavrel-gate");
}

// A state folder holding the fixture spool, and a recording store.
class WriteLoopMetrics : public ::testing::Test {
 protected:
  // The price with the empty last field in `priced_env` is not set here, yet the pushed bodies
  // must equal the same golden files, so that entry may not change the output.
  WriteLoopMetrics() {
    builder_.set("XDG_STATE_HOME", builder_.temp().file("state").string())
        .set("TAVREL_NOW_UNIX", std::to_string(kNow))
        .set("TAVREL_LOOP_PRICE_CLAUDE_OPUS_4_1", "15,75,1.5,18.75")
        .set("TAVREL_LOOP_PRICE_CODEX", "1.25, 10, 0.125, 0")
        .set("TAVREL_LOOP_METRICS_PUSH", store_.url() + "/api/v1/import/prometheus");
    // The spool and the gate snapshot share one folder below XDG_STATE_HOME; removing that folder,
    // as a later case does, takes both away.
    builder_.temp().write("state/tavrel/loop-metrics/events.jsonl", read_file(testdata("spool.jsonl")));
    builder_.temp().write("state/tavrel/loop-metrics/gate-blocked.json", read_file(testdata("gate-blocked.json")));
  }
  std::vector<std::string> push(bool gate, std::chrono::milliseconds limit = kMetricsPushLimit,
                                std::optional<std::string> pem = std::nullopt) {
    // The environment is built anew on each call, so whatever a test changed in `builder_` since
    // the last push takes effect.
    const Env env = builder_.build();
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    write_loop_metrics(out, env, {.http = curl_client_factory(), .pem = pem, .limit = limit}, gate);
    // The push comes at the end of a run that reports its own result, so it may add warnings but
    // no result record.
    EXPECT_EQ(out_text.text().find("\"type\":\"result\""), std::string::npos);
    return out.warnings();
  }
  // Members are constructed before the constructor's body runs, which already needs the store's
  // address for the push setting.
  testing::EnvBuilder builder_;
  testing::LoopbackServer store_;
};

TEST_F(WriteLoopMetrics, EachJobPushesItsOwnFamiliesTheGateUnderItsJobLabel) {
  store_.on("POST", "/api/v1/import/prometheus", testing::Reply{.status = 204});
  EXPECT_TRUE(push(false).empty());
  EXPECT_TRUE(push(true).empty());
  const auto requests = store_.requests();
  // Stops the test before the indexing below would read past the recorded requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].header("content-type"), "text/plain");
  EXPECT_EQ(requests[0].body, read_file(testdata("dispatcher.prom")));
  EXPECT_EQ(requests[1].query, "extra_label=job=tavrel-gate");
  EXPECT_EQ(requests[1].body, read_file(testdata("gate.prom")));
}

// The cases share one `builder_` and one temporary folder, so their order matters: the last one
// deletes the spool. Run earlier, it would leave the other cases silent for want of records, and
// they would prove nothing about the setting.
TEST_F(WriteLoopMetrics, OffOrNothingToSaySendsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> push;  // none: unset
    bool spool;
  } cases[] = {{"OFF with spaces", " OFF ", true},
               {"empty", "", true},
               {"no variable and no GitLab host", std::nullopt, true},
               {"an empty spool", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.push) {
      builder_.set("TAVREL_LOOP_METRICS_PUSH", *c.push);
    } else if (c.spool) {
      // Unsetting the variable would let the address be derived from the workspace's GitLab host;
      // a workspace folder that does not exist keeps the machine's own setup out of the test.
      builder_.unset("TAVREL_LOOP_METRICS_PUSH").set("TAVREL_WORKSPACE_DIR", builder_.temp().file("none").string());
    } else {
      // Gives a usable address again, so that only the missing spool can explain the silence.
      builder_.set("TAVREL_LOOP_METRICS_PUSH", store_.url());
      std::filesystem::remove_all(builder_.temp().file("state/tavrel/loop-metrics"));
    }
    EXPECT_TRUE(push(false).empty());
    EXPECT_TRUE(push(true).empty());
  }
  // Checked once, after both jobs have run in all four cases: a single request from any of them
  // fails here.
  EXPECT_TRUE(store_.requests().empty());
}

// The second case replies only after 5 s while the push may take 300 ms. The 3 s bound leaves room
// for a slow machine and still proves that the push gave up instead of waiting for the reply.
TEST_F(WriteLoopMetrics, AFailedPushIsOneWarningAndNothingElse) {
  struct Case {
    const char* name;
    testing::Reply reply;
    std::string warning_start;
  } cases[] = {
      {"refused", {.status = 400, .body = "bad line"}, "loop metrics: the push answered 400 Bad Request"},
      {"silent past the limit", {.status = 204, .delay = std::chrono::seconds(5)}, "loop metrics: push: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.on("POST", "/api/v1/import/prometheus", c.reply);
    const auto started = std::chrono::steady_clock::now();
    const auto warnings = push(false, std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start of the warning is fixed; the rest of its wording is left open.
    EXPECT_TRUE(warnings[0].starts_with(c.warning_start)) << warnings[0];
  }
}

// A user and password in the push address are its credential: a pass that would push judges the
// address before it does anything, and one the secrets rule refuses stops it (exit 2, the setting
// named, the password not shown); an allowed one pushes them as Basic.
TEST_F(WriteLoopMetrics, AUserAndPasswordInTheAddressGoOnlyWhereTheSecretsRuleAllows) {
  store_.on("POST", "/api/v1/import/prometheus", testing::Reply{.status = 204});
  const std::string password = "l00p-pa55";
  builder_.set("TAVREL_LOOP_METRICS_PUSH", "http://push:" + password + "@127.0.0.2:9/api/v1/import/prometheus");
  for (const bool gate : {false, true}) {
    // Only the check is called here, with no push: the refusal has to come from the setting alone,
    // for the dispatcher and the gate alike.
    auto refused = check_loop_metrics_push(builder_.build(), gate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kUsage);
    EXPECT_TRUE(refused.error().message.starts_with("TAVREL_LOOP_METRICS_PUSH: http://***@127.0.0.2:9/api/v1/import/"))
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find(password), std::string::npos);
  }
  builder_.set("TAVREL_LOOP_METRICS_PUSH", "http://push:" + password + "@" + store_.url().substr(7) +
                                               "/api/v1/import/prometheus");
  EXPECT_TRUE(check_loop_metrics_push(builder_.build(), false));
  EXPECT_TRUE(push(false).empty());
  ASSERT_EQ(store_.requests().size(), 1u);
  // The credential must arrive as a header: "push:" and the password joined, then base64-encoded
  // after "Basic ".
  EXPECT_EQ(store_.requests()[0].header("authorization"), "Basic " + base64_encode("push:" + password));
  // With no address to be found there is nothing to judge, so the check passes; a run without
  // metrics is not held up.
  builder_.unset("TAVREL_LOOP_METRICS_PUSH").set("TAVREL_WORKSPACE_DIR", builder_.temp().file("none").string());
  EXPECT_TRUE(check_loop_metrics_push(builder_.build(), true));
}

TEST_F(WriteLoopMetrics, TheStoreKeepsTheGatesSeriesApartAndEveryLabelIntact) {
  const testing::TestCa ca;
  testing::VictoriaMetrics store(&ca);
  builder_.set("TAVREL_LOOP_METRICS_PUSH", store.import_url());
  // The gate pushes first and the dispatcher second, so a dispatcher push that touched the gate's
  // series would show in the values read back.
  EXPECT_TRUE(push(true, kMetricsPushLimit, ca.ca_pem()).empty());
  EXPECT_TRUE(push(false, kMetricsPushLimit, ca.ca_pem()).empty());
  std::map<std::string, json> series;
  for (const json& line : store.export_series("tavrel_loop_.*", 40)) {
    ASSERT_TRUE(line.is_object()) << line;
    // The key is the label object dumped as JSON, whose keys nlohmann::json keeps sorted. The
    // literals below must therefore list their labels alphabetically, "__name__" first, or `at`
    // throws.
    series[line["metric"].dump()] = line["values"];
  }
  // The gate's series carry its job; the dispatcher's, pushed after them, have none of their own
  // and leave the gate's untouched.
  EXPECT_EQ(series.at(R"({"__name__":"tavrel_loop_merges_total","area":"port\"al","job":"tavrel-gate","tier":"1"})"),
            json({1}));
  // The quotes inside the reason must come back from the store as they went in, which shows that
  // label values are escaped properly in the pushed text.
  EXPECT_EQ(series.at(R"({"__name__":"tavrel_loop_gate_blocked","job":"tavrel-gate","reason":"ci \"red\""})"),
            json({1}));
  EXPECT_EQ(series.at(R"({"__name__":"tavrel_loop_wake_rate_capped_total","job":"dispatch"})"), json({2}));
  // This "job" is a label the series itself carries, naming the job that was woken. Its value
  // "gate" is not the "tavrel-gate" that the gate's push address adds.
  EXPECT_EQ(series.at(R"({"__name__":"tavrel_loop_wake_latency_seconds_bucket","job":"gate","le":"5"})"), json({1}));
  for (const auto& [metric, values] : series) {
    const json labels = json::parse(metric);
    const std::string name = labels["__name__"];
    const bool gate_family = name.starts_with("tavrel_loop_merges") || name.starts_with("tavrel_loop_reverts") ||
                             name.starts_with("tavrel_loop_gate_blocked") || name.starts_with("tavrel_loop_issue_to_main");
    if (gate_family) {
      EXPECT_EQ(labels["job"], "tavrel-gate") << metric;
    } else {
      // Some dispatcher series, such as tokens by model, carry no job label, so `value` with a
      // default is used: `[]` on a const object needs the key to be there.
      EXPECT_NE(labels.value("job", ""), "tavrel-gate") << metric;
    }
  }
}

}  // namespace
}  // namespace tavrel
