// The fleet enrolment of a VM: the decision table with its day rules, the rejected-credentials
// check, and whole enrolments against a fake portal whose hosts go registering -> registered,
// with the guest's work answered by scripted guest answers keyed by the scripts' markers.

#include "cli/src/vm/enrol/enrol_vm.hpp"
#include "cli/src/vm/enrol/fleet_host.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::eph {
namespace {

using nlohmann::json;

// A fixed present in Unix seconds. Ages and expiries in the tests are offsets from it, so the
// rules measured in days can be checked to the second whatever the real clock says.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// The markers of the guest scripts.
constexpr const char* kHostQuery = "else { 'none' }";
constexpr const char* kPurge = "identity: purged";
// Besides keying the guest's answer, this marker is used with runs_with to find the enrolment run,
// whose input and script are then checked for the robot's password.
constexpr const char* kEnrol = "credentials set enrollment_user";
constexpr const char* kInstall = "host install -c";
constexpr const char* kRename = "Rename-Computer";
constexpr const char* kActivity = "agent-activity|";

const std::string kGoodReport = R"({"started":true,"services":["VUZazaRoriv"]})";

// The record expires exactly 90 days after created_at, so a test moves the limit by moving the
// creation time. The key "x25519:key" differs from the "x25519:newkey" that a fresh guest reports,
// which shows whether a join used the kept record or a new enrolment.
EphEnrolment record_of(std::string host, std::int64_t created_at, bool installed = true) {
  return {std::move(host), "eph", "d", "x25519:key", created_at, created_at + 90 * kDay, installed};
}

// The host is fixed to "eph-1" and error stays unset, so a case differs in its state, its expiry
// and whether a host file came with it.
EphStatus status_of(std::string state, std::int64_t expires_at, std::optional<std::string> yaml = std::nullopt) {
  EphStatus s;
  s.host = "eph-1";
  s.state = std::move(state);
  s.expires_at = static_cast<std::uint64_t>(expires_at);
  s.host_yaml = std::move(yaml);
  return s;
}

TEST(DecideEnrolment, TableWithItsDayRules) {
  const std::int64_t created = kNow - 10 * kDay;  // limit 80 days ahead: the target is now + 30 days
  const std::int64_t target = kNow + 30 * kDay;
  struct Case {
    const char* what;
    std::optional<EphEnrolment> record;
    std::optional<std::string> guest;
    std::optional<EphStatus> status;
    EnrolDecision decision;
  };
  // The rows also fix which check wins. Without a fleet status, a missing or different guest host
  // still gives kReplace, so the guest is compared before the status counts. "EPH-1" against
  // "eph-1" gives kEnrol and not kReplace, so that comparison ignores case. A fleet expiry of now
  // + 29 days is exactly one day short of the target and is kept; one second less renews. A fleet
  // expiry equal to now replaces instead of renewing. With the 90-day limit exactly a day ahead
  // the identity is replaced; one second more keeps it.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "eph-1", std::nullopt, EnrolDecision::kEnrol},
      {"host unknown to the fleet", record_of("eph-1", created), "EPH-1", std::nullopt, EnrolDecision::kEnrol},
      {"no guest host", record_of("eph-1", created), std::nullopt, std::nullopt, EnrolDecision::kReplace},
      {"another guest host", record_of("eph-1", created), "eph-2", std::nullopt, EnrolDecision::kReplace},
      {"at the target", record_of("eph-1", created), "eph-1", status_of("registered", target - kDay), EnrolDecision::kKeep},
      {"a day and a second short", record_of("eph-1", created), "eph-1", status_of("registered", target - kDay - 1),
       EnrolDecision::kRenew},
      {"not installed with host file", record_of("eph-1", created, false), "eph-1", status_of("registered", target, "host: x"),
       EnrolDecision::kInstall},
      {"not installed without host file", record_of("eph-1", created, false), "eph-1", status_of("registered", target),
       EnrolDecision::kReplace},
      {"failed", record_of("eph-1", created), "eph-1", status_of("failed", target), EnrolDecision::kRegisterAgain},
      {"reserved", record_of("eph-1", created), "eph-1", status_of("reserved", target), EnrolDecision::kRegisterAgain},
      {"registering", record_of("eph-1", created), "eph-1", status_of("registering", target), EnrolDecision::kAwaitRegistration},
      {"unknown state", record_of("eph-1", created), "eph-1", status_of("gone", target), EnrolDecision::kReplace},
      {"expired at the fleet", record_of("eph-1", created), "eph-1", status_of("registered", kNow), EnrolDecision::kReplace},
      {"limit exactly a day ahead", record_of("eph-1", kNow + kDay - 90 * kDay), "eph-1", status_of("registered", target),
       EnrolDecision::kReplace},
      {"limit a day and a second ahead", record_of("eph-1", kNow + kDay + 1 - 90 * kDay), "eph-1",
       status_of("registered", kNow + kDay + 1), EnrolDecision::kKeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_enrolment(c.record, c.guest, c.status, kNow), c.decision);
  }
}

