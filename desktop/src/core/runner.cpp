#include "desktop/src/core/runner.hpp"

#include <system_error>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/line_reader.hpp"
#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWaitStep{200};

std::string exit_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Cli find_cli(const Env& env) {
  Cli cli;
  if (auto set = env.get_nonempty("TAVREL_DESKTOP_CLI")) {
    cli.path = std::string(*set);
    return cli;
  }
  constexpr std::string_view kName = "tavrel";
  std::vector<std::filesystem::path> candidates;
  if (auto exe = own_executable()) candidates.push_back(exe->parent_path() / kName);
  if (auto path = env.get("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) candidates.push_back(std::filesystem::path(std::string(entry)) / kName);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto home = env.get("HOME")) candidates.push_back(std::filesystem::path(std::string(*home)) / ".local/bin" / kName);
  for (const auto& c : candidates) {
    if (is_file(c)) {
      cli.path = c;
      return cli;
    }
  }
  cli.path = std::string(kName);
  return cli;
}

RunInFlight::RunInFlight(const Cli& cli) : runs_(cli.runs) {
  if (!runs_) return;
  std::lock_guard lock(runs_->mutex);
  ++runs_->running;
}

RunInFlight::~RunInFlight() {
  if (!runs_) return;
  {
    std::lock_guard lock(runs_->mutex);
    --runs_->running;
  }
  runs_->ended.notify_all();
}

bool stop_runs(const Cli& cli, std::chrono::milliseconds limit) {
  if (cli.cancel) cli.cancel->store(true);
  if (!cli.runs) return true;
  std::unique_lock lock(cli.runs->mutex);
  return cli.runs->ended.wait_for(lock, limit, [&] { return cli.runs->running == 0; });
}

std::string command_description(const std::vector<std::string>& args) {
  std::string out = "tavrel ";
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

std::optional<ResultEnvelope> read_result_envelope(const std::optional<nlohmann::json>& result) {
  if (!result) return std::nullopt;
  const nlohmann::json& r = *result;
  ResultEnvelope e;
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };
  if (auto* ok = member("ok"); ok != nullptr && ok->is_boolean()) e.ok = ok->get<bool>();
  if (auto* code = member("code"); code != nullptr) {
    if (code->is_number_unsigned()) {
      const auto u = code->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) e.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    } else if (code->is_number_integer()) {
      e.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code->get<std::int64_t>()));
    }
  }
  if (auto* data = member("data"); data != nullptr) e.data = *data;
  if (auto* error = member("error"); error != nullptr && error->is_string()) e.error = error->get<std::string>();
  if (auto* next = member("next"); next != nullptr && next->is_string()) e.next = next->get<std::string>();
  return e;
}

std::string describe_cli_error(const CliRunError& error) {
  switch (error.kind) {
    case CliRunError::Kind::kSpawn: return "tavrel could not be started: " + error.reason;
    case CliRunError::Kind::kTimedOut: return "tavrel did not answer in time";
    case CliRunError::Kind::kExited: return "tavrel ended without a result (exit " + exit_code_text(error.exit_code) + ")";
    case CliRunError::Kind::kStopped: return "stopped";
    case CliRunError::Kind::kCleanupTimedOut: return "development cleanup timed out; site routes may need repair";
  }
  return "stopped";
}

std::string cli_error_text(const ResultEnvelope& envelope) {
  std::string text = envelope.error.value_or("tavrel failed");
  if (envelope.next) text += " (next: " + *envelope.next + ")";
  return text;
}

CliResult run_cli(const Cli& cli, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& cwd, std::optional<std::chrono::seconds> limit,
                  const LineObserver& progress) {
  const std::string name = command_description(args);
  const RunInFlight counted(cli);
  auto cancelled = [&] { return cli.cancel && cli.cancel->load(); };
  if (cancelled()) {
    log_line(name + " stopped");
    return std::unexpected(CliRunError{CliRunError::Kind::kStopped, {}, std::nullopt});
  }
  std::vector<std::string> full = args;
  full.emplace_back("--json");
  auto started = start_child(cli.path, full, cwd);
  if (!started) {
    log_line(name + " failed to start");
    return std::unexpected(CliRunError{CliRunError::Kind::kSpawn, started.error(), std::nullopt});
  }
  Child child = std::move(*started);
  const std::optional<Clock::time_point> deadline =
      limit ? std::optional<Clock::time_point>(Clock::now() + *limit) : std::nullopt;
  auto passed = [&] { return deadline && Clock::now() >= *deadline; };

  LineReader reader(child);
  std::optional<nlohmann::json> result;
  bool to_wait = false;
  for (;;) {
    if (cancelled()) break;
    auto wait = kWaitStep;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
    }
    if (auto line = reader.next(wait)) {
      auto value = records::parse_json_value(trim_ascii_space(*line));
      if (!value) continue;
      if (value->is_object()) {
        auto type = value->find("type");
        if (type != value->end() && type->is_string() && type->get<std::string>() == "result") {
          result = std::move(*value);
          continue;
        }
      }
      if (cli.on_line && *cli.on_line) (*cli.on_line)(*value);
      if (progress) progress(*value);
      continue;
    }
    if (!reader.stopped()) {
      if (passed()) break;
      continue;
    }
    to_wait = result.has_value();
    break;
  }
  if (!to_wait) {
    result.reset();
    if (cancelled()) {
      child.end_group();
      log_line(name + " stopped");
      return std::unexpected(CliRunError{CliRunError::Kind::kStopped, {}, std::nullopt});
    }
    if (passed()) {
      child.end_group();
      log_line(name + " timed out");
      return std::unexpected(CliRunError{CliRunError::Kind::kTimedOut, {}, std::nullopt});
    }
  }
  const std::optional<int> code = child.wait();
  log_line(name + " exit " + exit_code_text(code));
  if (auto envelope = read_result_envelope(result)) return *envelope;
  return std::unexpected(CliRunError{CliRunError::Kind::kExited, {}, code});
}

std::expected<nlohmann::json, std::string> run_cli_data(const Cli& cli, const std::vector<std::string>& args,
                                                         std::optional<std::chrono::seconds> limit) {
  auto run = run_cli(cli, args, std::nullopt, limit, {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  if (!run->ok) return std::unexpected(cli_error_text(*run));
  return run->data;
}

std::expected<nlohmann::json, std::string> run_cli_json(const Cli& cli, const std::vector<std::string>& args) {
  return run_cli_data(cli, args, std::chrono::seconds(120));
}

std::expected<ResultEnvelope, std::string> run_cli_in_dev_folder(const Cli& cli, std::string_view folder,
                                                                 const std::vector<std::string>& args) {
  auto checked = check_folder_path(trim_unicode_space(folder));
  if (!checked) return std::unexpected(checked.error());
  auto run = run_cli(cli, args, std::filesystem::path(*checked), std::chrono::seconds(1800), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  return *run;
}

std::expected<ResultEnvelope, std::string> run_cli_unbounded(const Cli& cli, const std::vector<std::string>& args) {
  auto run = run_cli(cli, args, std::nullopt, std::nullopt, {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  return *run;
}

void emit_cli_step(const std::shared_ptr<LineObserver>& observer, std::string_view key) {
  if (observer && *observer) (*observer)(nlohmann::json{{"type", "step"}, {"key", key}});
}

}  // namespace tavrel::desktop
