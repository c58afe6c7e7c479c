// The bring-up sequence over the state-held hypervisor: its progress lines in order, what it
// keeps, and how a failed up resumes.

#include "cli/src/vm/up/bring_up.hpp"

#include <gtest/gtest.h>

#include "testing/image_fixture.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/up/site_steps.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using testing::FakeHypervisor;
using testing::guest_error;

constexpr const char* kListing = "listing the users failed (sqlcmd)";
constexpr const char* kPasswords = "users: unexpected hash";

struct World {
  explicit World(std::string kind = "libvirt") : hv(std::move(kind)) {
    seams.try_users = [] { return std::expected<powershell::SiteUsersQuery, CommandError>(
                               powershell::SiteUsersQuery{"site", "SELECT 1", "Users", "Login", "Hash"}); };
    hv.on_guest(kListing, std::string("ana|1|/a=admin\nbob|0|\n"));
    observability.owner = "ann";
    observability.environment = "local-devbox";
  }

  UpPlan new_plan(bool rotate = true) {
    auto manifest = testing::valid_manifest();
    manifest["first_boot"]["rotate_admin_password"] = rotate;
    UpPlan plan;
    plan.manifest = validate_image_manifest(manifest.dump(), "ws2025-core").value();
    plan.record = VmRecord{"dev1", "ws2025-core", std::string(hv.kind()), "/img/disk-a.qcow2",
                           (dir.path() / "vms/dev1/disk.qcow2").string(), 8192, 4, plan.manifest.apps};
    plan.memory = std::pair<std::uint64_t, std::uint64_t>(65536, 100);
    plan.created = true;
    return plan;
  }
  UpPlan existing_plan(bool running) {
    UpPlan plan = new_plan();
    plan.created = false;
    plan.start = !running;
    plan.memory.reset();
    hv.vms["dev1"] = {running, "192.168.122.40"};
    return plan;
  }

  std::expected<nlohmann::json, CommandError> up(const UpPlan& plan, AdminCredential credential = {}) {
    return bring_vm_up(lock_vm(dir.path(), plan.record.name).value(), out, hv, seams, dir.path(), plan, observability,
                       std::move(credential), 20);
  }

  // The progress keys written so far, with their "done".
  std::vector<std::string> keys() const {
    std::vector<std::string> out_keys;
    std::string_view text = o.text();
    while (!text.empty()) {
      auto end = text.find('\n');
      auto line = nlohmann::json::parse(text.substr(0, end), nullptr, false);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      if (line.is_object() && line.value("type", "") == "progress")
        out_keys.push_back(line["key"].get<std::string>() + "@" + std::to_string(line["done"].get<int>()));
    }
    return out_keys;
  }

  testing::TempDir dir;
  FakeHypervisor hv;
  VmUpSeams seams = default_up_seams();
  VmObservability observability;
  StringWriter o, e;
  Output out{o, e, true};
};

TEST(BringUp, NewVmRunsEveryStepInOrder) {
  World w;
  w.hv.addresses = {std::nullopt, "192.168.122.40"};
  auto data = w.up(w.new_plan());
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(w.keys(), (std::vector<std::string>{"vm.creating@1", "vm.waiting_guest@2", "vm.rotating_admin@3",
                                                "vm.hostonly_address@4", "vm.site_users@5", "vm.wait_address@6"}));
  EXPECT_EQ(w.hv.log.front(), "create_vm dev1");
  EXPECT_TRUE(w.dir.exists("vms/dev1/vm.json"));
  EXPECT_TRUE(w.dir.exists("vms/dev1/admin.password"));
  EXPECT_TRUE(w.dir.exists("vms/dev1/users.json"));
  EXPECT_EQ(w.dir.read("vms/dev1/admin.password").size(), 47u);

  const nlohmann::json want_head{{"name", "dev1"},      {"variant", "ws2025-core"}, {"hypervisor", "libvirt"},
                                 {"memory_mib", 8192},  {"cpus", 4},                {"created", true},
                                 {"ipv4", "192.168.122.40"}, {"admin_rotated", true}, {"site_users_set", 2},
                                 {"site", nullptr},     {"errors", nullptr},        {"logs", "tavrel logs local-devbox"}};
  for (const auto& [key, value] : want_head.items()) EXPECT_EQ((*data)[key], value) << key;
  EXPECT_EQ((*data)["labels"], (nlohmann::json{{"owner", "ann"}, {"environment", "local-devbox"}, {"host", "dev1"}}));
  EXPECT_EQ((*data)["windows"], (nlohmann::json{{"release", "2025"}, {"edition", "ServerDatacenterCore"}}));
  EXPECT_EQ((*data)["apps"]["billing"], "10.2.1+b7");
  EXPECT_EQ((*data)["capacity"],
            (nlohmann::json{{"available_mib", 65536}, {"growth_mib", 100}, {"need_mib", 8192}, {"margin_mib", 0}}));

  // After the rotation the guest steps sign in with the kept file.
  auto labels = w.hv.runs_with("observability labels.conf written");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].credential.kind, GuestCredential::Kind::kFile);
  EXPECT_EQ(labels[0].credential.file, w.dir.path() / "vms/dev1/admin.password");
}

