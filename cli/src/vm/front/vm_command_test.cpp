// The `vm` front: a parsed line reaches its word's handler over the context of a scripted host;
// the shapes the grammar refuses.

#include "cli/src/vm/front/vm_command.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"
#include "testing/vm_fake/another_run.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

class VmCommandTest : public ::testing::Test {
 protected:
  // Parses `vm <args> --json` and runs it over a libvirt host on the scripted runner.
  Outcome run(std::vector<std::string> args, bool windows = false) {
    const Env env = env_.build();
    auto hypervisor = select_hypervisor(windows, env, fake_.vm);
    return run_over(*hypervisor, std::move(args));
  }

  // The same over the given host (a FakeHypervisor holds the site probes as plain state), human
  // or JSON.
  Outcome run_over(Hypervisor& hv, std::vector<std::string> args, bool as_json = true) {
    out_.clear();
    return run_into(out_, err_, hv, std::move(args), as_json);
  }

  // The same writing to the given writers (a run on a thread of its own has its own); a word that
  // finds its VM locked gives up at once.
  Outcome run_into(StringWriter& out, StringWriter& err, Hypervisor& hv, std::vector<std::string> args,
                   bool as_json = true) {
    grammar::Parsed parsed;
    if (auto error = parse(std::move(args), as_json, parsed)) return std::unexpected(*error);
    Output output(out, err, as_json);
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{fake_.clock, fake_.runner, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    VmContext context{ctx, root_, fake_.vm, hv};
    context.lock_wait = std::chrono::milliseconds(0);
    return run_vm_command(CommandCall{"vm", *parsed.matches.subcommand()}, context);
  }

  void record(const std::string& name) {
    env_.temp().write("home/vms-root/vms/" + name + "/vm.json",
                      R"({"name":")" + name +
                          R"(","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})");
  }

  // Parses `vm <args>` (and --json) with the front's grammar.
  static std::optional<CommandError> parse(std::vector<std::string> args, bool as_json, grammar::Parsed& parsed) {
    grammar::Command root("tavrel");
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command vm("vm", "VMs");
    add_vm_grammar(vm);
    root.with_subcommand(std::move(vm.requiring_subcommand()));
    args.insert(args.begin(), "vm");
    if (as_json) args.push_back("--json");
    if (auto error = grammar::parse(root, args, parsed)) return new_command_error(2, error->message);
    return std::nullopt;
  }

  json result() const { return json::parse(out_.text()); }

  testing::EnvBuilder env_;
  testing::VmFake fake_;
  std::optional<std::filesystem::path> root_ = env_.home() / "vms-root";
  StringWriter out_;
  StringWriter err_;
};

