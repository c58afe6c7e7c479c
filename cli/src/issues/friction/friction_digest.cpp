/*
 * Groups tool error events and filed friction issues by area and signature, and returns the GitLab
 * writes that bring the two in line. collect_friction does the grouping, key_stats turns one
 * group's events into numbers, and plan_key picks the actions for each key. What one digest leaves
 * for the next travels in the description: render_friction_marker writes it and
 * parse_friction_marker reads it back. Nothing here makes a write or reads a clock, so the same
 * events, issues and now give the same actions.
 */
#include "cli/src/issues/friction/friction_digest.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/time.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::string_view kMarkerPrefix = "<!-- tavrel-friction ";
constexpr std::string_view kMarkerSuffix = " -->";
constexpr std::string_view kEndMarker = "<!-- /tavrel-friction -->";
// Events and marker lines of an area outside this list are dropped by collect_friction, so taking
// an area out also ends the updating and closing of its issues.
constexpr std::array<std::string_view, 3> kFrictionAreas = {"miltrane", "corvexa", "portal"};
// One of these on an open issue keeps it from being closed as quiet; updates and spike notes go on
// regardless.
constexpr std::array<std::string_view, 5> kBusyLabels = {"agent::hold", "agent::working", "agent::review",
                                                         "agent::blocked", "agent::question"};

bool is_friction_area(std::string_view area) {
  return std::find(kFrictionAreas.begin(), kFrictionAreas.end(), area) != kFrictionAreas.end();
}

bool has_label(const FrictionIssue& issue, std::string_view label) {
  return std::find(issue.labels.begin(), issue.labels.end(), label) != issue.labels.end();
}

// Stops at 0 instead of wrapping: a time ahead of now gets the age 0, where plain unsigned
// subtraction would give a huge age and make the issue look long quiet.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string_view fix_name(FrictionFix fix) {
  switch (fix) {
    case FrictionFix::kInstructions: return "instructions";
    case FrictionFix::kPermission: return "permission";
    case FrictionFix::kHarness: return "harness";
    case FrictionFix::kToolBug: break;
  }
  return "tool-bug";
}

