// The local VMs as the work commands read them: records in a temporary VM root, the hypervisor's
// answers from the fake hypervisor. Covers the VM entries of `work targets`, the readiness verdict
// and the checks of a guest session.

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/work/vm_targets.hpp"
#include "cli/src/work/work_grammar.hpp"
#include "cli/src/work/work_listing.hpp"
#include "cli/src/work/work_session.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHypervisor;

// One guest answer used throughout: git and claude are present, the other tools absent, and
// "extra" is a key that is not a tool, so a test can see that it is dropped.
constexpr const char* kAllTools = R"({"git":true,"tavrel":false,"codex":false,"claude":true,"hermes":false,)"
                                  R"("orca":false,"opencode":false,"pi":false,"agy":false,"extra":1})";

// Keeps the VM records, home and PATH of a test in one temporary folder. A test writes records
// with record(), sets what the hypervisor knows in hv_, then sends a call through run(). hv_ keeps
// its log and guest runs across the calls of one test, so counts add up unless cleared; gtest
// builds a new fixture for each test.
class WorkVms : public ::testing::Test {
 protected:
  WorkVms() {
    dir_.mkdir("home");
    dir_.mkdir("bin");
    // The test's own bin comes first on PATH, so a stub written there wins over a system program
    // of the same name. HOME and GIT_CONFIG_NOSYSTEM keep the person's and the machine's git
    // settings out of the results.
    vars_ = {{"PATH", dir_.file("bin").string() + ":/usr/bin:/bin"}, {"HOME", dir_.file("home").string()},
             {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

  // The constructor does not create this folder, so a test that records nothing runs with no VM
  // root on disk. Paths spelled "vm root/vms/..." in the tests must agree with this name.
  fs::path root() const { return dir_.file("vm root"); }

  // Leaves a record naming `name` in the folder `folder`: record("c3", "d4") writes d4's record,
  // then moves its folder to c3. A failed ASSERT here only returns from this helper; the test
  // itself goes on.
  void record(const std::string& folder, const std::string& name) const {
    VmRecord r;
    r.name = name;
    r.variant = "ws2025-core";
    r.hypervisor = hv_.kind();
    r.base = "base.qcow2";
    r.overlay = "overlay.qcow2";
    r.memory_mib = 8192;
    r.cpus = 4;
    // A name the VMs' rule refuses is never locked: its record is written under a lawful name, and
    // then made to name it, as a hand or another program would leave it.
    const bool lawful = is_vm_name(name);
    if (!lawful) r.name = "placeholder";
    // The lock is a temporary that lives until the end of this statement, so it covers the write
    // and is released before the folder is renamed.
    ASSERT_TRUE(write_vm_record(lock_vm(root(), r.name).value(), root(), r));
    if (!lawful) {
      const fs::path file = vm_record_path(root(), r.name);
      json j = json::parse(read_file_text(file).value());
      j["name"] = name;
      ASSERT_TRUE(write_state_file(file, j.dump()));
    }
    // Must come after the rewrite above, whose path is built from r.name. For a refused name
    // r.name is still "placeholder", so the folder moves away and that name is free for the next
    // such record.
    if (folder != r.name) fs::rename(vm_dir(root(), r.name), vm_dir(root(), folder));
  }

  // Runs `call` over a VmContext of the fake hypervisor; the record line (the text when `human`),
  // or the error.
  template <typename Call>
  std::expected<json, CommandError> run(Call call, std::optional<fs::path> vm_root, bool human = false) {
    // out_ is shared by the runs of a test; text left from an earlier run would make the parse
    // below fail on two records in a row.
    out_.clear();
    const Env env(vars_, dir_.path().string());
    LocalRunner runner(env);
    SystemVmRunner vm_runner(runner, clock_);
    Services services{clock_, runner, curl_client_factory()};
    const fs::path config;
    Output output(out_, err_, !human);
    RunContext ctx{output, env, config, services};
    VmContext vms{ctx, std::move(vm_root), vm_runner, hv_};
    Outcome done = call(vms);
    if (!done) return std::unexpected(done.error());
    // The human text is wrapped as a JSON string so that both modes share one return type and can
    // be compared with a plain literal.
    return human ? json(out_.text()) : json::parse(out_.text());
  }

  testing::TempDir dir_{"tavrel-work-vms"};
  Env::Vars vars_;
  FakeHypervisor hv_{"hyperv"};
  SystemClock clock_;
  StringWriter out_;
  StringWriter err_;
};

// Calls describe_vm_target directly, so the record needs no more than a name. The expected number
// of guest runs shows which verdicts are reached without sending the probe into the guest.
TEST_F(WorkVms, InspectionOfOneVm) {
  // Without `vm` the hypervisor does not know the VM; without `answer` the probe itself fails.
  struct Case {
    const char* name;
    const char* kind;
    std::optional<FakeHypervisor::Vm> vm;
    std::optional<std::string> requested;
    const char* password;  // "file", "folder" or "none"
    std::optional<std::string> answer;
    std::string state;
    std::string inspection;
    std::size_t guest_runs;
  };
  // The last value says whether the guest answers. Only kNo makes a named VM "unreachable";
  // kUnknown still lets the probe go ahead, as the "checked" cases show.
  const FakeHypervisor::Vm running{true, std::nullopt, true, Tristate::kUnknown};
  const FakeHypervisor::Vm answering{true, std::nullopt, true, Tristate::kYes};
  const FakeHypervisor::Vm silent{true, std::nullopt, true, Tristate::kNo};
  const FakeHypervisor::Vm off{false, std::nullopt, true, Tristate::kUnknown};
  // Each case stops at a different point: the VM must run, be named exactly ("VM1" does not name
  // vm1), not be known as silent, and have a password file where the hypervisor needs one. Only
  // then does the probe run, and its answer must be complete JSON. The state keeps the
  // hypervisor's own spelling, "Running" or "running".
  const std::vector<Case> cases = {
      {"unknown to the hypervisor, even when named", "hyperv", std::nullopt, "vm1", "file", kAllTools, "missing",
       "offline", 0},
      {"stopped", "hyperv", off, "vm1", "file", kAllTools, "Off", "offline", 0},
      {"guest not answering, named", "hyperv", silent, "vm1", "file", kAllTools, "Running", "unreachable", 0},
      {"running, not named", "hyperv", answering, std::nullopt, "file", kAllTools, "Running", "not_checked", 0},
      {"named in another case", "hyperv", running, "VM1", "file", kAllTools, "Running", "not_checked", 0},
      {"no password file", "hyperv", running, "vm1", "none", kAllTools, "Running", "unavailable", 0},
      {"password name is a folder", "hyperv", running, "vm1", "folder", kAllTools, "Running", "unavailable", 0},
      {"partial answer", "hyperv", running, "vm1", "file", R"({"git":true})", "Running", "unavailable", 1},
      {"not JSON", "hyperv", running, "vm1", "file", "Get-Command: denied", "Running", "unavailable", 1},
      {"probe failed", "hyperv", running, "vm1", "file", std::nullopt, "Running", "unavailable", 1},
      {"checked, answer padded", "hyperv", running, "vm1", "file", std::string("\n  ") + kAllTools + "  \n",
       "Running", "checked", 1},
      {"libvirt needs no password file", "libvirt", running, "vm1", "none", kAllTools, "running", "checked", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHypervisor hv(c.kind);
    if (c.vm) hv.vms["vm1"] = *c.vm;
    // The answer is set even in cases that expect no probe, so a count of 0 comes from the code
    // under test and not from a guest with nothing to say.
    if (c.answer) hv.on_guest("ConvertTo-Json", *c.answer);
    else hv.on_guest("ConvertTo-Json", std::unexpected(new_command_error(1, "guest: no answer")));
    // A password file or folder left by the previous case would change the verdict of a "none"
    // case.
    fs::remove_all(root());
    fs::create_directories(vm_dir(root(), "vm1"));
    const fs::path password = vm_dir(root(), "vm1") / std::string(hv.admin_password_file());
    if (std::string_view(c.password) == "file") dir_.write("vm root/vms/vm1/" + password.filename().string(), "x");
    if (std::string_view(c.password) == "folder") fs::create_directories(password);
    VmRecord record;
    record.name = "vm1";

    const json entry = describe_vm_target(hv, root(), c.requested, record);
    EXPECT_EQ(entry["name"], "vm1");
    EXPECT_EQ(entry["state"], c.state);
    EXPECT_EQ(entry["running"], c.vm && c.vm->running);
    EXPECT_EQ(entry["inspection"], c.inspection);
    // Has to be an ASSERT, since the block below indexes the first run.
    ASSERT_EQ(hv.guest_runs.size(), c.guest_runs);
    if (c.guest_runs) {
      EXPECT_EQ(hv.guest_runs[0].script, kGuestToolsProbe);
      // Pins the length of the probe script: an edit to kGuestToolsProbe that changes its size
      // must change this number too.
      EXPECT_EQ(hv.guest_runs[0].script.size(), 320u);
      EXPECT_EQ(hv.guest_runs[0].input, std::string());
      EXPECT_EQ(hv.guest_runs[0].credential.kind,
                hv.guest_needs_admin_password() ? GuestCredential::Kind::kFile : GuestCredential::Kind::kNone);
      if (hv.guest_needs_admin_password()) {
        EXPECT_EQ(hv.guest_runs[0].credential.file, password);
      }
    }
    if (c.inspection == "checked") {
      // Absent tools stay in the entry as false; only the key that is not a tool is left out.
      json want = json::parse(kAllTools);
      want.erase("extra");
      EXPECT_EQ(entry["system_tools"], want);
    } else {
      EXPECT_FALSE(entry.contains("system_tools"));
    }
  }
}

// Six records are written, out of order, and two are listed. The others are passed over silently:
// they neither fail the listing nor cost a status query.
TEST_F(WorkVms, TargetsListTheRecordedVmsInNameOrder) {
  record("b2", "b2");
  record("a1", "a1");
  record("9late", "9late");
  record("has_underscore", "has_underscore");
  record(std::string(41, 'x'), std::string(41, 'x'));
  record("c3", "d4");  // its record names another VM
  hv_.vms["a1"] = {true, std::nullopt, true, Tristate::kYes};
  // d4 is known and running, so if the c3 folder were accepted by its record's name it would show
  // up in the list and in the log.
  hv_.vms["d4"] = {true, std::nullopt, true, Tristate::kYes};
  dir_.write("vm root/vms/a1/admin.dpapi", "x");
  hv_.on_guest("ConvertTo-Json", std::string(kAllTools));

  auto plain = run([](VmContext& vms) { return list_work_targets(vms, std::nullopt); }, root());
  ASSERT_TRUE(plain) << plain.error().message;
  const json& vms = (*plain)["data"]["vms"];
  ASSERT_EQ(vms.size(), 2u) << vms;
  EXPECT_EQ(vms[0], json({{"name", "a1"}, {"running", true}, {"state", "Running"}, {"inspection", "not_checked"}}));
  EXPECT_EQ(vms[1], json({{"name", "b2"}, {"running", false}, {"state", "missing"}, {"inspection", "offline"}}));
  const std::string text = format_work_targets((*plain)["data"]);
  EXPECT_NE(text.find("\nVM a1 (Running): tavrel work targets --vm a1\nVM b2 (missing): offline\nDevelopment: "),
            std::string::npos)
      << text;
  // a1 is running, has its password file and an answer ready, yet a listing that names no VM must
  // not enter a guest.
  EXPECT_TRUE(hv_.guest_runs.empty());
  // One status query per recorded VM and nothing else.
  EXPECT_EQ(hv_.log, (std::vector<std::string>{"status a1", "status b2"}));

  auto checked = run([](VmContext& vms) { return list_work_targets(vms, std::string("a1")); }, root());
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["data"]["vms"][0]["inspection"], "checked");
  // A json object iterates its keys alphabetically, which would put claude first; the text has git
  // first, so it follows an order of its own.
  EXPECT_NE(format_work_targets((*checked)["data"]).find("VM a1 (Running): system PATH: git, claude\n"),
            std::string::npos);
  // Counts both listings: none from the plain one, one from the listing that named a1.
  EXPECT_EQ(hv_.guest_runs.size(), 1u);

  struct Refusal {
    std::optional<fs::path> root;
    std::optional<std::string> vm;
    int code;
    std::string message;
    std::string next;
  };
  // Asking for a VM that is not listed is a usage error, code 2, even where the name differs only
  // in case or a folder of that name exists. Having no VM root at all is a failure, code 1.
  for (const Refusal& r : std::vector<Refusal>{
           {root(), "A1", 2, "Unknown local VM", "tavrel work targets"},
           {root(), "c3", 2, "Unknown local VM", "tavrel work targets"},
           {std::nullopt, std::nullopt, 1, "no cache directory for the VMs: set LOCALAPPDATA or HOME, or TAVREL_VM_DIR",
            ""},
       }) {
    SCOPED_TRACE(r.message);
    auto refused = run([&](VmContext& vms) { return list_work_targets(vms, r.vm); }, r.root);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, r.code);
    EXPECT_EQ(refused.error().message, r.message);
    EXPECT_EQ(refused.error().next.value_or(""), r.next);
  }
}

// With no VM root on disk the listing still succeeds: an empty array in the data, and a hint in
// the text in place of VM lines.
TEST_F(WorkVms, NoRecordedVmSuggestsVmUp) {
  auto none = run([](VmContext& vms) { return list_work_targets(vms, std::nullopt); }, root());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ((*none)["data"]["vms"], json::array());
  EXPECT_NE(format_work_targets((*none)["data"]).find(
                "No local VM yet. Start one with tavrel vm up\nDevelopment: tavrel dev --help   Agents: "),
            std::string::npos);
}

// The verdict is settled in steps: which VM is meant, whether it runs, whether it answers.
// `detail` carries the VM's name, the name that was not found, or the candidates joined as "a1,
// b2".
TEST_F(WorkVms, Readiness) {
  using State = VmReadiness::State;
  struct Case {
    const char* name;
    std::vector<std::string> recorded;
    std::optional<FakeHypervisor::Vm> a1;
    std::optional<std::string> asked;
    State state;
    std::string detail;
  };
  // A name may be left out only when exactly one VM is recorded. An unknown answer counts as
  // ready; only a definite no gives kNotResponding.
  const std::vector<Case> cases = {
      {"nothing recorded", {}, std::nullopt, std::nullopt, State::kNoVm, ""},
      {"nothing recorded, a name given", {}, std::nullopt, "a1", State::kUnknownVm, "a1"},
      {"two recorded, no name", {"a1", "b2"}, std::nullopt, std::nullopt, State::kSeveralVms, "a1, b2"},
      {"a name in another case", {"a1", "b2"}, std::nullopt, "A1", State::kUnknownVm, "A1"},
      {"unknown to the hypervisor", {"a1"}, std::nullopt, std::nullopt, State::kNotRunning, "a1"},
      {"stopped", {"a1"}, FakeHypervisor::Vm{false, {}, true, Tristate::kUnknown}, "a1", State::kNotRunning, "a1"},
      {"not answering", {"a1"}, FakeHypervisor::Vm{true, {}, true, Tristate::kNo}, "a1", State::kNotResponding, "a1"},
      {"answer unknown", {"a1", "b2"}, FakeHypervisor::Vm{true, {}, true, Tristate::kUnknown}, "a1", State::kReady,
       "a1"},
      {"the only one, answering", {"a1"}, FakeHypervisor::Vm{true, {}, true, Tristate::kYes}, std::nullopt,
       State::kReady, "a1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records of the previous case would change how many VMs there are to choose from.
    fs::remove_all(root());
    for (const std::string& name : c.recorded) record(name, name);
    FakeHypervisor hv("hyperv");
    if (c.a1) hv.vms["a1"] = *c.a1;
    const VmReadiness got = read_vm_readiness(hv, root(), c.asked);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.detail, c.detail);
  }
}

TEST_F(WorkVms, GuestSessionChecks) {
  record("dev1", "dev1");
  // Gives the run an ssh on its PATH whatever the machine has installed. The checks pass launch as
  // false, so no sign-in is expected.
  dir_.write("bin/ssh", "#!/bin/sh\nexit 0\n", 0755);
  auto check = [&](const std::string& vm, const std::string& user, const std::string& kind, bool human = false) {
    return run([&](VmContext& vms) { return ssh_into_vm_guest(vms, vm, user, kind, false); }, root(), human);
  };
  // A `code` of 0 marks the case that passes; `message` and `next` are then unused.
  struct Case {
    const char* name;
    std::optional<FakeHypervisor::Vm> vm;
    bool known_hosts;
    std::string vm_name;
    std::string user;
    int code;
    std::string message;
    std::string next;
  };
  const FakeHypervisor::Vm running{true, std::nullopt, true, Tristate::kYes};
  const FakeHypervisor::Vm no_adapter{true, std::nullopt, false, Tristate::kYes};
  // Each refused case departs from the passing one in a single point, so its message can come from
  // that check alone. "AdminIstrator" shows that the administrator's login is refused in any case,
  // while "a.n-n_1" shows that dots, dashes, underscores and digits are allowed within a login.
  const std::vector<Case> cases = {
      {"not recorded", running, true, "dev2", "ann", 5, "no VM named dev2 was made by tavrel vm", "tavrel vm list"},
      {"administrator login", running, true, "dev1", "AdminIstrator", 2, "Choose a personal Windows login.", ""},
      {"login with a space", running, true, "dev1", "ann b", 2, "Choose a personal Windows login.", ""},
      {"login with a backslash", running, true, "dev1", "lab\\ann", 2, "Choose a personal Windows login.", ""},
      {"login that begins with a dash", running, true, "dev1", "-oProxyCommand=x", 2, "Choose a personal Windows login.",
       ""},
      {"unknown to the hypervisor", std::nullopt, true, "dev1", "ann", 5, "dev1 is not running",
       "tavrel vm up --name dev1"},
      {"stopped", FakeHypervisor::Vm{false, {}, true, Tristate::kUnknown}, true, "dev1", "ann", 5,
       "dev1 is not running", "tavrel vm up --name dev1"},
      {"no host key", running, false, "dev1", "ann", 5, "A host-only adapter and a known SSH host key are required.",
       ""},
      {"no host-only adapter", no_adapter, true, "dev1", "ann", 5,
       "A host-only adapter and a known SSH host key are required.", ""},
      {"ready", running, true, "dev1", "a.n-n_1", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hv_.vms.clear();
    if (c.vm) hv_.vms["dev1"] = *c.vm;
    // The VM's folder is kept across the cases, so the key file of the previous one has to go
    // before this case decides whether to write its own.
    fs::remove(vm_dir(root(), "dev1") / "known_hosts");
    if (c.known_hosts) dir_.write("vm root/vms/dev1/known_hosts", "172.31.250.10 ssh-ed25519 AAAA\n");
    auto got = check(c.vm_name, c.user, "claude");
    if (c.code != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_EQ(got.error().next.value_or(""), c.next);
      EXPECT_FALSE(got.error().data.has_value());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ((*got)["data"], json({{"agent", "claude"}, {"launched", false}, {"user", "a.n-n_1"}, {"vm", "dev1"}}));
    // A failed check becomes a JSON null here, which differs from the text and fails the
    // comparison without throwing.
    EXPECT_EQ(check(c.vm_name, c.user, "claude", true).value_or(json()),
              "a.n-n_1 on dev1: choose a worktree in Windows with --launch. SSH sign-in has not "
              "been tested.\n");
  }

  // A host-key path holding what ssh would fill in (a token, a variable) is refused before the
  // VM is asked anything.
  fs::path from = root();
  // dev1's folder, with the known_hosts of the last case, moves from one root to the next, and
  // `from` remembers where it is. Afterwards root() no longer holds dev1, so checks that need it
  // there belong above this loop.
  for (const std::string folder : {"vm%root", "vm$root", "vm${HOME}root"}) {
    SCOPED_TRACE(folder);
    hv_.log.clear();
    const fs::path odd = dir_.file(folder);
    // The rename needs its target's parent to exist.
    fs::create_directories(odd / "vms");
    fs::rename(vm_dir(from, "dev1"), vm_dir(odd, "dev1"));
    from = odd;
    auto refused = run([&](VmContext& vms) { return ssh_into_vm_guest(vms, "dev1", "ann", "claude", false); }, odd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Invalid VM host key path.");
    EXPECT_TRUE(hv_.log.empty());
  }
}

// A login given after --user that looks like an option is still the login: the session's own
// check refuses it with its words, not the grammar as a missing value.
TEST(WorkSessionGrammar, ALoginThatLooksLikeAnOptionReachesItsCheck) {
  grammar::Command work("work", "Worktrees");
  // The grammar must be filled in before `work` is moved into the root command.
  add_work_grammar(work);
  grammar::Command root("tavrel");
  root.with_subcommand(std::move(work));
  grammar::Parsed parsed;
  const std::vector<std::string> args{"work", "session", "--agent", "claude", "--vm", "dev1", "--user", "-oProxyCommand=x"};
  // parse returns a value only when it refuses the arguments, so an empty result means they were
  // accepted.
  ASSERT_FALSE(grammar::parse(root, args, parsed).has_value());
  const WorkCmd cmd = parse_work_command(*parsed.matches.subcommand());
  // Guards the std::get below, which would throw if the command held something other than session
  // arguments.
  ASSERT_TRUE(cmd.sub && std::holds_alternative<SessionArgs>(*cmd.sub));
  EXPECT_EQ(std::get<SessionArgs>(*cmd.sub).user, "-oProxyCommand=x");
}

}  // namespace
}  // namespace tavrel
