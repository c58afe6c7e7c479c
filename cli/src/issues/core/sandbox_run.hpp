#pragma once
// How an agent's run (and the loop's verify run) is started in its sandbox, by this program on
// both sides of it. Outside, `issues sandbox-run` reads the run's plan (author_sandbox.hpp), opens
// the run's forwarder (its one way out, base/host/sandbox_net.hpp) and starts the sandbox program
// with the run's environment on a descriptor, so that no value of it (a vendor key, the gateway's
// session) stands on any command line. Inside, `issues sandbox-relay` listens on the sandbox's
// own loopback for the gateway and the proxy, then runs the run's command.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/author_sandbox.hpp"
#include "cli/src/issues/core/issues.hpp"

namespace tavrel {

struct RunContext;

/// The words the sandbox program reads on descriptor 3: an empty environment, then the
/// variables of `env` the plan forwards (the search path without the launchers' folder), the
/// plan's own entries, and the proxy's address on the sandbox's loopback.
std::string sandbox_env_words(const SandboxPlan& plan, const Env& env);

/// The folder of the forwarder's sockets of the start by the process `starter`: one of its own in
/// the plan's folder, which the sandbox shows.
std::filesystem::path sandbox_sockets(const SandboxPlan& plan, std::uint32_t starter);

/// The sandbox program's launch for `plan` and `command`, `self` this program's path and
/// `sockets` the forwarder's folder: the plan's options, `--args 3`, then `self issues
/// sandbox-relay` with the plan's relays to those sockets before the command.
ChildSpec sandbox_launch(const SandboxPlan& plan, const Env& env, const std::filesystem::path& self,
                         const std::filesystem::path& sockets, const std::vector<std::string>& command);

/// Runs `issues sandbox-run`: the command's exit code, or why nothing ran (exit 7).
Outcome run_sandbox_run(const SandboxRunArgs& args, RunContext& ctx);

/// Runs `issues sandbox-relay`: the command's exit code, or why nothing ran (exit 7).
Outcome run_sandbox_relay(const SandboxRelayArgs& args, RunContext& ctx);

}  // namespace tavrel