std::string_view fix_advice(FrictionFix fix) {
  switch (fix) {
    case FrictionFix::kInstructions: return "Fix: the instructions or the brief template (tier 1), by the owner.";
    case FrictionFix::kPermission:
      return "Proposal for the coordinator only: permissions stay narrow (#101), so no allow rule is added by the "
             "loop or by this issue.";
    case FrictionFix::kHarness:
      return "Fix: a workaround in the instructions, by the owner. The coordinator sends the feedback to Anthropic.";
    case FrictionFix::kToolBug: break;
  }
  return "Fix: the tool or CLI, by the owner.";
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

using FrictionKey = std::pair<std::string, std::string>;  // area, signature

// Outside text as the block shows it: on one line, and unable to open or end a block or pass for
// a marker line when the description is read again, which would cut the block short and make
// every later digest grow the text behind it.
std::string block_text(std::string_view text) {
  std::string shown = clean_tool_error_text(text);
  // Breaking "<!--" is enough for both the marker prefix and the end marker, as both begin with
  // it. The search resumes after the "<!" just written, which cannot start another match.
  for (std::size_t at = shown.find("<!--"); at != std::string::npos; at = shown.find("<!--", at + 2))
    shown.replace(at, 4, "<! --");
  return shown;
}

// Needs at least one sample and none later than now. Recent means the 900 s up to now, while the
// peak uses intervals aligned to multiples of 900. With now = 1,800,000,300, events at
// 1,799,999,950 and 1,800,000,100 are both recent but lie in intervals 1,999,999 and 2,000,000, so
// recent is 2 and the peak 1.
FrictionStats key_stats(std::vector<ToolErrorRecord> samples, std::uint64_t now) {
  FrictionStats stats;
  stats.samples = std::move(samples);
  const std::uint64_t recent_start = minus(now, kFrictionInterval);
  std::map<std::uint64_t, std::uint64_t> per_interval;
  bool have = false;
  for (const ToolErrorRecord& sample : stats.samples) {
    if (!have || sample.at >= stats.latest.at) stats.latest = sample;
    stats.first = have ? std::min(stats.first, sample.at) : sample.at;
    have = true;
    stats.total += sample.count;
    (sample.at > recent_start ? stats.recent : stats.older) += sample.count;
    per_interval[sample.at / kFrictionInterval] += sample.count;
  }
  for (const auto& [interval, sum] : per_interval) stats.peak = std::max(stats.peak, sum);
  // The 900 s stretches from the first event to the start of the recent one, rounded up: first =
  // now - 2700 leaves 1800 s, so (1800 + 899) / 900 = 2. If all events are recent, max gives 1,
  // which keeps plan_key from dividing by zero.
  stats.windows = std::max<std::uint64_t>(1, (minus(recent_start, stats.first) + kFrictionInterval - 1) / kFrictionInterval);
  stats.last_seen = stats.latest.at;
  return stats;
}

// The issue pointer refers into the list given to collect_friction and owns nothing, so a Tracked
// must not outlive that list.
struct Tracked {
  const FrictionIssue* issue = nullptr;
  FrictionBlockSplit split;
  FrictionMarker marker;
};

// Chooses by what exists: an open issue with recent events, an open one without, a closed one, or
// none. Either pointer may be null, for a key known only from events or only from an issue. The
// tracked branches all return, so a signature with an issue never reaches the create step.
void plan_key(const FrictionKey& key, const FrictionStats* stats, const Tracked* tracked, std::uint64_t now,
              std::vector<FrictionAction>& actions) {
  const std::uint64_t interval = now / kFrictionInterval;
  if (tracked && tracked->issue->open && stats && stats->recent > 0) {
    const FrictionMarker& old = tracked->marker;
    // Older events per interval, rounded up: 3 events over 2 windows give (3 + 2 - 1) / 2 = 2, and
    // a spike then needs 6. Without older events it is 0, which rules a spike out.
    const std::uint64_t usual = (stats->older + stats->windows - 1) / stats->windows;
    const bool spike = usual > 0 && stats->recent >= std::max<std::uint64_t>(3, 3 * usual);
    FrictionMarker marker = old;
    marker.last_seen = std::max(old.last_seen, stats->last_seen);
    marker.peak = std::max(old.peak, stats->peak);
    if (spike) marker.spike = interval;
    // A stamp left on an open issue would let the reopening branch bring it back after a person
    // closes it.
    marker.closed = 0;
    std::string description =
        tracked->split.before + render_friction_block(*stats, marker) + tracked->split.after;
    // Skips the write when nothing changed. The spike stamp must already be in the marker here, or
    // the next digest of the same interval would repeat the note below.
    if (description != tracked->issue->description)
      actions.push_back(FrictionUpdate{tracked->issue->iid, std::move(description)});
    if (spike && interval != old.spike)
      actions.push_back(FrictionNote{
          tracked->issue->iid,
          fmt::format("Spike: {} events in the last interval (usually {}).", stats->recent, usual)});
    return;
  }
  if (tracked && tracked->issue->open) {
    const FrictionIssue& issue = *tracked->issue;
    const std::uint64_t quiet_since = std::max(stats ? stats->last_seen : 0, tracked->marker.last_seen);
    // Both ages must reach the window, and exactly 172800 s is enough. An updated_at of the
    // largest number gives the age 0 and keeps the issue open.
    if (minus(now, quiet_since) < kFrictionWindow || minus(now, issue.updated_at) < kFrictionWindow) return;
    if (std::any_of(kBusyLabels.begin(), kBusyLabels.end(), [&](std::string_view l) { return has_label(issue, l); }))
      return;
    FrictionMarker marker = tracked->marker;
    marker.last_seen = quiet_since;
    marker.closed = now;
    const std::string& block = tracked->split.block;
    const std::size_t nl = block.find('\n');
    // Only the block's first line is replaced; the rest is kept as it stands, since there may be
    // no samples to render it from.
    const std::string rest = nl == std::string::npos ? std::string() : block.substr(nl + 1);
    actions.push_back(FrictionClose{
        issue.iid, tracked->split.before + render_friction_marker(marker) + "\n" + rest + tracked->split.after,
        "No event of this signature for 48 hours: closed by the friction digest. It reopens if it comes back."});
    return;
  }
  if (tracked) {
    // Only an issue the digest itself closed comes back; one a person closed stays closed.
    const FrictionMarker& old = tracked->marker;
    // Events up to the moment of closing do not count as a return, so the latest one must be newer
    // than the stamp.
    if (!stats || old.closed == 0 || stats->latest.at <= old.closed) return;
    if (!friction_threshold_met(stats->latest, stats->recent)) return;
    FrictionMarker marker = old;
    marker.last_seen = stats->latest.at;
    marker.peak = std::max(old.peak, stats->peak);
    marker.spike = 0;
    marker.closed = 0;
    actions.push_back(FrictionReopen{
        tracked->issue->iid, tracked->split.before + render_friction_block(*stats, marker) + tracked->split.after,
        fmt::format("The signature is back: {} events in the last interval. Reopened by the friction digest.",
                    stats->recent)});
    return;
  }
  if (!stats || !friction_threshold_met(stats->latest, stats->recent)) return;
  const FrictionMarker marker{key.first, key.second, stats->latest.at, stats->peak, 0, 0};
  std::vector<std::string> labels{"friction", "owner::" + key.first};
  // Judged by the same excerpt that render_friction_block classifies, so the label and the advice
  // in the text agree.
  if (classify_friction_fix(stats->latest.excerpt) == FrictionFix::kPermission) labels.emplace_back("needs::human");
  actions.push_back(FrictionCreate{fmt::format("friction: {} {}", stats->latest.tool, key.second),
                                   render_friction_block(*stats, marker), std::move(labels)});
}

}  // namespace

