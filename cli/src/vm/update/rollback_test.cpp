// `vm rollback`: the guards, the plan, the order of restore, fleet, clean-up and start, and what
// stays when a step fails so that the same command can run again.

#include <gtest/gtest.h>

#include "cli/src/base/context/confirmation.hpp"
#include "testing/guest_words.hpp"

#include "cli/src/vm/up/bring_up.hpp"
#include "testing/vm_fake/update_fixture.hpp"

namespace tavrel {
namespace {

using testing::UpdateWorldFixture;

// Runs `vm rollback` from start to end against a fake hypervisor, fleet, agent and site, and
// checks both its answer and the calls it made. Each test arranges a world, usually a VM whose
// update is recorded behind a checkpoint, then rolls it back and compares the logged calls, the
// rollback record, `vm.json` and the repair marker. The order of those calls is the main thing
// under test, because it decides what is left for a second run after a failure. The last test
// leaves the rollback aside and drives the service and probe retries after a restart directly.
constexpr const char* kCp = "tavrel-before-update-20261201T120000Z";

// An update took quarlen from 3.1.4 to 3.2.0 (and reinstalled ovlog) behind kCp.
void updated_world(UpdateWorldFixture& w) {
  // `vm.json` holds the versions after the update. `other` is not in the record, so it must come
  // out of a rollback unchanged.
  w.write_vm({{"quarlen", "3.2.0"}, {"ovlog", "1.0.0-next.4"}, {"other", "9"}});
  w.enrol();
  RollbackRecord record;
  record.checkpoint = VmCheckpoint{kCp, 1796126400, "live"};
  // The record's direction is that of the update, 3.1.4 to 3.2.0; the rollback's plan turns it
  // round.
  record.apps["quarlen"] = SavedApp{"3.1.4", "3.2.0", 1796126400, false};
  record.apps["ovlog"] = SavedApp{"1.0.0-next.4", "1.0.0-next.4", 1796126400, true};
  // The lock is a temporary that ends with this statement, so the fixture holds nothing when the
  // rollback runs. A failed ASSERT here returns from this helper only, not from the test that
  // called it.
  ASSERT_TRUE(write_rollback_record(lock_vm(w.root, "dev1").value(), w.root, record));
  // The hypervisor must list the same name as the record; with an empty list the rollback is
  // refused because its checkpoint is gone.
  w.hv.checkpoints["dev1"] = {kCp};
}

// The world object is built anew on each call but the state lives in the fixture, so a second call
// meets what the first one left behind.
std::expected<CommandResult, CommandError> roll(UpdateWorldFixture& w, bool yes) {
  RollbackWorld world = w.rollback_world();
  return run_vm_rollback(world, w.vm, yes, w.fleet_maker());
}

TEST(Rollback, WithoutYesShowsThePlanAndChangesNothing) {
  UpdateWorldFixture w;
  updated_world(w);
  const std::vector<std::string> given{"vm", "rollback", "dev1"};
  const CommandLineScope line(given);
  auto plan = roll(w, false);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, 5);
  // quarlen was put into the record first, yet ovlog is listed first: the plan is in name order.
  // An application that was reinstalled at the same version is listed too.
  EXPECT_EQ(testing::whole(plan.error().message),
            "dev1 would go back to its checkpoint of 2026-12-01T12:00:00Z (ovlog 1.0.0-next.4 -> 1.0.0-next.4, quarlen "
            "3.2.0 -> 3.1.4); what was done on the site since the update is lost: not done without --yes");
  EXPECT_EQ(plan.error().next, "tavrel vm rollback dev1 --yes");
  // `line` follows the version gone back to: 1.0.0-next.4 gives "next", while the plain 3.1.4
  // gives null.
  EXPECT_EQ(*plan.error().data, nlohmann::json::parse(R"({"name":"dev1",
      "plan":[{"app":"ovlog","from":"1.0.0-next.4","to":"1.0.0-next.4","line":"next"},
              {"app":"quarlen","from":"3.2.0","to":"3.1.4","line":null}],
      "checkpoint":{"name":"tavrel-before-update-20261201T120000Z","taken_at":1796126400},
      "hint":"Going back restores the whole site as it was on 2026-12-01T12:00:00Z, before the update: what was done on the site since the update is lost."})"));
  // GET is in the filter on purpose: without `--yes` not even the fleet is asked.
  EXPECT_EQ(w.seen({"restore", "PUT", "GET", "start"}), std::vector<std::string>{});
}

TEST(Rollback, FleetPathRestoresTellsTheFleetWhileOffThenCleansUpAndStarts) {
  UpdateWorldFixture w;
  updated_world(w);
  ASSERT_TRUE(record_pending_repair(lock_vm(w.root, "dev1").value(), w.root));
  auto done = roll(w, true);
  ASSERT_TRUE(done) << done.error().message;
  // The repair's consent in the guest, which a checkpoint may bring back, is withdrawn once it runs.
  EXPECT_EQ(w.seen({"restore", "PUT", "GET", "delete", "start", "site", "agent"}),
            (std::vector<std::string>{
                "GET /api/devvm/eph/h-dev1",
                "restore_checkpoint dev1 tavrel-before-update-20261201T120000Z",
                R"(PUT /api/devvm/eph/h-dev1 {"other":"9","ovlog":"1.0.0-next.4","quarlen":"3.1.4"})",
                "delete_checkpoint dev1 tavrel-before-update-20261201T120000Z",
                "start_vm dev1",
                "site probe",
                "agent facts",
                "agent revoke ovlog",
                "site steps",
            }));
  EXPECT_EQ(w.progress(), (std::vector<std::string>{"vm.rollback_restore 1/4", "vm.rollback_request 2/4",
                                                    "vm.rollback_start 3/4", "vm.rollback_check 4/4"}));
  EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
  EXPECT_FALSE(pending_repair_exists(w.root, "dev1"));
  // The started guest is waited for until its host-only adapter has the site's address.
  ASSERT_FALSE(w.hv.guest_runs.empty());
  EXPECT_EQ(w.hv.guest_runs.front().script, hostonly_mac_script());
  EXPECT_EQ(read_vm_record(w.root, "dev1")->apps.at("quarlen"), "3.1.4");
  const auto& data = done->data;
  EXPECT_EQ(data["rolled_back"][1], nlohmann::json::parse(
                                        R"({"app":"quarlen","from":"3.2.0","to":"3.1.4","line":null,"outcome":"restored"})"));
  // What is lost counts from the moment the checkpoint was taken, not from the rollback.
  EXPECT_EQ(data["lost_since"], 1796126400);
  EXPECT_EQ(data["next"], "tavrel vm lines dev1");
  EXPECT_EQ(data["site"]["state"], "ok");
  EXPECT_TRUE(data.contains("site_cert"));
  EXPECT_TRUE(testing::whole(done->text).starts_with("dev1:\n  ovlog            1.0.0-next.4 -> 1.0.0-next.4: restored\n"));
}

TEST(Rollback, AGuestConsentThatCannotBeWithdrawnKeepsItsMarkerAndTheRollbackStands) {
  UpdateWorldFixture w;
  updated_world(w);
  ASSERT_TRUE(record_pending_repair(lock_vm(w.root, "dev1").value(), w.root));
  // Withdrawing the consent is the only step that fails here, and it comes after the restore, so
  // the result is a success with a warning instead of an error.
  w.agent.revoke_fails = true;
  auto done = roll(w, true);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(pending_repair_exists(w.root, "dev1"));
  EXPECT_EQ(w.out.warnings(), std::vector<std::string>{"a repair's consent may still be in force in dev1 (the guest did "
                                                       "not answer): the next tavrel vm update dev1 withdraws it first"});
  // The record and the marker end separately: the way back is used up, while the marker stays for
  // the next update to act on.
  EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
}

TEST(Rollback, AFleetThatWasNotToldKeepsTheWayBackForTheSameCommand) {
  UpdateWorldFixture w;
  updated_world(w);
  // Only the first PUT fails, so the second run below gets through without any change to the
  // fixture.
  w.fleet.fail_put_number = 1;
  auto failed = roll(w, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "dev1 is off at its checkpoint, but the ov fleet was not told the previous versions: the portal did not answer");
  EXPECT_EQ(failed.error().next, "tavrel vm rollback dev1 --yes (again)");
  // Exit 7 sets this apart from the refusals, which give 5: here the VM has already been restored.
  EXPECT_EQ(failed.error().code, 7);
  EXPECT_EQ((*failed.error().data)["hint"],
            "The site was brought back but is stopped: the update system could not be told yet. Press Roll back again.");
  EXPECT_TRUE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
  EXPECT_EQ(w.hv.checkpoints["dev1"], std::vector<std::string>{kCp});
  EXPECT_FALSE(w.running());
  // `vm.json` still has the updated version, because the old ones are written only after the fleet
  // has accepted them.
  EXPECT_EQ(read_vm_record(w.root, "dev1")->apps.at("quarlen"), "3.2.0");

  // The VM is off now: an update's rollback of a shut-off VM goes ahead and restores the same checkpoint.
  auto again = roll(w, true);
  ASSERT_TRUE(again) << again.error().message;
  // The log runs over both calls, so two means one restore for each run.
  EXPECT_EQ(w.seen({"restore"}).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
}

TEST(Rollback, LocalCheckpointGoesBackWithoutTheFleet) {
  UpdateWorldFixture w;
  // No `enrol()` here, so the checkpoint is recorded as local and the fleet has no part in the
  // rollback.
  w.write_vm({{"quarlen", "3.1.4"}});
  ASSERT_TRUE(take_vm_checkpoint(w.out, w.hv, w.root, "dev1", true, w.now));
  // Set after the checkpoint is taken, since taking one also deletes older ones; only the
  // rollback's own clean-up should meet this error.
  w.hv.delete_error = testing::guest_error("delete_checkpoint failed");
  auto done = roll(w, true);
  ASSERT_TRUE(done) << done.error().message;
  // The fleet's step 2 is left out, but the others keep their numbers and the total of 4.
  EXPECT_EQ(w.progress(), (std::vector<std::string>{"vm.rollback_restore 1/4", "vm.rollback_start 3/4",
                                                    "vm.rollback_check 4/4"}));
  EXPECT_EQ(w.seen({"PUT", "GET"}), std::vector<std::string>{});
  // A checkpoint taken by hand replaces no versions, so there is no application to list.
  EXPECT_EQ(done->data["rolled_back"], nlohmann::json::array());
  // The checkpoint that could not be deleted is said, and the record is gone all the same.
  EXPECT_NE(w.out_text.text().find("the checkpoint " + update_checkpoint_name(w.now) + " stays: delete_checkpoint failed"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(rollback_record_path(w.root, "dev1")));
}

TEST(Rollback, RefusalsBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::function<void(UpdateWorldFixture&)> arrange;
    std::string message;
    // Set for the refusals that come from asking the fleet: their data must say outright that
    // nothing was restored.
    bool restored_false = false;
  } cases[] = {
      {"local checkpoint after enrolment",
       [](UpdateWorldFixture& w) {
         w.write_vm({{"quarlen", "3.1.4"}});
         ASSERT_TRUE(take_vm_checkpoint(w.out, w.hv, w.root, "dev1", true, w.now));
         // Enrolling after the checkpoint is the point of the case: going back would restore a
         // guest from before its enrolment.
         w.enrol();
       },
       "Cannot restore a local checkpoint after fleet enrollment or an update"},
      {"local rollback of a VM that is off",
       [](UpdateWorldFixture& w) {
         w.write_vm({{"quarlen", "3.1.4"}});
         ASSERT_TRUE(take_vm_checkpoint(w.out, w.hv, w.root, "dev1", true, w.now));
         // The VM must run for a local rollback, unlike an update's rollback, which goes ahead on
         // a VM that is off.
         w.hv.vms["dev1"].running = false;
       },
       "dev1 is not running"},
      {"a Windows that does not answer",
       [](UpdateWorldFixture& w) {
         updated_world(w);
         w.hv.vms["dev1"].responding = Tristate::kNo;
       },
       "dev1 runs, but its Windows does not answer (Hyper-V lost its heartbeat)"},
      {"no way back",
       [](UpdateWorldFixture& w) {
         w.write_vm({{"quarlen", "3.1.4"}});
         w.enrol();
       },
       "dev1 has no checkpoint to go back to"},
      {"checkpoint deleted by hand",
       [](UpdateWorldFixture& w) {
         updated_world(w);
         w.hv.checkpoints["dev1"] = {};
       },
       "the checkpoint tavrel-before-update-20261201T120000Z of dev1 is gone"},
      {"fleet forgot the VM",
       [](UpdateWorldFixture& w) {
         updated_world(w);
         w.fleet.unknown = true;
       },
       "The fleet no longer recognizes this VM", true},
      {"identity of another host",
       [](UpdateWorldFixture& w) {
         updated_world(w);
         w.fleet.identity.domain = "other.lab";
       },
       "The fleet identity does not match this VM", true},
      {"enrolment 89 days and 1 hour old",
       [](UpdateWorldFixture& w) {
         updated_world(w);
         // 89 days and one hour is 89 * 86400 + 3600 = 7693200 seconds before the fixture's now,
         // and is already refused.
         w.enrol(true, w.now - 89 * 86400 - 3600);
       },
       "The fleet identity has expired or cannot be renewed", true},
      {"identity still registering",
       [](UpdateWorldFixture& w) {
         updated_world(w);
         w.fleet.identity.state = "registering";
       },
       "The fleet identity is not ready for a rollback", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case, so no call log or state carries over.
    UpdateWorldFixture w;
    c.arrange(w);
    auto refused = roll(w, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().code, 5);
    if (c.restored_false) {
      EXPECT_EQ((*refused.error().data)["restored"], false);
    }
    // GET is left out of this filter, because the fleet cases have to ask before they can refuse.
    EXPECT_EQ(w.seen({"restore", "PUT", "start"}), std::vector<std::string>{});
  }
}

TEST(Rollback, AFailedIdentityStillGoesBackAndAFailedStartSaysNotToRollBackAgain) {
  UpdateWorldFixture w;
  updated_world(w);
  // "failed" is let through where "registering" is refused.
  w.fleet.identity.state = "failed";
  w.hv.start_error = testing::guest_error("start_vm failed");
  auto failed = roll(w, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "dev1 was restored but startup failed: start_vm failed");
  EXPECT_EQ(failed.error().next, "tavrel vm up --name dev1");
  EXPECT_EQ((*failed.error().data)["restored"], true);
  EXPECT_EQ((*failed.error().data)["checkpoint"]["name"], kCp);
  // The way back is used up: a second rollback is refused for lack of one.
  w.hv.start_error.reset();
  // Set by hand because the start failed; the second refusal must come from the missing record,
  // not from a VM that is off.
  w.hv.vms["dev1"].running = true;
  auto second = roll(w, true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "dev1 has no checkpoint to go back to");
}

TEST(Rollback, AHostOnlyAdapterWithoutItsAddressIsAFailedStart) {
  UpdateWorldFixture w;
  updated_world(w);
  // Any guest script with this text fails, which stands for a guest that started without its
  // host-only address.
  w.hv.on_guest("$macs = @(", std::unexpected(testing::guest_error("no network adapter has the host-only MAC address")));
  auto failed = roll(w, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "dev1 was restored but startup failed: no network adapter has the host-only MAC address");
  EXPECT_EQ((*failed.error().data)["restored"], true);
  // The site is not probed when the wait for the address fails.
  EXPECT_EQ(w.seen({"site"}), std::vector<std::string>{});
}

TEST(SiteAfterRestart, StartsStoppedServicesAgainThenProbes) {
  UpdateWorldFixture w;
  // This answer serves the first two runs and the next one the third. The stopped line's reason
  // has a separator of its own and must still be read as one stopped service.
  w.hv.on_guest("svc|started", std::string("svc|started|OvantisA\nsvc|stopped|OvantisB|the service did not | start\n"), 2);
  w.hv.on_guest("svc|started", std::string("svc|started|OvantisB\n"));
  auto result = check_site_after_restart(w.vm, w.site);
  EXPECT_EQ(w.hv.runs_with("svc|started").size(), 3u);
  // Starts are added up over the runs without removing repeats: OvantisA from runs one and two,
  // OvantisB from run three.
  EXPECT_EQ(result.started, (std::vector<std::string>{"OvantisA", "OvantisA", "OvantisB"}));
  EXPECT_TRUE(result.still_stopped.empty());
  // The 30 s wait falls between runs, so three runs make two waits.
  EXPECT_EQ(w.seen({"sleep"}), (std::vector<std::string>{"sleep 30000", "sleep 30000"}));

  // A service that never starts: ten runs in all, then one probe without HTTPS retries.
  UpdateWorldFixture stuck;
  stuck.hv.on_guest("svc|started", std::string("svc|stopped|OvantisB|denied\n"));
  stuck.site.probe = testing::FakeSite::answering("fail", "nothing answers HTTPS there");
  auto never = check_site_after_restart(stuck.vm, stuck.site);
  EXPECT_EQ(stuck.hv.runs_with("svc|started").size(), 10u);
  EXPECT_EQ(testing::whole(never.still_stopped), (std::vector<std::pair<std::string, std::string>>{{"OvantisB", "denied"}}));
  EXPECT_EQ(stuck.seen({"site probe"}).size(), 1u);

  // All started but nothing answers: the probe is asked again up to 6 times, 20 s apart.
  UpdateWorldFixture silent;
  silent.site.probe = testing::FakeSite::answering("fail", "nothing answers HTTPS there");
  (void)check_site_after_restart(silent.vm, silent.site);
  // One first probe and six repeats make seven.
  EXPECT_EQ(silent.seen({"site probe"}).size(), 7u);
}

}  // namespace
}  // namespace tavrel
