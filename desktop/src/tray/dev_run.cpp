// The development works: the supervised run of the local site (one child fed "stop" when the
// task stops, its group ended when its cleanup does not answer in time), the doctor's fixes of
// the Develop page and the fix command runner.
#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/line_reader.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/tray/task_work.hpp"

namespace tavrel::desktop {
namespace {

const nlohmann::json kNull;

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_result_line(const nlohmann::json& value) { return member(value, "type") == "result"; }

bool accepted_name(const nlohmann::json& value) {
  return value.is_string() && check_name_arg(value.get_ref<const std::string&>()).has_value();
}

nlohmann::json with_details(nlohmann::json result, const std::vector<std::string>& details) {
  if (!details.empty()) result["details"] = details;
  return result;
}

nlohmann::json failed_run(const std::string& text, nlohmann::json result) {
  return with_details(std::move(result), {text});
}

// The result object of a run that gave its result record.
nlohmann::json dev_result(const ResultEnvelope& envelope) {
  const nlohmann::json& data = envelope.data;
  if (envelope.ok) {
    if (envelope.code == 0 && member(data, "stopped") == true) return {{"stopped", true}};
    return {{"failed", true}};
  }
  std::vector<std::string> details = {fmt::format("tavrel exited {}: {}", envelope.code,
                                                  envelope.error.value_or("no error message"))};
  if (!data.is_null()) details.push_back("data: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const nlohmann::json& state = member(data, "state");
  if (envelope.code == 5 && state == "dependencies_reinstall_required") {
    const nlohmann::json& service = member(data, "service");
    const nlohmann::json& actions = member(data, "actions");
    bool asks = false;
    if (const auto listed = read_list(actions, Members::texts())) {
      for (const nlohmann::json& action : *listed) asks = asks || action == "reinstall";
    }
    if (accepted_name(service) && member(data, "replaces") == "node_modules" && member(data, "runs_scripts") == true &&
        asks) {
      return with_details({{"actions", {"reinstall"}}, {"failed", true}, {"replaces", "node_modules"},
                           {"runs_scripts", true}, {"service", service}, {"state", "dependencies_reinstall_required"}},
                          details);
    }
    return with_details({{"failed", true}}, details);
  }
  static constexpr std::array<std::string_view, 7> kCloneStates = {
      "clone_failed", "checkout_required", "clone_auth_failed", "clone_unavailable", "clone_network_failed",
      "clone_repository_not_found", "clone_destination_conflict"};
  if (envelope.code == 6 && state.is_string() &&
      std::find(kCloneStates.begin(), kCloneStates.end(), state.get_ref<const std::string&>()) != kCloneStates.end()) {
    return with_details({{"failed", true}, {"state", state}}, details);
  }
  if (state == "stop_incomplete") return with_details({{"failed", true}, {"state", "stop_incomplete"}}, details);
  nlohmann::json result = {{"failed", true}};
  if (envelope.error) {
    if (std::string error = one_line_text(*envelope.error); !error.empty()) result["error"] = error;
  }
  for (const char* key : {"phase", "service"}) {
    if (accepted_name(member(data, key))) result[key] = member(data, key);
  }
  if (const nlohmann::json& reason = member(data, "reason"); reason.is_string()) {
    if (std::string text = one_line_text(reason.get_ref<const std::string&>()); !text.empty()) result["reason"] = text;
  }
  return with_details(std::move(result), details);
}

std::expected<nlohmann::json, std::string> run_app_doctor(const TaskCall& call, const std::string& app) {
  auto answered = run_cli(call.cli, {"dev", app, "--doctor"}, std::nullopt, std::chrono::seconds(120), {});
  if (!answered) return std::unexpected(describe_cli_error(answered.error()));
  if (answered->ok || (answered->code == 8 && holds_list(member(answered->data, "checks"), Members::objects()))) {
    return answered->data;
  }
  return std::unexpected(cli_error_text(*answered));
}

// winget runs whatever its words name (a configuration's scripts, another source, an installer's
// own switches): only the install of mise's package from winget's own source passes.
bool valid_mise_line(const std::vector<std::string>& line) {
  static const std::vector<std::string> kLine = {"winget", "install", "--id", "jdx.mise", "-e", "--source", "winget",
                                                 "--disable-interactivity", "--accept-source-agreements",
                                                 "--accept-package-agreements"};
  return line == kLine;
}

bool valid_release_line(const std::vector<std::string>& line) {
  auto name = [](const std::string& text) { return check_name_arg(text).has_value(); };
  if (line.size() == 6) {
    return line[1] == "dev" && name(line[2]) && line[3] == "--target" && line[4] == "site" && line[5] == "--release";
  }
  if (line.size() == 8) {
    return line[1] == "dev" && name(line[2]) && line[3] == "--target" && line[4] == "site" && line[5] == "--vm" &&
           name(line[6]) && line[7] == "--release";
  }
  return false;
}

}  // namespace

std::expected<void, std::string> run_fix_command(const TaskCall& call, const std::vector<std::string>& line) {
  if (line.empty()) return std::unexpected(std::string("the doctor offered this fix with an unexpected program"));
  const std::vector<std::string> rest(line.begin() + 1, line.end());
  if (line[0] == "tavrel") {
    // The program the desktop runs everywhere, never one found on PATH under the same name.
    auto answered = run_cli(call.cli, rest, std::nullopt, std::chrono::seconds(120), {});
    if (!answered) return std::unexpected(describe_cli_error(answered.error()));
    if (!answered->ok) return std::unexpected(cli_error_text(*answered));
    std::vector<std::string> left;
    // A list it cannot read is no proof that every service was put back.
    const auto services = read_list_or_none(member(answered->data, "services"), Members::objects());
    if (!services) return std::unexpected(services.error());
    for (const nlohmann::json& entry : *services) {
      const nlohmann::json& error = member(entry, "error");
      if (!error.is_null() && member(entry, "service").is_string()) left.push_back(entry["service"].get<std::string>());
    }
    if (!left.empty()) {
      log_line(fmt::format("dev fix release left {}", fmt::join(left, ", ")));
      return std::unexpected(std::string("the site could not be put back completely: try again in a moment"));
    }
    return {};
  }
  auto started = CountedChild::start(call.cli, line[0], rest);
  if (!started) {
    if (call.stopped()) return std::unexpected(describe_cli_error(follow_error(FollowEnd::kStopped)));
    return std::unexpected(std::string("the installer could not be started on this PC"));
  }
  Child& child = started->child();
  // The installer's output is not read; its end is, and the task's stop ends it.
  LineReader reader(child, LineReader::Utf8::kLossy);
  const FollowEnd end = follow_child(child, reader, call.cli, std::nullopt, [](records::JsonLine&) { return true; });
  if (end == FollowEnd::kStopped) return std::unexpected(describe_cli_error(follow_error(end)));
  const std::optional<int> code = end == FollowEnd::kEnded ? child.wait() : std::nullopt;
  if (code != 0) {
    log_line(fmt::format("dev fix {} exit {}", fmt::join(line, " "), code ? std::to_string(*code) : "signal"));
    return std::unexpected(std::string("the installation did not finish: check again, or try again later"));
  }
  return {};
}

TaskOutcome run_dev_fix(const TaskCall& call, const std::string& app, const std::string& action) {
  auto checked = check_name_arg(app);
  if (!checked) return std::unexpected(checked.error());
  auto report = run_app_doctor(call, *checked);
  if (!report) return std::unexpected(report.error());
  // The program each fix may start and the one form of its line. A shell is never among them:
  // mise's shell install is a downloaded script piped into it, run unchecked; the doctor offers
  // winget's checked package.
  struct FixLine {
    std::string_view program;
    bool (*valid)(const std::vector<std::string>&);
  };
  FixLine fix;
  if (action == "install_mise") {
    fix = {"winget", valid_mise_line};
  } else if (action == "release_leftovers") {
    fix = {"tavrel", valid_release_line};
  } else {
    return std::unexpected(tavrel::quoted(action) + " is not a fix this app runs");
  }
  const nlohmann::json* offered = nullptr;
  const auto checks = read_list_or_none(member(*report, "checks"), Members::objects());
  if (!checks) return std::unexpected(checks.error());
  for (const nlohmann::json& check : *checks) {
    if (member(check, "ok") != true && member(member(check, "fix"), "action") == action) {
      offered = &check;
      break;
    }
  }
  if (!offered) return nlohmann::json{{"action", action}, {"doctor", *report}, {"ran", false}};
  std::vector<std::string> line;
  // A command line with a word it cannot read is not run with that word left out.
  if (const auto argv = read_list(member(member(*offered, "fix"), "argv"), Members::texts())) {
    for (const nlohmann::json& item : *argv) line.push_back(item.get<std::string>());
  }
  if (line.empty() || line[0] != fix.program) {
    return std::unexpected(std::string("the doctor offered this fix with an unexpected program"));
  }
  if (!fix.valid(line)) return std::unexpected(std::string("the doctor offered this fix with an unexpected command"));
  if (auto ran = run_fix_command(call, line); !ran) return std::unexpected(ran.error());
  auto again = run_app_doctor(call, *checked);
  if (!again) return std::unexpected(again.error());
  return nlohmann::json{{"action", action}, {"doctor", *again}, {"ran", true}};
}

TaskOutcome run_dev_site(const TaskCall& call, const std::string& dir, bool reinstall) {
  std::optional<std::filesystem::path> cwd;
  if (!dir.empty()) {
    auto folder = check_folder_path(dir);
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    if (!std::filesystem::is_directory(*folder, ec)) return std::unexpected(std::string("repository folder does not exist"));
    cwd = std::filesystem::path(*folder);
  }
  std::vector<std::string> args = {"dev", "tavrelng", "--target", "site", "--run"};
  if (dir.empty()) args.emplace_back("--clone");
  if (reinstall) args.emplace_back("--reinstall-deps");
  args.emplace_back("--json");
  ChildStart how;
  how.input = ChildStart::Input::kPiped;
  how.cwd = cwd;
  auto started = CountedChild::start(call.cli, call.cli.path, args, how);
  if (!started) {
    if (call.stopped()) return std::unexpected(describe_cli_error(follow_error(FollowEnd::kStopped)));
    const std::string text = describe_cli_error({CliRunError::Kind::kSpawn, started.error(), std::nullopt});
    return failed_run(text, {{"failed", true}, {"error", one_line_text(text)}});
  }
  Child& child = started->child();
  const std::chrono::milliseconds bound = call.host ? call.host->dev_cleanup_bound : kDevCleanupBound;
  // A line past the cap (or past the runner's budget of values) is the runner's "answer too
  // large": the run is asked to stop as a stop does, its output still read (skipped to its
  // line feeds) so that its cleanup is not cut by a closed pipe. Without a stop, a run that gave
  // its result record is waited for however long it runs; once it is asked to stop, its cleanup
  // has its bound whatever it gave, and a run ended at the bound keeps the reading of the result
  // it gave.
  LineReader reader(child, LineReader::Utf8::kLossy, kMaxLineBytes, LineReader::Overlong::kSkip);
  std::optional<nlohmann::json> result;
  std::optional<CliRunError> refused;
  const FollowEnd end = follow_child(
      child, reader, call.cli, std::nullopt,
      [&](records::JsonLine& line) {
        auto parsed = parse_answer_line(line);
        line = records::JsonLine();
        if (!parsed) {
          if (!refused) {
            refused = std::move(parsed.error());
            log_line("the development run answered a line that is too large: it is stopped");
          }
          return false;
        }
        if (!*parsed) return true;
        nlohmann::json& value = **parsed;
        if (is_result_line(value)) {
          result = std::move(value);
        } else if (call.cli.on_line && *call.cli.on_line) {
          (*call.cli.on_line)(value);
        }
        return true;
      },
      [&result] { return result.has_value(); }, FollowStop{"stop\n", bound});
  if (end == FollowEnd::kCleanupTimedOut && result) {
    log_line("the development run did not end after its result: its processes were ended");
  } else if (end == FollowEnd::kCleanupTimedOut) {
    log_line("the development run did not clean up in time: its processes were ended");
    const std::string text = describe_cli_error(follow_error(end));
    return failed_run(text, {{"failed", true}, {"state", "cleanup_timeout"}});
  }
  const std::optional<int> code = child.wait();
  if (!refused && reader.skipped_line()) {
    log_line("the development run answered a line that is too large: it is stopped");
    refused = CliRunError{CliRunError::Kind::kTooLarge, {}, std::nullopt};
  }
  if (refused) {
    const std::string text = describe_cli_error(*refused);
    return failed_run(text, {{"failed", true}, {"error", one_line_text(text)}});
  }
  if (auto envelope = read_result_envelope(std::move(result))) return dev_result(*envelope);
  const std::string text = describe_cli_error({CliRunError::Kind::kExited, {}, code});
  return failed_run(text, {{"failed", true}, {"state", "stop_incomplete"}});
}

}  // namespace tavrel::desktop