TEST(VmGrammar, TheConfirmationSaysWhatIsLost) {
  grammar::Command root("tavrel");
  grammar::Command vm("vm", "VMs");
  add_vm_grammar(vm);
  root.with_subcommand(std::move(vm));
  struct Case {
    std::vector<std::string> path;
    std::string help;
  } cases[] = {
      {{"vm", "rollback"}, "Really do it (what was done on the site since the update is lost)"},
      {{"vm", "checkpoint"}, "Really do it (the earlier checkpoint, if any, is deleted)"},
      {{"vm", "update"}, "Really do it (without it, the changes are only listed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.back());
    EXPECT_NE(grammar::render_help(root, c.path, false).find(c.help), std::string::npos);
  }
}

TEST_F(VmCommandTest, RoutesAWordToItsHandler) {
  auto done = run({"prune", "--windows", "ws2025-full"});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(result()["data"]["variant"], "ws2025-full");
  EXPECT_EQ(result()["data"]["removed"], json::array());
}

TEST_F(VmCommandTest, NoCacheRootIsRefusedByTheWordsThatNeedIt) {
  root_.reset();
  auto done = run({"prune"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kNoVmRoot);
}

TEST_F(VmCommandTest, OnThisComputerTheFrontDrivesLibvirt) {
  // The front picks the host with select_hypervisor: libvirt here, never Hyper-V on Linux.
  env_.set("TAVREL_VM_DIR", root_->string());
  env_.temp().write("home/vms-root/vms/dev1/vm.json",
                    R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})");
  fake_.runner.on_any("virsh", testing::FakeAnswer::exit(1, "", "error: failed to get domain 'dev1'"));
  grammar::Parsed parsed;
  ASSERT_FALSE(parse({"list"}, true, parsed));
  Output output(out_, err_, true);
  const Env env = env_.build();
  const auto config = env_.config_dir();
  Services services{fake_.clock, fake_.runner, curl_client_factory()};
  RunContext ctx{output, env, config, services};
  ASSERT_TRUE(run_vm_family(CommandCall{"vm", *parsed.matches.subcommand()}, ctx));
  EXPECT_EQ(result()["data"]["vms"][0]["state"], "missing");
  EXPECT_FALSE(fake_.runner.calls_to("virsh").empty());
  EXPECT_TRUE(fake_.runner.calls_to("powershell.exe").empty());
}

TEST_F(VmCommandTest, UsersListsTheKeptPasswordsWithOrWithoutTheSiteCheck) {
  env_.temp().write("home/vms-root/vms/dev1/vm.json",
                    R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})");
  testing::FakeHypervisor hv;
  hv.vms["dev1"] = {true, "172.31.250.10", true, Tristate::kUnknown};
  hv.https = Tristate::kNo;  // the check has something to say
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool kept;
    std::string want;  // "checked" and whether a warning came, or the failure
  };
  const Case cases[] = {
      {"checked", {"users"}, true, "checked true warned true"},
      {"--no-check", {"users", "dev1", "--no-check"}, true, "checked false warned false"},
      {"no kept users", {"users"}, false, "E6: dev1's site users have no password of this PC yet | tavrel vm up --name dev1"},
      {"unknown name", {"users", "ghost"}, true, "E5: no VM named ghost was made by tavrel vm | tavrel vm list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(env_.temp().file("home/vms-root/vms/dev1/users.json"));
    if (c.kept)
      env_.temp().write("home/vms-root/vms/dev1/users.json",
                        R"([{"login":"ana","granted":true,"authorized":["/a"],"roles":{"/a":"Admin"},"password":"pw-ana"}])");
    hv.log.clear();
    auto done = run_over(hv, c.args);
    if (!done) {
      EXPECT_EQ("E" + std::to_string(done.error().code) + ": " + done.error().message + " | " +
                    done.error().next.value_or(""),
                c.want);
      continue;
    }
    const json data = result()["data"];
    EXPECT_EQ("checked " + data["checked"].dump() + " warned " + (data["warning"].is_null() ? "false" : "true"), c.want);
    EXPECT_EQ(data["sign_in"], "ana");
    EXPECT_EQ(data["users"][0]["password"], "pw-ana");
    // Without the check the hypervisor is not asked about the VM.
    EXPECT_EQ(std::count(hv.log.begin(), hv.log.end(), "status dev1") > 0, c.args.back() != "--no-check");
  }
  ASSERT_TRUE(run_over(hv, {"users", "--no-check"}, false));
  EXPECT_NE(out_.text().find("sign in as ana"), std::string::npos) << out_.text();
}

TEST_F(VmCommandTest, UpRefusesAMemoryThatWouldWrapBeforeAnythingIsAsked) {
  testing::FakeHypervisor hv;
  for (const char* gib : {"18014398509481988", "16385"}) {
    SCOPED_TRACE(gib);
    auto done = run_over(hv, {"up", "--name", "dev1", "--memory", gib});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, exit_code::kUsage);
    EXPECT_EQ(done.error().message, "invalid value '" + std::string(gib) + "' for '--memory <GIB>': at most 16384 GiB");
  }
  EXPECT_TRUE(hv.log.empty());
}

TEST_F(VmCommandTest, UpdateRefusesConflictingChoicesBeforeAnyVmIsRead) {
  record("dev1");
  testing::FakeHypervisor hv;
  hv.vms["dev1"] = {true, "172.31.250.10", true, Tristate::kYes};
  const std::vector<std::string> cases[] = {
      {"update", "dev1", "--all", "--app", "dorvane", "--yes"},
      {"update", "dev1", "--app", "dorvane", "--all"},
      {"update", "dev1", "--reinstall", "--app", "dorvane", "--all"},
      {"update", "dev1", "--reinstall", "--app", "dorvane", "--continue"},
      {"update", "dev1", "--reinstall"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& word : args) line += word + " ";
    SCOPED_TRACE(line);
    auto done = run_over(hv, args);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, exit_code::kUsage) << done.error().message;
  }
  EXPECT_TRUE(hv.log.empty());
}