// Joins a loopback portal, a signed-in configuration folder and a scripted guest. Tests prepare
// the fleet's hosts and the guest's answers first, then run the enrolment and inspect the
// requests, the kept record and the output.
class EnrolTest : public ::testing::Test {
 protected:
  // The sign-in must come before client(), which builds the portal client from this configuration
  // folder. The prepared identity is a day old, so its 90-day limit lies 89 days ahead and the
  // warning about that limit stays out of the ordinary tests.
  EnrolTest() : portal_(ca_), fleet_(portal_) {
    testing::sign_in_for_test(env_.config_dir(), ca_, portal_.url(), clock_.unix_seconds());
    fleet_.next_identity("eph-0001", kNow - kDay, kNow + 60 * kDay);
  }

  // Builds the environment again first, so that values set on env_ after the fixture was
  // constructed are in what the portal client receives.
  PortalClient client() {
    env_built_ = env_.build();
    auto made = portal_client(env_.config_dir(), env_built_, PortalHost{clock_, http_});
    EXPECT_TRUE(made) << made.error().message;
    return std::move(*made);
  }

  // Takes the lock on dev1 and hands it to the context, because writing the enrolment record
  // requires a held lock. The callback replaces the renewal of SSH access with a counter, so a
  // test can tell how often a rename asked for it.
  EnrolContext context() {
    EnrolContext ctx{lock_vm(root(), "dev1").value(), hypervisor_, root(), "dev1", GuestCredential::none(), 20, {}, {}, {}};
    ctx.restore_guest_access = [this]() -> VmDone {
      ++restored_;
      return {};
    };
    return ctx;
  }

  // Lies under the test environment's own home. The entry point fixture points TAVREL_VM_DIR at
  // the same folder, so both ways in find the same records.
  std::filesystem::path root() const { return env_.home() / "vms"; }

  // A guest that enrols: no host yet, the purge, the key, the rename, the install.
  void fresh_guest(const std::string& host = "none") {
    hypervisor_.on_guest(kHostQuery, host + "\n", 1);
    hypervisor_.on_guest(kPurge, std::string("identity: purged\n"));
    // A log line precedes the JSON on purpose: the enrolment has to find the public key behind
    // other output. This key is what the join request and the kept record must carry afterwards.
    hypervisor_.on_guest(kEnrol, std::string("log\n{\"public_key\": \"x25519:newkey\"}\n"));
    hypervisor_.on_guest(kRename, std::string(""));
    hypervisor_.on_guest(kInstall, kGoodReport);
  }

