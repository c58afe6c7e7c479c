// `vm connect`: the plan for each client (shown commands, what the programs receive, the
// answer), the checks before anything starts, the launch of the planned commands and the
// summary. No Remote Desktop or SSH client really runs: the runner is scripted.

#include "cli/src/vm/front/vm_connect.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/front/vm_command.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/powershell_capture.hpp"
#include "testing/vm_fake/vm_world.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

// Exactly 64 digits, the only length a pin is accepted at, and already lower case, so a file
// holding 64 'A's has to be read back as this same value.
const std::string kPin(64, 'a');
// The key ends in the guest's address, the same text mstsc gets after /v:, because mstsc looks up
// its per-server values under the server's name. The path holds spaces, so the shown commands
// below put it in quotes with its backslashes left single.
const std::string kKey = "HKCU\\Software\\Microsoft\\Terminal Server Client\\Servers\\172.31.250.10";

// A VM here has three independent parts: its record on disk (record), the files kept beside it
// (keep) and its running state (an entry in world_.domains). Tests set up only the parts they
// need, then call plan, which can be repeated on the same state.
class VmConnectTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return env_.home() / "vms-root"; }
  // Makes the VM known but not running. The hypervisor named in the record fits host_, which is
  // built with false; the Hyper-V test pairs true with "hyperv".
  void record(const std::string& name) {
    env_.temp().write("home/vms-root/vms/" + name + "/vm.json",
                      json{{"name", name}, {"variant", "v"}, {"hypervisor", "libvirt"}, {"base", "/b"}, {"overlay", "/o"},
                           {"memory_mib", 1}, {"cpus", 1}}
                          .dump());
  }
  // Writes the text as given, line ends included, so tests can check what the reader trims. Mode
  // 0600 leaves the file to its owner alone.
  void keep(const std::string& name, const std::string& file, const std::string& text) {
    env_.temp().write("home/vms-root/vms/" + name + "/" + file, text, 0600);
  }

  // Builds the whole context anew for each call and drops it on return, so nothing in the returned
  // plan may point into it.
  std::expected<ConnectPlan, CommandError> plan(SshAccess access, ConnectArgs args, bool start) {
    Output output(out_, err_, true);
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{host_.fake.clock, host_.fake.runner, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    VmContext vm{ctx, root(), host_.fake.vm, *host_.hypervisor};
    return connect_to_vm(vm, access, args, start);
  }

  // The finder copies the list, so it stays valid inside a Case after this call. It compares whole
  // names: a list with only "xfreerdp3" does not answer for "xfreerdp".
  static SshAccess with(std::vector<std::string> found, bool windows = false,
                        std::optional<std::filesystem::path> key = std::nullopt) {
    return SshAccess{std::move(key),
                     [found](std::string_view p) { return std::find(found.begin(), found.end(), p) != found.end(); },
                     windows};
  }

  testing::EnvBuilder env_;
  testing::HostedVmWorld host_{false};
  // Bound to host_, so it has to stay declared below it: members are initialised in the order of
  // declaration.
  testing::VmWorld& world_ = host_.world;
  StringWriter out_;
  StringWriter err_;
};

