// The scripted VM world: libvirt's state machine and Hyper-V's marker rules.

#include "testing/vm_fake/vm_world.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hyperv_scripts.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel::testing {

namespace {

FakeAnswer json_answer(const nlohmann::json& value) { return FakeAnswer::ok(value.dump()); }

// Shared by the agent and the virsh verbs for a name that is not in `domains`.
const FakeAnswer kNoDomain = FakeAnswer::exit(1, "", "error: failed to get domain");

// The VM a Hyper-V script is about: the first single-quoted literal after "$name = " or
// "-Name ", with doubled quotes undone.
std::optional<std::string> script_vm_name(const std::string& script) {
  // The markers are tried in this order, so "$name = '" wins even when "-Name '" stands earlier in
  // the script. A literal that never closes yields no name and the next marker is tried.
  for (std::string_view marker : {"$name = '", "-Name '"}) {
    auto at = script.find(marker);
    if (at == std::string::npos) continue;
    std::string name;
    for (std::size_t i = at + marker.size(); i < script.size(); ++i) {
      if (script[i] != '\'') {
        name += script[i];
      } else if (i + 1 < script.size() && script[i + 1] == '\'') {
        // A doubled quote is one quote of the name: 'a''b' gives a'b. The extra step keeps its
        // second half from ending the literal.
        name += '\'';
        ++i;
      } else {
        return name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Members initialise in declaration order, `system_` before `env_`, so `env` reaches `system_`
// intact and is moved from only afterwards. Swapping the two declarations would break that.
WorldVmRunner::WorldVmRunner(FakeRunner& runner, FakeClock& clock,
                             std::shared_ptr<std::map<std::filesystem::path, std::string>> files, EnvPairs env)
    : runner_(runner), clock_(clock), files_(std::move(files)), system_(runner, clock, env, fake_guest_agents(runner)), env_(std::move(env)) {}

std::optional<CapturedOutput> WorldVmRunner::run_program(std::string_view program, const std::vector<std::string>& args,
                                                         const std::optional<std::string>& input,
                                                         std::size_t max_output) {
  return system_.run_program(program, args, input, max_output);
}
std::unique_ptr<ChildDialogue> WorldVmRunner::start_dialogue(std::string_view program, const std::vector<std::string>& args) {
  return system_.start_dialogue(program, args);
}
bool WorldVmRunner::program_exists(std::string_view name) { return system_.program_exists(name); }
// The map is matched by exact path and shared with the world, so a file a test adds after the
// runner was made is still found.
std::optional<std::string> WorldVmRunner::read_file(const std::filesystem::path& path) {
  if (auto it = files_->find(path); it != files_->end()) return it->second;
  return system_.read_file(path);
}
void WorldVmRunner::sleep(std::chrono::milliseconds duration) { system_.sleep(duration); }
std::chrono::steady_clock::time_point WorldVmRunner::steady_now() { return system_.steady_now(); }
std::expected<std::unique_ptr<GuestAgentLink>, std::string> WorldVmRunner::open_guest_agent(std::string_view uri,
                                                                                           std::string_view name) {
  return system_.open_guest_agent(uri, name);
}
// The copy keeps the same fake runner, clock and file map, so its calls are answered by the same
// rules. The new pairs go after the old ones, and a repeated name stays in the list twice.
std::unique_ptr<VmRunner> WorldVmRunner::with_env(const EnvPairs& pairs) {
  EnvPairs all = env_;
  all.insert(all.end(), pairs.begin(), pairs.end());
  return std::make_unique<WorldVmRunner>(runner_, clock_, files_, std::move(all));
}

// The handlers installed here capture `this`, so the world must stay at its address for as long as
// the runner may call them. The meminfo figures are in kB: 64 GiB in total, 32 GiB available.
VmWorld::VmWorld(FakeRunner& runner, bool hyperv) {
  (*files)["/proc/meminfo"] = "MemTotal:       67108864 kB\nMemAvailable:   33554432 kB\n";
  (*files)["/sys/class/net/virbr-tavrel/address"] = "52:54:00:aa:bb:cc\n";
  auto any = [](const FakeCall&) { return true; };
  if (hyperv) {
    runner.add_program("powershell.exe", "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
    runner.on_respond("powershell.exe", any, [this](const FakeCall& call) { return powershell(call); });
    return;
  }
  for (const char* program : {"virsh", "virt-install", "qemu-img"}) runner.add_program(program, std::string("/usr/bin/") + program);
  runner.on_respond("virsh", any, [this](const FakeCall& call) { return virsh(call); });
  runner.on_respond("qemu-img", any, [](const FakeCall&) { return FakeAnswer::ok(); });
  // The site answers this PC's HTTPS requests (the site steps' probes).
  runner.add_program("curl", "/usr/bin/curl");
  runner.on_respond("curl", any, [](const FakeCall&) { return FakeAnswer::ok("HTTP/2 200\n"); });
  // A refusal returns before the table is touched. Otherwise the word after "--name" becomes a
  // domain copied from `made`, replacing one of the same name; the loop stops one short of the end
  // so that word exists.
  runner.on_respond("virt-install", any, [this](const FakeCall& call) {
    if (refuse_install) return FakeAnswer::exit(1, "", *refuse_install);
    for (std::size_t i = 0; i + 1 < call.args.size(); ++i)
      if (call.args[i] == "--name") domains[call.args[i + 1]] = made;
    return FakeAnswer::ok();
  });
}

// Rules are tried in the order they were added, so a narrow marker must come before a broader one
// that would also match. Returns the world so calls can be chained.
VmWorld& VmWorld::guest(std::string marker, std::string out, int code, std::optional<int> times) {
  guest_rules_.push_back({std::move(marker), FakeAnswer::exit(code, std::move(out)), times});
  return *this;
}

// Only `powershell` reads these rules, so they have no effect in a libvirt world.
VmWorld& VmWorld::host(std::string marker, FakeAnswer answer, std::optional<int> times) {
  host_rules_.push_back({std::move(marker), std::move(answer), times});
  return *this;
}

std::vector<VmWorld::GuestRun> VmWorld::runs_with(std::string_view marker) const {
  std::vector<GuestRun> out;
  for (const auto& run : guest_runs)
    if (run.script.find(marker) != std::string::npos) out.push_back(run);
  return out;
}

// The first rule that matches and is not used up answers. With a rule for "x" given once and then
// an unlimited one for "x", the first call gets the first answer and later calls the second; added
// the other way round, the limited rule would never be reached.
std::optional<FakeAnswer> VmWorld::take(std::vector<Rule>& rules, const std::string& script) {
  for (auto& rule : rules) {
    if (script.find(rule.marker) == std::string::npos || (rule.remaining && *rule.remaining <= 0)) continue;
    if (rule.remaining) --*rule.remaining;
    return rule.answer;
  }
  return std::nullopt;
}

// Host rules come first so a test can override the VM table, and the table comes before the guest
// rules. Only scripts that get past both are recorded in `guest_runs`; one that no rule matches is
// recorded too and succeeds.
FakeAnswer VmWorld::powershell(const FakeCall& call) {
  auto script = decode_encoded_command(call.args);
  if (!script) return FakeAnswer::exit(1, "", "not an encoded command");
  if (auto answer = take(host_rules_, *script)) return *answer;
  if (auto answer = hyperv_vm_script(*script)) return *answer;
  if (auto answer = take(guest_rules_, *script)) {
    guest_runs.push_back({*script, call.stdin_bytes});
    return *answer;
  }
  guest_runs.push_back({*script, call.stdin_bytes});
  return FakeAnswer::ok();
}

// Takes the decoded script and compares it whole with what the host's own builders produce, so the
// fake follows a change in a builder but does not recognise a script with text added. None sends
// the caller on to the guest rules.
std::optional<FakeAnswer> VmWorld::hyperv_vm_script(const std::string& encoded) {
  // Every host script begins with the progress preference; the host's own scripts compared here
  // do not.
  constexpr std::string_view kPreamble = "$ProgressPreference = 'SilentlyContinue'\n";
  std::string script = encoded.starts_with(kPreamble) ? encoded.substr(kPreamble.size()) : encoded;
  if (script == hyperv::restart_probe_script()) {
    if (!restart_reasons) return std::nullopt;
    operations.push_back("restart probe");
    return json_answer(*restart_reasons);
  }
  // The builders need the VM's name, so it is read out of the script first and the candidate
  // scripts are then rebuilt with it.
  auto name = script_vm_name(script);
  if (!name) return std::nullopt;
  auto vm = domains.find(*name);
  if (script == hyperv::status_script(*name)) {
    operations.push_back("status " + *name);
    if (vm == domains.end()) return FakeAnswer::ok();  // the script prints nothing for an unknown VM
    const Domain& d = vm->second;
    // Any state other than "running" is reported as Off, "paused" included.
    const bool running = d.state == "running";
    nlohmann::json ips = d.ipv4 ? nlohmann::json::array({*d.ipv4, "fe80::1"}) : nlohmann::json::array();
    return json_answer({{"state", running ? "Running" : "Off"}, {"responding", d.responding}, {"ips", ips}});
  }
  if (script == hyperv::shutdown_script(*name)) {
    // Recorded before the checks, so attempts on an unknown VM and refused ones show in
    // `operations` too.
    operations.push_back("shutdown " + *name);
    if (vm == domains.end())
      return FakeAnswer::exit(1, "", "Get-VM : Hyper-V was unable to find a virtual machine with name \"" + *name + "\".");
    if (refuse_shutdown.contains(*name)) return FakeAnswer::exit(1, "", "Stop-VM : The operation failed.");
    vm->second.state = "shut off";
    return FakeAnswer::ok();
  }
  if (script == hyperv::disable_autostart_script(*name)) {
    operations.push_back("autostart off " + *name);
    if (vm == domains.end()) return FakeAnswer::exit(1, "", "Set-VM : Hyper-V was unable to find a virtual machine with name \"" + *name + "\".");
    vm->second.autostart = false;
    return FakeAnswer::ok();
  }
  if (script == hyperv::remove_vm_script(*name)) {
    operations.push_back("remove " + *name);
    // Removing an unknown VM succeeds, unlike shutting it down or turning its autostart off.
    if (vm != domains.end()) domains.erase(vm);
    return FakeAnswer::ok();
  }
  return std::nullopt;
}

// Answers one guest agent message, whether it came as virsh arguments or through virsh's shell. A
// domain that is not running, or whose `agent` is false, fails before the message is read.
FakeAnswer VmWorld::agent(const std::string& domain, const std::string& message, const std::optional<std::string>& input) {
  auto it = domains.find(domain);
  if (it == domains.end()) return kNoDomain;
  if (it->second.state != "running" || !it->second.agent)
    return FakeAnswer::exit(1, "", "error: Guest agent is not responding");
  // Parsing does not throw here: malformed text leaves `execute` empty and falls through to the
  // empty answer at the end.
  auto request = nlohmann::json::parse(message, nullptr, false);
  const std::string execute = request.is_object() ? request.value("execute", "") : "";
  if (execute == "guest-ping") return json_answer({{"return", nlohmann::json::object()}});
  if (execute == "guest-network-get-interfaces") {
    nlohmann::json addresses = nlohmann::json::array();
    if (it->second.ipv4) addresses.push_back({{"ip-address-type", "ipv4"}, {"ip-address", *it->second.ipv4}, {"prefix", 24}});
    return json_answer({{"return", nlohmann::json::array({{{"name", "Ethernet"}, {"ip-addresses", addresses}}})}});
  }
  if (execute == "guest-exec") {
    const auto& args = request["arguments"]["arg"];
    std::vector<std::string> words;
    for (const auto& word : args) words.push_back(word.get<std::string>());
    std::string script = decode_encoded_command(words).value_or("");
    // Input carried in the message as base64 replaces whatever came on standard input.
    std::optional<std::string> data = input;
    if (request["arguments"].contains("input-data"))
      data = base64_decode(request["arguments"]["input-data"].get<std::string>()).value_or("");
    guest_runs.push_back({script, data});
    // The rule is used up here, when the script starts, not when its status is asked. The answer
    // is kept under a new pid (100, then 101), so polling repeatedly gives the same result without
    // spending another use.
    FakeAnswer answer = take(guest_rules_, script).value_or(FakeAnswer::ok());
    const std::int64_t pid = next_pid_++;
    execs_[pid] = answer;
    return json_answer({{"return", {{"pid", pid}}}});
  }
  if (execute == "guest-exec-status") {
    const std::int64_t pid = request["arguments"]["pid"].get<std::int64_t>();
    auto found = execs_.find(pid);
    if (found == execs_.end()) return FakeAnswer::exit(1, "", "error: no such process");
    // A script has finished by its first status request; both outputs travel as base64, as the
    // agent protocol has them.
    return json_answer({{"return",
                         {{"exited", true},
                          {"exitcode", found->second.exit_code},
                          {"out-data", base64_encode(found->second.stdout_text)},
                          {"err-data", base64_encode(found->second.stderr_text)}}}});
  }
  return json_answer({{"return", nlohmann::json::object()}});
}

FakeAnswer VmWorld::virsh(const FakeCall& call) {
  std::vector<std::string> args = call.args;
  // Drops "-c" and the connection URI so that the verb is the first word.
  if (args.size() >= 2 && args[0] == "-c") args.erase(args.begin(), args.begin() + 2);
  if (auto echoed = virsh_shell_echo(call)) return *echoed;
  if (args.empty() && call.stdin_bytes) {
    // "qemu-agent-command <domain> '<message>'" on virsh's own command line.
    const std::string& line = *call.stdin_bytes;
    const auto first = line.find('\'');
    const auto last = line.rfind('\'');
    const std::string head = line.substr(0, first);
    // 19 is the length of "qemu-agent-command " with its space. For "qemu-agent-command dev1
    // '{...}'" the first quote is at 24 and the space after the name at 23, so 4 characters,
    // "dev1", are taken. The line must have exactly this form.
    const std::string domain = head.substr(19, head.find(' ', 19) - 19);
    // The message runs from the first quote to the last, so quotes inside it are kept. Standard
    // input was the command line itself, hence no separate input.
    auto answer = agent(domain, line.substr(first + 1, last - first - 1), std::nullopt);
    return answer;
  }
  if (args.empty()) return FakeAnswer::exit(1, "", "error: no command");
  const std::string& verb = args[0];
  auto domain = [&]() -> Domain* {
    if (args.size() < 2) return nullptr;
    auto it = domains.find(args[1]);
    return it == domains.end() ? nullptr : &it->second;
  };
  // The verbs from here to "autostart" are handled before the shared domain lookup; `dommemstat`
  // gives a fixed 8 GiB (in KiB) whatever name it is given.
  if (verb == "uri") return FakeAnswer::ok("qemu:///session");
  if (verb == "list") {
    std::string names;
    for (const auto& [name, d] : domains)
      if (d.state == "running") names += name + "\n";
    return FakeAnswer::ok(names);
  }
  if (verb == "dommemstat") return FakeAnswer::ok("actual 8388608\nrss 8388608\n");
  if (verb == "qemu-agent-command" && args.size() >= 3) return agent(args[1], args[2], call.stdin_bytes);
  if (verb == "autostart") {
    // "autostart" NAME, with "--disable" after it to turn it off, as virsh takes it.
    auto it = args.size() >= 2 ? domains.find(args[1]) : domains.end();
    if (it == domains.end()) return kNoDomain;
    it->second.autostart = std::find(args.begin(), args.end(), "--disable") == args.end();
    return FakeAnswer::ok();
  }
  Domain* d = domain();
  if (!d) {
    // A status request for an unknown domain is still recorded, as on Hyper-V; other verbs on an
    // unknown domain leave no trace.
    if (verb == "domstate" && args.size() >= 2) operations.push_back("status " + args[1]);
    return kNoDomain;
  }
  if (verb == "domstate") {
    operations.push_back("status " + args[1]);
    return FakeAnswer::ok(d->state + "\n");
  }
  if (verb == "start" || verb == "resume") {
    d->state = "running";
    return FakeAnswer::ok();
  }
  // Without a refusal this falls through to the next block, which turns the domain off at once.
  // `destroy` enters only there, so it is neither recorded nor refused.
  if (verb == "shutdown") {
    operations.push_back("shutdown " + args[1]);
    if (refuse_shutdown.contains(args[1])) return FakeAnswer::exit(1, "", "error: Failed to shutdown domain '" + args[1] + "'");
  }
  if (verb == "shutdown" || verb == "destroy") {
    d->state = "shut off";
    return FakeAnswer::ok();
  }
  if (verb == "undefine") {
    operations.push_back("remove " + args[1]);
    // `d` points into the erased entry, so it must not be used after this.
    domains.erase(args[1]);
    return FakeAnswer::ok();
  }
  if (verb == "domiflist") {
    std::string table = " Interface   Type     Source   Model   MAC\n";
    table += " vnet0       bridge   virbr0   virtio  52:54:00:11:22:33\n";
    // The bridge name is the one whose address file the constructor provides; a domain without the
    // host-only interface lists `vnet0` alone.
    if (d->hostonly) table += " vnet1       bridge   virbr-tavrel   virtio  52:54:00:52:4e:10\n";
    return FakeAnswer::ok(table);
  }
  if (verb == "attach-interface") {
    // The arguments are not looked at: attaching any interface counts as the host-only one.
    d->hostonly = true;
    return FakeAnswer::ok();
  }
  // Other verbs on a known domain succeed and change nothing.
  return FakeAnswer::ok();
}

}  // namespace tavrel::testing
