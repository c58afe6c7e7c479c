#pragma once
// Whether a coding agent is signed in: its own probe command first, then its credential files.

#include "cli/src/agents/manifest.hpp"
#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// The three answers of the sign-in check.
enum class SignInState { kSignedIn, kNotSignedIn, kCannotTell };

/// Runs an agent program that may hang, wait for input or leave a child behind: no input, its
/// standard error dropped, the whole run (anything it started included) ended at `limit`. A
/// run that did not end within it, output and all, gives a record without an exit code.
std::optional<CapturedOutput> run_agent_program(CommandRunner& runner, const std::filesystem::path& program,
                                                std::vector<std::string> args, std::chrono::nanoseconds limit,
                                                bool raw_stdout = false);

/// How long a sign-in probe may run.
inline constexpr std::chrono::seconds kSignInProbeLimit{15};

/// What a probe's run says: its exit code and standard output judged by the probe's rules.
SignInState judge_probe_output(const SignedInProbe& probe, std::int32_t exit_code, std::string_view output);

/// What the credential files say: cannot tell without paths; else signed in when every folder
/// holds an entry and every file is, links followed, a non-empty regular file.
SignInState judge_auth_paths(const std::vector<AuthPath>& paths);

/// The sign-in check of one kind: the probe (found on the run's search path, 15 s) when it gives
/// a firm answer, else the credential files.
SignInState check_agent_signed_in(const Env& env, CommandRunner& runner, const AgentKind& kind);

}  // namespace tavrel