  // Counts exact matches of method and path. A count of 0 therefore proves that a host was not
  // released, and a count of 1 that it was released once.
  std::size_t requests(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : portal_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  // The declaration order matters here: members are constructed from top to bottom, portal_ takes
  // ca_, and fleet_ takes portal_.
  testing::TestCa ca_;
  testing::LoopbackServer portal_;
  testing::FakeFleetPortal fleet_;
  testing::EnvBuilder env_;
  // Has to follow env_, from which it is built. It is a snapshot: a later env_.set has no effect
  // on it until it is assigned again.
  Env env_built_ = env_.build();
  testing::FakeClock clock_;
  // Requests go through the curl client to the loopback server, so a target checked in a test is
  // the one that was really sent.
  HttpClientFactory& http_ = curl_client_factory();
  testing::FakeHypervisor hypervisor_{"libvirt"};
  // Shared by the callbacks of context() and of the entry point fixture's access(); it counts how
  // often access to the guest was renewed.
  int restored_ = 0;
  StringWriter out_;
  StringWriter err_;
  Output output_{out_, err_, true};
};

// A host name from the portal's answer or the kept record is one segment of the host's address:
// it never reaches another route of the portal.
TEST_F(EnrolTest, AHostNameStaysOneSegmentOfItsAddress) {
  struct Case {
    const char* host;
    const char* target;  // the request as sent; empty: refused before any request
  };
  // Percent-encoding keeps most names inside their segment: "?" becomes %3F and cannot start a
  // query, "#" becomes %23, and the slash in "../lines" becomes %2F. A name of only dots has
  // nothing to encode and would still be resolved as a path step, so "." and ".." are refused, as
  // are an empty name and one with a line break.
  const Case cases[] = {
      {"TRY-ab12", "/api/devvm/eph/TRY-ab12"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"a?b", "/api/devvm/eph/a%3Fb"},
      {"a#b", "/api/devvm/eph/a%23b"},
      {"x\nDELETE", ""},
      {"../lines", "/api/devvm/eph/..%2Flines"},
  };
  PortalClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    for (const char* method : {"GET", "DELETE"}) {
      SCOPED_TRACE(method);
      // The count before the call separates a refusal made on this computer from an error answered
      // by the portal: a refused name must leave it unchanged.
      const std::size_t before = portal_.requests().size();
      bool done = false;
      // The outcome is asserted for refused names alone. The fake fleet has none of these hosts,
      // so for the others the sent target is what counts.
      if (std::string_view(method) == "GET") done = read_fleet_status(c, k.host).has_value();
      else done = release_fleet_host(c, k.host).has_value();
      const auto after = portal_.requests();
      if (std::string_view(k.target).empty()) {
        EXPECT_FALSE(done);
        EXPECT_EQ(after.size(), before);
      } else {
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back().target, k.target);
      }
    }
  }
}

TEST_F(EnrolTest, FreshEnrolmentDeclaresWaitsInstallsAndKeepsTheRecord) {
  fresh_guest();
  auto c = client();
  EnrolContext ctx = context();
  auto result = enrol_vm_in_fleet(output_, ctx, c, {{"quarlen", "2.0"}}, std::nullopt, kNow);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["state"], "enrolled");
  EXPECT_EQ((*result)["action"], "enrolled");
  EXPECT_EQ((*result)["host"], "eph-0001");
  EXPECT_EQ((*result)["installed"], true);
  // The guest answered the rename script with empty text, which means that no rename happened, so
  // the member is left out.
  EXPECT_FALSE(result->contains("renamed"));
  auto record = read_eph_enrolment(root(), "dev1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host_key, "x25519:newkey");
  EXPECT_TRUE(record->installed);
  // The robot went on standard input only, never into the script: exactly its two values.
  const auto enrol = hypervisor_.runs_with(kEnrol).at(0);
  // The whole input is compared, not searched, so an additional field sent to the guest would fail
  // the test too. The two checks below keep the password out of the script and the output.
  EXPECT_EQ(*enrol.input, R"({"password":"robot-secret-1","username":"robot$eph"})");
  EXPECT_EQ(enrol.script.find("robot-secret-1"), std::string::npos);
  EXPECT_EQ(out_.text().find("robot-secret-1"), std::string::npos);
  // One join with the guest's new key. "install" is missing because eph_join_json leaves out an
  // empty list.
  EXPECT_EQ(fleet_.joins(), (std::vector<std::string>{R"({"apps":{"quarlen":"2.0"},"host_key":"x25519:newkey"})"}));
  // registering, then registered: two reads, one pause.
  EXPECT_EQ(requests("GET", "/api/devvm/eph/eph-0001"), 2u);
  EXPECT_EQ(hypervisor_.slept_ms, 10000);
  EXPECT_EQ(requests("DELETE", "/api/devvm/eph/eph-0001"), 0u);
  for (const char* key : {"vm.eph_identity", "vm.eph_enrolling", "vm.eph_registering", "vm.eph_install"}) {
    EXPECT_NE(out_.text().find(std::string("\"key\":\"") + key + "\""), std::string::npos) << key;
  }

  // The next run keeps it: the same host in the guest, registered, installed.
  hypervisor_.guest_runs.clear();
  // The record was created a day ago, so its limit is 89 days ahead and the renewal target is now
  // + 30 days. An expiry of now + 29 days is the earliest that still counts as current, hence
  // "unchanged".
  fleet_.add_host("eph-0001", {"registered", 0, "registered", {}, static_cast<std::uint64_t>(kNow + 29 * kDay)});
  hypervisor_.on_guest(kHostQuery, std::string("EPH-0001\n"));
  result = enrol_vm_in_fleet(output_, ctx, c, {{"quarlen", "2.0"}}, std::nullopt, kNow);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["action"], "unchanged");
  EXPECT_EQ((*result)["expires_at"], read_eph_enrolment(root(), "dev1")->expires_at);
  EXPECT_TRUE(hypervisor_.runs_with(kInstall).empty());
}

