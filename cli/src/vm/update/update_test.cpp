// `vm update`: the plan and its refusals, the outcome of each application, and the command's
// order behind its checkpoint, interrupted, continued and as a repair.

#include <gtest/gtest.h>

#include "cli/src/base/context/confirmation.hpp"
#include "testing/guest_words.hpp"
#include "testing/vm_fake/update_fixture.hpp"

namespace tavrel {
namespace {

using testing::UpdateWorldFixture;

// Turns a whole plan into one string, a bracket for each entry, so a single comparison checks the
// applications, their order, both versions, the line and the digest. An absent line or digest is
// written "-": a pin to 4.1.0 reads "[r 4.0.0->4.1.0 - -]". An empty plan gives an empty string.
std::string plan_text(const std::vector<PlanEntry>& plan) {
  std::string s;
  for (const auto& e : plan)
    s += "[" + e.app + " " + e.from + "->" + e.to + " " + e.line.value_or("-") + " " + e.digest.value_or("-") + "]";
  return s;
}

// A case with a non-empty `refusal` must fail; with an empty one the call must succeed, even where
// the expected plan is empty too, as for a pin equal to the running version. An ASSERT that fails
// here leaves the whole test, so the cases after it do not run.
TEST(UpdatePlan, TargetsFromDesiredStateAndLines) {
  LinesByApp lines;
  // The newer build stands first and `a` runs the second, so the expected target is 1.5.0-next.2
  // with that build's own digest, a2.
  lines["a"].lines["next"] = {{"1.5.0-next.2", std::nullopt, "sha256:a2"}, {"1.5.0-next.1", std::nullopt, "sha256:a1"}};
  lines["b"].lines["release"] = {{"2.0.0", std::nullopt, std::nullopt}};
  // The same 2.0.0 stands here with a digest and in the line above without one. The expected plan
  // shows "-", which proves that the target is taken from the line's builds and not from this
  // list.
  lines["b"].released = {{"2.0.0", std::nullopt, "sha256:ignored"}};
  // The only build of `c` is older than the 1.0.0-next.3 it runs. With no application named it
  // drops out of the plan; with `c` named the downgrade stays in, and it is left to
  // `refuse_downgrades` to stop it.
  lines["c"].lines["next"] = {{"0.9.0-next.1", std::nullopt, std::nullopt}};
  // `r` runs a plain release and has no line. It is passed over in silence when nothing is named,
  // but named on its own it is refused with code 5, unless the desired state pins a version for
  // it.
  const AppVersions running{{"a", "1.5.0-next.1"}, {"b", "1.9.0"}, {"c", "1.0.0-next.3"}, {"r", "4.0.0"}};
  struct Case {
    const char* what;
    std::map<std::string, std::string> desired;
    std::vector<std::string> named;
    std::string plan;     // when it succeeds
    std::string refusal;  // "<code> <message>"
  } cases[] = {
      {"all: a release without a line and a downgrade are left out", {{"b", "release"}}, {},
       "[a 1.5.0-next.1->1.5.0-next.2 next sha256:a2][b 1.9.0->2.0.0 release -]", ""},
      {"named downgrade stays", {}, {"c"}, "[c 1.0.0-next.3->0.9.0-next.1 next -]", ""},
      {"pinned version equal to the running one", {{"a", "1.5.0-next.1"}}, {"a"}, "", ""},
      {"pinned version not among the builds", {{"r", "4.1.0"}}, {"r"}, "[r 4.0.0->4.1.0 - -]", ""},
      {"named release without a line", {}, {"r"}, "", "5 r runs 4.0.0, a release, and no line is chosen for it"},
      {"not one of the VM's", {}, {"zz"}, "", "2 zz is not an application this VM runs"},
      {"set to off", {{"a", "off"}}, {}, "", "5 a is set to off: removing an application needs a new VM, not an update"},
      {"line without a build", {{"r", "next"}}, {"r"}, "", "5 r has no build on the next line yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DesiredState desired;
    desired.apps = c.desired;
    auto plan = check_vm_update_targets(running, desired, lines, c.named);
    // A refused case ends inside this branch, because the plan holds no value then and must not be
    // dereferenced below.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(std::to_string(plan.error().code) + " " + plan.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan_text(*plan), c.plan);
  }
}

TEST(UpdatePlan, AContinuedRepairPutsDependenciesFirst) {
  // ovlog depends on quarlen: the cut-off repair of both goes on with quarlen, not in name order.
  devkit::AppManifest quarlen;
  quarlen.app = "quarlen";
  devkit::AppManifest ovlog;
  ovlog.app = "ovlog";
  ovlog.depends_on = {"quarlen"};
  // The catalogue lists the dependent first, and by name ovlog comes first as well, so only
  // `depends_on` can bring quarlen to the front.
  const std::vector<devkit::AppManifest> catalogue{ovlog, quarlen};
  // zz runs on the VM but is not in the unfinished record, so the continuation must leave it out.
  const AppVersions running{{"ovlog", "1.0.0"}, {"quarlen", "3.1.4"}, {"zz", "2.0.0"}};
  RollbackRecord unfinished;
  unfinished.unfinished = true;
  // The two versions saved for an application are the same text, so its continued entry has `from`
  // equal to `to`: a reinstall, not an update that happens to change nothing.
  unfinished.apps["ovlog"] = {"1.0.0", "1.0.0", 1, true};
  unfinished.apps["quarlen"] = {"3.1.4", "3.1.4", 1, true};
  auto plan = plan_update_continuation(unfinished, running, std::nullopt, {}, {}, false, catalogue);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan_text(*plan), "[quarlen 3.1.4->3.1.4 - -][ovlog 1.0.0->1.0.0 - -]");
}

TEST(UpdatePlan, RefusalWithoutYesAndDowngrades) {
  // One entry for each kind, in the order the test expects them: equal text is "same", a higher
  // version "update", a lower one "downgrade". 2.0 and 2.0.0 are equal as numbers but differ as
  // text, which makes "replace".
  std::vector<PlanEntry> plan{{"a", "2.0.1", "2.0.1", std::nullopt, std::nullopt},
                              {"b", "2.0.1", "2.1.0", std::nullopt, std::nullopt},
                              {"c", "2.0.1", "1.9.9", std::nullopt, std::nullopt},
                              {"d", "2.0", "2.0.0", std::nullopt, std::nullopt}};
  auto refusal = plan_vm_update("dev1", plan, false);
  EXPECT_EQ(refusal.code, 5);
  EXPECT_EQ(refusal.message, "dev1 would update a, b, c, d: not done without --yes");
  // The proposed command spells out an --app for every entry of the plan, so confirming it covers
  // what was listed and nothing more.
  EXPECT_EQ(refusal.next, "tavrel vm update dev1 --app a --app b --app c --app d --yes");
  std::vector<std::string> kinds;
  for (const auto& e : (*refusal.data)["plan"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"same", "update", "downgrade", "replace"}));
  {
    // A continuation is confirmed as it was given: an --app of it stays, or the confirmation would
    // continue every application.
    const std::vector<std::string> given{"vm", "update", "dev1", "--continue", "--app", "b"};
    // The words --continue and --app b are not passed to `plan_vm_update`; they reach the proposed
    // command only through this scope, so it has to be alive during the call.
    const CommandLineScope line(given);
    EXPECT_EQ(plan_vm_update("dev1", plan, true).next, "tavrel vm update dev1 --continue --app b --yes");
  }
  // One name with a capital letter is enough to change the advice: no ready-made update command is
  // proposed, not even for the other three, and the next step is to look at the VM's
  // configuration.
  plan[1].app = "Quarlen";
  EXPECT_EQ(plan_vm_update("dev1", plan, false).next, "tavrel vm config show dev1");