std::optional<FrictionBlockSplit> split_friction_block(std::string_view description) {
  const std::size_t start = description.find(kMarkerPrefix);
  if (start == description.npos) return std::nullopt;
  std::size_t end = description.find(kEndMarker, start);
  end = end == description.npos ? description.size() : end + kEndMarker.size();
  return FrictionBlockSplit{std::string(description.substr(0, start)),
                            std::string(description.substr(start, end - start)),
                            std::string(description.substr(end))};
}

std::optional<FrictionMarker> parse_friction_marker(std::string_view line) {
  // The length check keeps prefix and suffix from sharing a space: "<!-- tavrel-friction -->" has
  // 24 characters, passes both other checks, and would make the length below 24 - 21 - 4 wrap
  // around.
  if (line.size() < kMarkerPrefix.size() + kMarkerSuffix.size() || !line.starts_with(kMarkerPrefix) ||
      !line.ends_with(kMarkerSuffix))
    return std::nullopt;
  std::string_view inner = line.substr(kMarkerPrefix.size(), line.size() - kMarkerPrefix.size() - kMarkerSuffix.size());
  std::map<std::string_view, std::string_view> pairs;
  while (true) {
    const std::size_t space = inner.find(' ');
    const std::string_view piece = inner.substr(0, space);
    // Splits at the first '=', so a value may hold another one. A piece without any, such as the
    // empty one between two spaces, is passed over.
    if (const std::size_t eq = piece.find('='); eq != piece.npos) pairs[piece.substr(0, eq)] = piece.substr(eq + 1);
    if (space == inner.npos) break;
    inner.remove_prefix(space + 1);
  }
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto value = text(key);
    return value ? parse_decimal_seconds(*value) : std::nullopt;
  };
  const auto area = text("area"), sig = text("sig");
  const auto last_seen = number("last_seen"), peak = number("peak"), spike = number("spike"),
             closed = number("closed");
  if (!area || !sig || !last_seen || !peak || !spike || !closed) return std::nullopt;
  return FrictionMarker{std::string(*area), std::string(*sig), *last_seen, *peak, *spike, *closed};
}

// Values go in unescaped, so area and sig must hold no space: a sig of "a b" would be read back as
// "a".
std::string render_friction_marker(const FrictionMarker& marker) {
  return fmt::format("{}area={} sig={} last_seen={} peak={} spike={} closed={}{}", kMarkerPrefix, marker.area,
                     marker.sig, marker.last_seen, marker.peak, marker.spike, marker.closed, kMarkerSuffix);
}

// The marker must stay the first line, because closing replaces just that line. Equal input gives
// equal text, which plan_key relies on to skip needless updates.
std::string render_friction_block(const FrictionStats& stats, const FrictionMarker& marker) {
  const ToolErrorRecord& latest = stats.latest;
  const FrictionFix fix = classify_friction_fix(latest.excerpt);
  std::set<std::string> actors;
  for (const ToolErrorRecord& sample : stats.samples) actors.insert(sample.actor);
  std::string who;
  for (const std::string& actor : actors) who += (who.empty() ? "" : ", ") + block_text(actor);
  std::vector<std::string_view> examples;
  // Walks back from the end of the samples, so these are the newest only if the events came in
  // time order. Repeats are judged on the raw excerpt, before block_text.
  for (auto it = stats.samples.rbegin(); it != stats.samples.rend() && examples.size() < 3; ++it)
    if (std::find(examples.begin(), examples.end(), it->excerpt) == examples.end()) examples.push_back(it->excerpt);
  std::string block = render_friction_marker(marker) + "\n\n";
  block += fmt::format("Friction digest: tool {} of {}, signature {}, owner area {}.\n\n",
                       markdown_code(block_text(latest.tool)), markdown_code(block_text(latest.agent)),
                       markdown_code(marker.sig), markdown_code(marker.area));
  block += fmt::format("- Fix class: {}\n", fix_name(fix));
  block += fmt::format("- Last 48 h: {} events, busiest interval {}, last seen {}\n", stats.total, marker.peak,
                       format_unix_time(latest.at));
  std::string shown;
  for (std::string_view example : examples) shown.append(block_text(example)).append("\n");
  block += fmt::format("- Reported by: {}\n\nExamples (masked):\n\n{}\n\n", who, markdown_code_block("text", shown));
  block.append(fix_advice(fix)).append("\n").append(kEndMarker);
  return block;
}

