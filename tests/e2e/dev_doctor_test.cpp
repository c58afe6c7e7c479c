// `tavrel dev <app> --doctor` as a whole process over the VM world: the built-in catalogue, a
// recorded VM behind the fake virsh whose guest answers the read-only probe, and a curl that
// reaches nothing, so the site's answers are the site's failures and not a network's delay.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks what the doctor reports about an app when the VM is running, off or unrecorded, and when
// an earlier run was left unfinished. The fixture lays out a small world on disk: a recorded VM,
// scripted guest answers and a curl that fails, all reached through environment variables. A test
// first writes the VM's power state, which the constructor leaves unset, then runs the program,
// picks the result record out of its JSON lines and looks up single checks by their id. The guest
// log, present or absent, shows whether the guest was asked.
std::vector<std::string> ids_of(const json& checks) {
  std::vector<std::string> ids;
  for (const json& check : checks) ids.push_back(check.value("id", ""));
  return ids;
}

// Gives a pointer into the array passed in, or null when no check has the id, so the array must
// outlive the pointer and callers test it before reading through it.
const json* check_named(const json& checks, std::string_view id) {
  for (const json& check : checks)
    if (check.value("id", "") == id) return &check;
  return nullptr;
}

class DevDoctorE2eTest : public ::testing::Test {
 protected:
  DevDoctorE2eTest() {
    require_program("python3");
    virsh_ = env_.temp().mkdir("virsh");
    // One rule, pairing a marker with the guest's answer. The answer is one line per fact, and the
    // tests depend on its contents: the file on the stale line has to turn up in the hint of the
    // stale_routes check.
    const json rules = json::array(
        {{{"marker", "SoftwareLicensingProduct"},
          {"answer", "dev-site|probe|true\ndev-site|traefik-file|false\ndev-site|svc|TavrelAuth|Running\n"
                     "dev-site|stale|tavrel-dev-core-api.yml\ndev-site|sql-port|false\ndev-site|sql-service|Running\n"}}});
    // The unnamed stream closes at the end of the statement, so the file is complete on disk
    // before the program starts.
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    vms_ = env_.temp().mkdir("vms");
    // The record lies at vms/dev1/vm.json below the folder given as TAVREL_VM_DIR; the name dev1
    // is also that of the power state file and the one the reports must show.
    fs::create_directories(vms_ / "vms" / "dev1");
    std::ofstream(vms_ / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
    // curl that reaches nothing: the site's probes fail at once instead of waiting on the network.
    const fs::path bin = env_.temp().mkdir("bin");
    // Exit code 7 is curl's own code for a failed connection.
    std::ofstream(bin / "curl") << "#!/bin/sh\nexit 7\n";
    fs::permissions(bin / "curl", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":" + source_dir() + "/testing/fake_programs/libvirt:/usr/bin:/bin")
        .set("FAKE_VIRSH_DIR", virsh_.string())
        .set("TAVREL_VM_DIR", vms_.string())
        .set("TAVREL_CATALOG", "builtin")
        .set("TAVREL_NO_ERROR_REPORTS", "1");
  }

  // Opening the file truncates it, so a later call replaces the earlier state.
  void vm_state(std::string_view state) { std::ofstream(virsh_ / "dev1.domstate") << state << "\n"; }

  // Returns the first line whose type is result or failure and passes over other records; with
  // neither, the answer is a null json.
  static json result_of(const ProgramResult& run) {
    for (const json& line : run.json_lines())
      if (line.value("type", "") == "result" || line.value("type", "") == "failure") return line;
    return {};
  }

  EnvBuilder env_;
  fs::path virsh_;
  fs::path vms_;
};

TEST_F(DevDoctorE2eTest, RunningVmIsProbedAndANotReadyAppIsASuccessRecordWithExit8) {
  vm_state("running");
  auto ran = run_tavrel({"dev", "core-api", "--doctor", "--json"}, env_.build());
  // Exit code 8 tells that the app is not ready, while ok and code in the record tell that the
  // doctor itself did its work.
  ASSERT_EQ(ran.exit_code, 8) << ran.out << ran.err;
  const json record = result_of(ran);
  EXPECT_EQ(record["type"], "result");
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["code"], 0);
  const json& data = record["data"];
  EXPECT_EQ(data["app"], "core-api");
  EXPECT_EQ(data["vm"], "dev1");
  EXPECT_EQ(data["ready"], false);
  EXPECT_EQ(data["dev_mode"], "host_proxy");
  EXPECT_EQ(data["current_os"], "linux");
  const json& checks = data["checks"];
  const auto ids = ids_of(checks);
  // Taking the first four ids below needs at least four. Only their order is fixed; later checks
  // are looked up by id, so their places may change.
  ASSERT_GE(ids.size(), 4u) << checks.dump();
  EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 4)),
            (std::vector<std::string>{"vm", "site_name", "route_interception", "stale_routes"}));
  EXPECT_EQ(checks[0]["ok"], true);
  EXPECT_EQ(checks[1]["ok"], false) << "the site's name reaches no VM here";
  EXPECT_EQ(checks[2]["ok"], true) << "the guest's dynamic folder";
  EXPECT_NE(checks[3]["hint"].get<std::string>().find("tavrel-dev-core-api.yml"), std::string::npos);
  // The guest was asked once, for the Windows services of the app's dependency.
  const std::string guest_log = read_file_text(virsh_ / "guest.log").value_or("");
  EXPECT_NE(guest_log.find("@('TavrelAuth')"), std::string::npos) << guest_log;
  EXPECT_EQ(std::count(guest_log.begin(), guest_log.end(), '\n'), 1);
  // No login is kept for the VM; the database check follows the port probe.
  ASSERT_TRUE(check_named(checks, "sql_login")) << checks.dump();
  EXPECT_EQ((*check_named(checks, "sql_login"))["ok"], false);
  EXPECT_NE((*check_named(checks, "sql_login"))["hint"].get<std::string>().find("there is no developer SQL login"),
            std::string::npos);
  ASSERT_TRUE(check_named(checks, "database"));
  ASSERT_TRUE(check_named(checks, "depends_on:auth"));
  EXPECT_EQ(data["tasks"][0]["name"], "migrate");
  // The mise check depends on the machine running the test, so its fix is examined only when there
  // is one.
  if (const json* mise = check_named(checks, "mise"); mise && mise->contains("fix")) {
    EXPECT_TRUE((*mise)["fix"].contains("command")) << "off Windows the person runs the install";
    EXPECT_FALSE((*mise)["fix"].contains("argv"));
  }
}