TEST_F(EnrolTest, OffWithoutTheCapabilityAndEnrolledAgainForAnotherComputersHost) {
  // A portal that does not state the capability and one that states false must both end in "off".
  fleet_.set_enabled(std::nullopt);
  auto c = client();
  EnrolContext ctx = context();
  auto result = enrol_vm_in_fleet(output_, ctx, c, {}, std::nullopt, kNow);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"state", "off"}}));
  // The capability is asked before any work in the guest, so a portal without the fleet leaves the
  // VM untouched.
  EXPECT_TRUE(hypervisor_.guest_runs.empty());
  fleet_.set_enabled(false);
  EXPECT_EQ(*enrol_vm_in_fleet(output_, ctx, c, {}, std::nullopt, kNow), (json{{"state", "off"}}));

  // No record, but the guest still has a host file: "enrolled again", and nothing is released.
  fleet_.set_enabled(true);
  fresh_guest("eph-other");
  result = enrol_vm_in_fleet(output_, ctx, c, {}, std::nullopt, kNow);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["action"], "enrolled again");
  EXPECT_EQ(requests("DELETE", "/api/devvm/eph/eph-other"), 0u);
}

// The record says eph-old while the guest says eph-stale, so the decision is kReplace. The host
// released is the one from the record, not the one found in the guest.
TEST_F(EnrolTest, ReplacedIdentityReleasesTheOldHostAndRenamesTheGuest) {
  ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("eph-old", kNow - 20 * kDay)));
  fleet_.add_host("eph-old", {"registered", 0, "registered", {}, static_cast<std::uint64_t>(kNow + kDay)});
  // fresh_guest registers an empty answer for the same marker. This one comes first with a count
  // of 1, and the "renamed" member below shows that it is the one used.
  hypervisor_.on_guest(kRename, std::string("renamed-from=EPH-STALE\n"), 1);
  fresh_guest("eph-stale");
  // After the rename the guest is asked for its machine name. It answers in capitals while the
  // identity is in lower case, so this comparison must ignore case as well.
  hypervisor_.on_guest("Write-Output ([Environment]::MachineName)", std::string("EPH-0001\n"));
  auto c = client();
  EnrolContext ctx = context();
  auto result = enrol_vm_in_fleet(output_, ctx, c, {}, std::nullopt, kNow);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["action"], "enrolled again");
  EXPECT_EQ((*result)["renamed"], (json{{"from", "EPH-STALE"}, {"to", "eph-0001"}}));
  EXPECT_EQ(requests("DELETE", "/api/devvm/eph/eph-old"), 1u);
  EXPECT_FALSE(fleet_.host("eph-old"));
  EXPECT_EQ(restored_, 1);
}

