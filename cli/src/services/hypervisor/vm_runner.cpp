/*
 * Implements the VM code's runner on top of the run's CommandRunner and Clock. One-shot runs and
 * dialogues each become a RunRequest carrying this runner's environment pairs; pauses and time
 * readings go to the clock. Both objects are held by reference, so they must outlive this runner
 * and each one derived from it.
 */
#include "cli/src/services/hypervisor/vm_runner.hpp"

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

SystemVmRunner::SystemVmRunner(CommandRunner& runner, Clock& clock, EnvPairs env, GuestAgentOpener agents)
    : runner_(runner), clock_(clock), env_(std::move(env)), agents_(std::move(agents)) {}

// Sits in the base class and calls the virtual `run_program`, so every implementation, a test's
// included, gets the same trimming.
std::optional<CapturedOutput> VmRunner::run(std::string_view program, const std::vector<std::string>& args,
                                            const std::optional<std::string>& input, std::size_t max_output) {
  auto out = run_program(program, args, input, max_output);
  if (out) {
    out->stdout_text = std::string(trim_unicode_space(out->stdout_text));
    out->stderr_text = std::string(trim_unicode_space(out->stderr_text));
  }
  return out;
}

std::optional<CapturedOutput> SystemVmRunner::run_program(std::string_view program,
                                                          const std::vector<std::string>& args,
                                                          const std::optional<std::string>& input,
                                                          std::size_t max_output) {
  RunRequest request;
  request.program = std::string(program);
  request.args = args;
  request.env_set = env_;
  request.stdin_bytes = input;
  // A script or document the program took only part of must not pass for its answer.
  request.input_must_arrive = true;
  // The hypervisor's work (disks, imports, scripts in the guest) takes what it takes, and what
  // it prints comes back whole unless the caller bounds it (what a guest may say).
  request.time_limit = kNoTimeLimit;
  request.max_output = max_output;
  // Callers of `run_program` get the output untouched; `run` does its trimming afterwards.
  request.keep_white_space = true;
  return runner_.run(request);
}

std::unique_ptr<ChildDialogue> SystemVmRunner::start_dialogue(std::string_view program,
                                                              const std::vector<std::string>& args) {
  // Only program, arguments and environment are set; the limits of a one-shot run are not applied
  // to a dialogue.
  RunRequest request;
  request.program = std::string(program);
  request.args = args;
  request.env_set = env_;
  return runner_.start_dialogue(request);
}

bool SystemVmRunner::program_exists(std::string_view name) { return runner_.has_program(name); }

std::optional<std::string> SystemVmRunner::read_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  // Invalid UTF-8 gives the same empty result as an unreadable file, so callers cannot tell the
  // two apart.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void SystemVmRunner::sleep(std::chrono::milliseconds duration) { clock_.sleep_for(duration); }

std::chrono::steady_clock::time_point SystemVmRunner::steady_now() { return clock_.steady_now(); }

std::unique_ptr<VmRunner> SystemVmRunner::with_env(const EnvPairs& pairs) {
  // Works on a copy, so children of this runner keep their environment.
  EnvPairs merged = env_;
  for (const auto& [name, value] : pairs) {
    // Dropping the old entry first keeps one value per name: {A=1, B=2} with the pairs A=3, A=4
    // ends as {B=2, A=4}. Names are compared exactly, case included.
    std::erase_if(merged, [&](const auto& p) { return p.first == name; });
    merged.emplace_back(name, value);
  }
  return std::make_unique<SystemVmRunner>(runner_, clock_, std::move(merged), agents_);
}

std::expected<std::unique_ptr<GuestAgentLink>, std::string> SystemVmRunner::open_guest_agent(std::string_view uri,
                                                                                            std::string_view name) {
  return agents_(uri, name);
}

}  // namespace tavrel