TEST_F(VmCommandTest, RestoreMapsTheBackupsWithThePortalsCatalogue) {
  // The portal's catalogue knows an app this build does not: its backup pattern decides where a
  // backup goes, as in every other run that reads the catalogue.
  testing::TestCa ca;
  testing::LoopbackServer portal(ca);
  env_.temp().write("config/ca.crt", ca.ca_pem());
  const json session{{"portal", portal.url()},
                     {"tokens",
                      {{"access_token", "access-token-restore-0123456789abcdef"},
                       {"refresh_token", "refresh-token-restore-0123456789abcdef"},
                       {"expires_at", 4102444800u},
                       {"refresh_expires_at", nullptr},
                       {"token_endpoint", portal.url() + "/token"},
                       {"revocation_endpoint", portal.url() + "/revoke"},
                       {"client_id", "tavrel-cli"}}},
                     {"username", "ann"}};
  env_.temp().write("config/session.json", session.dump(2), 0600);
  const std::string yaml =
      "format: 1\napp: billing\nproduct: shop\nscope: domain\nrepository: g/billing\n"
      "databases:\n  - role: main\n    access: write\n    default_name: Billing\n    lab_name: TavrelBilling\n"
      "    bak_patterns: [\"*BILLING*\"]\n    restore_order: 1\n"
      "    replication:\n      kind: local\n      backup_required: true\n";
  portal.on("GET", "/api/catalog/apps",
            testing::Reply{200, json{{"apps", {{{"app", "billing"}, {"file", "billing.yaml"}, {"yaml", yaml}}}},
                                     {"source", {{"kind", "git"}, {"location", "catalog@main"}}}}
                                    .dump()});
  record("dev1");
  const std::string backup = env_.temp().write("nightly_BILLING.bak", "bak").string();

  auto refused = run({"restore", "dev1", backup});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kRefused);
  ASSERT_TRUE(refused.error().data);
  const json& item = (*refused.error().data)["plan"][0];
  EXPECT_EQ(item["database"], "TavrelBilling");
  EXPECT_EQ(item["app"], "billing");
  EXPECT_EQ(item["matched_by"], "catalog");
  EXPECT_EQ(refused.error().message, "dev1 would restore nightly_BILLING.bak -> TavrelBilling: not done without --yes");
}

// A restore goes into a VM made here: one only described by `vm config set` is not counted
// among the VMs to choose from, nor taken by its name.
TEST_F(VmCommandTest, RestoreChoosesAmongTheVmsMadeHere) {
  record("dev1");
  env_.temp().write("home/vms-root/desired/dev2.json", "{}");
  const std::string backup = env_.temp().write("nightly.bak", "bak").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"restore", backup}, exit_code::kRefused, "dev1 would restore nightly.bak -> (its own database)"},
      {{"restore", "dev2", backup}, exit_code::kRefused, "no VM named dev2 was made by tavrel vm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto refused = run(c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_TRUE(refused.error().message.starts_with(c.message)) << refused.error().message;
  }
}

// An update or a rollback without a name goes to the one VM made here, as its handler picks it,
// and so waits for the run that holds that VM, also beside a VM only described by `vm config set`.
TEST_F(VmCommandTest, AnUnnamedUpdateOrRollbackWaitsForTheVmItWillChange) {
  record("dev1");
  env_.temp().write("home/vms-root/desired/dev2.json", "{}");
  testing::FakeHypervisor hv;
  hv.vms["dev1"] = {true, "172.31.250.10", true, Tristate::kYes};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update", "--all", "--yes"},
                                               std::vector<std::string>{"rollback", "--yes"}}) {
    SCOPED_TRACE(args[0]);
    auto held = testing::held_by_another_run(*root_, "dev1");
    ASSERT_TRUE(held) << held.error().message;
    auto done = run_over(hv, args);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, exit_code::kPending) << done.error().message;
  }
}