TEST_F(EnrolTest, RejectedCredentialsAfterTwelveDays) {
  // The activity of a failed pull whose error names rejected registry credentials. Together with a
  // record older than 12 days it turns an otherwise current identity into a refusal.
  const std::string rejected =
      R"(agent-activity|{"pending":null,"run":{"id":"r1","state":"failed","phase":"pull","application":"quarlen","error":"pull: registry credentials rejected","live":false}})";
  ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("eph-1", kNow - 13 * kDay)));
  // By its dates the identity would be kept: the limit is 77 days ahead, the target is now + 30
  // days and the fleet's expiry is one day before that. What fails the run is therefore the
  // credentials check.
  fleet_.add_host("eph-1", {"registered", 0, "registered", {}, static_cast<std::uint64_t>(kNow + 29 * kDay)});
  hypervisor_.on_guest(kHostQuery, std::string("eph-1\n"));
  hypervisor_.on_guest(kActivity, rejected);
  auto c = client();
  EnrolContext ctx = context();

  auto result = enrol_vm_in_fleet(output_, ctx, c, {}, std::nullopt, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 6);
  // The refusal names the host to confirm. Replacing the identity is left to a second run that
  // repeats this host with --renew-fleet.
  EXPECT_EQ(result.error().next, "tavrel vm up --name dev1 --renew-fleet eph-1");

  struct Case {
    const char* what;
    std::string host;
    std::int64_t created;
  };
  // Each case breaks one condition: eph-2 is not the recorded host although the record is 13 days
  // old, and eph-1 is the right host but its record is 11 days old, short of the 12. Both are
  // refused with the same message.
  for (const Case& r : {Case{"another host", "eph-2", kNow - 13 * kDay}, Case{"before 12 days", "eph-1", kNow - 11 * kDay}}) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("eph-1", r.created)));
    result = enrol_vm_in_fleet(output_, ctx, c, {}, r.host, kNow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 5);
    EXPECT_EQ(result.error().message, "No matching expired Fleet credentials confirmed");
  }

  // The matching host replaces the identity.
  ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("eph-1", kNow - 13 * kDay)));
  fresh_guest();
  result = enrol_vm_in_fleet(output_, ctx, c, {}, std::string("eph-1"), kNow);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["action"], "enrolled again");
  // A single release in the whole test: the refused runs before this one left the old host in the
  // fleet.
  EXPECT_EQ(requests("DELETE", "/api/devvm/eph/eph-1"), 1u);
}

TEST_F(EnrolTest, FailedRegistrationNamesItsStepAndTheLimitWarns) {
  fresh_guest();
  // The limit is created_at + 90 days, here now + 259199 seconds. That is one second less than 72
  // hours, and whole hours are rounded down, so the warning says 71.
  fleet_.next_identity("eph-0001", kNow - 90 * kDay + 259199, kNow + kDay);
  auto c = client();
  EnrolContext ctx = context();
  auto result = enrol_vm_in_fleet(output_, ctx, c, {}, std::nullopt, kNow);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(out_.text().find("eph-0001's eph identity reaches its 90-day limit in 71 hours"), std::string::npos) << out_.text();

  // A refused registration ends the wait with its reason; the step stays.
  fleet_.add_host("eph-0001", {"registering", 0, "failed", std::nullopt, static_cast<std::uint64_t>(kNow + kDay)});
  hypervisor_.on_guest(kHostQuery, std::string("eph-0001\n"));
  // A record not yet installed, for a host still registering, leads to kAwaitRegistration: the run
  // waits on the existing host. The fake then turns to failed without an error text, hence "no
  // reason given".
  ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("eph-0001", kNow - kDay, false)));
  // The context is reused and still holds the last step of the successful run. Clearing it proves
  // that the step checked below was set by the failing run.
  ctx.step.clear();
  result = enrol_vm_in_fleet(output_, ctx, c, {}, std::nullopt, kNow);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the fleet refused eph-0001: no reason given");
  EXPECT_EQ(ctx.step, "vm.eph_registering");
}

// The entry points over a VM context, as the VM commands call them.
class EnrolEntryTest : public EnrolTest {
 protected:
  // The entry points take no time argument as enrol_vm_in_fleet does, so the time is pinned
  // through TAVREL_NOW_UNIX. env_built_ must be assigned again after the two values are set, since
  // access() passes that snapshot. The VM record makes dev1 known; without it an enrolment would
  // be skipped.
  EnrolEntryTest() {
    env_.set("TAVREL_VM_DIR", root().string()).set("TAVREL_NOW_UNIX", std::to_string(kNow));
    env_built_ = env_.build();
    VmRecord record;
    record.name = "dev1";
    record.variant = "ws2025-core";
    record.apps = {{"quarlen", "2.0"}};
    EXPECT_TRUE(write_vm_record(lock_vm(root(), record.name).value(), root(), record));
  }