  // With no allowance only `c` is refused. The entries of kind "same" and "replace" pass, so being
  // equal by number does not count as going back.
  auto refused = refuse_downgrades(plan, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::whole(refused.error().message),
            "c 2.0.1 -> 1.9.9 goes to an older release: a downgrade, which the ov fleet does not allow for c "
            "(allow_downgrade for the application in tavrel-fleet-eph's fleet.yaml, and a target MSI built with "
            "allow_downgrades); nothing changed");
  EXPECT_EQ(testing::whole((*refused.error().data)["hint"].get<std::string>()),
            "c cannot go back to an older version yet: the update system does not allow it for this application. Nothing "
            "was changed; your site still runs 2.0.1.");
  // The allowance is given per application: the unchanged plan passes as soon as `c` is in the
  // set.
  EXPECT_TRUE(refuse_downgrades(plan, {"c"}));
}

TEST(UpdateOutcome, JudgementServicesAndVersions) {
  using K = AppJudgement::Kind;
  // One running service is enough for a healthy application when no particular names are expected;
  // the stopped one beside it does not count against it.
  const std::vector<GuestService> one_running{{"OvantisA", "Stopped"}, {"OvantisA2", "Running"}};
  const std::vector<GuestService> none_running{{"OvantisA", "Stopped"}};
  struct Case {
    const char* what;
    AppJudgement judgement;
    const char* from;
    const char* to;
    // No value means that the services are not known, which leaves `healthy` null and the outcome
    // a success. A list in which none runs is a different answer and turns an applied update into
    // a failure.
    std::optional<std::vector<GuestService>> services;
    std::string outcome;  // "<outcome>|<reason>|<healthy>"
  } cases[] = {
      {"one running among stopped", {K::kApplied, "d"}, "1.0", "1.1", one_running, "updated||true"},
      {"none running", {K::kApplied, "d"}, "1.0", "1.1", none_running,
       "failed|applied, but its Windows service is not running|false"},
      {"nothing listed", {K::kApplied, "d"}, "1.1", "1.0", std::nullopt, "downgraded||null"},
      {"waiting", {K::kWaiting, "it was downloading"}, "1", "2", std::nullopt,
       "failed|not applied within 20 min (it was downloading)|false"},
      {"failed", {K::kFailed, "msi 1603"}, "1", "2", one_running, "failed|msi 1603|false"},
      {"equal by number", {K::kApplied, ""}, "1.4.0-next.3", "1.4.0-next.5", std::nullopt, "replaced||null"},
      {"same text", {K::kApplied, ""}, "1.4.0", "1.4.0", std::nullopt, "reinstalled||null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The judgement comes before the services: a failed installation is unhealthy even with a
    // service running. The last argument is the wait in minutes and appears in the reason, "not
    // applied within 20 min". Versions are compared by number and then by text, so next.3 to
    // next.5 counts as "replaced" and only identical text as "reinstalled".
    const AppOutcome o = decide_app_outcome(c.judgement, c.from, c.to, c.services, 20);
    EXPECT_EQ(o.outcome + "|" + o.reason.value_or("") + "|" + (o.healthy ? (*o.healthy ? "true" : "false") : "null"),
              c.outcome);
  }
  // Five kinds of line are tried. The noise is skipped, "services" is not the exact first word,
  // and c has one field too few, so only a and b remain. An empty name is still accepted, a
  // carriage return at the end is dropped, and a further bar stays in the status, giving
  // "Stopped|x".
  const auto listed = parse_service_lines(GuestAnswer("noise\r\nservice|a|OvantisA|Running\r\nservice|a|OvantisA2|Stopped|x\n"
                                          "service|b||\nservice|c|only-two\nservices|a|X|Running\n"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.at("a")[1].status, "Stopped|x");
  EXPECT_EQ(listed.at("b")[0].name, "");
  // A quote inside a name is doubled, as PowerShell's single-quoted strings require; otherwise o'b
  // would end the string early and the rest would be read as script. SilentlyContinue lets an
  // application without a matching service give no line instead of an error.
  EXPECT_EQ(services_script({"a", "o'b"}),
            "foreach ($a in @('a','o''b')) { Get-Service -Name \"*$a*\" -ErrorAction SilentlyContinue | ForEach-Object { "
            "\"service|$a|$($_.Name)|$($_.Status)\" } }\n");
  // No value means that no services are expected, which always holds. A list needs every name in
  // it running, so the stopped OvantisA fails it, and names are matched without regard to case. An
  // empty list is not the same as no value: it gives false.
  EXPECT_TRUE(expected_services_running(std::nullopt, {}));
  EXPECT_FALSE(expected_services_running(std::vector<std::string>{"OvantisA", "OvantisA2"}, one_running));
  EXPECT_TRUE(expected_services_running(std::vector<std::string>{"ovantisa2"}, one_running));
  EXPECT_FALSE(expected_services_running(std::vector<std::string>{}, one_running));
}

// dev1 runs quarlen 3.1.4 and ovlog 1.0.0; the desired state pins quarlen to 3.2.0.
void ready(UpdateWorldFixture& w) {
  w.write_vm({{"ovlog", "1.0.0"}, {"quarlen", "3.1.4"}});
  w.enrol();
  w.desire({{"quarlen", "3.2.0"}});
  // The guest reports a service for quarlen only. Tests that need ovlog to look as if its service
  // were gone rely on its absence here.
  w.hv.on_guest("Get-Service", std::string("service|quarlen|OvantisQuarlen|Running\n"));
}

// Runs the command in the order of its real handler: the early refusals first, then the update.
// The fields of `UpdateArgs` are the applications, all, continue, reinstall and yes, in that
// order. Each call makes a new world, but the fixture keeps its files, checkpoints and recorded
// calls, so two calls in one test behave like two runs of the program on the same VM.
std::expected<CommandResult, CommandError> update(UpdateWorldFixture& w, UpdateArgs args) {
  UpdateWorld world = w.update_world();
  TAVREL_TRY_VOID(refuse_update_before_password(w.vm.hypervisor, w.vm.root, w.vm.name, args));
  return run_vm_update_command(world, w.vm, args);
}

TEST(UpdateCommand, ConfirmedUpdateRunsInOrderBehindItsCheckpoint) {
  UpdateWorldFixture w;
  ready(w);
  auto unconfirmed = update(w, {{"quarlen"}, false, false, false, false});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code, 5);
  EXPECT_EQ(unconfirmed.error().next, "tavrel vm update dev1 --app quarlen --yes");
  EXPECT_EQ((*unconfirmed.error().data)["name"], "dev1");
  EXPECT_EQ((*unconfirmed.error().data)["plan"][0]["to"], "3.2.0");
  // Without --yes the run must stop before it touches anything: no agent call, no checkpoint, no
  // fleet request and no rollback record.
  EXPECT_EQ(w.seen({"take", "PUT", "agent"}), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));

  auto done = update(w, {{"quarlen"}, false, false, false, true});
  ASSERT_TRUE(done) << done.error().message;
  const std::string cp = update_checkpoint_name(w.now);
  // The words choose which calls are compared; the result keeps the order in which they happened.
  // The calls add up over the fixture's life, so this list is also proof that the unconfirmed run
  // left none. The fleet request names both applications, ovlog at the version it already runs,
  // although only quarlen is updated.
  EXPECT_EQ(w.seen({"agent", "take", "PUT", "run_in_guest", "site"}),
            (std::vector<std::string>{
                "agent facts",
                "take_checkpoint dev1 " + cp,
                R"(PUT /api/devvm/eph/h-dev1 {"ovlog":"1.0.0","quarlen":"3.2.0"})",
                "agent watch quarlen",
                "run_in_guest Get-Service",
                "site steps",
            }));
  EXPECT_EQ(w.hv.runs_with("Get-Service").at(0).script,
            "foreach ($a in @('quarlen')) { Get-Service -Name \"*$a*\" -ErrorAction SilentlyContinue | ForEach-Object { "
            "\"service|$a|$($_.Name)|$($_.Status)\" } }\n");
  EXPECT_EQ(w.progress(), (std::vector<std::string>{"vm.update_checkpoint 1/4", "vm.update_request 2/4",
                                                    "vm.update_agent 3/4", "vm.update_check 4/4"}));
  // The two records answer different questions: the VM's record now holds what runs, 3.2.0, while
  // the rollback record keeps what the checkpoint would bring back, 3.1.4.
  EXPECT_EQ(read_vm_record(w.root, "dev1")->apps.at("quarlen"), "3.2.0");
  const auto record = read_rollback_or_empty(w.root, "dev1");
  EXPECT_FALSE(record.unfinished);
  EXPECT_EQ(record.apps.at("quarlen").version, "3.1.4");
  const auto& data = done->data;
  EXPECT_EQ(data["updated"][0], nlohmann::json::parse(R"({"app":"quarlen","from":"3.1.4","to":"3.2.0","line":null,
      "outcome":"updated","reason":null,"healthy":true,"digest":"sha256:quarlen"})"));
  EXPECT_EQ(data["rollback"]["apps"], nlohmann::json::parse(R"([{"app":"quarlen","version":"3.1.4"}])"));
  EXPECT_EQ(data["ok"], true);
  EXPECT_EQ(data["next"], "tavrel vm rollback dev1 --yes (the whole VM back to the checkpoint: what was done since is lost)");
  // "dev1:" and its line break take the first six characters, so a search from position 6 finds
  // the end of the second line, and the comparison covers the heading and the first application.
  EXPECT_EQ(testing::whole(done->text.substr(0, done->text.find('\n', 6))), "dev1:\n  quarlen          3.1.4 -> 3.2.0: updated");
}

TEST(UpdateCommand, AnInterruptedUpdateBlocksCheckpointsUntilContinued) {
  UpdateWorldFixture w;
  ready(w);
  w.agent.watch_fails = true;  // cut off after the fleet was told
  auto cut = update(w, {{"quarlen"}, false, false, false, true});
  ASSERT_FALSE(cut);
  EXPECT_EQ(w.seen({"PUT"}).size(), 1u);
  EXPECT_TRUE(read_rollback_or_empty(w.root, "dev1").unfinished);

  // The same confirmed command is refused a second time: while the record is unfinished only a
  // continuation or a rollback may go on.
  auto again = update(w, {{"quarlen"}, false, false, false, true});
  ASSERT_FALSE(again);
  EXPECT_EQ((*again.error().data)["state"], "update_interrupted");
  EXPECT_EQ((*again.error().data)["interrupted"]["apps"][0],
            nlohmann::json::parse(R"({"app":"quarlen","from":"3.1.4","to":"3.1.4"})"));
  EXPECT_EQ(again.error().next, "tavrel vm update dev1 --continue --yes, or tavrel vm rollback dev1 --yes");
  // Even a confirmed checkpoint is refused now. Taking one deletes the earlier checkpoint, and
  // that is the state to which the unfinished update can still be rolled back.
  auto checkpoint = take_vm_checkpoint(w.out, w.hv, w.root, "dev1", true, w.now + 5);
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().code, 5);