TEST_F(DevDoctorE2eTest, VmOffGivesOnlyTheVmCheckOfTheSiteInBothForms) {
  vm_state("shut off");
  auto json_run = run_tavrel({"dev", "core-api", "--doctor", "--json"}, env_.build());
  ASSERT_EQ(json_run.exit_code, 8) << json_run.out << json_run.err;
  const json data = result_of(json_run)["data"];
  EXPECT_EQ(data["vm"], "dev1");
  // With the VM off, the checks that need the site or the guest must be absent from the list, not
  // reported as failed.
  for (const char* id : {"site_name", "guest", "route_interception", "database", "sql_login"})
    EXPECT_FALSE(check_named(data["checks"], id)) << id;
  EXPECT_EQ(data["blocking"][0]["id"], "vm");
  EXPECT_FALSE(fs::exists(virsh_ / "guest.log")) << "nothing is asked of a VM that is off";

  // The human form runs over the same world and must come to the same exit code.
  auto human = run_tavrel({"dev", "core-api", "--doctor"}, env_.build());
  ASSERT_EQ(human.exit_code, 8) << human.out << human.err;
  EXPECT_NE(human.out.find("App: core-api (tavrelng, scope: platform)"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("Ready: no"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("[no] vm: the local VM dev1 is off"), std::string::npos) << human.out;
}

TEST_F(DevDoctorE2eTest, UnknownNameAndUnrecordedVmAnswerWithoutTheGuest) {
  // dev1 is on, so the absent guest log at the end shows that neither command needed the guest,
  // not that it could not answer.
  vm_state("running");
  auto unknown = run_tavrel({"dev", "nothing-such", "--doctor", "--json"}, env_.build());
  EXPECT_EQ(unknown.exit_code, 2) << unknown.out << unknown.err;
  EXPECT_EQ(result_of(unknown)["error"], "unknown app or service nothing-such in central catalog");
  // No record exists for a VM called other. That is a finding of the doctor, with exit 8 and a
  // null vm, whereas the unknown app name above is a usage error with exit 2.
  auto other = run_tavrel({"dev", "ledger", "--vm", "other", "--doctor", "--json"}, env_.build());
  ASSERT_EQ(other.exit_code, 8) << other.out << other.err;
  const json data = result_of(other)["data"];
  EXPECT_TRUE(data["vm"].is_null());
  EXPECT_EQ(data["recommended_mode"], "remote_ssh");
  EXPECT_EQ(ids_of(data["checks"])[0], "vm");
  EXPECT_FALSE(fs::exists(virsh_ / "guest.log"));
}

// The unfinished run is read from the run files of this PC: only a run that ended without putting
// the site back counts, under the state the leftover list gives it.
TEST_F(DevDoctorE2eTest, UnfinishedRunIsARunThatLeftItsRoutes) {
  vm_state("running");
  struct Case {
    const char* name;
    // Empty means that the run file records no ending.
    std::optional<RunOutcome> outcome;
    // Whether the recorded process is to look alive; it decides between crashed and still running
    // when there is no outcome.
    bool live;
    json unfinished_state;  // null: no unfinished run
  };
  // Two of the five cases count as unfinished: no outcome with the process gone, and a failure
  // marked stop_incomplete. The not_ready failure has the same exit code 8 as the doctor but
  // leaves nothing to report.
  const Case cases[] = {
      {"crashed", std::nullopt, false, "crashed"},
      {"stopped cleanly", RunOutcome{true, 0, "stopped", std::nullopt, std::nullopt}, false, nullptr},
      {"failed, site not put back", RunOutcome{false, 6, "x", std::nullopt, "stop_incomplete"}, false,
       "stop_incomplete"},
      {"failed otherwise", RunOutcome{false, 8, "x", std::nullopt, "not_ready"}, false, nullptr},
      {"still running", std::nullopt, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without run files, so the only run to be found is the one written below.
    fs::remove_all(env_.config_dir() / "dev-runs");
    RunFile run;
    run.product = "core";
    run.vm = "dev1";
    run.pid = current_process_id();
    // The pid is this test's own and therefore exists, so the start stamp decides. Adding a "1"
    // turns a stamp such as 500 into 5001, as if the pid now belonged to another process.
    run.process_start = *process_start_stamp(run.pid) + (c.live ? "" : "1");
    run.started = run.updated = 10;
    run.phase = "ready";
    run.services.push_back({"core-api", "running", 8000, "", {"/api"}, std::nullopt, std::nullopt});
    run.outcome = c.outcome;
    ASSERT_TRUE(write_run_file(run, dev_runs_dir(env_.config_dir()) / "core-1-10.json"));
    auto ran = run_tavrel({"dev", "core-api", "--doctor", "--json"}, env_.build());
    // The app is not ready in any of the cases, so the exit code is the same throughout and only
    // the unfinished field tells them apart.
    ASSERT_EQ(ran.exit_code, 8) << ran.out << ran.err;
    const json unfinished = result_of(ran)["data"]["unfinished"];
    if (c.unfinished_state.is_null()) {
      EXPECT_TRUE(unfinished.is_null()) << unfinished.dump();
    } else {
      EXPECT_EQ(unfinished["state"], c.unfinished_state) << unfinished.dump();
      EXPECT_EQ(unfinished["services"], json::array({"core-api"}));
    }
  }
}

}  // namespace
}  // namespace tavrel::testing
