#pragma once
// `vm connect`: Remote Desktop with the Administrator's credential filled in, or PowerShell over
// SSH, on a local VM. The plan (which client, its commands, the answer) is made apart from the
// launch, so `--print` shows exactly what a real run would start; the password never appears in
// a shown command, an answer or a log.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/input_secret.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/hypervisor/guest_channel.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_context.hpp"

namespace tavrel {

/// The arguments of `vm connect`.
struct ConnectArgs {
  std::optional<std::string> name;
  bool rdp = false;
  bool powershell = false;
  bool print = false;
};

void add_connect_args(grammar::Command& connect);
ConnectArgs read_connect_args(const grammar::Matches& m);

/// What a connection is made to.
struct ConnectFacts {
  std::string name;
  std::string address;
  std::string user;
  /// The VM's Remote Desktop certificate pin (64 lower-case hexadecimal digits), when kept.
  std::optional<std::string> pin;
};

/// What the caller gives the plan: the device's private key (none: ssh asks for the password),
/// a finder for client programs, and whether this computer runs Windows.
struct SshAccess {
  std::optional<std::filesystem::path> key;
  std::function<bool(std::string_view)> find;
  bool windows = false;
};

/// One argument of a planned command: plain text, or a secret placed between two texts, which
/// the program receives joined and which is shown as "<before><hidden><after>", or a text too long
/// to read (an encoded script) shown by a name of its own.
struct CommandArg {
  std::string before;
  std::optional<std::string> secret;
  std::string after;
  std::optional<std::string> shown = std::nullopt;

  static CommandArg plain(std::string text) { return {std::move(text), std::nullopt, {}}; }
  static CommandArg hidden(std::string before, std::string secret, std::string after) {
    return {std::move(before), std::move(secret), std::move(after)};
  }
  static CommandArg shown_as(std::string text, std::string shown) {
    return {std::move(text), std::nullopt, {}, std::move(shown)};
  }
  /// The text the program receives.
  std::string joined() const { return before + secret.value_or("") + after; }
};

/// How a planned command runs: to its end with output captured (a failure ends the run), started
/// and left (output discarded), or on the person's terminal (its exit code is the command's).
enum class RunMode { kWait, kDetached, kInteractive };

/// One program the connection runs.
struct PlannedCommand {
  std::string program;
  std::vector<CommandArg> args;
  /// Written to the program's standard input; a secret whenever present.
  std::optional<InputSecret> stdin_text;
  RunMode mode = RunMode::kWait;
};

/// The Remote Desktop client of this computer.
struct RdpClient {
  enum class Kind { kMstsc, kXfreerdp, kRemmina };
  Kind kind = Kind::kMstsc;
  /// The program found: "mstsc", "xfreerdp3", "xfreerdp" or "remmina".
  std::string program;
};

/// A connection's plan: its facts, the commands in order and the answer's data.
struct ConnectPlan {
  ConnectFacts facts;
  std::vector<PlannedCommand> commands;
  nlohmann::json data;
  /// Said before the commands run: remmina asks for the password, so the person is told where it
  /// is kept (it never goes on remmina's command line).
  std::optional<std::string> warning;
};

/// The pin kept in "rdp.sha256" of the VM's folder: trimmed, exactly 64 hexadecimal digits, in
/// lower case; none otherwise or when the file cannot be read.
std::optional<std::string> read_vm_rdp_pin(const std::filesystem::path& root, std::string_view name);

/// The named VM's record name, or the only VM's; "several VMs (<names>): name one" (2) when
/// there are more.
std::expected<std::string, CommandError> pick_vm_to_connect(const std::filesystem::path& root,
                                                            const std::optional<std::string>& name);
/// Nothing when the hypervisor reports the VM running; else "<name> is not running" (5).
std::expected<void, CommandError> require_vm_running(Hypervisor& hypervisor, std::string_view name);

/// "reg add <key> /v <value> /t <type> /d <data> /f", waited for.
PlannedCommand reg_add_command(std::string key, std::string value, std::string type, std::string data);
/// The commands of a connection in order; a user name that cannot stand in remmina's address
/// is refused as `request_path` refuses a segment.
std::expected<std::vector<PlannedCommand>, CommandError> connect_commands(bool powershell, const ConnectFacts& facts, const InputSecret& password,
                                             const RdpClient& client, const SshTarget& target);
/// The text shown for a command: secrets as "<hidden>", a secret input as " <<< <hidden>".
std::string command_text(const PlannedCommand& command);
/// {name, address, user, port, mode, command, steps}.
nlohmann::json connect_answer(const ConnectFacts& facts, bool powershell, const std::vector<PlannedCommand>& commands);

/// Decides everything about a connection; with `start` false (`--print`) the VM need not run and
/// the password is neither read nor shown. No command runs here.
std::expected<ConnectPlan, CommandError> connect_to_vm(VmContext& vm, const SshAccess& access, const ConnectArgs& args,
                                                       bool start);

/// The human summary of a plan: "<name> (connecting|not started): <mode> to <address>:<port> as
/// <user>", each step indented, then "next: <next>" when the plan has one.
std::string render_connection_summary(const nlohmann::json& plan, bool launched);

/// Runs the commands in order; the exit code of the last interactive one, else none. Fails
/// "<program> did not start: <why>" or "<program> failed (exit <code>)" (1), which stops the run.
std::expected<std::optional<int>, CommandError> run_planned_commands(CommandRunner& runner,
                                                                    const std::vector<PlannedCommand>& commands);

/// The `vm connect` handler.
Outcome run_vm_connect(const grammar::Matches& m, VmContext& vm);

}  // namespace tavrel
