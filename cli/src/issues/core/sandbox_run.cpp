/*
 * Runs a command in a sandbox described by a plan file and hands back its exit code, in two stages
 * of the same executable. The outer stage, `run_sandbox_run`, reads the plan, opens a forwarder on
 * sockets in a folder of its own and starts the sandbox program, which in turn starts "issues
 * sandbox-relay". That inner stage, `run_sandbox_relay`, listens on the ports that lead to those
 * sockets and then runs the command. The forwarder must be open before the sandbox starts and stay
 * open until it ends.
 */
#include "cli/src/issues/core/sandbox_run.hpp"

#include <algorithm>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/sandbox_net.hpp"
#include "cli/src/base/host/sandbox_root.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// The most a plan's file holds.
constexpr std::size_t kSpecBytes = std::size_t{1} << 20;

// The proxy's address as the run's tools read it, and the loopback they reach directly.
std::vector<std::pair<std::string, std::string>> proxy_entries() {
  // The port has to be the one `relays_of` listens on. Each variable is set in both cases because
  // tools differ in which spelling they read.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(kSandboxProxyPort);
  const std::string direct = "localhost,127.0.0.1,::1";
  return {{"HTTPS_PROXY", proxy}, {"https_proxy", proxy}, {"HTTP_PROXY", proxy},
          {"http_proxy", proxy},  {"NO_PROXY", direct},   {"no_proxy", direct}};
}

// The search path without `folder` (the launchers', which would start the run again inside).
std::string without_folder(std::string_view search_path, const fs::path& folder) {
  std::string kept;
  // Paths are compared by their normalized text, without looking at the disk: leaving "/a/bin" out
  // of "/x:/a/./bin:/y" gives "/x:/y". An empty `folder` removes nothing.
  for (const std::string& entry : split_search_path(search_path)) {
    if (!folder.empty() && fs::path(entry).lexically_normal() == folder.lexically_normal()) continue;
    if (!kept.empty()) kept += ':';
    kept += entry;
  }
  return kept;
}

// The proxy's relay is always there; the gateway's is added only when the plan has a gateway.
std::vector<RelayListen> relays_of(const SandboxPlan& plan, const fs::path& sockets) {
  std::vector<RelayListen> relays{{kSandboxProxyPort, sockets / std::string(kProxySocketName)}};
  if (plan.gateway) relays.push_back({kGatewayPort, sockets / std::string(kGatewaySocketName)});
  return relays;
}

CommandError not_started(std::string why) {
  return new_command_error(exit_code::kUnavailable, "the run's sandbox was not started: " + std::move(why));
}

std::expected<SandboxPlan, CommandError> read_spec(const fs::path& file) {
  // A path that ends in a slash has an empty file name and is refused as well, since the file is
  // read by name from its folder below.
  if (!file.is_absolute() || file.filename().empty()) return fail(not_started("its plan " + one_line(file.string()) + " is no absolute path"));
  // The run's bot folder, which the loop wrote the plan into and its agent sees read-only.
  const fs::path bot_folder = file.parent_path();
  // The plan is read through the held folder and not by its full path again, and `kSpecBytes`
  // limits it to 1 MiB.
  auto folder = hold_folder(bot_folder);
  if (!folder) return fail(not_started(one_line(file.string()) + ": " + held_failure_text(folder.error())));
  auto text = folder->read_file(file.filename().string(), kSpecBytes);
  if (!text) return fail(not_started(one_line(file.string()) + ": " + held_failure_text(text.error())));
  auto plan = read_sandbox_plan_text(*text);
  if (!plan) return fail(not_started(one_line(file.string()) + ": " + plan.error()));
  return std::move(*plan);
}

// Without a status there was no exit code to pass on; 127 is what shells give for a command they
// can't find.
std::int32_t exit_code_of(const std::optional<ExitStatus>& status) { return status ? status->exit_code : 127; }

}  // namespace

// Every word ends in a NUL byte, so values may hold spaces and newlines. "--clearenv" comes first,
// which leaves the run only the variables named after it. The order also ranks the sources: the
// plan's own values come after the forwarded ones, and the proxy's come last so that neither can
// replace them.
std::string sandbox_env_words(const SandboxPlan& plan, const Env& env) {
  std::string words;
  const auto word = [&](std::string_view text) {
    words += text;
    words += '\0';
  };
  const auto set = [&](std::string_view name, std::string_view value) {
    word("--setenv");
    word(name);
    word(value);
  };
  word("--clearenv");
  for (const std::string& name : plan.forward) {
    const auto value = env.get(name);
    // A variable the caller doesn't have stays unset inside, instead of becoming an empty one.
    if (!value) continue;
    set(name, name == "PATH" ? without_folder(*value, plan.off_search_path) : std::string(*value));
  }
  for (const auto& [name, value] : plan.set) set(name, value);
  for (const auto& [name, value] : proxy_entries()) set(name, value);
  return words;
}

