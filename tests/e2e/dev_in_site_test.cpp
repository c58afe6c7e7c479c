// `tavrel dev <service> --target site --in-site` as a whole process: a checkout of the
// catalogue's Node app, the fake virsh answering the connection batch and the release, and the
// VM's SSH side played by a loopback sshd whose powershell and tar are the kit's stand-ins,
// reached through an `ssh` on PATH that sends the VM's fixed destination there.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/ssh_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DevInSiteE2eTest : public ::testing::Test {
 protected:
  DevInSiteE2eTest() {
    require_program("python3");
    set_git_identity(env_);
    checkout_ = make_project_clone(env_, "frontend", env_.temp().file("frontend"));
    git_in(checkout_, env_.build(), {"remote", "set-url", "origin", "https://gitlab.com/lab/tavrelng/tavrelng.git"});
    const fs::path web = checkout_ / "apps" / "frontend";
    fs::create_directories(web / "src");
    std::ofstream(web / "package-lock.json") << R"({"lockfileVersion":3})";
    std::ofstream(web / "src" / "main.ts") << "console.log(1)\n";

    virsh_ = env_.temp().mkdir("virsh");
    std::ofstream(virsh_ / "dev1.domstate") << "running\n";
    json rules = json::array(
        {{{"marker", "# tavrel dev: a batch of steps"},
          {"answer", "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
                     "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-frontend.yml|W3SVC\nstep|route:0|ok|9|\n"}},
         {{"marker", "dev-site|released|"}, {"answer", "dev-site|released|true|W3SVC\n"}},
         {{"marker", "dev-site-sqlfw|absent|"}, {"answer", "dev-site-sqlfw|absent|\n"}}});
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    const fs::path vms = env_.temp().file("vms");
    fs::create_directories(vms / "vms" / "dev1");
    std::ofstream(vms / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";

    // The VM already holds this lockfile's install: the run must not ask the lab's npm proxy.
    const Sha256Digest lock = sha256(R"({"lockfileVersion":3})");
    fs::create_directories(guest_root_ / "state");
    fs::create_directories(in_vm("node_modules"));
    std::ofstream(guest_root_ / "state" / "frontend.deps")
        << sha256_hex(std::string_view(reinterpret_cast<const char*>(lock.data()), lock.size())) << "+node24.14.1\n";

    const fs::path kit = env_.temp().file("kit-ssh");
    sshd_.write_ssh_wrapper(kit, "vm", "dead");
    // The VM's fixed destination is the test's sshd.
    const fs::path bin = env_.temp().file("bin");
    write_destination_ssh(bin, kit / "ssh", "Administrator@172.31.250.10", "vm");
    env_.set("PATH", bin.string() + ":" + source_dir() + "/testing/fake_programs/libvirt:/usr/bin:/bin")
        .set("FAKE_VIRSH_DIR", virsh_.string())
        .set("TAVREL_VM_DIR", vms.string())
        .set("TAVREL_CATALOG", "builtin")
        .set("TAVREL_NO_ERROR_REPORTS", "1")
        .cwd(checkout_);
  }

  fs::path in_vm(std::string_view relative) const {
    return guest_root_ / "src" / "tavrelng.git" / "apps" / "frontend" / relative;
  }
  std::string guest_log() const { return read_file(virsh_ / "guest.log"); }

  static json result_of(const ProgramResult& run) {
    for (const json& line : run.json_lines())
      if (line.value("type", "") == "result" || line.value("type", "") == "failure") return line;
    return {};
  }

  EnvBuilder env_;
  fs::path checkout_;
  fs::path virsh_;
  fs::path guest_root_ = env_.temp().mkdir("vm");
  LoopbackSshd sshd_{LoopbackSshd::Options{true, fs::path(source_dir()) / "testing/fake_programs/in_site_guest",
                                           {"GUEST_ROOT=" + guest_root_.string()}}};
};

TEST_F(DevInSiteE2eTest, ClosedInputStopsTheRunAfterTheMirrorAndPutsTheSiteBack) {
  std::ofstream(in_vm("stale.js")) << "only the VM had this\n";
  auto ran = run_tavrel({"dev", "frontend", "--target", "site", "--in-site", "--run", "--json"}, env_.build(), "",
                        std::chrono::seconds(60));
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  const json data = result_of(ran)["data"];
  EXPECT_EQ(data["mode"], "in_site");
  EXPECT_EQ(data["node"], "24.14.1");
  EXPECT_EQ(data["released"]["removed"], true);
  EXPECT_EQ(read_file(in_vm("src/main.ts")), "console.log(1)\n");
  EXPECT_FALSE(fs::exists(in_vm("stale.js")));
  EXPECT_FALSE(fs::exists(guest_root_ / "state" / "installs")) << "unchanged lockfiles install nothing";
  EXPECT_EQ(read_file(guest_root_ / "state" / "stops"), "stop\n");
  // The route led to the VM's loopback, and the release took it out again.
  const std::string log = guest_log();
  EXPECT_NE(log.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(log.find("dev-site|released|"), std::string::npos);
}

// In human form Ctrl-C is the person's stop: the teardown still runs (the VM's process stopped,
// the site's own copy back) and the run answers with its result, exit 0. Standard input stays
// open, so the interrupt alone ends it.
TEST_F(DevInSiteE2eTest, CtrlCInHumanFormStopsTheRunThroughTheTeardown) {
  BackgroundProgram run(tavrel_program(), {"dev", "frontend", "--target", "site", "--in-site", "--run"}, env_.build(),
                        true);
  std::string steps;
  bool started = false;
  while (!started) {
    const std::optional<std::string> line = run.read_err_line();
    ASSERT_TRUE(line) << "ended before the service started:\n" << steps << run.read_to_end();
    steps += *line + "\n";
    started = line->find("started in the VM (pid 4242)") != std::string::npos;
  }
  // Ctrl-C at a terminal reaches the whole job: this program and the ssh it may be running.
  ASSERT_EQ(::kill(-run.pid(), SIGINT), 0);
  const std::string out = run.read_to_end();
  steps += run.read_err_to_end();
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << out << steps;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out << steps;
  EXPECT_NE(out.find("frontend ran in the VM (C:\\src\\tavrelng.git\\apps\\frontend) and stopped; the site's own copy "
                     "is back"),
            std::string::npos)
      << out << steps;
  EXPECT_EQ(read_file(guest_root_ / "state" / "stops"), "stop\n");
  EXPECT_FALSE(fs::exists(guest_root_ / "state" / "alive"));
  EXPECT_NE(guest_log().find("dev-site|released|"), std::string::npos);
}

TEST_F(DevInSiteE2eTest, ReleaseWithoutACheckoutStopsFromNames) {
  const fs::path elsewhere = env_.temp().mkdir("elsewhere");
  auto ran = run_tavrel({"dev", "frontend", "--target", "site", "--in-site", "--release", "--json"},
                        env_.cwd(elsewhere).build());
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  // The answer is the release record that every service's release gives.
  const json data = result_of(ran)["data"];
  EXPECT_EQ(data["action"], "release") << ran.out;
  EXPECT_EQ(data["mode"], "host_proxy") << ran.out;
  EXPECT_EQ(data["service"], "frontend") << ran.out;
  EXPECT_EQ(read_file(guest_root_ / "state" / "stops"), "stop\n");
  EXPECT_NE(guest_log().find("dev-site|released|"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::testing
