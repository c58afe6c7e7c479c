// The fleet agent's status, configuration path and the repair's local consent in the guest.

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"

#include "cli/src/base/text/base64.hpp"
#include "cli/src/vm/update/guest_agent.hpp"
#include "testing/vm_fake/update_fixture.hpp"

namespace tavrel {
namespace {

using testing::UpdateWorldFixture;

std::string agent_answer(const std::string& activity, nlohmann::json deployments = nlohmann::json::object()) {
  nlohmann::json state{{"service", "Running"}, {"interval", "5m"}, {"deployments", std::move(deployments)},
                       {"downgrades", "quarlen"}, {"reconciled", nlohmann::json::object()}};
  const auto seen = nlohmann::json::parse(activity);
  state["pending"] = seen["pending"];
  state["run"] = seen["run"];
  return "agent-activity|" + activity + "\nagent-state|" + state.dump() + "\n";
}

TEST(GuestAgent, HostStatusRootAndConfigurationPath) {
  EXPECT_EQ(agent_host_status_script(),
            "$env:OV_AUTO_UPDATE = '0'\n$ov = 'C:\\Program Files\\Ovantis Labs\\OV\\ov.exe'\n"
            "& $ov host status -c 'C:\\ov\\host.yaml' --format json\n");
  struct Case {
    const char* output;
    std::optional<std::string> root;
  } cases[] = {
      {"WARNING: slow disk\n{\"root\":\"C:\\\\ov\\\\\\\\\",\"x\":1}", "C:\\ov\\\\"},
      {"no json here", std::nullopt},
      {"{\"version\":\"1\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_host_status_root(GuestAnswer(c.output)), testing::maybe_guest_text(c.root));
  }
  EXPECT_EQ(agent_config_path(testing::guest_text("C:\\ov\\\\")), "C:\\ov\\config\\agent.yaml");
}

// The tool must not update itself in the middle of a run: the program keeps its version itself.
TEST(GuestAgent, EveryRunOfTheToolHasItsAutoUpdateOff) {
  const struct {
    const char* label;
    std::string script;
  } cases[] = {
      {"host status", agent_host_status_script()},
      {"grant", grant_consent_script(testing::guest_text("{}"), true)},
      {"revoke", revoke_consent_script(testing::guest_text("{}"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto off = c.script.find("$env:OV_AUTO_UPDATE = '0'\n");
    const auto run = c.script.find("\\OV\\ov.exe'");
    ASSERT_NE(run, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(off, run);
  }
}

// Under 'Stop' a native program's error output can end the script on its first line; the
// consent scripts run the tool only through Invoke-Native, which reads its exit code instead.
TEST(GuestAgent, TheConsentScriptsRunTheToolOnlyThroughInvokeNative) {
  const struct {
    const char* label;
    std::string script;
    std::vector<std::string> labels;
  } cases[] = {
      {"grant", grant_consent_script(testing::guest_text("{}"), true), {"'ov host render'", "'restore ov host configuration'"}},
      {"revoke", revoke_consent_script(testing::guest_text("{}")), {"'restore ov host configuration'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::size_t runs = 0;
    std::size_t start = 0;
    while (start < c.script.size()) {
      std::size_t end = c.script.find('\n', start);
      if (end == std::string::npos) end = c.script.size();
      const std::string_view line(c.script.data() + start, end - start);
      start = end + 1;
      if (line.find("\\OV\\ov.exe' host") == std::string_view::npos) continue;
      ++runs;
      EXPECT_NE(line.find("Invoke-Native '"), std::string_view::npos) << line;
    }
    EXPECT_EQ(runs, c.labels.size());
    for (const auto& label : c.labels) EXPECT_NE(c.script.find("Invoke-Native " + label + " {"), std::string::npos) << label;
  }
}

// The agent's host file is swapped only once the agent is stopped: one that is paused or between
// states is stopped too, not only one that runs.
TEST(GuestAgent, TheHostFileIsSwappedOnlyWithTheAgentStopped) {
  for (const auto& [label, script] : {std::pair<const char*, std::string>{"grant", grant_consent_script(testing::guest_text("{}"), true)},
                                      std::pair<const char*, std::string>{"revoke", revoke_consent_script(testing::guest_text("{}"))}}) {
    SCOPED_TRACE(label);
    const auto stop = script.find("Status -ne 'Stopped') { Stop-Service -Name VUZazaRoriv -Force }");
    const auto swap = script.find("Copy-Item -LiteralPath");
    ASSERT_NE(stop, std::string::npos) << script;
    ASSERT_NE(swap, std::string::npos) << script;
    EXPECT_LT(stop, swap);
  }
}

// A script that changes the agent's files stops at its first failure: a record that could not be
// set aside must not be reported as asked to install again.
TEST(GuestAgent, ScriptsThatChangeTheAgentsFilesStopAtTheirFirstFailure) {
  const struct {
    const char* label;
    std::string script;
  } cases[] = {
      {"grant", grant_consent_script(testing::guest_text("{}"), true)},
      {"revoke", revoke_consent_script(testing::guest_text("{}"))},
      {"set aside", set_aside_script(testing::guest_text("{}"), {"quarlen"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(c.script.starts_with("$ErrorActionPreference = 'Stop'\n"));
  }
}

// The records are moved aside inside the loop over the applications' deployment records, so a
// record is reported only once it is gone, and a folder or record that is not there is skipped.
TEST(GuestAgent, TheSetAsideMovesEachReadableRecordInsideTheDeploymentLoop) {
  const std::string script = set_aside_script(testing::guest_text("{}"), {"quarlen", "it's"});
  const auto data = script.find("$data = Join-Path $env:ProgramData 'Ovantis Labs\\OV'\n");
  const auto loop = script.find("foreach ($a in @('quarlen','it''s')) {\n");
  const auto move = script.find(
      "\n    Move-Item -LiteralPath $f.FullName -Destination ($f.FullName + '.reinstall.' + "
      "[guid]::NewGuid().ToString('N'))\n    \"reinstall|$a\"\n  }\n}\n");
  ASSERT_NE(data, std::string::npos) << script;
  ASSERT_NE(loop, std::string::npos) << script;
  ASSERT_NE(move, std::string::npos) << script;
  EXPECT_LT(data, loop);
  EXPECT_LT(loop, move);
  EXPECT_EQ(script.find("Rename-Item"), std::string::npos);
  EXPECT_NE(script.find("if (-not (Test-Path -LiteralPath $dir -PathType Container)) { continue }"), std::string::npos);
  EXPECT_NE(script.find("catch { continue }\n    Move-Item"), std::string::npos);
}

TEST(GuestAgent, ConsentWritesTheFleetsConfigurationAndSetsTheRecordAside) {
  UpdateWorldFixture w;
  GuestAgent agent;
  const std::string idle = R"({"pending":null,"run":null})";
  w.hv.on_guest("host status -c", std::string("{\"root\":\"C:\\\\ov\"}"));
  w.hv.on_guest("agent-state|", agent_answer(idle));
  auto facts = agent.read_agent_facts(w.out, w.vm, {{"quarlen", "3.1.4", "3.1.4", std::nullopt, std::nullopt}});
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->config_path, "C:\\ov\\config\\agent.yaml");
  EXPECT_EQ(facts->allow_downgrade, std::set<std::string>{"quarlen"});

  w.hv.on_guest("reinstall|", std::string("reinstall|quarlen\n"), 1);
  ASSERT_TRUE(agent.grant_local_repair_consent(w.out, w.vm, *facts, {"quarlen"}, "host: new\n", true));
  const auto grant = w.hv.runs_with("a previous repair configuration needs recovery");
  ASSERT_EQ(grant.size(), 1u);
  EXPECT_EQ(grant[0].input, base64_encode("host: new\n"));  // the configuration travels on stdin
  const auto aside = w.hv.runs_with("reinstall|");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(aside[0].script.find("'" + idle + "'"), std::string::npos);  // guarded by the activity seen
  EXPECT_NE(aside[0].script.find("foreach ($a in @('quarlen'))"), std::string::npos);

  // The agent started a run between the check and the script: the busy refusal, nothing set aside,
  // and no word of an ask the agent did not take.
  w.hv.on_guest("reinstall|", std::string("agent|busy\n"), 1);
  const std::size_t said = w.out_text.text().size();
  auto raced = agent.grant_local_repair_consent(w.out, w.vm, *facts, {"quarlen"}, "host: new\n", true);
  ASSERT_FALSE(raced);
  EXPECT_EQ(w.out_text.text().find("vm.update_reinstall", said), std::string::npos) << w.out_text.text();
  EXPECT_EQ(raced.error().message, "the ov agent is busy (it started a run): quarlen not installed again, nothing changed");
  EXPECT_EQ(raced.error().next, "tavrel vm update dev1 --app quarlen --reinstall --yes, in a few minutes");
}

// A failed swap always starts the agent again; a successful one only when asked (an update's
// repair leaves it stopped for the watch to start, so that it polls at once).
TEST(GuestAgent, TheConsentStartsTheAgentAfterASwapOnlyWhenAsked) {
  for (const bool start_agent : {true, false}) {
    SCOPED_TRACE(start_agent);
    const std::string script = grant_consent_script(testing::guest_text("{}"), start_agent);
    const auto rethrow = script.find("  Start-Service -Name VUZazaRoriv\n  throw $failure\n}\n");
    ASSERT_NE(rethrow, std::string::npos) << script;
    EXPECT_EQ(script.substr(rethrow + std::string_view("  Start-Service -Name VUZazaRoriv\n  throw $failure\n}\n").size()),
              start_agent ? "Start-Service -Name VUZazaRoriv\n" : "");
  }
}

// The host file is swapped with the agent stopped: a run the agent starts between the idle check
// and the script must stop the script before it stops the agent, for a consent and its
// withdrawal alike.
TEST(GuestAgent, ConsentScriptsActOnlyWhileTheAgentIsAsItWasSeen) {
  const std::string idle = R"({"pending":null,"run":null})";
  const struct {
    const char* label;
    const char* script_mark;  // a line only that script holds
    bool grant;
  } cases[] = {
      {"grant", "a previous repair configuration needs recovery", true},
      {"revoke", "if ((Get-Service -Name VUZazaRoriv).Status -eq 'Stopped') { Start-Service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UpdateWorldFixture w;
    GuestAgent agent;
    w.hv.on_guest("agent-state|", agent_answer(idle));
    w.hv.on_guest(c.script_mark, std::string("agent|busy\n"));
    AgentFacts facts{testing::guest_text("C:\\ov\\config\\agent.yaml"), {}, {}};
    auto done = c.grant ? agent.grant_local_repair_consent(w.out, w.vm, facts, {"quarlen"}, "host: new\n", true)
                        : agent.revoke_local_repair_consent(w.vm, facts, {"quarlen"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "the ov agent is busy (it started a run): quarlen not installed again, nothing changed");
    const auto runs = w.hv.runs_with(c.script_mark);
    ASSERT_EQ(runs.size(), 1u);
    const std::string& script = runs[0].script;
    const auto guard = script.find("'" + idle + "'");
    ASSERT_NE(guard, std::string::npos);
    EXPECT_LT(guard, script.find("Stop-Service"));
    EXPECT_TRUE(w.hv.runs_with("reinstall|").empty());
  }
}

TEST(GuestAgent, AnAgentThatStaysBusyChangesNothing) {
  UpdateWorldFixture w;
  GuestAgent agent;
  w.hv.on_guest("agent-state|", agent_answer(R"({"pending":{"application":"crm"},"run":null})"));
  AgentFacts facts{testing::guest_text("C:\\ov\\config\\agent.yaml"), {}, {}};
  auto busy = agent.revoke_local_repair_consent(w.vm, facts, {"quarlen"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, 5);
  // Forty checks, each followed by 15 seconds, then one more.
  EXPECT_EQ(w.hv.runs_with("agent-state|").size(), 41u);
  EXPECT_EQ(w.hv.slept_ms, 40 * 15000);
  EXPECT_TRUE(w.hv.runs_with("Copy-Item").empty());
}

TEST(GuestAgent, RecordedVersionsFollowWhatTheAgentDeployed) {
  UpdateWorldFixture w;
  w.write_vm({{"a", "3.1.0-next.12"}, {"b", "3.1.0"}, {"c", "3.1.0"}, {"d", "1.0"}, {"e", "1.0"}});
  RollbackRecord asked;
  asked.checkpoint = VmCheckpoint{"cp", 1, "live"};
  asked.apps["b"] = SavedApp{"3.1.0", "3.2.0-next.3", 1, false};
  ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, asked));
  w.hv.on_guest("host status -c", std::string("{\"root\":\"C:\\\\ov\"}"));
  auto deployed = [](const char* state, const char* version) {
    return nlohmann::json{{"state", state}, {"version", version}, {"digest", ""}};
  };
  w.hv.on_guest("agent-state|", agent_answer(R"({"pending":null,"run":null})",
                                             {{"a", deployed("succeeded", "3.1.0")},
                                              {"b", deployed("succeeded", "3.2.0")},
                                              {"c", deployed("succeeded", "3.0.5")},
                                              {"d", deployed("failed", "2.0")},
                                              {"e", deployed("succeeded", "")},
                                              {"z", deployed("succeeded", "9.9")}}));
  GuestAgent agent;
  auto changed = agent.refresh_recorded_versions(w.vm);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_TRUE(*changed);
  EXPECT_EQ(read_vm_record(w.root, "dev1")->apps,
            (AppVersions{{"a", "3.1.0-next.12"}, {"b", "3.2.0-next.3"}, {"c", "3.0.5"}, {"d", "1.0"}, {"e", "1.0"}}));
  auto again = agent.refresh_recorded_versions(w.vm);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace tavrel
