/*
 * Decides whether a coding agent is signed in, and lists the kinds that can be started because
 * they are. check_agent_signed_in looks up the probe's program, runs it under a time limit and
 * hands its exit code and output to judge_probe_output. A firm answer ends the check; a kind
 * without a probe, a program that is not found, a run without an exit code or an unclear answer
 * falls through to judge_auth_paths. No result is kept between calls, so each call probes again.
 */
#include "cli/src/agents/signed_in.hpp"

#include "cli/src/agents/agents.hpp"

#include <algorithm>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// The match is exact and case-sensitive, and an empty list matches nothing, so a probe that names
// no special values treats any non-empty rest of its line as a sign-in.
bool listed(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

std::optional<CapturedOutput> run_agent_program(CommandRunner& runner, const fs::path& program,
                                                std::vector<std::string> args, std::chrono::nanoseconds limit,
                                                bool raw_stdout) {
  // A vendor's agent program has no use for the program's own secrets.
  RunRequest request = outside_code_run();
  // The fields set here are laid over the request from outside_code_run(), so whatever else it set
  // stays in force. The program travels apart from `args`, which must hold the arguments only.
  request.program = program.string();
  request.args = std::move(args);
  request.time_limit = limit;
  request.discard_stderr = true;
  // Ending just the direct child could leave its own children running, still holding the output
  // open after the limit.
  request.whole_group = true;
  request.raw_stdout = raw_stdout;
  return runner.run(request);
}

SignInState judge_probe_output(const SignedInProbe& probe, std::int32_t exit_code, std::string_view output) {
  const bool ok = static_cast<std::int64_t>(exit_code) == probe.ok_exit;
  // Without a line to look for, the exit code alone gives a firm answer: with ok_exit 0, exit 0
  // means signed in and exit 1 means not signed in, and the credential files are then not
  // consulted.
  if (!probe.line) return ok ? SignInState::kSignedIn : SignInState::kNotSignedIn;
  // When the probe is judged by a line, a wrong exit code may only mean that the command failed,
  // so it is not taken as a sign-out and the credential files decide.
  if (!ok) return SignInState::kCannotTell;
  std::size_t start = 0;
  // `<=` lets the loop also look at an empty output, or at the empty piece after a last newline.
  // It still ends, because `start` becomes the output's size plus one once no newline is left, and
  // substr is never called past the end.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = trim_ascii_space(output.substr(start, end - start));
    // The first line with the prefix decides and later ones are not read. With the prefix
    // "Account:" and "none" listed in `none`, "Account: none" gives not signed in, "Account: ann"
    // signed in, and a bare "Account:" cannot tell.
    if (line.starts_with(*probe.line)) {
      const std::string_view rest = trim_ascii_space(line.substr(probe.line->size()));
      // `unknown` is tested before `none`, so a value in both lists gives no firm answer and
      // leaves the decision to the credential files.
      if (rest.empty() || listed(probe.unknown, rest)) return SignInState::kCannotTell;
      if (listed(probe.none, rest)) return SignInState::kNotSignedIn;
      return SignInState::kSignedIn;
    }
    start = end + 1;
  }
  return SignInState::kCannotTell;
}

SignInState judge_auth_paths(const std::vector<AuthPath>& paths) {
  // Without this test an empty list would pass the loop untouched and count as signed in.
  if (paths.empty()) return SignInState::kCannotTell;
  for (const AuthPath& path : paths) {
    // The error_code overloads keep a missing or unreadable path from throwing; such a path counts
    // as not signed in, and the first one that fails settles the answer for the whole list.
    std::error_code ec;
    if (path.folder) {
      if (!fs::is_directory(path.path, ec)) return SignInState::kNotSignedIn;
      fs::directory_iterator it(path.path, ec);
      // A folder that cannot be opened and one without entries are both refused; an iterator equal
      // to the default-constructed one has nothing to visit.
      if (ec || it == fs::directory_iterator()) return SignInState::kNotSignedIn;
    } else {
      if (!fs::is_regular_file(path.path, ec)) return SignInState::kNotSignedIn;
      const auto size = fs::file_size(path.path, ec);
      // `ec` has to be tested as well as the size: on failure file_size returns the largest value
      // of its type, which would otherwise pass as a non-empty file.
      if (ec || size == 0) return SignInState::kNotSignedIn;
    }
  }
  return SignInState::kSignedIn;
}

SignInState check_agent_signed_in(const Env& env, CommandRunner& runner, const AgentKind& kind) {
  if (kind.signed_in) {
    // `argv` must hold at least the program's name, since front() and begin() + 1 are undefined on
    // an empty vector. Only the name is resolved; the remaining elements are passed on unchanged.
    if (auto program = resolve_program(env, kind.signed_in->argv.front())) {
      auto run = run_agent_program(runner, *program,
                                   {kind.signed_in->argv.begin() + 1, kind.signed_in->argv.end()}, kSignInProbeLimit);
      // Two separate absences are tested: no record of a run at all, and a record without an exit
      // code, which is what a run cut off by the limit leaves. Neither says anything about the
      // sign-in.
      if (run && run->exit_code) {
        const SignInState state = judge_probe_output(*kind.signed_in, *run->exit_code, run->stdout_text);
        if (state != SignInState::kCannotTell) return state;
      }
    }
  }
  return judge_auth_paths(kind.auth_paths);
}

// The result keeps the manifest's order. Kinds are probed one after another, so the waits add up:
// three probes that each hang until the 15 s limit take about 45 s before the list is returned.
std::vector<std::string> startable_agent_kinds(const Env& env, CommandRunner& runner) {
  std::vector<std::string> kinds;
  for (const AgentKind& kind : load_agents_manifest(env)) {
    // These tests come first because they start no process; a kind whose binary is not found never
    // costs a probe run.
    if (!kind.herdr || kind.binary.empty() || !resolve_program(env, kind.binary)) continue;
    // A kind whose state cannot be told is left out just like one that is not signed in; only a
    // firm sign-in gets it listed.
    if (check_agent_signed_in(env, runner, kind) == SignInState::kSignedIn) kinds.push_back(kind.kind);
  }
  return kinds;
}

}  // namespace tavrel