  // Apart from the paths and the callback, the result refers to members of the fixture, and the
  // callback captures this, so it must not outlive the test.
  EnrolAccess access() {
    return {output_, hypervisor_, root(), env_.config_dir(), env_built_, clock_, http_,
            [this](std::string_view, const GuestCredential&, std::uint32_t) -> VmDone {
              ++restored_;
              return {};
            }};
  }
};

TEST_F(EnrolEntryTest, EnsureNeverFailsAndSaysWhy) {
  EXPECT_EQ(ensure_vm_enrolled(access(), "other", GuestCredential::none(), 20, std::nullopt),
            (json{{"state", "skipped"}, {"why", "other is not recorded"}}));

  // The registration is refused: a warning, and the failed object with its step and next.
  fresh_guest();
  // The host is scripted before the identity of the same name is handed out, so the wait for this
  // new enrolment meets the failed state and its reason.
  fleet_.add_host("eph-0001", {"registering", 0, "failed", "pipeline broke", 0});
  fleet_.next_identity("eph-0001", kNow, kNow + 30 * kDay);
  json outcome = ensure_vm_enrolled(access(), "dev1", GuestCredential::none(), 20, std::nullopt);
  EXPECT_EQ(outcome["state"], "failed");
  EXPECT_EQ(outcome["step"], "vm.eph_registering");
  EXPECT_EQ(outcome["next"], "tavrel vm up --name dev1");
  EXPECT_NE(out_.text().find("the VM is up but not enrolled in the ov fleet: the fleet refused eph-0001: pipeline broke"),
            std::string::npos);
  // The failure left the VM up and marks the answer.
  const json answer = mark_failed_enrolment(json{{"eph", outcome}, {"site", json::object()}});
  EXPECT_EQ(answer["enrolled"], false);
  EXPECT_EQ(answer["next"], "tavrel vm up --name dev1");

  // Not signed in: the portal client's own message, no step.
  std::filesystem::remove_all(env_.config_dir());
  // The empty folder removes the sign-in. The failure then comes from building the portal client,
  // before emit_enrol_step has run, so the step is null.
  std::filesystem::create_directories(env_.config_dir());
  outcome = ensure_vm_enrolled(access(), "dev1", GuestCredential::none(), 20, std::nullopt);
  EXPECT_EQ(outcome["state"], "failed");
  EXPECT_TRUE(outcome["step"].is_null());
}

TEST_F(EnrolEntryTest, DeclaringAppsNeedsAnInstalledEnrolment) {
  const std::size_t before = portal_.requests().size();
  auto refused = declare_fleet_apps(access(), "dev1", GuestCredential::none(), 20, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the VM: is not enrolled in the ov fleet");
  // The missing record is noticed locally; no request was sent.
  EXPECT_EQ(portal_.requests().size(), before);

  ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("eph-1", kNow - kDay)));
  fleet_.add_host("eph-1", {"registered", 1, "registered", {}, static_cast<std::uint64_t>(kNow + 40 * kDay)});
  auto renewed = renew_fleet_registration(access(), "dev1", GuestCredential::none(), 20, {{"quarlen", "2.1"}});
  ASSERT_TRUE(renewed) << renewed.error().message;
  // record_of gave the record an expiry of now + 89 days, while the fleet reports now + 40. The
  // fleet's value wins, both in the returned record and in the file.
  EXPECT_EQ(renewed->expires_at, kNow + 40 * kDay);
  EXPECT_EQ(read_eph_enrolment(root(), "dev1")->expires_at, kNow + 40 * kDay);
  auto declared = declare_fleet_apps(access(), "dev1", GuestCredential::none(), 20, {{"quarlen", "2.1"}}, {"quarlen"});
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->second, "host: eph-1\n");
  // The join reuses the key from the kept record, since nothing is enrolled again in the guest,
  // and a non-empty install list does appear in the body.
  EXPECT_EQ(fleet_.joins().back(), R"({"apps":{"quarlen":"2.1"},"host_key":"x25519:key","install":["quarlen"]})");
}