FrictionFix classify_friction_fix(std::string_view text) {
  // The text is lowered once, so the words searched for below must be written in lower case.
  const std::string lower = ascii_lower(text);
  if (contains_any(lower, {"classifier", "permission", "denied", "not allowed"})) return FrictionFix::kPermission;
  if (contains_any(lower, {"no such tool", "isolated in the worktree", "blocked:", "inputvalidationerror",
                           "has not been read"}))
    return FrictionFix::kInstructions;
  if (contains_any(lower, {"interrupted", "restart"})) return FrictionFix::kHarness;
  return FrictionFix::kToolBug;
}

bool friction_threshold_met(const ToolErrorRecord& latest, std::uint64_t recent) {
  const std::string excerpt = ascii_lower(latest.excerpt);
  // "exit code" counts only at the start of the excerpt, the other two wordings anywhere; "failed
  // with exit code 1" therefore needs just 3 events.
  const bool exit_status = excerpt.starts_with("exit code") || contains_any(excerpt, {"exited with", "non-zero exit"});
  return recent >= (exit_status ? 10u : 3u);
}

std::vector<FrictionAction> collect_friction(const std::vector<ToolErrorRecord>& events,
                                             const std::vector<FrictionIssue>& issues, std::uint64_t now) {
  std::map<FrictionKey, std::vector<ToolErrorRecord>> samples;
  // An event ahead of now would count as recent, so it is left out. Older ones are not filtered
  // here: the list must already be cut to the window.
  for (const ToolErrorRecord& event : events)
    if (is_friction_area(event.area) && event.at <= now) samples[{event.area, event.signature}].push_back(event);

  std::map<FrictionKey, Tracked> tracked;
  for (const FrictionIssue& issue : issues) {
    auto split = split_friction_block(issue.description);
    if (!split || !has_label(issue, "friction")) continue;
    std::string_view block = split->block;
    std::set<FrictionKey> seen_here;
    // Every marker line of the block counts; within one issue the first of a key does.
    while (!block.empty()) {
      const std::size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      block = nl == block.npos ? std::string_view() : block.substr(nl + 1);
      // With CRLF line ends the marker would otherwise fail its suffix check.
      if (line.ends_with('\r')) line.remove_suffix(1);
      const auto marker = parse_friction_marker(line);
      // The owner label must agree with the marker's area, so relabelling an issue to another
      // owner detaches it from its signature.
      if (!marker || !is_friction_area(marker->area) || !has_label(issue, "owner::" + marker->area)) continue;
      FrictionKey key{marker->area, marker->sig};
      if (!seen_here.insert(key).second) continue;
      auto [it, inserted] = tracked.try_emplace(key, Tracked{&issue, *split, *marker});
      // The smallest iid wins whatever the order of the list.
      if (!inserted && issue.iid < it->second.issue->iid) it->second = Tracked{&issue, *split, *marker};
    }
  }

  // Keys with only events may open an issue, and keys with only an issue may close it. The sorted
  // set also fixes the order of the actions.
  std::set<FrictionKey> keys;
  for (const auto& [key, list] : samples) keys.insert(key);
  for (const auto& [key, track] : tracked) keys.insert(key);
  std::vector<FrictionAction> actions;
  for (const FrictionKey& key : keys) {
    std::optional<FrictionStats> stats;
    if (auto it = samples.find(key); it != samples.end()) stats = key_stats(std::move(it->second), now);
    const auto track = tracked.find(key);
    plan_key(key, stats ? &*stats : nullptr, track == tracked.end() ? nullptr : &track->second, now, actions);
  }
  return actions;
}

json count_friction_actions(const std::vector<FrictionAction>& actions) {
  std::array<std::uint64_t, 5> counts{};
  // The index follows the order of the alternatives in FrictionAction, and the names below depend
  // on that order.
  for (const FrictionAction& action : actions) ++counts[action.index()];
  return json{{"created", counts[0]}, {"updated", counts[1]}, {"noted", counts[2]},
              {"closed", counts[3]},  {"reopened", counts[4]}};
}

}  // namespace tavrel