  w.agent.watch_fails = false;
  // No application is named: the continuation finds out from the unfinished record which ones to
  // finish. It sends the fleet request again, hence two PUTs in all, but takes no second
  // checkpoint.
  auto continued = update(w, {{}, false, true, false, true});
  ASSERT_TRUE(continued) << continued.error().message;
  EXPECT_EQ(w.seen({"take_checkpoint"}).size(), 1u);  // the first checkpoint was reused
  EXPECT_EQ(w.seen({"PUT"}).size(), 2u);
  EXPECT_FALSE(read_rollback_or_empty(w.root, "dev1").unfinished);
  EXPECT_EQ(read_vm_record(w.root, "dev1")->apps.at("quarlen"), "3.2.0");
}

TEST(UpdateCommand, NothingToChangeWithYesClearsAMarkWhoseCheckpointIsGone) {
  UpdateWorldFixture w;
  ready(w);
  // The pin equals the running version, so the plan is empty and the only thing left to settle is
  // the old mark.
  w.desire({{"quarlen", "3.1.4"}});
  RollbackRecord left;
  left.checkpoint = VmCheckpoint{"tavrel-before-update-20261101T000000Z", 1793491200, "live"};
  left.apps["quarlen"] = SavedApp{"3.1.0", "3.1.4", 1793491200, false};
  left.unfinished = true;
  // The lock is a temporary that ends with this statement. Kept in a variable, it would still be
  // held while the runs below work on the same VM.
  ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, left));  // the hypervisor lists no such checkpoint

  // An empty plan needs no confirmation, so a run without --yes succeeds here instead of ending
  // with code 5.
  auto listed = update(w, {{}, true, false, false, false});
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(read_rollback_or_empty(w.root, "dev1").unfinished);  // without --yes nothing is written
  auto done = update(w, {{}, true, false, false, true});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->data["updated"], nlohmann::json::array());
  EXPECT_FALSE(read_rollback_or_empty(w.root, "dev1").unfinished);
}