// Each case plans with start false while no VM runs and no password is kept, which shows that
// neither is needed for --print. The whole answer is compared, so an extra or missing field fails
// the case.
TEST_F(VmConnectTest, PlansEachClientWithoutShowingThePassword) {
  struct Case {
    const char* label;
    SshAccess access;
    bool powershell;
    std::optional<std::string> pin_file;
    std::vector<std::string> steps;
    json extra;  // "pinned" and "next" as the answer carries them; null: neither
  };
  // Each VM has its own known_hosts in its folder, so ssh never mixes a guest's host key with
  // those in the person's own file.
  const std::string known_hosts = (root() / "vms" / "dev1" / "known_hosts").string();
  // The finders list more than one client to fix the preference: xfreerdp3, then xfreerdp, then
  // remmina. A pin of 64 'A's plus a line end counts and gives mstsc four steps; without a pin the
  // CertHash step goes and three remain. A pin of 63 digits counts as none, so xfreerdp3 falls
  // back to /cert:tofu. With xfreerdp, remmina and ssh the answer has no "pinned" at all, even
  // when a pin is kept.
  const Case cases[] = {
      {"mstsc with an upper-case pin",
       with({}, true),
       false,
       std::string(64, 'A') + "\r\n",
       {"powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand <script> <<< <hidden>",
        "reg add \"" + kKey + "\" /v CertHash /t REG_BINARY /d " + kPin + " /f",
        "reg add \"" + kKey + "\" /v UsernameHint /t REG_SZ /d Administrator /f", "mstsc /v:172.31.250.10"},
       {{"pinned", true}}},
      {"mstsc without a pin",
       with({}, true),
       false,
       std::nullopt,
       {"powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand <script> <<< <hidden>",
        "reg add \"" + kKey + "\" /v UsernameHint /t REG_SZ /d Administrator /f", "mstsc /v:172.31.250.10"},
       {{"pinned", false}, {"next", "tavrel vm up --name dev1"}}},
      {"xfreerdp3 pinned",
       with({"xfreerdp3", "xfreerdp", "remmina"}),
       false,
       kPin,
       {"xfreerdp3 /from-stdin:force /cert:fingerprint:sha256:" + kPin +
        " /dynamic-resolution +clipboard /v:172.31.250.10 /u:Administrator <<< <hidden>"},
       {{"pinned", true}}},
      {"xfreerdp3 with a 63-digit pin",
       with({"xfreerdp3"}),
       false,
       std::string(63, 'a'),
       {"xfreerdp3 /from-stdin:force /cert:tofu /dynamic-resolution +clipboard /v:172.31.250.10 /u:Administrator "
        "<<< <hidden>"},
       {{"pinned", false}, {"next", "tavrel vm up --name dev1"}}},
      {"xfreerdp never pins",
       with({"xfreerdp", "remmina"}),
       false,
       kPin,
       {"xfreerdp /from-stdin:force /cert:tofu /dynamic-resolution +clipboard /v:172.31.250.10 /u:Administrator "
        "<<< <hidden>"},
       nullptr},
      {"remmina", with({"remmina"}), false, kPin, {"remmina -c rdp://Administrator@172.31.250.10"}, nullptr},
      {"powershell without a device key",
       with({"ssh"}),
       true,
       kPin,
       // The file's name quoted for ssh (a home may hold a space), then for the shown command.
       {"ssh -t -o StrictHostKeyChecking=accept-new -o \"UserKnownHostsFile=\\\"" + known_hosts +
        "\\\"\" Administrator@172.31.250.10 powershell -NoLogo"},
       nullptr},
      {"powershell with a device key",
       with({"ssh"}, false, "/k/id"),
       true,
       std::nullopt,
       {"ssh -t -i /k/id -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new -o \"UserKnownHostsFile=\\\"" +
        known_hosts + "\\\"\" Administrator@172.31.250.10 powershell -NoLogo"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    record("dev1");
    // The folder is reused by all cases, so a pin left by the one before would turn "mstsc without
    // a pin" into a pinned plan.
    std::filesystem::remove(root() / "vms" / "dev1" / "rdp.sha256");
    if (c.pin_file) keep("dev1", "rdp.sha256", *c.pin_file);
    // No name is given, so the only recorded VM, dev1, has to be picked.
    auto got = plan(c.access, ConnectArgs{std::nullopt, false, c.powershell, true}, false);
    ASSERT_TRUE(got) << got.error().message;
    // "command" is the last step, the client itself; the steps before it only prepare the
    // connection.
    json want{{"name", "dev1"},
              {"address", "172.31.250.10"},
              {"user", "Administrator"},
              {"port", c.powershell ? 22 : 3389},
              {"mode", c.powershell ? "powershell" : "rdp"},
              {"command", c.steps.back()},
              {"steps", c.steps}};
    // A case with nullptr holds a JSON null, and update throws on an argument that is not an
    // object.
    if (c.extra.is_object()) want.update(c.extra);
    EXPECT_EQ(got->data, want);
  }
  EXPECT_TRUE(world_.operations.empty());  // --print asks nothing of the VM
}

TEST_F(VmConnectTest, TheProgramsReceiveThePasswordThePlanHides) {
  // The space in the user name shows how each client's form treats it: kept as it is inside
  // PowerShell's single quotes, written %20 in remmina's address.
  ConnectFacts facts{"dev1", "172.31.250.10", "Admin istrator", std::nullopt};
  const SshTarget target{std::nullopt, "/k"};
  auto mstsc = connect_commands(false, facts, InputSecret("p@ss"), RdpClient{RdpClient::Kind::kMstsc, "mstsc"}, target).value();
  // The credential is saved from PowerShell's standard input, as data: the password is on no
  // command line and nowhere in the script, which script block logging would keep.
  EXPECT_EQ(command_text(mstsc[0]),
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand <script> <<< <hidden>");
  // The quote would end a single-quoted PowerShell string and the line feed would split a line,
  // were the password put in the script. A value added here must not occur in the script by
  // chance: "pass" would be found inside $password and fail the search.
  for (const std::string password : {"p@ss", "it's", "a\nb"}) {
    SCOPED_TRACE(password);
    const auto planned = connect_commands(false, facts, InputSecret(password), RdpClient{RdpClient::Kind::kMstsc, "mstsc"}, target).value();
    EXPECT_EQ(planned[0].stdin_text, InputSecret(password));
    std::vector<std::string> args;
    // joined() gives what the program receives; the shown form has only "<script>" in that place
    // and could not be decoded.
    for (const CommandArg& arg : planned[0].args) args.push_back(arg.joined());
    const auto script = testing::decode_encoded_command(args);
    ASSERT_TRUE(script) << args.back();
    EXPECT_EQ(script->find(password), std::string::npos) << *script;
    // The script decodes the input bytes as UTF-8 itself, so a password with other than ASCII
    // characters does not depend on the console's code page.
    EXPECT_NE(script->find("$password = [Text.Encoding]::UTF8.GetString($bytes.ToArray())"), std::string::npos) << *script;
    // TERMSRV/ followed by the server is the name under which Windows' Remote Desktop client looks
    // for a saved credential, so the address must be the one mstsc is given.
    EXPECT_NE(script->find("[TavrelRdpCredential]::Save('TERMSRV/172.31.250.10', 'Admin istrator', $password)"),
              std::string::npos) << *script;
  }
  auto remmina = connect_commands(false, facts, InputSecret("p@ss"), RdpClient{RdpClient::Kind::kRemmina, "remmina"}, target).value();
  // args[0] is "-c"; the address follows as one argument, with no password part between the user
  // and the @.
  EXPECT_EQ(remmina[0].args[1].joined(), "rdp://Admin%20istrator@172.31.250.10");  // remmina asks for it
  EXPECT_FALSE(remmina[0].stdin_text);
  auto freerdp = connect_commands(false, facts, InputSecret("p@ss"), RdpClient{RdpClient::Kind::kXfreerdp, "xfreerdp3"}, target).value();
  EXPECT_EQ(freerdp[0].stdin_text, InputSecret("p@ss"));
  // An argument with a space is shown in double quotes, and the quotes inside it get a backslash:
  // say "hi" becomes "say \"hi\"".
  PlannedCommand quoted{"x", {CommandArg::plain("say \"hi\"")}, std::nullopt, RunMode::kWait};
  EXPECT_EQ(command_text(quoted), "x \"say \\\"hi\\\"\"");
}

// Each case breaks one condition and compares the code, message and next step as one line,
// "E<code>: <message> | <next>".
TEST_F(VmConnectTest, RefusesBeforeAnythingStarts) {
  struct Case {
    const char* label;
    std::vector<std::string> vms;
    std::optional<std::string> name;
    SshAccess access;
    bool powershell;
    bool start;
    bool running;
    std::optional<std::string> password;
    std::string want;
  };
  // The two VMs are recorded as b, a and must be named in sorted order. A missing client is
  // refused even when start is false, and having ssh does not help a Remote Desktop connection.
  // The "not running" case does keep a password and the "no kept password" case does run, so each
  // can fail for its own reason only.
  const Case cases[] = {
      {"no VM", {}, std::nullopt, with({"ssh"}), true, false, false, std::nullopt, "E5: no VM yet | tavrel vm up"},
      {"two VMs", {"b", "a"}, std::nullopt, with({"ssh"}), true, false, false, std::nullopt,
       "E2: several VMs (a, b): name one | tavrel vm connect <name>"},
      {"unknown name", {"a"}, "x", with({"ssh"}), true, false, false, std::nullopt,
       "E5: no VM named x was made by tavrel vm | tavrel vm list"},
      {"no ssh, even with --print", {"a"}, std::nullopt, with({}), true, false, false, std::nullopt,
       "E6: no ssh client found | install the OpenSSH client: `sudo dnf install openssh-clients` or `sudo apt install "
       "openssh-client`"},
      {"no Remote Desktop client", {"a"}, std::nullopt, with({"ssh"}), false, false, false, std::nullopt,
       "E6: no Remote Desktop client found (xfreerdp3, xfreerdp or remmina) | install one: Fedora `sudo dnf install "
       "freerdp`, Debian or Ubuntu `sudo apt install freerdp3-x11` (or freerdp2-x11), Arch `sudo pacman -S freerdp`; "
       "or use tavrel vm connect --powershell"},
      {"not running", {"a"}, std::nullopt, with({"remmina"}), false, true, false, "pw",
       "E5: a is not running | tavrel vm up --name a"},
      {"no kept password", {"a"}, std::nullopt, with({"remmina"}), false, true, true, std::nullopt,
       "E6: a has no Administrator password kept on this PC | tavrel vm up --name a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Records and domains of the case before must go: a leftover b would make the later cases with
    // a alone fail with "several VMs".
    std::filesystem::remove_all(root());
    world_.domains.clear();
    for (const std::string& vm : c.vms) {
      record(vm);
      // An entry with default values counts as running; the "no kept password" case relies on it
      // to get past that check.
      if (c.running) world_.domains[vm] = {};
      if (c.password) keep(vm, "admin.password", *c.password);
    }
    auto got = plan(c.access, ConnectArgs{c.name, false, c.powershell, !c.start}, c.start);
    ASSERT_FALSE(got);
    EXPECT_EQ("E" + std::to_string(got.error().code) + ": " + got.error().message + " | " + got.error().next.value_or(""),
              c.want);
  }
}

TEST_F(VmConnectTest, AStartedConnectionReadsTheKeptPasswordWithoutItsLineEnd) {
  record("dev1");
  keep("dev1", "admin.password", "s3cret\r\n");
  world_.domains["dev1"] = {};
  // With neither rdp nor powershell set the connection is Remote Desktop, as the choice of
  // xfreerdp3 shows.
  auto got = plan(with({"xfreerdp3"}), ConnectArgs{}, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->commands[0].stdin_text, InputSecret("s3cret"));
  // Searching the dumped text covers every field of the answer, including the shown steps.
  EXPECT_EQ(got->data.dump().find("s3cret"), std::string::npos);
}

// On Hyper-V the kept Administrator password is the protected text itself (the rotation keeps it
// so), not the base64 of bytes that other kept secrets are: it is read as such a password.
TEST(VmConnectHyperV, AStartedConnectionReadsTheRotatedPassword) {
  testing::EnvBuilder env;
  testing::HostedVmWorld host{true};
  // The characters _ and - are outside the standard base64 alphabet, so a reader that took this
  // password for base64 of bytes could not give it back.
  const std::string password = "Rt7_x-QaB3-";
  // The host can hand the password over as base64 or, in the next answer, as plain text. Both
  // answers end in a line break, which must not become part of the password compared at the end.
  host.world.host("ToBase64String([Text.Encoding]::UTF8.GetBytes($plain))",
                  FakeAnswer::ok(base64_encode(password) + "\r\n"));
  host.world.host("SecureStringToBSTR($s))", FakeAnswer::ok(password + "\r\n"));
  host.world.domains["dev1"] = {};
  env.temp().write("home/vms-root/vms/dev1/vm.json",
                   json{{"name", "dev1"}, {"variant", "v"}, {"hypervisor", "hyperv"}, {"base", "/b"}, {"overlay", "/o"},
                        {"memory_mib", 1}, {"cpus", 1}}
                       .dump());
  // Hyper-V keeps the password in admin.dpapi, where the libvirt tests above use admin.password.
  env.temp().write("home/vms-root/vms/dev1/admin.dpapi", "01000000d08c9ddf0115d1118c7a00c04fc297eb", 0600);
  StringWriter out, err;
  Output output(out, err, true);
  const Env built = env.build();
  const auto config = env.config_dir();
  Services services{host.fake.clock, host.fake.runner, curl_client_factory()};
  RunContext ctx{output, built, config, services};
  VmContext vm{ctx, env.home() / "vms-root", host.fake.vm, *host.hypervisor};
  // The finder knows no program at all, yet the plan succeeds: on Windows mstsc is used without
  // being looked for.
  SshAccess access{std::nullopt, [](std::string_view) { return false; }, true};
  auto got = connect_to_vm(vm, access, ConnectArgs{}, true);
  ASSERT_TRUE(got) << got.error().message;
  // The first command is the PowerShell step that saves the credential, so the password is its
  // input and not that of mstsc.
  EXPECT_EQ(got->commands[0].stdin_text, InputSecret(password));
}

// The warning has to name the file the person can open, without its content.
TEST_F(VmConnectTest, RemminaIsToldWhereThePasswordIsKeptNotThePassword) {
  record("dev1");
  keep("dev1", "admin.password", "s3cret\n");
  world_.domains["dev1"] = {};
  auto got = plan(with({"remmina"}), ConnectArgs{}, true);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->warning);
  EXPECT_NE(got->warning->find("admin.password"), std::string::npos) << *got->warning;
  EXPECT_EQ(got->warning->find("s3cret"), std::string::npos);
  // Only the client differs from the plan above; the VM and its kept password are the same.
  auto xfreerdp = plan(with({"xfreerdp3"}), ConnectArgs{}, true);
  ASSERT_TRUE(xfreerdp);
  EXPECT_FALSE(xfreerdp->warning);  // it gets the password itself
}

// Only the answer to cmdkey changes between cases. It is the waited command, so its failure must
// keep the later programs from starting.
TEST(RunPlannedCommands, StopsAtTheFirstFailureAndAnswersTheInteractiveExitCode) {
  const PlannedCommand wait{"cmdkey", {CommandArg::hidden("/pass:", "pw", "")}, std::nullopt, RunMode::kWait};
  const PlannedCommand detached{"xfreerdp3", {CommandArg::plain("/v:x")}, InputSecret("pw"), RunMode::kDetached};
  const PlannedCommand interactive{"ssh", {CommandArg::plain("-t")}, std::nullopt, RunMode::kInteractive};
  struct Case {
    const char* label;
    std::vector<PlannedCommand> commands;
    FakeAnswer cmdkey;
    std::string want;  // the exit code, or the failure
    std::vector<std::string> programs;
  };
  const Case cases[] = {
      {"all run", {wait, detached, interactive}, FakeAnswer::ok(), "code 3", {"cmdkey", "xfreerdp3", "ssh"}},
      {"no interactive", {wait, detached}, FakeAnswer::ok(), "none", {"cmdkey", "xfreerdp3"}},
      {"a waited failure stops the run", {wait, detached}, FakeAnswer::exit(5), "cmdkey failed (exit 5)", {"cmdkey"}},
      {"a program that cannot start", {wait}, FakeAnswer::not_started("Permission denied"),
       "cmdkey did not start: Permission denied", {"cmdkey"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeRunner runner;
    // The runner is told the joined argument, "/pass:pw": the hidden form is for display and must
    // never reach a program.
    runner.on("cmdkey", {"/pass:pw"}, c.cmdkey);
    runner.on("xfreerdp3", {"/v:x"}, FakeAnswer::ok());
    // Exit code 3 from an interactive program is a result and not a failure, so the run succeeds
    // and hands it on.
    runner.on("ssh", {"-t"}, FakeAnswer::exit(3));
    auto done = run_planned_commands(runner, c.commands);
    // Two layers are unwrapped: done tells success from failure, *done whether an interactive
    // command ran, and **done is its exit code.
    EXPECT_EQ(done ? (*done ? "code " + std::to_string(**done) : "none") : done.error().message, c.want);
    std::vector<std::string> programs;
    for (const auto& call : runner.calls()) programs.push_back(call.program);
    // Comparing the whole list checks the order as well as the stop; a program that could not
    // start is still among the calls.
    EXPECT_EQ(programs, c.programs);
    for (const auto& call : runner.calls()) {
      if (call.program == "xfreerdp3") {
        // The secret "pw" arrives as a full line, with a line feed the plan does not hold, since
        // the client reads its password by line.
        EXPECT_EQ(call.stdin_bytes, "pw\n");  // the password, on standard input only
      }
    }
  }
}

// The summary must cope with any JSON, since it reads the plan's fields without a fixed type
// behind them.
TEST(ConnectionSummary, FirstLineStepsAndThePinLine) {
  struct Case {
    const char* label;
    json plan;
    bool launched;
    std::string want;
  };
  // The "next" line depends on a text under "next", so a number there is skipped. From an empty
  // array the name, address and user come out empty and the port as null, and a mode other than
  // "rdp" is worded as PowerShell over SSH. The launched flag chooses only between "connecting"
  // and "not started".
  const Case cases[] = {
      {"not started and not pinned",
       {{"name", "dev"}, {"address", "172.31.250.10"}, {"port", 3389}, {"user", "Administrator"}, {"mode", "rdp"},
        {"steps", {"mstsc /v:172.31.250.10"}}, {"pinned", false}, {"next", "tavrel vm up --name dev"}},
       false,
       "dev (not started): Remote Desktop to 172.31.250.10:3389 as Administrator\n  mstsc /v:172.31.250.10\n"
       "next: tavrel vm up --name dev\n"},
      {"pinned", {{"name", "dev"}, {"address", "a"}, {"port", 3389}, {"user", "u"}, {"mode", "rdp"}, {"pinned", true}},
       true, "dev (connecting): Remote Desktop to a:3389 as u\n"},
      {"connecting over ssh, a next that is no text",
       {{"name", "dev"}, {"address", "a"}, {"port", 22}, {"user", "u"}, {"mode", "powershell"}, {"next", 5}}, true,
       "dev (connecting): PowerShell over SSH to a:22 as u\n"},
      {"not an object", json::array(), false, " (not started): PowerShell over SSH to :null as \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(render_connection_summary(c.plan, c.launched), c.want);
  }
}

}  // namespace
}  // namespace tavrel
