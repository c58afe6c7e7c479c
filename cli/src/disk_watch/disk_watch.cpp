// The disk watch: df's usage of one filesystem, one alert issue while it is over the limit, the
// sizes of the usual culprits written into it, then the probes.

#include <algorithm>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"

namespace tavrel {

namespace {

// Reads the whole text as one decimal number. The library parser takes no leading plus, so one is
// removed first, and no second sign may follow it: "+5" is 5, while "++5" and "+-5" give none.
// "-5" is read for a signed type only.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || ((plus || std::is_unsigned_v<T>) && text.front() == '-'))
    return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parser stops at the first character it cannot use and still reports success, so the end is
  // compared too: "12K" gives none. A number too large for the type gives none as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string gib(std::uint64_t bytes) {
  return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

std::string disk_alert_text(const DiskWatchArgs& args, std::string_view host, const DiskUsage& usage,
                            const std::vector<std::pair<std::uint64_t, std::string>>* sizes) {
  std::string text = fmt::format(
      "The filesystem of {} on {} is {}% used ({} free), over the {}% limit.\n\nRaised by `tavrel ops "
      "disk-watch`, which does not depend on Victoria.\n",
      markdown_code(args.path), markdown_code(host), usage.used_percent, gib(usage.available_bytes), args.threshold);
  constexpr std::string_view kEnd =
      "\nFree space (cargo targets, docker volumes, worktrees), then close this issue; see "
      "docs/runbooks/observability.md.\nThis description is rewritten on every run while the issue is open.\n";
  // Null means the sizes are not measured yet and the section is left out; an empty list means
  // measuring found nothing, and a row says so.
  if (sizes) {
    text += "\nLargest known paths:\n\n| Path | Size |\n|---|---|\n";
    constexpr std::size_t kRoomForTheCount = 100;
    std::vector<std::string> rows;
    for (const auto& [bytes, path] : *sizes) rows.push_back(fmt::format("| {} | {} |\n", markdown_code(path, true), gib(bytes)));
    // The reserve covers the closing text and the line with the count, so both still fit after the
    // last row. The list arrives largest first, which is why the rows left out can be called
    // smaller.
    const std::size_t left_out = append_rows_within(text, rows, kEnd.size() + kRoomForTheCount);
    if (sizes->empty()) text += "| (nothing measurable) | |\n";
    if (left_out > 0) text += fmt::format("\n{} smaller paths are not listed here.\n", left_out);
  }
  text += kEnd;
  return text;
}

// The title names the whole path while it fits GitLab's limit; a longer path is shown by its
// head and the count of the characters left out. The title stays the same from run to run, so
// the next run finds the issue again.
std::string disk_title(const DiskWatchArgs& args, std::string_view host) {
  const std::string path = one_line(args.path);
  const auto title_with = [&](std::string_view shown) {
    // The limit is part of the title, so a run with another threshold does not match the alert
    // opened under the old one.
    return fmt::format("Disk full soon: {} on {} is over {}%", shown, one_line(host), args.threshold);
  };
  const std::string whole = title_with(path);
  if (utf8_char_count(whole) <= kMaxIssueTitleChars) return whole;
  const std::size_t path_chars = utf8_char_count(path);
  // Looks for the longest head that fits. For a path of 300 characters the first try keeps 254 and
  // says 46 more; each further try keeps one less, and the title is rebuilt because the count can
  // gain a digit.
  for (std::size_t keep = std::min(path_chars, kMaxIssueTitleChars); keep-- > 0;) {
    std::string title = title_with(
        fmt::format("{}\u2026 ({} more characters)", first_utf8_chars(path, keep), path_chars - keep));
    if (utf8_char_count(title) <= kMaxIssueTitleChars) return title;
  }
  return whole;  // the host name alone is too long: the issue's title is cut where GitLab's limit falls
}

std::vector<std::pair<std::uint64_t, std::string>> measure_sizes(CommandRunner& runner, const Env& env,
                                                                 const WatchSettings& settings) {
  const auto listed = env.get_nonempty("DISK_WATCH_PATHS");
  const std::string_view list = listed ? *listed : kDefaultWatchPaths;
  const auto home = env.get_nonempty("HOME");
  std::vector<std::pair<std::uint64_t, std::string>> sizes;
  const auto started = settings.now();
  for (const std::string_view entry : split_at(list, ':')) {
    // All paths share one budget, and each du gets what is left as its limit. With 120 seconds, a
    // first path that takes 90 leaves 30 for the others; once nothing is left, the remaining paths
    // are skipped.
    const auto left = settings.size_budget - (settings.now() - started);
    if (left <= std::chrono::nanoseconds::zero()) break;
    // No shell expands the tilde for du, so it is done here: with HOME at /home/ci, "~/src"
    // becomes "/home/ci/src". Without HOME the entry is passed as written.
    const std::string path = entry.size() > 1 && entry.starts_with("~/") && home
                                 ? fmt::format("{}/{}", *home, entry.substr(2))
                                 : std::string(entry);
    // -D: a listed path that is a link is measured at what it points to, not as the link itself.
    const WatchRun run = run_watch_command(runner, {"du", "-sxD", "-B1", "--", path}, std::nullopt, left);
    // A path that is missing, runs out of time or makes du exit with an error is left out of the
    // list; it does not fail the watch.
    if (run.ok) {
      if (const auto size = parse_du_output(run.out)) sizes.emplace_back(*size, path);
    }
  }
  // Largest first. Equal sizes are ordered by path, in descending order, so the table does not
  // shuffle between runs with the same sizes.
  std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  return sizes;
}

// The disk part alone; the probes come after it whatever it answers.
WatchResult disk_part(CommandRunner& runner, std::string_view host, const Env& env, const DiskWatchArgs& args,
                      const std::string& project, const WatchSettings& settings) {
  // -P keeps each filesystem on one line and -B1 counts in bytes, which the parser relies on; "--"
  // keeps a path that starts with a dash from being read as an option.
  const WatchRun df = run_watch_command(runner, {"df", "-P", "-B1", "--", args.path}, std::nullopt, kWatchCommandLimit);
  const auto usage = df.ok ? parse_df_output(df.out) : std::nullopt;
  if (!usage) return fail(exit_code::kUnexpected, "disk-watch: cannot read df for " + args.path);
  WatchSuccess success;
  success.data = {{"path", args.path},
                  {"used_percent", usage->used_percent},
                  {"available_bytes", usage->available_bytes},
                  {"threshold", args.threshold}};
  const std::string title = disk_title(args, host);
  // Exactly at the limit is still within it: with a threshold of 92, 92% raises nothing and 93%
  // does.
  if (usage->used_percent <= args.threshold) {
    // Within the limit nothing is raised and nothing closed: an open alert waits for the person
    // who frees the space to close it.
    success.human = fmt::format("disk-watch: {} {}% (limit {}%)\n", one_line(args.path), usage->used_percent,
                                args.threshold);
    return success;
  }
  const auto ntfy = env.get_nonempty("DISK_WATCH_NTFY_URL");
  // The alert goes out before the sizes are measured, because measuring can use up its whole
  // budget and the warning should not wait for it.
  const auto first = raise_alert(runner, project, title, disk_alert_text(args, host, *usage, nullptr));
  // An empty result also differs from "updated", so a notification is sent for a new issue and for
  // an unreachable GitLab, but not on each run while the issue stays open.
  if (ntfy && first != "updated")
    send_ntfy(runner, settings, *ntfy, title,
              fmt::format("{}% used, {} free{}", usage->used_percent, gib(usage->available_bytes),
                          first ? "" : " (GitLab unreachable: no issue)"));
  if (!first)
    return fail(exit_code::kUnexpected, fmt::format("disk-watch: {}%, GitLab refused the alert", usage->used_percent));
  const auto sizes = measure_sizes(runner, env, settings);
  // The same title leads back to the issue just written, and its description is replaced by one
  // that includes the sizes.
  if (!raise_alert(runner, project, title, disk_alert_text(args, host, *usage, &sizes))) {
    if (ntfy)
      send_ntfy(runner, settings, *ntfy, title,
                fmt::format("{}% used, {} free (GitLab unreachable: sizes not written)", usage->used_percent,
                            gib(usage->available_bytes)));
    return fail(exit_code::kUnexpected, fmt::format("disk-watch: {}%, issue {} but the sizes were not written",
                                                    usage->used_percent, *first));
  }
  // The first outcome is reported, since the second write would call an issue created in this run
  // "updated".
  success.data["issue"] = *first;
  success.human = fmt::format("disk-watch: {}%, issue {}\n", usage->used_percent, *first);
  return success;
}

}  // namespace

std::optional<DiskUsage> parse_df_output(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  // Only the last line is read, which skips the header. "/dev/sda1 1000 900 100 90% /" gives 90
  // percent used and 100 bytes available.
  const std::size_t nl = out.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? out : out.substr(nl + 1);
  const auto fields = split_unicode_space(last);
  if (fields.size() < 5) return std::nullopt;
  std::string_view capacity = fields[4];
  // df shows a bare "-" where a filesystem has no capacity to report; that is refused here instead
  // of being read as 0%.
  if (capacity.size() < 2 || !capacity.ends_with('%')) return std::nullopt;
  capacity.remove_suffix(1);
  if (capacity == "+" || capacity == "-") return std::nullopt;
  const auto used = parse_decimal<std::int32_t>(capacity);
  const auto available = parse_decimal<std::uint64_t>(fields[3]);
  if (!used || !available) return std::nullopt;
  return DiskUsage{*used, *available};
}

// du prints the size before the path, so the first token is enough and spaces in the path do no
// harm.
std::optional<std::uint64_t> parse_du_output(std::string_view out) {
  const auto fields = split_unicode_space(out);
  if (fields.empty()) return std::nullopt;
  return parse_decimal<std::uint64_t>(fields.front());
}

WatchResult run_disk_watch(CommandRunner& runner, std::string_view host, const Env& env, const DiskWatchArgs& args,
                           const WatchSettings& settings) {
  const std::string project = TAVREL_TRY(watch_project(env, settings));
  // Two runs at once would each find no alert and each open one.
  const auto lock = TAVREL_TRY(take_watch_lock(env, settings, "disk-watch"));
  // The lock is a local of this function, so it covers the probes as well as the disk part.
  WatchResult disk = disk_part(runner, host, env, args, project, settings);
  if (!env.get_nonempty("DISK_WATCH_PROBES")) return disk;
  // Run even when the disk part failed, so an unreadable df does not silence the probes.
  WatchResult probes = run_probes(runner, host, env, settings);
  // When both failed, the disk error is the one returned. A probe failure alone replaces the
  // disk's success, so the run as a whole fails.
  if (!disk) return disk;
  if (!probes) return probes;
  disk->data["probes"] = std::move(probes->data);
  disk->human += probes->human;
  return disk;
}

}  // namespace tavrel