TEST(UpdateCommand, AFailedApplicationKeepsTheMarkAndItsOldVersion) {
  UpdateWorldFixture w;
  ready(w);
  w.desire({{"quarlen", "3.2.0"}, {"ovlog", "1.1.0"}});
  // The two applications fail in different ways, one with the installer's own error and one by
  // running out of time, so the message has to carry a reason for each.
  w.agent.judgements["ovlog"] = {AppJudgement::Kind::kFailed, "msi 1603"};
  w.agent.judgements["quarlen"] = {AppJudgement::Kind::kWaiting, "downloading"};
  auto failed = update(w, {{}, true, false, false, true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 1);
  // Both are named, so in an ordinary update the failure of ovlog does not keep quarlen from being
  // judged. A repair differs: it stops at the first failure.
  EXPECT_EQ(failed.error().message, "update failed: ovlog: msi 1603; quarlen: not applied within 20 min (downloading)");
  EXPECT_EQ(failed.error().next, "tavrel vm rollback dev1 --yes");
  EXPECT_EQ((*failed.error().data)["failed"], nlohmann::json({"ovlog", "quarlen"}));
  EXPECT_TRUE((*failed.error().data)["hint"].get<std::string>().starts_with("The update of ovlog, quarlen did not finish."));
  // The site steps belong to a successful update only; after a failure the run ends before them.
  EXPECT_EQ(w.seen({"site"}), std::vector<std::string>{});
  EXPECT_TRUE(read_rollback_or_empty(w.root, "dev1").unfinished);
  // The VM's record must not claim a version that was not confirmed. It keeps 3.1.4, and the mark
  // above keeps the way open for a continuation or a rollback.
  EXPECT_EQ(read_vm_record(w.root, "dev1")->apps.at("quarlen"), "3.1.4");
}

TEST(UpdateCommand, RefusalsBeforeAnyCheckpoint) {
  struct Case {
    const char* what;
    // Runs after `ready`, so each case spoils one thing in a VM that could otherwise be updated,
    // and the refusal can be put down to that one change.
    std::function<void(UpdateWorldFixture&)> arrange;
    UpdateArgs args;
    std::string refusal;  // "<code> <message>"
  } cases[] = {
      {"no application named", [](UpdateWorldFixture&) {}, {{}, false, false, false, true},
       "2 name the applications (--app APP) or use --all"},
      {"not running", [](UpdateWorldFixture& w) { w.hv.vms["dev1"].running = false; }, {{"quarlen"}, false, false, false, true},
       "5 dev1 is not running"},
      {"runs, its Windows silent", [](UpdateWorldFixture& w) { w.hv.vms["dev1"].responding = Tristate::kNo; },
       {{"quarlen"}, false, false, false, true},
       "5 dev1 runs, but its Windows does not answer (Hyper-V lost its heartbeat)"},
      {"not enrolled", [](UpdateWorldFixture& w) { w.enrol(false); }, {{"quarlen"}, false, false, false, true},
       "5 dev1 is not enrolled in the ov fleet: its applications change only with a new VM"},
      {"downgrade without its allowance", [](UpdateWorldFixture& w) { w.desire({{"quarlen", "3.0.0"}}); },
       {{"quarlen"}, false, false, false, true},
       "5 quarlen 3.1.4 -> 3.0.0 goes to an older release: a downgrade, which the ov fleet does not allow for quarlen "
       "(allow_downgrade for the application in tavrel-fleet-eph's fleet.yaml, and a target MSI built with "
       "allow_downgrades); nothing changed"},
      {"no room for the checkpoint", [](UpdateWorldFixture& w) { w.hv.free_bytes = 1ull << 30; },
       {{"quarlen"}, false, false, false, true}, ""},
      {"busy agent for a reinstall", [](UpdateWorldFixture& w) { w.agent.busy = "an installer transaction is open"; },
       {{"quarlen"}, false, false, true, true},
       "5 the ov agent is busy (an installer transaction is open): quarlen not installed again, nothing changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case: recorded calls or a rollback record left by an earlier case
    // would otherwise upset the checks at the end of the loop.
    UpdateWorldFixture w;
    ready(w);
    c.arrange(w);
    auto refused = update(w, c.args);
    ASSERT_FALSE(refused);
    // An empty `refusal` does not mean success here, unlike in the plan test: the run must still
    // fail with code 5, and only its wording is left open.
    if (!c.refusal.empty()) EXPECT_EQ(std::to_string(refused.error().code) + " " + testing::whole(refused.error().message), c.refusal);
    else EXPECT_EQ(refused.error().code, 5);
    EXPECT_EQ(w.seen({"take_checkpoint", "PUT"}), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
  }
}

TEST(UpdateRepair, OneApplicationAtATimeWithConsentsAlwaysWithdrawn) {
  UpdateWorldFixture w;
  ready(w);
  // The agent reports ovlog as applied, so the failure expected below can come only from the check
  // of its services.
  w.agent.judgements["ovlog"] = {AppJudgement::Kind::kApplied, ""};
  // ovlog's services are not listed: a repair needs them, so it fails and quarlen is not touched.
  // The reinstall's confirmation names the VM and its applications in their one form, however the
  // line gave them (the name left out, --reinstall first).
  const std::vector<std::string> given{"vm", "update", "--reinstall", "--app", "ovlog", "--app", "quarlen"};
  const CommandLineScope line(given);
  auto unconfirmed = update(w, {{"ovlog", "quarlen"}, false, false, true, false});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().next, "tavrel vm update dev1 --app ovlog --app quarlen --reinstall --yes");
  EXPECT_EQ((*unconfirmed.error().data)["plan"][0]["kind"], "same");

  auto repaired = update(w, {{"ovlog", "quarlen"}, false, false, true, true});
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message, "update failed: ovlog: applied, but its Windows service is not running");
  // Only ovlog has a result: quarlen comes after it and was never started.
  EXPECT_EQ((*repaired.error().data)["updated"].size(), 1u);
  const std::string versions = R"({"ovlog":"1.0.0","quarlen":"3.1.4"})";
  // Two consents frame the repair. The request with `install` gives the fleet's and the grant
  // gives the guest's; the revoke and the second request, with the same versions but no `install`,
  // take them back. Both are withdrawn although the repair failed, and ovlog alone is ever allowed
  // to install.
  EXPECT_EQ(w.seen({"PUT", "agent grant", "agent revoke", "agent watch", "take"}),
            (std::vector<std::string>{
                "take_checkpoint dev1 " + update_checkpoint_name(w.now),
                "PUT /api/devvm/eph/h-dev1 " + versions + " install=[\"ovlog\"]",
                "agent grant ovlog (agent left stopped)",
                "agent watch ovlog",
                "agent revoke ovlog",
                "PUT /api/devvm/eph/h-dev1 " + versions,
            }));
  // The marker stands for consents that may still be open. Both were withdrawn, so it is gone,
  // while the rollback record goes on saying that ovlog was under repair.
  EXPECT_FALSE(pending_repair_exists(w.root, "dev1"));
  EXPECT_TRUE(read_rollback_or_empty(w.root, "dev1").apps.at("ovlog").repair);
}

TEST(UpdateRepair, TheCatalogueOrdersRepairsAndNamesTheServicesTheyNeed) {
  // quarlen's manifest lists two services; ovlog depends on quarlen, so quarlen is repaired first.
  struct Case {
    // The state of quarlen's second service alone. The first one runs in both cases, so "Stopped"
    // shows that a single running service is not enough once the manifest names them.
    const char* jobs_status;
    const char* failure;  // empty: both repaired
  };
  for (const Case& c : {Case{"Stopped", "update failed: quarlen: applied, but its Windows service is not running"},
                        Case{"Running", ""}}) {
    UpdateWorldFixture w;
    w.write_vm({{"ovlog", "1.0.0"}, {"quarlen", "3.1.4"}});
    w.enrol();
    devkit::AppManifest quarlen;
    quarlen.app = "quarlen";
    quarlen.runtime.windows_services = {"OvantisQuarlen", "OvantisQuarlenJobs"};
    devkit::AppManifest ovlog;
    ovlog.app = "ovlog";
    ovlog.depends_on = {"quarlen"};
    w.catalogue = {ovlog, quarlen};
    // The narrower words are registered before the plain "Get-Service", which a script containing
    // them matches as well. The general answer lists no service of quarlen, so quarlen would fail
    // in both cases if it were given that one.
    w.hv.on_guest("Get-Service -Name 'OvantisQuarlenJobs'",
                  "service|quarlen|OvantisQuarlen|Running\nservice|quarlen|OvantisQuarlenJobs|" +
                      std::string(c.jobs_status) + "\n");
    w.hv.on_guest("Get-Service", std::string("service|ovlog|OvantisLog|Running\n"));

    auto unconfirmed = update(w, {{"ovlog", "quarlen"}, false, false, true, false});
    ASSERT_FALSE(unconfirmed);
    // The command named ovlog first, yet the plan shown for confirmation already has the order in
    // which the repairs will run.
    EXPECT_EQ((*unconfirmed.error().data)["plan"][0]["app"], "quarlen") << c.jobs_status;

    auto repaired = update(w, {{"ovlog", "quarlen"}, false, false, true, true});
    // Tests the first character: the empty string of the second case is false and leads to the
    // branch where both repairs succeed.
    if (*c.failure) {
      ASSERT_FALSE(repaired) << c.jobs_status;
      EXPECT_EQ(repaired.error().message, c.failure);
      // ovlog is not even watched, because the quarlen it depends on did not come back whole.
      EXPECT_EQ(w.seen({"agent watch"}), std::vector<std::string>{"agent watch quarlen"});
    } else {
      ASSERT_TRUE(repaired) << repaired.error().message;
      EXPECT_EQ(w.seen({"agent watch"}), (std::vector<std::string>{"agent watch quarlen", "agent watch ovlog"}));
      EXPECT_EQ(repaired->data["updated"][0]["outcome"], "reinstalled");
    }
  }
}

TEST(UpdateRepair, ABusyAgentNamesTheRepairsInTheirOrderAndTheCommandAsTyped) {
  // Busy before the run, or turned busy while the run sets the first record aside: the same refusal.
  for (const bool during_run : {false, true}) {
    UpdateWorldFixture w;
    w.write_vm({{"ovlog", "1.0.0"}, {"quarlen", "3.1.4"}});
    w.enrol();
    devkit::AppManifest quarlen;
    quarlen.app = "quarlen";
    devkit::AppManifest ovlog;
    ovlog.app = "ovlog";
    ovlog.depends_on = {"quarlen"};
    w.catalogue = {ovlog, quarlen};
    (during_run ? w.agent.busy_at_grant : w.agent.busy) = "an installer transaction is open";
    auto refused = update(w, {{"ovlog", "quarlen"}, false, false, true, true});
    ASSERT_FALSE(refused) << during_run;
    EXPECT_EQ(refused.error().code, 5) << during_run;
    // The message follows the order of the repairs, quarlen before ovlog, while the proposed
    // command below keeps the order in which they were typed.
    EXPECT_EQ(refused.error().message,
              "the ov agent is busy (an installer transaction is open): quarlen, ovlog not installed again, nothing changed")
        << during_run;
    EXPECT_EQ(refused.error().next, "tavrel vm update dev1 --app ovlog --app quarlen --reinstall --yes, in a few minutes")
        << during_run;
    // Nothing was installed, so no marker may stay behind, whether the agent was busy from the
    // start or only when the consent was to be granted.
    EXPECT_FALSE(pending_repair_exists(w.root, "dev1")) << during_run;
  }
}

TEST(UpdateRepair, TheConsentsACutOffRepairLeftAreWithdrawnByTheNextConfirmedRunBeforeItsCheckpoint) {
  // A repair of quarlen was cut off: its marker and its unfinished record behind a checkpoint stay.
  auto cut_off = [](UpdateWorldFixture& w) {
    ready(w);
    RollbackRecord record;
    record.checkpoint = VmCheckpoint{"tavrel-before-update-1", 1, "live"};
    record.apps["quarlen"] = SavedApp{"3.1.4", "3.1.4", 1, true};
    record.unfinished = true;
    ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, record));
    // The hypervisor lists the checkpoint that the record names, so the repair can be run again
    // behind it without taking a new one.
    w.hv.checkpoints["dev1"] = {"tavrel-before-update-1"};
    // The marker is kept apart from the rollback record. Some cases below delete the record and
    // still expect the marker to be acted on, or to stay.
    ASSERT_TRUE(record_pending_repair(lock_vm(w.root, "dev1").value(), w.root));
  };
  struct Case {
    std::string what;
    UpdateArgs args;
    std::function<void(UpdateWorldFixture&)> arrange;
    int code;  // 0: the run succeeds
    bool withdrawn;
  };
  // Only a run that goes on to change the VM withdraws them; the others change nothing.
  const std::vector<Case> cases = {
      {"the repair run again", {{"quarlen"}, false, false, true, true}, [](UpdateWorldFixture&) {}, 0, true},
      {"the repair asked without --yes", {{"quarlen"}, false, false, true, false}, [](UpdateWorldFixture&) {}, 5, false},
      {"another update, refused while the repair is unfinished", {{"quarlen"}, false, false, false, true},
       [](UpdateWorldFixture&) {}, 5, false},
      {"an update behind a new checkpoint", {{"quarlen"}, false, false, false, true},
       [](UpdateWorldFixture& w) { std::filesystem::remove(rollback_record_path(w.root, "dev1")); }, 0, true},
      {"an update with nothing to do", {{"quarlen"}, false, false, false, true},
       [](UpdateWorldFixture& w) {
         // Without the unfinished record the run is not refused, and with the pin at 3.1.4 it has
         // nothing to change. It succeeds, but since it does not touch the VM it leaves the marker
         // alone.
         std::filesystem::remove(rollback_record_path(w.root, "dev1"));
         w.desire({{"quarlen", "3.1.4"}});
         w.line_build("quarlen", "3.1", "3.1.4");
       },
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateWorldFixture w;
    cut_off(w);
    c.arrange(w);
    auto run = update(w, c.args);
    // A successful run has no error to read, so it is counted as 0 and its message is asked for
    // only after a failure.
    EXPECT_EQ(run ? 0 : run.error().code, c.code) << (run ? "" : run.error().message);
    const auto seen = w.seen({"agent revoke", "PUT", "take_checkpoint"});
    EXPECT_EQ(pending_repair_exists(w.root, "dev1"), !c.withdrawn);
    if (!c.withdrawn) {
      EXPECT_EQ(seen, std::vector<std::string>{});
      continue;
    }
    // The guest's consent for the plan's application, then the fleet's, before any checkpoint
    // or other request.
    const std::string withdrawn = R"(PUT /api/devvm/eph/h-dev1 {"ovlog":"1.0.0","quarlen":"3.1.4"})";
    // Only the first two calls are fixed, because what follows differs: the repeated repair reuses
    // its checkpoint, the plain update takes a new one. The size is tested first so that a shorter
    // list fails the check instead of being read past its end.
    EXPECT_TRUE(seen.size() >= 2 && seen[0] == "agent revoke quarlen" && seen[1] == withdrawn)
        << ::testing::PrintToString(seen);
  }
}

