#include "cli/src/services/site/agent_state.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "testing/guest_words.hpp"

#include "cli/src/base/output/output.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeHypervisor;
using Kind = AppUpdateState::Kind;

const GuestText kConfig = testing::guest_text(R"(C:\ov\config\agent.yaml)");

std::string answer(const json& state, const std::string& activity = R"({"pending":null,"run":null})") {
  return "agent-activity|" + activity + "\nagent-state|" + state.dump() + "\n";
}

AgentDeployment deployment(std::string state, std::string version, std::string digest) {
  return {GuestReader::text_of(std::move(state)), GuestReader::text_of(std::move(version)), GuestReader::text_of(std::move(digest))};
}

TEST(AgentStateQuery, ReadsTheStateLineAndTheBaseline) {
  FakeHypervisor hv;
  AgentTarget target{hv, "dev1", GuestCredential::none(), 20};
  hv.on_guest("agent-state|", answer({{"service", "Running"},
                                      {"interval", "5m"},
                                      {"pending", nullptr},
                                      {"run", {{"id", "20261216T101010Z"}, {"state", "succeeded"}}},
                                      {"deployments", {{"crm", {{"state", "succeeded"}, {"version", "1.2.0"}, {"digest", "sha256:a"}}}}},
                                      {"downgrades", " crm, ,ledger,crm "},
                                      {"reconciled", {{"crm", "ok"}}}}));
  auto state = query_guest_applications(target, kConfig, {"crm", "ledger"});
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->service, "Running");
  EXPECT_EQ(state->activity_json, R"({"pending":null,"run":null})");
  EXPECT_EQ(state->activity.run->id, "20261216T101010Z");
  EXPECT_EQ(state->deployments.at("crm"), deployment("succeeded", "1.2.0", "sha256:a"));
  EXPECT_EQ(state->reconciled.at("crm"), "ok");
  const std::string script = hv.guest_runs[0].script;
  EXPECT_NE(script.find("$config = 'C:\\ov\\config\\agent.yaml'"), std::string::npos);
  EXPECT_NE(script.find("foreach ($app in @('crm','ledger'))"), std::string::npos);

  auto baseline = read_guest_agent_baseline(target, kConfig, {"crm"});
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->run_id, "20261216T101010Z");
  EXPECT_EQ(baseline->downgrades, (std::set<std::string>{"crm", "ledger"}));

  for (const std::string& bad : {std::string("no state line"), answer({{"run", {{"state", "x"}}}})}) {
    FakeHypervisor other;
    AgentTarget t{other, "dev1", GuestCredential::none(), 20};
    other.on_guest("agent-state|", bad);
    auto failed = query_guest_applications(t, kConfig, {"crm"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the ov agent's files in the VM could not be read");
    EXPECT_EQ(failed.error().next, "tavrel vm connect dev1 and look at C:\\ProgramData\\Ovantis Labs\\OV");
  }
}

TEST(AgentStateJudge, EachItemAgainstTheBaseline) {
  const AgentUpdateItem up{"crm", "1.0.0", "1.2.0-rc.1", std::nullopt};
  AgentBaseline baseline{GuestReader::text_of("20261216T090000Z"), {{"crm", deployment("succeeded", "1.0.0", "sha256:old")}}, {}};
  auto state_with = [](std::optional<AgentRun> run, std::optional<AgentDeployment> dep, std::string reconciled = "") {
    AgentState s;
    s.activity.run = std::move(run);
    if (dep) s.deployments["crm"] = *dep;
    if (!reconciled.empty()) s.reconciled["crm"] = GuestReader::text_of(reconciled);
    return s;
  };
  const AgentRun new_failed{"20261216T100000Z", "failed", "", "ledger", "crm could not start", false};
  const AgentRun old_failed{"20261216T080000Z", "failed", "", "crm", "boom", false};
  const std::string long_digest = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* what;
    AgentState state;
    AgentUpdateItem item;
    AppUpdateState want;
  } cases[] = {
      {"a new failed run naming it", state_with(new_failed, std::nullopt), up,
       {Kind::kFailed, "the agent's run 20261216T100000Z failed: crm could not start"}},
      {"an old failed run is ignored", state_with(old_failed, std::nullopt), up, {Kind::kWaiting, "no devvm deployment of it yet"}},
      {"plain version, same digest as before", state_with(std::nullopt, deployment("succeeded", "1.2.0", "sha256:old")), up,
       {Kind::kWaiting, "its devvm deployment is succeeded at 1.2.0 (sha256:old)"}},
      {"plain version, a new digest", state_with(std::nullopt, deployment("succeeded", "1.2.0", "sha256:new")), up,
       {Kind::kApplied, "sha256:new"}},
      {"expected digest", state_with(std::nullopt, deployment("succeeded", "1.2.0", "sha256:x")),
       {"crm", "1.0.0", "1.2.0", "sha256:x"}, {Kind::kApplied, "sha256:x"}},
      {"long digest shown short", state_with(std::nullopt, deployment("installing", "1.2.0", long_digest)), up,
       {Kind::kWaiting, "its devvm deployment is installing at 1.2.0 (sha256:aaaaaaaaaaaa\u2026)"}},
      {"refused downgrade", state_with(AgentRun{"20261216T100000Z", "succeeded", "", "", "", false}, std::nullopt, "downgrade_not_supported"),
       {"crm", "1.2.0", "1.0.0", std::nullopt},
       {Kind::kFailed, "the ov agent will not go back to 1.0.0: an older release needs an installer built to allow it "
                       "(allow_downgrades in its MSI) besides allow_downgrade in the fleet"}},
      {"downgrade word while going up", state_with(AgentRun{"20261216T100000Z", "succeeded", "", "", "", false}, std::nullopt, "downgrade_not_supported"),
       {"crm", "1.0.0", "1.2.0", std::nullopt}, {Kind::kWaiting, "no devvm deployment of it yet"}},
  };
  for (const auto& c : cases) {
    const AppUpdateState judged = judge_app_update(c.state, c.item, baseline);
    EXPECT_EQ(judged.kind, c.want.kind) << c.what;
    EXPECT_EQ(without_guest_spans(judged.text), c.want.text) << c.what;
  }
  AgentBaseline none;
  EXPECT_EQ(judge_app_update(state_with(old_failed, std::nullopt), up, none).kind, Kind::kFailed);
  // What the agent says of a deployment is `vm update`'s reason ("not applied within N min (...)"):
  // no word of it starts a line, and a digest that is no word of its own is no digest.
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    const AppUpdateState waiting = judge_app_update(state_with(std::nullopt, deployment(row.text, row.text, row.text)), up, baseline);
    EXPECT_EQ(waiting.kind, Kind::kWaiting);
    EXPECT_EQ(testing::guest_line_in(waiting.text), "") << waiting.text;
    const AppUpdateState applied =
        judge_app_update(state_with(std::nullopt, deployment("succeeded", "1.2.0-rc.1", row.text)), up, baseline);
    const std::string digest = testing::guest_text(row.text).checked(GuestWord::kToken).value_or("");
    EXPECT_EQ(applied, (AppUpdateState{Kind::kApplied, digest}));
  }
}

