// The disk watch: df's usage of one filesystem, one alert issue while it is over the limit, the
// sizes of the usual culprits written into it, then the probes.

#include <algorithm>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"

namespace tavrel {

namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || ((plus || std::is_unsigned_v<T>) && text.front() == '-'))
    return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

std::string disk_alert_text(const DiskWatchArgs& args, std::string_view host, const DiskUsage& usage,
                            const std::vector<std::pair<std::uint64_t, std::string>>* sizes) {
  std::string text = fmt::format(
      "The filesystem of `{}` on `{}` is {}% used ({} free), over the {}% limit.\n\nRaised by `tavrel ops "
      "disk-watch`, which does not depend on Victoria.\n",
      args.path, host, usage.used_percent, gib(usage.available_bytes), args.threshold);
  if (sizes) {
    text += "\nLargest known paths:\n\n| Path | Size |\n|---|---|\n";
    for (const auto& [bytes, path] : *sizes) text += fmt::format("| `{}` | {} |\n", path, gib(bytes));
    if (sizes->empty()) text += "| (nothing measurable) | |\n";
  }
  text += "\nFree space (cargo targets, docker volumes, worktrees), then close this issue; see "
          "docs/runbooks/observability.md.\nThis description is rewritten on every run while the issue is open.\n";
  return text;
}

std::vector<std::pair<std::uint64_t, std::string>> measure_sizes(CommandRunner& runner, const Env& env,
                                                                 const WatchSettings& settings) {
  const auto listed = env.get_nonempty("DISK_WATCH_PATHS");
  const std::string_view list = listed ? *listed : kDefaultWatchPaths;
  const auto home = env.get_nonempty("HOME");
  std::vector<std::pair<std::uint64_t, std::string>> sizes;
  const auto started = settings.now();
  for (const std::string_view entry : split_at(list, ':')) {
    const auto left = settings.size_budget - (settings.now() - started);
    if (left <= std::chrono::nanoseconds::zero()) break;
    const std::string path = entry.size() > 1 && entry.starts_with("~/") && home
                                 ? fmt::format("{}/{}", *home, entry.substr(2))
                                 : std::string(entry);
    const WatchRun run = run_watch_command(runner, {"du", "-sx", "-B1", "--", path}, std::nullopt, left);
    if (run.ok) {
      if (const auto size = parse_du_output(run.out)) sizes.emplace_back(*size, path);
    }
  }
  std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  return sizes;
}

// The disk part alone; the probes come after it whatever it answers.
WatchResult disk_part(CommandRunner& runner, std::string_view host, const Env& env, const DiskWatchArgs& args,
                      const std::string& project, const WatchSettings& settings) {
  const WatchRun df = run_watch_command(runner, {"df", "-P", "-B1", "--", args.path}, std::nullopt, kWatchCommandLimit);
  const auto usage = df.ok ? parse_df_output(df.out) : std::nullopt;
  if (!usage) return fail(exit_code::kUnexpected, "disk-watch: cannot read df for " + args.path);
  WatchSuccess success;
  success.data = {{"path", args.path},
                  {"used_percent", usage->used_percent},
                  {"available_bytes", usage->available_bytes},
                  {"threshold", args.threshold}};
  if (usage->used_percent <= args.threshold) {
    success.human = fmt::format("disk-watch: {} {}% (limit {}%)\n", args.path, usage->used_percent, args.threshold);
    return success;
  }
  const std::string title = fmt::format("Disk full soon: {} on {} is over {}%", args.path, host, args.threshold);
  const auto ntfy = env.get_nonempty("DISK_WATCH_NTFY_URL");
  const auto first = raise_alert(runner, project, title, disk_alert_text(args, host, *usage, nullptr));
  if (ntfy && first != "updated")
    send_ntfy(runner, *ntfy, title,
              fmt::format("{}% used, {} free{}", usage->used_percent, gib(usage->available_bytes),
                          first ? "" : " (GitLab unreachable: no issue)"));
  if (!first)
    return fail(exit_code::kUnexpected, fmt::format("disk-watch: {}%, GitLab refused the alert", usage->used_percent));
  const auto sizes = measure_sizes(runner, env, settings);
  if (!raise_alert(runner, project, title, disk_alert_text(args, host, *usage, &sizes))) {
    if (ntfy)
      send_ntfy(runner, *ntfy, title,
                fmt::format("{}% used, {} free (GitLab unreachable: sizes not written)", usage->used_percent,
                            gib(usage->available_bytes)));
    return fail(exit_code::kUnexpected, fmt::format("disk-watch: {}%, issue {} but the sizes were not written",
                                                    usage->used_percent, *first));
  }
  success.data["issue"] = *first;
  success.human = fmt::format("disk-watch: {}%, issue {}\n", usage->used_percent, *first);
  return success;
}

}  // namespace

std::optional<DiskUsage> parse_df_output(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  const std::size_t nl = out.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? out : out.substr(nl + 1);
  const auto fields = split_unicode_space(last);
  if (fields.size() < 5) return std::nullopt;
  std::string_view capacity = fields[4];
  if (capacity.size() < 2 || !capacity.ends_with('%')) return std::nullopt;
  capacity.remove_suffix(1);
  if (capacity == "+" || capacity == "-") return std::nullopt;
  const auto used = parse_decimal<std::int32_t>(capacity);
  const auto available = parse_decimal<std::uint64_t>(fields[3]);
  if (!used || !available) return std::nullopt;
  return DiskUsage{*used, *available};
}

std::optional<std::uint64_t> parse_du_output(std::string_view out) {
  const auto fields = split_unicode_space(out);
  if (fields.empty()) return std::nullopt;
  return parse_decimal<std::uint64_t>(fields.front());
}

WatchResult run_disk_watch(CommandRunner& runner, std::string_view host, const Env& env, const DiskWatchArgs& args,
                           const WatchSettings& settings) {
  const std::string project = TAVREL_TRY(watch_project(env, settings));
  WatchResult disk = disk_part(runner, host, env, args, project, settings);
  if (!env.get_nonempty("DISK_WATCH_PROBES")) return disk;
  WatchResult probes = run_probes(runner, host, env, settings);
  if (!disk) return disk;
  if (!probes) return probes;
  disk->data["probes"] = std::move(probes->data);
  disk->human += probes->human;
  return disk;
}

}  // namespace tavrel
