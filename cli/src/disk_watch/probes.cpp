// The probes of the observability container: one alert issue per host while any endpoint does
// not answer, closed by the first run in which every endpoint answers.

#include <fmt/format.h>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"

namespace tavrel {

namespace {

bool is_web_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// The address goes to curl in its configuration on standard input: a user and password in it
// would be readable on the command line by every user of the host.
std::vector<std::string> curl_probe() {
  return {"curl", "-fsS", "-o", "/dev/null", "--max-time", "15", "--retry", "2", "--retry-delay", "20",
          "--retry-all-errors", "-K", "-"};
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string probe_alert_text(std::string_view host, const std::vector<std::string>& down, const WatchSettings& settings) {
  std::string text = fmt::format(
      "These probes of the observability container, run on {} by `tavrel ops disk-watch` (outside the container), "
      "do not answer:\n\n",
      markdown_code(host));
  for (const auto& entry : down) text += fmt::format("- {}\n", markdown_code(entry));
  text += fmt::format(
      "\nGrafana, {} and {} hang, and the alerting stack (vmalert, Alertmanager) may be down with them: no other "
      "alert can be trusted until this is fixed. Check its memory first (`incus info --project "
      "tavrel-observability observability`); see 'Observability container starving' in "
      "docs/runbooks/observability.md.\nThis issue is closed by the next run once every probe answers.\n",
      settings.error_tracker_host, settings.object_store_host);
  return text;
}

}  // namespace

std::optional<ProbeCommand> probe_command(std::string_view entry) {
  if (is_web_url(entry)) return ProbeCommand{curl_probe(), std::string(entry), curl_url_config(entry)};
  if (!entry.starts_with("incus:")) return std::nullopt;
  const std::string_view rest = entry.substr(6);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = rest.substr(0, colon);
  const std::string_view url = rest.substr(colon + 1);
  const std::size_t slash = address.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == address.size() || !is_web_url(url))
    return std::nullopt;
  std::vector<std::string> argv{"incus", "exec", "--project", std::string(address.substr(0, slash)),
                                std::string(address.substr(slash + 1)), "--"};
  for (auto& arg : curl_probe()) argv.push_back(std::move(arg));
  return ProbeCommand{std::move(argv), std::string(url), curl_url_config(url)};
}

WatchResult run_probes(CommandRunner& runner, std::string_view host, const Env& env, const WatchSettings& settings) {
  const std::string project = TAVREL_TRY(watch_project(env, settings));
  const auto listed = env.get_nonempty("DISK_WATCH_PROBES");
  std::vector<std::string> down;
  std::size_t total = 0;
  for (const std::string_view entry : split_unicode_space(listed ? *listed : std::string_view())) {
    // An entry leaves the program (result, alert issue, notification) only with the user part
    // of its address dropped.
    const std::string shown = mask_output_line(entry);
    const auto probe = probe_command(entry);
    if (!probe)
      return fail(exit_code::kUnexpected,
                  "disk-watch: DISK_WATCH_PROBES has " + tavrel::quoted(shown) +
                      ", which is neither a URL nor incus:<project>/<instance>:<url>");
    // A user and password in the address go only where the secrets rule lets them: an entry
    // whose address it refuses ends the probes as a malformed one does.
    auto input = curl_input(probe->url, probe->config);
    if (!input)
      return fail(exit_code::kUnexpected, "disk-watch: DISK_WATCH_PROBES has " + tavrel::quoted(shown) + ", whose " +
                                              input.error());
    ++total;
    if (!run_curl(runner, probe->argv, *input, kProbeLimit).ok) down.push_back(shown);
  }
  const std::string title = fmt::format("Observability not answering on {}", host);
  const auto ntfy = env.get_nonempty("DISK_WATCH_NTFY_URL");
  WatchSuccess success;
  if (!down.empty()) {
    const auto answer = raise_alert(runner, project, title, probe_alert_text(host, down, settings));
    if (ntfy && answer != "updated")
      send_ntfy(runner, settings, *ntfy, title,
                fmt::format("down: {}{}", join(down, " "), answer ? "" : " (GitLab unreachable: no issue)"));
    if (!answer)
      return fail(exit_code::kUnexpected, fmt::format("disk-watch: {} probe(s) down, GitLab refused the alert", down.size()));
    success.data = {{"total", total}, {"down", down}, {"issue", *answer}};
    success.human = fmt::format("probes: {} of {} down ({}), issue {}\n", down.size(), total, join(down, " "), *answer);
    return success;
  }
  bool closed = false;
  const IssueKey key{title, title, "alert", false};
  // Only probes that answered close the alert: a list of white space alone probed nothing.
  if (total > 0) {
    if (const auto found = find_alert_issue(runner, project, key); found && *found) {
      closed = close_alert_issue(runner, project, (*found)->iid);
      if (ntfy) send_ntfy(runner, settings, *ntfy, "Resolved: " + title, "every probe answers again");
    }
  }
  success.data = {{"total", total}, {"down", nlohmann::json::array()}, {"closed", closed}};
  success.human = fmt::format("probes: {} ok{}\n", total, closed ? ", alert closed" : "");
  return success;
}

}  // namespace tavrel