TEST_F(VmCommandTest, EveryWordThatChangesAVmWaitsForTheRunThatHoldsIt) {
  // Another run holds the VM: each word that changes it gives up with exit 3 before the
  // hypervisor is asked anything; the words that only read go on.
  record("dev1");
  testing::FakeHypervisor hv;
  hv.vms["dev1"] = {true, "172.31.250.10", true, Tristate::kYes};
  struct Case {
    std::vector<std::string> args;
    const char* held;  // the VM the other run holds
    bool waits;
  };
  const Case cases[] = {
      {{"up", "--name", "dev1"}, "dev1", true},
      {{"up"}, "tavrel-ws2025-core", true},
      {{"up", "--windows", "ws2025-full"}, "tavrel-ws2025-full", true},
      {{"apply", "dev1", "--yes"}, "dev1", true},
      {{"recreate", "--yes"}, "dev1", true},
      {{"rm", "dev1"}, "dev1", true},
      {{"stop", "dev1"}, "dev1", true},
      {{"stop", "--name", "dev1"}, "dev1", true},
      {{"update", "dev1", "--all", "--yes"}, "dev1", true},
      {{"rollback", "--yes"}, "dev1", true},
      {{"checkpoint", "dev1", "--yes"}, "dev1", true},
      {{"restore", "dev1", "a.bak", "--yes"}, "dev1", true},
      {{"restore", "a.bak", "--yes"}, "dev1", true},
      {{"db", "repair"}, "dev1", true},
      {{"stop", "dev1"}, "dev2", false},
      {{"list"}, "dev1", false},
      {{"users", "dev1", "--no-check"}, "dev1", false},
      {{"db", "ls", "dev1"}, "dev1", false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& word : c.args) line += word + " ";
    SCOPED_TRACE(line + "while " + c.held + " is held");
    auto held = testing::held_by_another_run(*root_, c.held);
    ASSERT_TRUE(held) << held.error().message;
    hv.log.clear();
    auto done = run_over(hv, c.args);
    const bool busy = !done && done.error().code == exit_code::kPending;
    EXPECT_EQ(busy, c.waits) << (done ? "done" : done.error().message);
    if (c.waits && busy) {
      EXPECT_EQ(done.error().message, std::string(c.held) + " is busy: another tavrel vm command is changing it");
      EXPECT_EQ(done.error().data, (json{{"name", c.held}, {"state", "vm_busy"}}));
      EXPECT_TRUE(hv.log.empty()) << hv.log.front();
    }
  }
}

TEST_F(VmCommandTest, TwoRunsOnOneVmAtOnce) {
  // `vm stop dev1` is inside its shutdown on a thread of its own when `vm rm dev1` starts: the
  // removal waits, gives up and leaves the VM and its folder to the stop; once the stop ended,
  // the removal goes through.
  record("dev1");
  testing::FakeHypervisor hv;
  hv.vms["dev1"] = {true, std::nullopt, true, Tristate::kYes};
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, released = false;
  hv.on_operation = [&](const std::string& operation) {
    if (operation != "shutdown dev1") return;
    std::unique_lock guard(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  };
  StringWriter stop_out, stop_err;
  Outcome stopped = 0;
  std::thread stop([&] { stopped = run_into(stop_out, stop_err, hv, {"stop", "dev1"}); });
  {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return inside; });
  }
  StringWriter rm_out, rm_err;
  auto removed = run_into(rm_out, rm_err, hv, {"rm", "dev1"});
  {
    std::lock_guard guard(mutex);
    released = true;
  }
  changed.notify_all();
  stop.join();
  hv.on_operation = nullptr;

  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, exit_code::kPending);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(json::parse(stop_out.text())["data"], (json{{"name", "dev1"}, {"stopped", true}}));
  EXPECT_TRUE(hv.vms.contains("dev1"));
  EXPECT_TRUE(std::filesystem::exists(*root_ / "vms" / "dev1" / "vm.json"));
  EXPECT_EQ(std::count(hv.log.begin(), hv.log.end(), "remove_vm dev1"), 0);

  auto again = run_into(rm_out, rm_err, hv, {"rm", "dev1"});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(hv.vms.contains("dev1"));
  EXPECT_FALSE(std::filesystem::exists(*root_ / "vms" / "dev1"));
}

}  // namespace
}  // namespace tavrel