TEST_F(EnrolEntryTest, RepairGuardChecksTheTryHostAndDevelopmentRuns) {
  ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("TRY-ab12", kNow)));
  EXPECT_TRUE(guard_vm_repair(root(), env_.config_dir(), "dev1", std::nullopt));
  EXPECT_TRUE(guard_vm_repair(root(), env_.config_dir(), "dev1", std::string("TRY-ab12")));
  // Unlike the guest's host in the decision table, the try host must match exactly: another case,
  // a shortened name and a longer one are all refused.
  for (const char* other : {"try-ab12", "TRY-ab1", "TRY-ab123"}) {
    SCOPED_TRACE(other);
    auto refused = guard_vm_repair(root(), env_.config_dir(), "dev1", std::string(other));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 5);
    EXPECT_EQ(refused.error().message, "Fleet identity does not match the selected VM");
  }
  // The same host name is no longer enough once the record says that it is not installed.
  ASSERT_TRUE(write_eph_enrolment(lock_vm(root(), "dev1").value(), root(), record_of("TRY-ab12", kNow, false)));
  EXPECT_FALSE(guard_vm_repair(root(), env_.config_dir(), "dev1", std::string("TRY-ab12")));

  // Runs of this process are live; one whose stamp differs crashed and no longer counts.
  auto run = [](std::string product, std::string vm, bool live, bool one_service = false) {
    RunFile r;
    r.product = std::move(product);
    r.one_service = one_service;
    r.vm = std::move(vm);
    r.pid = current_process_id();
    // The process id is real and alive in both variants. Appending "0" to the start stamp makes
    // the run look like that of an earlier process with the same id.
    r.process_start = *process_start_stamp(r.pid) + (live ? "" : "0");
    r.phase = "ready";
    r.phase_state = "done";
    return r;
  };
  const auto runs = dev_runs_dir(env_.config_dir());
  ASSERT_TRUE(write_run_file(run("Site", "dev1", true), runs / "Site-1-1.json"));
  ASSERT_TRUE(write_run_file(run("Aaa", "dev1", false), runs / "Aaa-3-3.json"));
  // Aaa and Other both sort before Site. If the crashed run or the run on dev2 counted, one of
  // their names would be told instead.
  ASSERT_TRUE(write_run_file(run("Other", "dev2", true), runs / "Other-2-2.json"));
  auto busy = guard_vm_repair(root(), env_.config_dir(), "dev1", std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Site is running on dev1. Stop development before repairing the VM.");
  EXPECT_EQ(busy.error().next, "tavrel dev Site --target site --vm dev1 --status");
  // A run of one service against the site counts as well; the first name is the one told.
  ASSERT_TRUE(write_run_file(run("Api", "dev1", true, true), runs / "Api-4-4.json"));
  busy = guard_vm_repair(root(), env_.config_dir(), "dev1", std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Api is running on dev1. Stop development before repairing the VM.");
  EXPECT_EQ(busy.error().next, "tavrel dev Api --target site --vm dev1 --status");
}

TEST(MarkFailedEnrolment, ChangesOnlyAFailedAnswer) {
  // The failed enrolment's own next step must replace the "x" that the answer already carries, and
  // a site object is marked as well.
  json failed = {{"eph", {{"state", "failed"}, {"next", "tavrel vm up --name dev1"}}}, {"site", json::object()}, {"next", "x"}};
  json marked = mark_failed_enrolment(failed);
  EXPECT_EQ(marked["enrolled"], false);
  EXPECT_EQ(marked["site"]["enrolled"], false);
  EXPECT_EQ(marked["next"], "tavrel vm up --name dev1");

  // Without a next step in the enrolment the general command is used, and a null site stays null
  // instead of becoming an object.
  marked = mark_failed_enrolment(json{{"eph", {{"state", "failed"}}}, {"site", nullptr}});
  EXPECT_EQ(marked["next"], "tavrel vm up");
  EXPECT_TRUE(marked["site"].is_null());

  // When the enrolment sits under "vm", the mark goes there and the outer answer gains no
  // "enrolled".
  marked = mark_failed_enrolment(json{{"applied", true}, {"vm", {{"eph", {{"state", "failed"}}}}}});
  EXPECT_FALSE(marked.contains("enrolled"));
  EXPECT_EQ(marked["vm"]["enrolled"], false);

  // A successful enrolment and an answer that is not an object both come back unchanged.
  const json fine = {{"eph", {{"state", "enrolled"}}}};
  EXPECT_EQ(mark_failed_enrolment(fine), fine);
  EXPECT_EQ(mark_failed_enrolment(json("text")), json("text"));
}

}  // namespace
}  // namespace tavrel::eph
