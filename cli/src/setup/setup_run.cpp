#include "cli/src/setup/setup_run.hpp"

#include <iostream>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/netbird/netbird_sign_in.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

using nlohmann::json;

bool confirm_setup_plan(Output& out, Output::Stream stream, std::istream& in, const std::vector<std::string>& steps) {
  std::string text = "tavrel setup will:\n";
  for (const auto& step : steps) text += "  - " + one_line(step) + "\n";
  text += "Go ahead? [y/N] ";
  out.write_human(stream, text);
  std::string line;
  if (!std::getline(in, line)) line.clear();
  const std::string answer = unicode_lower(trim_unicode_space(line));
  return answer == "y" || answer == "yes";
}

Confirmer ask_on_terminal(Output& out) {
  return [&out](const std::vector<std::string>& changes) {
    // A run under --json answers to a program, which is never asked: it is refused without
    // reading anything. Otherwise the answer is the next line of standard input, typed or piped.
    if (out.is_json()) return false;
    return confirm_setup_plan(out, Output::Stream::err, run_stdin(), changes);
  };
}

Confirmer confirm_always() {
  return [](const std::vector<std::string>&) { return true; };
}

void record_setup_step(SetupRun& run, Output& out, std::string_view name, std::string_view state, json args,
                       std::string_view message, const std::optional<std::string>& next) {
  tavrel::record_setup_step(run.steps, out, name, state, std::move(args), message, next);
}

std::expected<LockFile, CommandError> wait_setup_lock(const Env& env, const std::filesystem::path& config_dir) {
  using namespace std::chrono_literals;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      seconds_setting(env, "TAVREL_SETUP_LOCK_WAIT_SECS", 30s));
  return wait_lock_file(config_dir / "setup.lock", wait,
                        with_next_hint(new_command_error(exit_code::kPending,
                                                         "another tavrel setup, login or doctor --fix is changing "
                                                         "this computer"),
                                       "run the same command again once it has ended"));
}

std::string setup_resume_command(bool vm) { return vm ? "tavrel setup --vm" : "tavrel setup"; }

json admin_entries(const SetupRun& run) { return run.admin ? admin_done_json(*run.admin) : json::array(); }

CommandError attach_setup_resume(CommandError error, const json& admin, const std::string& resume) {
  if (error.data && error.data->is_object()) {
    if (!error.data->contains("admin")) (*error.data)["admin"] = admin;
    if (!error.data->contains("resume")) (*error.data)["resume"] = resume;
  } else if (!error.data && !admin.empty()) {
    error.data = json{{"admin", admin}, {"resume", resume}};
  }
  return error;
}

CommandError handoff_error(const SetupRun& run, std::string message, std::optional<std::string> next, int code,
                           std::vector<std::string> commands) {
  CommandError error = new_command_error(code, std::move(message));
  error.next = std::move(next);
  error.data = json{{"commands", std::move(commands)}, {"steps", run.steps}};
  return error;
}

}  // namespace tavrel