TEST(BringUp, ExistingRunningVmWithItsKeptFilesDoesOnlyThePerUpSteps) {
  World w;
  w.dir.write("vms/dev1/admin.password", "kept");
  w.dir.write("vms/dev1/users.json", "[]");
  auto data = w.up(w.existing_plan(true), AdminCredential::from_file(w.dir.path() / "vms/dev1/admin.password"));
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(w.keys(), (std::vector<std::string>{"vm.waiting_guest@2", "vm.hostonly_address@4", "vm.wait_address@6"}));
  EXPECT_EQ((*data)["created"], false);
  EXPECT_EQ((*data)["admin_rotated"], false);
  EXPECT_EQ((*data)["site_users_set"], nullptr);
  EXPECT_EQ((*data)["capacity"], nullptr);
  EXPECT_EQ(w.dir.read("vms/dev1/admin.password"), "kept");
  EXPECT_TRUE(w.hv.runs_with(kListing).empty());
  EXPECT_EQ(std::count(w.hv.log.begin(), w.hv.log.end(), "set_admin_password dev1"), 0);
}

TEST(BringUp, ExistingStoppedVmWithoutAdapterIsGivenOneAndStarted) {
  World w;
  auto plan = w.existing_plan(false);
  w.hv.vms["dev1"].adapter = false;
  ASSERT_TRUE(w.up(plan));
  auto keys = w.keys();
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "vm.hostonly_adapter@1");
  EXPECT_EQ(keys[1], "vm.starting@1");
  EXPECT_EQ(keys[2], "vm.waiting_guest@2");
}

TEST(BringUp, AFailedCreationLeavesNeitherVmNorFolder) {
  World w;
  w.hv.create_error = new_command_error(1, "cannot create dev1: virt-install failed");
  auto data = w.up(w.new_plan());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message, "cannot create dev1: virt-install failed");
  EXPECT_FALSE(w.dir.exists("vms/dev1"));
  EXPECT_NE(std::find(w.hv.log.begin(), w.hv.log.end(), "remove_vm dev1"), w.hv.log.end());
}

TEST(BringUp, ARecordThatCannotBeWrittenNamesTheFolderOnceAndMakesNoVm) {
  World w;
  const auto folder = w.dir.path() / "vms/dev1";
  std::filesystem::create_directories(folder / "vm.json" / "in-the-way");
  auto data = w.up(w.new_plan());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().code, 1);
  EXPECT_EQ(data.error().message, "cannot write " + folder.string() + ": Is a directory");
  EXPECT_EQ(std::find(w.hv.log.begin(), w.hv.log.end(), "create_vm dev1"), w.hv.log.end());
}

