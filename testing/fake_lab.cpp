/*
 * Prepares an environment in which the built program meets the fake portal, then runs it and reads
 * back its JSON output. The constructor stores the sign-in and settings in `env_`, and each run
 * builds its environment from there, so changes must come before the run they should affect.
 */
#include "testing/fake_lab.hpp"

#include "testing/git_fixture.hpp"
#include "testing/signed_in.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::testing {
using nlohmann::json;

namespace {
// Used for both the sign-in and the program's clock, so the two agree.
constexpr std::uint64_t kNow = 1'800'000'000;
}  // namespace

FakeLabTest::FakeLabTest() : server_(ca_), gitlab_(server_) {
  sign_in_for_test(env_.config_dir(), ca_, server_.url(), kNow);
  env_.set("TAVREL_NOW_UNIX", std::to_string(kNow)).set("TAVREL_WORKSPACE_DIR", env_.temp().file("workspace").string());
  set_git_identity(env_);
}

void FakeLabTest::use_agent_workspace() {
  // 64 GiB of memory in total, 32 GiB of it available.
  env_.temp().write("meminfo", "MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n");
  env_.temp().write("df", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 420 580 42% /\n");
  env_.set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-agents.json").string())
      .set("TAVREL_HERDR_SESSION", "s1")
      .set("TAVREL_HERDR_BIN", ::tavrel::testing::source_dir() + "/testing/fake_herdr/herdr")
      .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
      .set("TAVREL_MEMINFO_FILE", env_.temp().file("meminfo").string())
      .set("TAVREL_DISK_FILE", env_.temp().file("df").string());
}

ProgramResult FakeLabTest::run(const std::vector<std::string>& args) const { return run_tavrel(args, env_.build()); }

json FakeLabTest::result(std::vector<std::string> args, int code) const {
  args.push_back("--json");
  const ProgramResult r = run(args);
  // A wrong exit code fails the test but doesn't stop it, so the output is still parsed.
  EXPECT_EQ(r.exit_code, code) << r.out << r.err;
  const auto lines = r.json_lines();
  return lines.empty() ? json() : lines.back();
}

json FakeLabTest::herdr_state() const { return json::parse(env_.temp().read("herdr.json")); }

}  // namespace tavrel::testing
