/*
 * Declares and parses the `health` command line and routes it: run_health_command reads the
 * portal's history when `history` was asked for, else hands over to run_health_reading.
 * health_args checks the day range of a reading itself, while the history range is checked in
 * run_health_command before the fetch is set up. show_health_history makes one request and emits
 * the answer both as data and as the text health_history_text lays out.
 */
#include <cstdio>

#include "cli/src/base/output/output.hpp"
#include "cli/src/health/health.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"

namespace tavrel {
namespace {

using grammar::Arg;
using grammar::Command;
using grammar::ValueType;
using nlohmann::json;

constexpr std::uint64_t kMaxDays = 90;
constexpr std::string_view kDaysRange = "--days is between 1 and 90";

// A missing or non-numeric value shows as "-", so a metric without samples still gets its line.
std::string two_decimals(const json& value) {
  if (!value.is_number()) return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value.get<double>());
  return buffer;
}

// Pads but never cuts: a longer text keeps its full length and pushes the later columns right.
std::string padded_right(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string padded_left(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// A window of days: any whole number parses (anything else is the grammar's usage error), and
// the handler checks the range before it reads anything; with `history` the reading's own
// options are not looked at.
Arg window_days(std::string help, std::string fallback) {
  return Arg::option("days", "days", "DAYS", std::move(help)).with_type(ValueType::kUnsigned).with_default(std::move(fallback));
}

}  // namespace

void add_health_grammar(Command& health) {
  health
      .with_arg(window_days("Days in a window; the one before it gives the trend", "7"))
      .with_arg(Arg::option("project", "project", "PROJECT",
                            "The GitLab project (default: TAVREL_DISPATCH_PROJECT, else " +
                                std::string(kLabMonorepoProject) + ")"))
      .with_arg(Arg::option("git_ref", "ref", "GIT_REF", "The ref of main in this checkout").with_default("origin/main"))
      .with_arg(Arg::flag("push", "push", "Also write the current values to VictoriaMetrics"))
      .with_subcommand(
          Command("history",
                  "The pushed health gauges over time, as the portal's admin page shows them (admins only, read-only)")
              .with_arg(window_days("How far back, 1 to 90 days", "30")));
}

std::expected<HealthArgs, CommandError> health_args(const grammar::Matches& matches) {
  HealthArgs args;
  // The fallbacks here repeat the grammar's defaults, so a change to one needs the same change in
  // the other.
  args.days = matches.unsigned_value("days").value_or(7);
  // The pointer is tested along with the name because it is dereferenced further down.
  const bool history = matches.subcommand_name() == "history" && matches.subcommand();
  // Skipped for `history`, whose own --days is a separate option; a range error in the outer one
  // must not stop it.
  if (!history) TAVREL_TRY_VOID(check_health_days(args.days));
  args.project = matches.value("project");
  args.git_ref = matches.value("git_ref").value_or("origin/main");
  args.push = matches.flag("push");
  if (history) {
    // Being set is also the signal by which run_health_command picks the history path. The value
    // is still unchecked here.
    args.history_days = matches.subcommand()->unsigned_value("days").value_or(30);
  }
  return args;
}

std::expected<void, CommandError> check_health_days(std::uint64_t days) {
  // One unsigned comparison covers both ends: 0 - 1 wraps to the largest value and is refused, 90
  // gives 89 and passes, 91 gives 90 and is refused.
  if (days - 1 >= kMaxDays) return std::unexpected(new_command_error(exit_code::kUsage, std::string(kDaysRange)));
  return {};
}

std::expected<void, CommandError> check_health_ref(std::string_view ref) {
  // The ref is a value for git's command line, where a leading dash would make it an option.
  if (!ref.starts_with('-')) return {};
  return std::unexpected(with_next_hint(new_command_error(exit_code::kUsage, "--ref is a ref, never an option of git"),
                                        "pass a branch or tag, for example --ref origin/main"));
}

std::string health_history_text(const json& answer, std::uint64_t days) {
  std::string text;
  // value() throws on anything but an object, so each lookup is guarded and falls back to null. An
  // answer of another shape then gives a heading with "?" and no metrics.
  const json note = answer.is_object() ? answer.value("note", json()) : json();
  // A note replaces only the heading; metrics sent along with it are still listed below.
  if (note.is_string()) {
    text = note.get<std::string>();
  } else {
    const json as_of = answer.is_object() ? answer.value("as_of", json()) : json();
    text = "health over " + std::to_string(days) + " days, latest sample " +
           (as_of.is_string() ? as_of.get<std::string>() : std::string("?")) +
           " (first value of the range in brackets)";
  }
  text += '\n';
  const json metrics = answer.is_object() ? answer.value("metrics", json()) : json();
  if (!metrics.is_object()) return text;
  for (const auto& [key, metric] : metrics.items()) {  // json objects iterate in key order
    const json current = metric.is_object() ? metric.value("current", json()) : json();
    const json first = metric.is_object() ? metric.value("first", json()) : json();
    const json unit = metric.is_object() ? metric.value("unit", json()) : json();
    // A current value of 0.5 and a first of 0.25 give the key padded to 26 characters, "0.50"
    // right-aligned in 10, then "(0.25)" and the unit.
    text += padded_right(key, 26) + " " + padded_left(two_decimals(current), 10) + " (" + two_decimals(first) + ") " +
            (unit.is_string() ? unit.get<std::string>() : std::string()) + "\n";
  }
  return text;
}

Outcome show_health_history(std::uint64_t days, Output& out, const ObserveFetch& fetch) {
  auto answer = fetch(observe_path("/api/observability/repo-health", {{"days", std::to_string(days)}}));
  // A failed fetch returns its own error and emits no result.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return out.emit_result(*answer, health_history_text(*answer, days));
}

Outcome run_health_command(const grammar::Matches& matches, RunContext& ctx) {
  const HealthArgs args = TAVREL_TRY(health_args(matches));
  if (args.history_days) {
    // Checked before the fetch is built, so a bad range is a usage error whatever the state of the
    // portal access.
    if (auto checked = check_health_days(*args.history_days); !checked) return std::unexpected(checked.error());
    auto fetch = observe_fetch_for(ctx);
    if (!fetch) return std::unexpected(std::move(fetch.error()));
    return show_health_history(*args.history_days, ctx.out, *fetch);
  }
  return run_health_reading(args, ctx);
}

}  // namespace tavrel