TEST(BringUp, AFailedUpResumes) {
  World w("hyperv");
  // The first up fails when the guest refuses the site users' hashes.
  w.hv.on_guest(kPasswords, std::unexpected(guest_error("cannot run in dev1 (PowerShell Direct): sqlcmd failed")), 1);
  auto first = w.up(w.new_plan(), AdminCredential::from_stdin("image-pw"));
  ASSERT_FALSE(first);
  EXPECT_TRUE(w.dir.exists("vms/dev1/vm.json"));
  EXPECT_TRUE(w.dir.exists("vms/dev1/admin.dpapi"));
  EXPECT_TRUE(w.dir.exists("vms/dev1/users.dpapi.new"));
  EXPECT_FALSE(w.dir.exists("vms/dev1/users.dpapi"));
  const std::string password = w.dir.read("vms/dev1/admin.dpapi");

  // The next up takes the VM as existing: no new rotation, the site users again, then kept.
  w.o.clear();
  w.hv.log.clear();
  auto plan = w.existing_plan(true);
  auto second = w.up(plan, AdminCredential::from_file(w.dir.path() / "vms/dev1/admin.dpapi"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(w.keys(), (std::vector<std::string>{"vm.waiting_guest@2", "vm.hostonly_address@4", "vm.site_users@5",
                                                "vm.wait_address@6"}));
  EXPECT_EQ(w.dir.read("vms/dev1/admin.dpapi"), password);
  EXPECT_TRUE(w.dir.exists("vms/dev1/users.dpapi"));
  EXPECT_FALSE(w.dir.exists("vms/dev1/users.dpapi.new"));
  EXPECT_EQ((*second)["site_users_set"], 2);
}

TEST(BringUp, APasswordARotationLeftBesideTheFileIsTriedFirstAndOverwrittenOnlyWhenProvenStale) {
  // A rotation cut short before or after the guest took the password leaves only the twin.
  constexpr const char* kProbe = "tavrel-sign-in";
  const testing::ScriptedAnswer signs_in = std::string();
  const testing::ScriptedAnswer refused = std::unexpected(guest_error("the credential is invalid"));
  enum class Then { kTaken, kRotated, kRefused };
  struct Case {
    std::string name;
    testing::ScriptedAnswer with_twin;
    testing::ScriptedAnswer with_image;
    Then then;
  };
  const Case cases[] = {
      {"the guest has the twin's password", signs_in, signs_in, Then::kTaken},
      {"the guest never took it", refused, signs_in, Then::kRotated},
      {"neither signs in", refused, refused, Then::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w("hyperv");
    w.dir.write("vms/dev1/admin.dpapi.new", "left");
    w.hv.on_guest(kProbe, c.with_twin, 1);
    w.hv.on_guest(kProbe, c.with_image, 1);
    auto data = w.up(w.existing_plan(true), AdminCredential::from_stdin("image-pw"));
    ASSERT_EQ(data.has_value(), c.then != Then::kRefused) << (data ? "" : data.error().message);
    const auto probes = w.hv.runs_with(kProbe);
    ASSERT_GE(probes.size(), 1u);
    EXPECT_EQ(probes[0].credential.file, w.dir.path() / "vms/dev1/admin.dpapi.new");
    EXPECT_EQ(std::count(w.hv.log.begin(), w.hv.log.end(), "set_admin_password dev1"), c.then == Then::kRotated ? 1 : 0);
    switch (c.then) {
      case Then::kTaken: {
        EXPECT_EQ(probes.size(), 1u);
        EXPECT_EQ(w.dir.read("vms/dev1/admin.dpapi"), "left");
        EXPECT_FALSE(w.dir.exists("vms/dev1/admin.dpapi.new"));
        auto labels = w.hv.runs_with("observability labels.conf written");
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0].credential.file, w.dir.path() / "vms/dev1/admin.dpapi");
        break;
      }
      case Then::kRotated:
        EXPECT_EQ(probes.at(1).credential.password, InputSecret("image-pw"));
        EXPECT_EQ(w.dir.read("vms/dev1/admin.dpapi").size(), 47u);
        break;
      case Then::kRefused:
        EXPECT_FALSE(w.dir.exists("vms/dev1/admin.dpapi"));
        EXPECT_EQ(w.dir.read("vms/dev1/admin.dpapi.new"), "left");
        EXPECT_NE(data.error().message.find("admin.dpapi.new"), std::string::npos) << data.error().message;
        break;
    }
  }
}

TEST(BringUp, AnImageThatAsksNoRotationNeverRotates) {
  World w;
  ASSERT_TRUE(w.up(w.new_plan(false)));
  EXPECT_FALSE(w.dir.exists("vms/dev1/admin.password"));
  for (const auto& key : w.keys()) EXPECT_NE(key, "vm.rotating_admin@3");
}

TEST(BringUp, AnUnfinishedUpdateLengthensTheWaitMessage) {
  World w;
  w.dir.write("vms/dev1/rollback.json", R"({"checkpoint":{"name":"c","taken_at":1,"kind":"disk"},"unfinished":true})");
  ASSERT_TRUE(w.up(w.existing_plan(true)));
  EXPECT_NE(w.o.text().find("waiting for dev1 to answer (up to 20 minutes; an update did not finish, so the ov agent "
                            "may first finish its pending work, which can take a while)"),
            std::string::npos)
      << w.o.text();
}

TEST(BringUp, AGuestStepFailureEndsTheUpAndTheVmStays) {
  World w;
  w.hv.on_guest("Tavrel host-only network", std::unexpected(guest_error("no network adapter has the host-only MAC")));
  auto data = w.up(w.new_plan());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message, "no network adapter has the host-only MAC");
  EXPECT_TRUE(w.dir.exists("vms/dev1/vm.json"));
  EXPECT_TRUE(w.hv.vms.contains("dev1"));
}