// The starter's process id keeps simultaneous starts of one plan apart: process 4321 gets the
// folder "4321" under the plan's network folder.
fs::path sandbox_sockets(const SandboxPlan& plan, std::uint32_t starter) {
  return plan.network / std::to_string(starter);
}

ChildSpec sandbox_launch(const SandboxPlan& plan, const Env& env, const fs::path& self, const fs::path& sockets,
                         const std::vector<std::string>& command) {
  ChildSpec launch{std::string(kSandboxProgram), plan.sandbox, {}, std::nullopt};
  // "--args 3" has the sandbox program read further options from descriptor 3, where `fd3_bytes`
  // puts the environment, so no variable's value appears on the command line. The first "--" ends
  // the sandbox's options and the one after the relays ends the relay's, so options inside
  // `command` reach the command untouched.
  launch.args.insert(launch.args.end(), {"--args", "3", "--", self.string(), "issues", "sandbox-relay"});
  for (const RelayListen& relay : relays_of(plan, sockets))
    launch.args.insert(launch.args.end(), {"--listen", relay_listen_word(relay)});
  launch.args.push_back("--");
  launch.args.insert(launch.args.end(), command.begin(), command.end());
  launch.fd3_bytes = sandbox_env_words(plan, env);
  return launch;
}

Outcome run_sandbox_run(const SandboxRunArgs& args, RunContext& ctx) {
  if (args.command.empty()) return fail(not_started("no command was given"));
  const SandboxPlan plan = TAVREL_TRY(read_spec(fs::path(args.plan)));
  const auto self = running_executable();
  if (!self) return fail(not_started("this program's own path is unknown"));
  ForwarderSettings settings;
  settings.outward = outward_proxy_of(ctx.env.vars());
  for (const std::string& name : settings.outward.unusable)
    ctx.out.emit_warning(name + " names no plain http:// proxy with a host and a port: the run's proxy reaches out directly");
  // The sockets of this start's own, beside those of another start of the run (its tab's shell
  // and its agent each have one), which end with it.
  const fs::path sockets = sandbox_sockets(plan, current_process_id());
  std::error_code ec;
  // A folder that already exists is no error here, so a second start of the run passes. Only the
  // last level is created: the parent must exist.
  if (fs::create_directory(plan.network, ec); ec) return fail(not_started(plan.network.string() + ": " + ec.message()));
  auto forwarder = open_sandbox_forwarder(sockets, settings);
  if (!forwarder) return fail(not_started("its way out: " + forwarder.error()));
  const StartReason why;
  const auto status = run_attached_child(sandbox_launch(plan, ctx.env, *self, sockets, args.command));
  // The forwarder is closed before its folder is removed, as `fs::remove` takes only an empty
  // folder. A failure to remove it is ignored and doesn't change the run's result.
  forwarder->reset();
  fs::remove(sockets, ec);
  if (!status) return fail(not_started(std::string(kSandboxProgram) + ": " + why.text()));
  return exit_code_of(status);
}

Outcome run_sandbox_relay(const SandboxRelayArgs& args, RunContext& ctx) {
  if (args.command.empty()) return fail(not_started("no command was given"));
  // All words are parsed before any relay is opened, so a malformed one ends the start with
  // nothing listening.
  std::vector<RelayListen> relays;
  for (const std::string& word : args.listen) {
    auto relay = read_relay_listen_word(word);
    if (!relay) return fail(not_started("the relay " + one_line(word) + " is no PORT=SOCKET"));
    relays.push_back(std::move(*relay));
  }
  // `opened` has to live until the command has ended, since it holds the relays the command's
  // connections go through.
  auto opened = open_sandbox_relays(relays);
  if (!opened) return fail(not_started("its relays: " + opened.error()));
  ChildSpec command{args.command.front(), {args.command.begin() + 1, args.command.end()}, ctx.env.vars(), std::nullopt};
  // A command that can't be started gives 127 here, not the "not started" error, because the
  // sandbox itself did start.
  return exit_code_of(run_attached_child(command));
}

}  // namespace tavrel