TEST(UpdateRepair, ConsentCleanupFailures) {
  // The fleet consent fails: the cleanup still runs, then the fleet's failure is reported.
  UpdateWorldFixture f;
  ready(f);
  // The first request of a repair is the one that gives the fleet's consent, so this run fails
  // before anything is installed. The guest's side is revoked all the same, and the portal's own
  // error is reported rather than one about the cleanup.
  f.fleet.fail_put_number = 1;
  auto fleet_failed = update(f, {{"quarlen"}, false, false, true, true});
  ASSERT_FALSE(fleet_failed);
  EXPECT_EQ(fleet_failed.error().message, "the portal did not answer");
  EXPECT_EQ(f.seen({"agent revoke"}).size(), 1u);
  EXPECT_FALSE(pending_repair_exists(f.root, "dev1"));

  // The local cleanup fails: the marker stays and the failure names both halves.
  UpdateWorldFixture l;
  ready(l);
  // Here the guest's half of the withdrawal fails while the fleet's succeeds. One open half is
  // enough to keep the marker, so that a later confirmed run knows there is still a consent to
  // withdraw.
  l.agent.revoke_fails = true;
  auto local_failed = update(l, {{"quarlen"}, false, false, true, true});
  ASSERT_FALSE(local_failed);
  EXPECT_EQ(local_failed.error().message,
            "repair consent cleanup is incomplete (local: the guest did not answer; fleet: ok); the recovery marker was kept");
  EXPECT_EQ(local_failed.error().next, "tavrel vm update dev1 --continue --yes, or tavrel vm rollback dev1 --yes");
  EXPECT_TRUE(pending_repair_exists(l.root, "dev1"));
}

}  // namespace
}  // namespace tavrel