TEST(BringUp, TheKeptUsersReachTheSiteCheck) {
  World w;
  std::optional<std::vector<EnvUser>> seen;
  w.seams.check_site_name = [&](Hypervisor&, std::string_view, const std::optional<std::vector<EnvUser>>& users) {
    seen = users;
    return nlohmann::json{{"url", "https://site.tavrel.internal/"}};
  };
  auto data = w.up(w.new_plan());
  ASSERT_TRUE(data);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 2u);
  EXPECT_EQ((*data)["site"]["url"], "https://site.tavrel.internal/");
}

TEST(SiteSteps, ErrorTracking) {
  struct Case {
    std::string name;
    std::optional<std::map<std::string, std::string>> dsns;
    testing::ScriptedAnswer answer;
    nlohmann::json want;
    std::vector<std::string> warnings;
  };
  const std::map<std::string, std::string> dsns{{"billing", "https://k@sentry/1"}};
  const Case cases[] = {
      {"no DSN map: nothing runs", std::nullopt, std::string(), nullptr, {}},
      {"the script fails", dsns, std::unexpected(guest_error("guest-exec failed in dev1")),
       {{"failed", "guest-exec failed in dev1"}},
       {"the VM's applications were not given their error tracking: guest-exec failed in dev1"}},
      {"a service did not restart", dsns,
       std::string("errors|on|billing|OvBilling|not restarted\nerrors|off|portal|OvPortal|same\nnoise\n"),
       {{"reporting", {"billing"}}, {"off", {"portal"}}, {"restarted", nlohmann::json::array()},
        {"not_restarted", {"OvBilling"}}},
       {"OvBilling: did not restart: they report errors from their next start"}},
      {"a service's name holds control characters", dsns,
       std::string("errors|on|billing|Ov\x1b[2JBilling|not restarted\n"),
       {{"reporting", {"billing"}}, {"off", nlohmann::json::array()}, {"restarted", nlohmann::json::array()},
        {"not_restarted", {"Ov\x1b[2JBilling"}}},
       {"Ov?[2JBilling: did not restart: they report errors from their next start"}},
      {"all restarted: no warning", dsns,
       std::string("errors|on|billing|OvBilling|restarted\nerrors|on|billing|OvBillingJobs|restarted\n"),
       {{"reporting", {"billing"}}, {"off", nlohmann::json::array()}, {"restarted", {"OvBilling", "OvBillingJobs"}},
        {"not_restarted", nlohmann::json::array()}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.observability.dsns = c.dsns;
    w.hv.on_guest("SENTRY_DSN", c.answer);
    EXPECT_EQ(setup_site_error_tracking(w.out, w.hv, "dev1", w.observability, {}, 20), c.want);
    EXPECT_EQ(w.out.warnings(), c.warnings);
    EXPECT_EQ(w.hv.guest_runs.size(), c.dsns ? 1u : 0u);
    if (c.dsns) {
      EXPECT_EQ(w.hv.guest_runs[0].input,
                R"({"dsns":{"billing":"https://k@sentry/1"},"environment":"local-devbox","owner":"ann"})");
      EXPECT_EQ(w.hv.guest_runs[0].script.find("https://k@sentry"), std::string::npos) << "the DSN is never in the script";
    }
  }
  // Most services have no Environment value: reading it pipes one $null, which must be dropped
  // like an empty entry, else it is written back as an empty first string that ends the
  // service's environment before SENTRY_DSN.
  EXPECT_NE(error_tracking_script().find(".Environment | Where-Object { -not [string]::IsNullOrEmpty($_) })"),
            std::string::npos);
}

TEST(SiteSteps, SettlingTheServices) {
  struct Case {
    std::string name;
    std::vector<SiteServicesReport> reports;  // what each start answers, in turn
    std::vector<std::string> listings;        // what each listing prints, in turn
    std::vector<std::string> stopped;         // the report's stopped services at the end
    std::int64_t slept_s;
    std::optional<std::string> problem;       // the step's failure, none when the site came back
  };
  SiteServicesReport stopped_first;
  stopped_first.stopped = {{"OvBilling", "timed out"}};
  SiteServicesReport https_down;
  https_down.site_state = "fail";
  https_down.site_message = "the site: nothing answers HTTPS there";
  https_down.site_next = "wait a minute";
  SiteServicesReport guest_silent;
  guest_silent.guest_failure = "guest-exec failed";
  const Case cases[] = {
      {"a first report with a stopped service is answered at once", {stopped_first}, {}, {"OvBilling"}, 0,
       "the site did not come back: 1 service did not start (OvBilling)"},
      {"HTTPS down is answered at once", {https_down}, {}, {}, 0,
       "the site did not come back: every service runs, but the site: nothing answers HTTPS there: wait a minute"},
      {"the guest could not be asked", {guest_silent}, {}, {}, 0,
       "the site did not come back: the guest could not be asked about its services: guest-exec failed"},
      {"nothing stops again: two turns", {SiteServicesReport{}}, {"", ""}, {}, 80, std::nullopt},
      {"stops again in both turns: the second listing stands",
       {SiteServicesReport{}, SiteServicesReport{}},
       {"svc|stopped|OvPortal\n", "svc|stopped|OvPortal\n"},
       {"OvPortal"},
       80,
       "the site did not come back: 1 service did not start (OvPortal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::size_t starts = 0;
    w.seams.start_stopped_services = [&](Hypervisor&, const std::filesystem::path&, std::string_view,
                                         const AdminCredential&, std::uint32_t) { return c.reports.at(starts++); };
    for (const auto& listing : c.listings) w.hv.on_guest("svc|stopped|", std::string(listing), 1);
    auto report = settle_site_services(w.hv, w.seams, w.dir.path(), "dev1", {}, 20);
    std::vector<std::string> names;
    for (const auto& [service, reason] : report.stopped) names.push_back(service);
    EXPECT_EQ(names, c.stopped);
    EXPECT_EQ(w.hv.slept_ms, c.slept_s * 1000);
    for (const auto& run : w.hv.runs_with("svc|stopped|")) EXPECT_EQ(run.minutes, 2u);
    auto checked = check_site_services(report, "vm.site_services", "dev1");
    ASSERT_EQ(checked.has_value(), !c.problem);
    if (!checked) {
      EXPECT_EQ(checked.error().message, *c.problem);
      EXPECT_EQ(checked.error().next, "tavrel vm up --name dev1");
      const nlohmann::json& data = *checked.error().data;
      EXPECT_EQ(data["step"], "vm.site_services");
      EXPECT_EQ(data["hint"], "Your site's programs did not all start. Press Start again; if it stays so, restart the VM.");
      EXPECT_EQ(data["services"]["answering"], c.reports.front().site_state != "fail");
    }
  }
}

TEST(SiteSteps, AgentBusyIsOneKeyedStep) {
  World w;
  w.seams.agent_busy_reason = [](Hypervisor&, std::string_view, const AdminCredential&, std::uint32_t) {
    return std::optional<std::string>("an installer transaction is open");
  };
  report_agent_busy(w.out, w.hv, w.seams, "dev1", {}, 20);
  EXPECT_NE(w.o.text().find(R"("args":{"why":"an installer transaction is open"},"key":"vm.agent_busy")"),
            std::string::npos)
      << w.o.text();
}

}  // namespace
}  // namespace tavrel
