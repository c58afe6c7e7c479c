// The watches' shared ground: the time-limited runner, the alert issues through `glab`, the
// ntfy notification through `curl`, the project and the host name.

#include <sstream>

#include "cli/src/base/host/text_decode.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

WatchRun run_watch_command(CommandRunner& runner, const std::vector<std::string>& argv,
                           std::optional<std::string> input, std::chrono::nanoseconds limit, bool raw) {
  if (argv.empty()) return {};
  RunRequest request;
  request.program = argv.front();
  request.args.assign(argv.begin() + 1, argv.end());
  request.stdin_bytes = std::move(input);
  request.time_limit = limit;
  request.discard_stderr = true;
  request.raw_stdout = raw;
  const auto captured = runner.run(request);
  // A run that did not end by itself (time-out, cap) answers nothing it printed.
  if (!captured || !captured->exit_code) return {};
  return {raw ? utf8_lossy(captured->stdout_text) : captured->stdout_text, captured->success};
}

namespace {

WatchRun glab(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), "glab");
  return run_watch_command(runner, args, std::nullopt, kWatchCommandLimit);
}

}  // namespace

std::expected<std::optional<FoundIssue>, std::monostate> find_alert_issue(CommandRunner& runner,
                                                                          std::string_view project,
                                                                          const IssueKey& key) {
  const WatchRun run = glab(runner, {"issue", "list", "-R", std::string(project), "--label", "alert", "--search",
                                     key.search, "--output", "json"});
  if (!run.ok) return std::unexpected(std::monostate{});
  const auto list = nlohmann::json::parse(run.out, nullptr, false);
  if (!list.is_array()) return std::unexpected(std::monostate{});
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const auto state = item.find("state");
    const auto title = item.find("title");
    if (state == item.end() || !state->is_string() || *state != "opened") continue;
    if (title == item.end() || !title->is_string()) continue;
    const std::string& text = title->get_ref<const std::string&>();
    if (text != key.title && !(key.by_prefix && text.starts_with(key.search))) continue;
    const auto iid = item.find("iid");
    if (iid == item.end() || !(iid->is_number_unsigned() || (iid->is_number_integer() && iid->get<std::int64_t>() >= 0)))
      return std::unexpected(std::monostate{});
    return FoundIssue{std::to_string(iid->get<std::uint64_t>()), text};
  }
  return std::optional<FoundIssue>{};
}

std::optional<std::string> open_alert_issue(CommandRunner& runner, std::string_view project, const IssueKey& key,
                                            std::string_view description) {
  const auto found = find_alert_issue(runner, project, key);
  if (!found) return std::nullopt;
  if (!*found) {
    const WatchRun created = glab(runner, {"issue", "create", "-R", std::string(project), "--title", key.title,
                                           "--label", key.labels, "--description", std::string(description), "--yes"});
    return created.ok ? std::optional<std::string>("created") : std::nullopt;
  }
  std::vector<std::string> args{"issue", "update", (*found)->iid, "-R", std::string(project)};
  if ((*found)->title != key.title) {
    args.push_back("--title");
    args.push_back(key.title);
  }
  args.push_back("--description");
  args.push_back(std::string(description));
  return glab(runner, std::move(args)).ok ? std::optional<std::string>("updated") : std::nullopt;
}

std::optional<std::string> raise_alert(CommandRunner& runner, std::string_view project, std::string_view title,
                                       std::string_view description) {
  const IssueKey key{std::string(title), std::string(title), "alert", false};
  return open_alert_issue(runner, project, key, description);
}

bool close_alert_issue(CommandRunner& runner, std::string_view project, std::string_view iid) {
  return glab(runner, {"issue", "close", std::string(iid), "-R", std::string(project)}).ok;
}

namespace {

std::string escape_config_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\r' || c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

}  // namespace

std::string curl_url_config(std::string_view url) { return "url = \"" + escape_config_value(url) + "\"\n"; }

std::string ntfy_curl_config(std::string_view url, std::string_view title, std::string_view body) {
  return curl_url_config(url) + "header = \"Title: " + escape_config_value(title) +
         "\"\ndata = \"" + escape_config_value(body) + "\"\n";
}

void send_ntfy(CommandRunner& runner, std::string_view url, std::string_view title, std::string_view body) {
  (void)run_watch_command(runner, {"curl", "-fsS", "--max-time", "10", "-K", "-"}, ntfy_curl_config(url, title, body),
                          kWatchCommandLimit);
}

std::expected<std::string, CommandError> watch_project(const Env& env, const WatchSettings& settings) {
  const auto named = env.get_nonempty("DISK_WATCH_PROJECT");
  const std::string project = named ? std::string(*named) : settings.default_project;
  if (!is_usable_project_path(project))
    return fail(exit_code::kUsage, "\"" + project + "\" is not a usable GitLab project path");
  return project;
}

std::string watch_host_name(const Env& env, const std::filesystem::path& hostname_file) {
  if (const auto text = read_file_text(hostname_file)) {
    std::string name = decode_and_trim(*text);
    if (!name.empty()) return name;
  }
  if (const auto host = env.get_nonempty("HOSTNAME")) return std::string(*host);
  return "unknown";
}

}  // namespace tavrel
