// `vm connect`: the plan of a connection and its launch.

#include "cli/src/vm/front/vm_connect.hpp"

#include <algorithm>

#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/vm/up/vm_secrets.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using nlohmann::json;

namespace {

// Pairs an error with the hint of what to do next. The failures of launched programs in
// run_planned_commands are reported without such a hint.
CommandError refusal(int code, std::string message, std::string next) {
  return with_next_hint(new_command_error(code, std::move(message)), std::move(next));
}

// An unset `access.find` counts as a client not found. The install hint follows `access.windows`,
// not the build, so either host's answer can be produced on any computer.
std::expected<void, CommandError> require_ssh_client(const SshAccess& access) {
  if (access.find && access.find("ssh")) return {};
  return fail(refusal(
      exit_code::kIncomplete, "no ssh client found",
      access.windows ? "install the OpenSSH client (Settings > Apps > Optional features > OpenSSH Client)"
                     : "install the OpenSSH client: `sudo dnf install openssh-clients` or `sudo apt install openssh-client`"));
}

// On Windows mstsc is taken without a search. Elsewhere the first program found wins, in the order
// xfreerdp3, xfreerdp, remmina. The name found is kept beside the kind because connect_commands
// pins the certificate for xfreerdp3 but not for xfreerdp.
std::expected<RdpClient, CommandError> find_rdp_client(const SshAccess& access) {
  if (access.windows) return RdpClient{RdpClient::Kind::kMstsc, "mstsc"};
  for (const char* program : {"xfreerdp3", "xfreerdp"}) {
    if (access.find && access.find(program)) return RdpClient{RdpClient::Kind::kXfreerdp, program};
  }
  if (access.find && access.find("remmina")) return RdpClient{RdpClient::Kind::kRemmina, "remmina"};
  return std::unexpected(refusal(
      exit_code::kIncomplete, "no Remote Desktop client found (xfreerdp3, xfreerdp or remmina)",
      "install one: Fedora `sudo dnf install freerdp`, Debian or Ubuntu `sudo apt install freerdp3-x11` (or "
      "freerdp2-x11), Arch `sudo pacman -S freerdp`; or use tavrel vm connect --powershell"));
}

// Gives the text of an argument for people to read; what is run comes from joined_args. A secret
// is replaced by `<hidden>` before any quoting, and text with a space or quote is wrapped: `say
// "hi"` becomes `"say \"hi\""`.
std::string shown_arg(const CommandArg& arg) {
  if (arg.shown) return *arg.shown;
  std::string text = arg.secret ? arg.before + "<hidden>" + arg.after : arg.before;
  if (text.find_first_of(" \"'") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::vector<std::string> joined_args(const PlannedCommand& command) {
  std::vector<std::string> args;
  for (const CommandArg& arg : command.args) args.push_back(arg.joined());
  return args;
}

}  // namespace

void add_connect_args(Command& connect) {
  // `--rdp` only spells out the default: connect_to_vm chooses by `args.powershell` alone.
  connect.with_arg(Arg::positional_arg("name", "NAME", "The VM's name (default: your only VM)"))
      .with_arg(Arg::flag("rdp", "rdp", "Remote Desktop with the credentials filled in (the default)")
                    .with_conflicts({"powershell"}))
      .with_arg(Arg::flag("powershell", "powershell", "An interactive PowerShell over SSH"))
      .with_arg(Arg::flag("print", "print",
                          "Print what would run and the connection facts (the password is never shown) and start "
                          "nothing"));
}

ConnectArgs read_connect_args(const Matches& m) {
  // The values go to ConnectArgs by position, and two swapped flags would still compile.
  return ConnectArgs{m.value("name"), m.flag("rdp"), m.flag("powershell"), m.flag("print")};
}

// Reads the certificate fingerprint kept in the VM's folder. A missing, unreadable or malformed
// file gives no pin rather than an error, and the connection is then planned without one.
std::optional<std::string> read_vm_rdp_pin(const std::filesystem::path& root, std::string_view name) {
  auto text = read_file_text(vm_dir(root, name) / "rdp.sha256");
  if (!text) return std::nullopt;
  std::string_view pin = trim_ascii_space(*text);
  // A SHA-256 hash is 32 bytes, so 64 hex digits. Anything else is dropped here, because the pin
  // is later placed as it is into a registry value or a client argument.
  if (pin.size() != 64 || !std::all_of(pin.begin(), pin.end(), is_ascii_hex_digit)) return std::nullopt;
  return ascii_lower(pin);
}

// Only VMs with a record can be chosen. A given name must have one; without a name the choice is
// made only when exactly one record exists, so the person never lands in a VM they did not mean.
std::expected<std::string, CommandError> pick_vm_to_connect(const std::filesystem::path& root,
                                                            const std::optional<std::string>& name) {
  if (name) {
    auto record = read_vm_record(root, *name);
    if (!record) {
      return std::unexpected(
          refusal(exit_code::kRefused, "no VM named " + *name + " was made by tavrel vm", "tavrel vm list"));
    }
    return record->name;
  }
  const std::vector<VmRecord> records = list_vm_records(root);
  if (records.empty()) return std::unexpected(refusal(exit_code::kRefused, "no VM yet", "tavrel vm up"));
  // With dev1 and dev2 recorded the message reads "several VMs (dev1, dev2): name one". This is a
  // usage error, as the line lacks a word, while having no VM at all is a refusal.
  if (records.size() > 1) {
    std::string names;
    for (const VmRecord& r : records) names += (names.empty() ? "" : ", ") + r.name;
    return std::unexpected(
        refusal(exit_code::kUsage, "several VMs (" + names + "): name one", "tavrel vm connect <name>"));
  }
  return records.front().name;
}

// A status that cannot be read is treated like a stopped VM: both give the same refusal, with `vm
// up` for this VM as the next step.
std::expected<void, CommandError> require_vm_running(Hypervisor& hypervisor, std::string_view name) {
  auto status = hypervisor.status(name);
  if (status && status->running) return {};
  const std::string n(name);
  return fail(refusal(exit_code::kRefused, n + " is not running", shown_command({"tavrel", "vm", "up", "--name", n})));
}

// Saves the RDP credential of `target` in the person's Windows credential store through
// CredWriteW, as `cmdkey /generic` does, but with the password read from PowerShell's standard
// input as data: it is on no command line that other users' process listings show, nor in the
// script's text, which PowerShell's script block logging keeps in the event log.
PlannedCommand save_rdp_credential_command(const std::string& target, const std::string& user, const InputSecret& password) {
  // C# source that Add-Type compiles inside PowerShell. The struct is passed to Windows by its
  // memory layout, so its fields must keep their order and types. The blob size counts bytes, not
  // characters: a password of 4 ASCII letters is 8 bytes in UTF-16. `Math.Max` asks for one byte
  // even when the password is empty, and `finally` releases the memory also when CredWrite fails.
  constexpr std::string_view kType =
      "using System; using System.Runtime.InteropServices; public static class TavrelRdpCredential { "
      "[StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)] public struct Credential { public int Flags; "
      "public int Type; public string TargetName; public string Comment; public long LastWritten; public int "
      "CredentialBlobSize; public IntPtr CredentialBlob; public int Persist; public int AttributeCount; public IntPtr "
      "Attributes; public string TargetAlias; public string UserName; } [DllImport(\"advapi32.dll\", EntryPoint = "
      "\"CredWriteW\", CharSet = CharSet.Unicode, SetLastError = true)] public static extern bool CredWrite(ref "
      "Credential credential, int flags); public static void Save(string target, string user, string password) { "
      "byte[] blob = System.Text.Encoding.Unicode.GetBytes(password); Credential c = new Credential(); c.Type = 1; "
      "c.TargetName = target; c.UserName = user; c.Persist = 2; c.CredentialBlobSize = blob.Length; c.CredentialBlob "
      "= Marshal.AllocHGlobal(Math.Max(blob.Length, 1)); try { Marshal.Copy(blob, 0, c.CredentialBlob, blob.Length); "
      "if (!CredWrite(ref c, 0)) throw new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error()); } "
      "finally { Marshal.FreeHGlobal(c.CredentialBlob); } } }";
  // The input is read whole as bytes and decoded as UTF-8: [Console]::In would decode it in the
  // console's code page.
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  // The copy runs until the input is closed. Nothing is trimmed afterwards, so a line end in the
  // input would become part of the saved password.
  script += "$bytes = New-Object IO.MemoryStream\n";
  script += "[Console]::OpenStandardInput().CopyTo($bytes)\n";
  script += "$password = [Text.Encoding]::UTF8.GetString($bytes.ToArray())\n";
  // Source, target and user are quoted as PowerShell strings, so a quote or `$` inside them stays
  // data and is not run as script.
  script += "Add-Type -TypeDefinition " + powershell::quote_powershell(kType) + "\n";
  script += "[TavrelRdpCredential]::Save(" + powershell::quote_powershell(target) + ", " +
            powershell::quote_powershell(user) + ", $password)\n";
  // Reached only when nothing above failed, since `Stop` ends the script at the first error.
  // run_planned_commands judges this step by its exit code.
  script += "exit 0\n";
  PlannedCommand command{"powershell.exe", {}, password, RunMode::kWait};
  // The script is the argument that follows `-EncodedCommand`, so the last argument already added
  // tells when it has come. It is run in full but shown as `-EncodedCommand <script>`, which keeps
  // the long encoded text out of the printed steps.
  for (std::string& arg : encode_powershell_command(script)) {
    const bool encoded = !command.args.empty() && command.args.back().before == "-EncodedCommand";
    command.args.push_back(encoded ? CommandArg::shown_as(std::move(arg), "<script>") : CommandArg::plain(std::move(arg)));
  }
  return command;
}

// `/f` overwrites an existing value without asking; otherwise reg would stop at a question nobody
// answers. The key stays one argument despite its spaces, and shown_arg adds quotes only for
// display.
PlannedCommand reg_add_command(std::string key, std::string value, std::string type, std::string data) {
  PlannedCommand command{"reg", {}, std::nullopt, RunMode::kWait};
  const std::string words[] = {"add", key, "/v", value, "/t", type, "/d", data, "/f"};
  for (const std::string& w : words) command.args.push_back(CommandArg::plain(w));
  return command;
}

// Builds the commands without running anything. Their order is the order of running, and the one
// that opens the connection must come last, because connect_answer reports the last as `command`.
// With `--print` the password is empty, yet the same steps come out.
std::expected<std::vector<PlannedCommand>, CommandError> connect_commands(bool powershell, const ConnectFacts& facts, const InputSecret& password,
                                             const RdpClient& client, const SshTarget& target) {
  std::vector<PlannedCommand> out;
  if (powershell) {
    // ssh gives a remote command no terminal unless asked, and an interactive PowerShell needs
    // one, hence `-t`. The options must precede the destination, as the words after it are the
    // remote command.
    PlannedCommand ssh{"ssh", {CommandArg::plain("-t")}, std::nullopt, RunMode::kInteractive};
    for (std::string& option : vm_ssh_options(target)) ssh.args.push_back(CommandArg::plain(std::move(option)));
    for (std::string word : {facts.user + "@" + facts.address, std::string("powershell"), std::string("-NoLogo")}) {
      ssh.args.push_back(CommandArg::plain(std::move(word)));
    }
    out.push_back(std::move(ssh));
    return out;
  }
  switch (client.kind) {
    // The credential and registry values must be in place before mstsc starts and looks for them.
    // connect_to_vm gives every VM the same address, so the credential is saved again on each
    // connection, replacing the one of the VM connected to before. The plan has four steps with a
    // pin and three without.
    case RdpClient::Kind::kMstsc: {
      // Not cmdkey: it takes the password only on its command line.
      out.push_back(save_rdp_credential_command("TERMSRV/" + facts.address, facts.user, password));
      const std::string key = "HKCU\\Software\\Microsoft\\Terminal Server Client\\Servers\\" + facts.address;
      if (facts.pin) out.push_back(reg_add_command(key, "CertHash", "REG_BINARY", *facts.pin));
      out.push_back(reg_add_command(key, "UsernameHint", "REG_SZ", facts.user));
      out.push_back({"mstsc", {CommandArg::plain("/v:" + facts.address)}, std::nullopt, RunMode::kDetached});
      break;
    }
    case RdpClient::Kind::kXfreerdp: {
      // With a pin, xfreerdp3 accepts only the certificate with that fingerprint. Otherwise `tofu`
      // accepts the certificate seen first and remembers it for later connections.
      const bool pinned = client.program == "xfreerdp3" && facts.pin;
      out.push_back({client.program,
                     {CommandArg::plain("/from-stdin:force"),
                      CommandArg::plain(pinned ? "/cert:fingerprint:sha256:" + *facts.pin : "/cert:tofu"),
                      CommandArg::plain("/dynamic-resolution"), CommandArg::plain("+clipboard"),
                      CommandArg::plain("/v:" + facts.address), CommandArg::plain("/u:" + facts.user)},
                     password,
                     RunMode::kDetached});
      break;
    }
    case RdpClient::Kind::kRemmina: {
      // remmina reads no password from its input, and its address form works without one: it
      // asks for it, so the password stays off the command line other users can read.
      const std::string link = TAVREL_TRY(request_path("rdp://{}@", {{facts.user, "guest user"}}));
      // No input is planned here, so run_planned_commands starts remmina without one, and
      // connect_to_vm adds a warning that tells where the password is kept.
      out.push_back({"remmina",
                     {CommandArg::plain("-c"),
                      CommandArg::plain(link + facts.address)},
                     std::nullopt,
                     RunMode::kDetached});
      break;
    }
  }
  return out;
}

// Only the presence of an input is shown, not its content: saving the credential ends in
// `-EncodedCommand <script> <<< <hidden>`.
std::string command_text(const PlannedCommand& command) {
  std::string text = command.program;
  for (const CommandArg& arg : command.args) text += " " + shown_arg(arg);
  if (command.stdin_text) text += " <<< <hidden>";
  return text;
}

// Every command goes through command_text, so the answer carries the shown form and not the
// arguments that are run. The port is reported for the person: the Remote Desktop commands name
// none and rely on the default 3389.
json connect_answer(const ConnectFacts& facts, bool powershell, const std::vector<PlannedCommand>& commands) {
  json steps = json::array();
  for (const PlannedCommand& c : commands) steps.push_back(command_text(c));
  return json{{"name", facts.name},
              {"address", facts.address},
              {"user", facts.user},
              {"port", powershell ? 22 : 3389},
              {"mode", powershell ? "powershell" : "rdp"},
              {"command", commands.empty() ? json(nullptr) : json(command_text(commands.back()))},
              {"steps", std::move(steps)}};
}

// Settles the VM, then the client, then the password, and builds the plan from them; nothing is
// launched here. Without `start` the running check and the password are skipped, so `--print` also
// works for a stopped VM, but a missing client or unknown name still fails.
std::expected<ConnectPlan, CommandError> connect_to_vm(VmContext& vm, const SshAccess& access, const ConnectArgs& args,
                                                       bool start) {
  const std::filesystem::path root = TAVREL_TRY(vm.require_root());
  ConnectPlan plan;
  plan.facts.name = TAVREL_TRY(pick_vm_to_connect(root, args.name));
  plan.facts.address = std::string(kGuestAddress);
  plan.facts.user = std::string(kGuestUser);
  plan.facts.pin = read_vm_rdp_pin(root, plan.facts.name);
  // The client is looked for even with --print, so the plan shown is the one a run would start.
  RdpClient client;
  if (args.powershell) {
    TAVREL_TRY_VOID(require_ssh_client(access));
  } else {
    client = TAVREL_TRY(find_rdp_client(access));
  }
  InputSecret password;
  if (start) {
    // Checked before the password file, so a stopped VM is reported as such and not as one without
    // a password.
    TAVREL_TRY_VOID(require_vm_running(vm.hypervisor, plan.facts.name));
    const std::filesystem::path file = admin_password_path(root, vm.hypervisor, plan.facts.name);
    if (!args.powershell && client.kind == RdpClient::Kind::kRemmina) {
      plan.warning = "remmina asks for " + plan.facts.user + "'s password: it is kept in " + file.string();
    }
    std::error_code ec;
    // An error while looking for the file counts as a missing file, so the person gets the `vm up`
    // hint in both cases.
    if (!std::filesystem::exists(file, ec) || ec) {
      return fail(refusal(exit_code::kIncomplete, plan.facts.name + " has no Administrator password kept on this PC",
                          shown_command({"tavrel", "vm", "up", "--name", plan.facts.name})));
    }
    // The rotation keeps the password itself, not the base64 the other kept secrets hold.
    password = TAVREL_TRY(vm.hypervisor.read_password_file(file)).without_line_end();
  }
  // The known hosts are kept in each VM's own folder: all VMs share one address, and in a common
  // file the host key of one would stand against that of another.
  const SshTarget target{access.key, vm_dir(root, plan.facts.name) / "known_hosts"};
  plan.commands = TAVREL_TRY(connect_commands(args.powershell, plan.facts, password, client, target));
  plan.data = connect_answer(plan.facts, args.powershell, plan.commands);
  // Only these two clients are given the pin, so for the others `pinned` is absent rather than
  // false. When the pin is missing, `next` points to `vm up`. The `powershell` test comes first
  // because `client` was not chosen in that mode.
  if (!args.powershell && (client.program == "mstsc" || client.program == "xfreerdp3")) {
    plan.data["pinned"] = plan.facts.pin.has_value();
    if (!plan.facts.pin) plan.data["next"] = shown_command({"tavrel", "vm", "up", "--name", plan.facts.name});
  }
  return plan;
}

// Turns the plan's JSON into lines for people: the connection, the indented steps and a possible
// hint. Missing keys give empty text or a `null` port instead of a failure. The result always ends
// with a line end, which run_vm_connect relies on when it cuts the last character.
std::string render_connection_summary(const json& plan, bool launched) {
  auto text = [&](const char* key) {
    // The key is tested first because `[]` on a constant JSON object must not be used with a key
    // that is absent.
    return plan.is_object() && plan.contains(key) && plan[key].is_string() ? plan[key].get<std::string>() : std::string();
  };
  const std::string port = plan.is_object() && plan.contains("port") ? plan["port"].dump() : "null";
  const std::string mode = text("mode") == "rdp" ? "Remote Desktop" : "PowerShell over SSH";
  std::string out = text("name") + " (" + (launched ? "connecting" : "not started") + "): " + mode + " to " +
                    text("address") + ":" + port + " as " + text("user") + "\n";
  if (plan.is_object() && plan.contains("steps") && plan["steps"].is_array()) {
    for (const json& step : plan["steps"]) {
      if (step.is_string()) out += "  " + step.get<std::string>() + "\n";
    }
  }
  if (plan.is_object() && plan.contains("next") && plan["next"].is_string()) out += "next: " + text("next") + "\n";
  return out;
}

// Runs the commands in order and stops at the first failure; what earlier steps saved stays in
// place. The result holds a value only after an interactive command, so a Remote Desktop plan
// returns none.
std::expected<std::optional<int>, CommandError> run_planned_commands(CommandRunner& runner,
                                                                    const std::vector<PlannedCommand>& commands) {
  std::optional<int> result;
  for (const PlannedCommand& command : commands) {
    const std::vector<std::string> args = joined_args(command);
    const std::string& program = command.program;
    switch (command.mode) {
      case RunMode::kWait: {
        RunRequest request;
        request.program = program;
        request.args = args;
        // choke-point-ok: the VM's own Administrator password, to CredWrite on this PC; no HTTP peer
        if (command.stdin_text) request.stdin_bytes = StandardInput().secret(*command.stdin_text).bytes();
        const StartReason why;
        auto ran = runner.run(request);
        if (!ran) return fail(exit_code::kUnexpected, program + " did not start: " + why.text());
        // A preparing step must succeed before the next begins, or mstsc would open without its
        // credential. A program that ended without an exit code is shown as `exit ?`.
        if (!ran->success) {
          return fail(exit_code::kUnexpected,
                      program + " failed (exit " + (ran->exit_code ? std::to_string(*ran->exit_code) : "?") + ")");
        }
        break;
      }
      case RunMode::kDetached: {
        const StartReason why;
        // The client reads its password as a line, hence `secret_line` here and `secret` for the
        // waited step. Only a failed start is noticed: the client goes on by itself and its exit
        // code is not collected.
        const bool started = command.stdin_text
                                 ? runner.spawn_detached_with_input(program, args, StandardInput().secret_line(*command.stdin_text).bytes())
                                 : runner.spawn_detached(program, args, std::nullopt);
        if (!started) return fail(exit_code::kUnexpected, program + " did not start: " + why.text());
        break;
      }
      case RunMode::kInteractive: {
        const StartReason why;
        auto status = runner.run_attached_status(program, args);
        if (!status) return fail(exit_code::kUnexpected, program + " did not start: " + why.text());
        // A nonzero code is no error here: it is how the person's session ended, and it is passed
        // on.
        result = status->exit_code;
        break;
      }
    }
  }
  return result;
}

Outcome run_vm_connect(const Matches& m, VmContext& vm) {
  const ConnectArgs args = read_connect_args(m);
  CommandRunner& runner = vm.run.services.runner;
  // A failure to get the key is not reported: `access.key` then stays unset and the plan is still
  // made, as Remote Desktop does not use it.
  auto key = ensure_device_key(vm.env(), runner, true, kHostIsWindows);
  SshAccess access;
  if (key) access.key = key->private_key;
  access.find = [&runner](std::string_view program) { return runner.has_program(program); };
  access.windows = kHostIsWindows;
  const bool start = !args.print;
  ConnectPlan plan = TAVREL_TRY(connect_to_vm(vm, access, args, start));
  plan.data["launched"] = start;
  const std::string text = render_connection_summary(plan.data, start);
  // With `--print` the plan itself is the result, and nothing below this line is reached.
  if (!start) return vm.out().emit_result(plan.data, text);
  // Shown before the launch, because an interactive session takes over the terminal until it ends.
  // The final line end is cut off.
  vm.out().emit_step(text.substr(0, text.size() - 1));
  if (plan.warning) vm.out().emit_warning(*plan.warning);
  const std::optional<int> code = TAVREL_TRY(run_planned_commands(runner, plan.commands));
  // Emitted only after all commands went through; a failed start returns above with an error and
  // no result. For PowerShell this comes after the session has ended.
  vm.out().emit_result(plan.data, text);
  // The session's own exit code becomes that of `vm connect`: a remote shell left with 3 gives 3,
  // while a Remote Desktop client that started gives 0.
  return code.value_or(0);
}

}  // namespace tavrel