TEST(AgentStateWatch, BudgetBusyAgentAndNudges) {
  EXPECT_EQ(parse_interval_secs("5m"), 300u);
  EXPECT_EQ(parse_interval_secs("1h30m"), 5400u);
  EXPECT_EQ(parse_interval_secs("300"), 300u);
  EXPECT_EQ(parse_interval_secs("0s"), 300u);
  // Each group fits 64 bits, their sum does not: the default, not a wrapped few seconds.
  EXPECT_EQ(parse_interval_secs("5124095576030431h5124095576030431h"), 300u);
  const AgentUpdateItem item{"crm", "1.0.0", "1.2.0", std::nullopt};
  const json waiting{{"service", "Running"}, {"interval", "30m"}};
  {
    // Busy for the whole budget: one busy step, no restart, 240 passes (60 minutes).
    FakeHypervisor hv;
    StringWriter o, e;
    Output out{o, e, true};
    std::vector<std::string> keys;
    out.set_step_observer([&](std::string_view k, const json&) { keys.emplace_back(k); });
    json busy = waiting;
    busy["pending"] = {{"application", "crm"}};
    hv.on_guest("agent-state|", answer(busy, R"({"pending":{"application":"crm"}})"));
    AgentTarget target{hv, "dev1", GuestCredential::none(), 20};
    auto r = watch_guest_agent(out, target, kConfig, {item}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->minutes, 60u);
    EXPECT_EQ(keys, std::vector<std::string>{"vm.agent_busy"});
    EXPECT_EQ(hv.runs_with("agent|restarted").size(), 0u);
    EXPECT_EQ(hv.slept_ms, 239 * 15'000);
    EXPECT_EQ(r->states[0].kind, Kind::kWaiting);
  }
  {
    // Idle: restarted once; applied on the next pass.
    FakeHypervisor hv;
    StringWriter o, e;
    Output out{o, e, true};
    hv.on_guest("agent-state|", answer(waiting), 1);
    hv.on_guest("agent-state|", answer({{"service", "Running"}, {"deployments", {{"crm", {{"state", "succeeded"}, {"version", "1.2.0"}}}}}}));
    hv.on_guest("agent|restarted", std::string("agent|restarted"));
    AgentTarget target{hv, "dev1", GuestCredential::none(), 20};
    auto r = watch_guest_agent(out, target, kConfig, {item}, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->states[0].kind, Kind::kApplied);
    EXPECT_EQ(hv.runs_with("agent|restarted").size(), 1u);
    EXPECT_EQ(r->minutes, 60u);  // worked out once, from the first pass's interval
  }
}

}  // namespace
}  // namespace tavrel
