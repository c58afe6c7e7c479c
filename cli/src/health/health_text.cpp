/*
 * Turns the report's JSON into the lines a person reads. The renderer looks values up with `at`,
 * which gives a shared null for a missing step, and passes them to small formatters that accept
 * null and choose what to print in its place. A partial report therefore still renders, with a
 * dash, a zero or the word null where a value is absent. Values of the period before stand in
 * brackets beside the current ones.
 */
#include "cli/src/health/health_text.hpp"

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "cli/src/base/text/quoted.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

// `at` returns references, so its null must outlive every call; a local null would leave the
// caller with a dangling reference.
const json kNull = nullptr;

// v.a.b...: null when a step is not an object or lacks the key.
const json& at(const json& value, std::initializer_list<std::string_view> keys) {
  // Walks by pointer and copies nothing. The result points into `value`, so the caller must keep
  // that document alive while using it.
  const json* current = &value;
  for (std::string_view key : keys) {
    if (!current->is_object()) return kNull;
    auto found = current->find(key);
    if (found == current->end()) return kNull;
    current = &*found;
  }
  return *current;
}

// Rounds as printf does: 0.142857 with one digit gives "0.1". Output beyond 63 characters would be
// cut at the buffer's end.
std::string fixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// The library stores a whole number as signed or unsigned depending on how it was made, so both
// are accepted. Negative numbers and floats are not counts: -1 and 3.0 both fail.
bool is_count(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Prints the value as it stands, so a missing one shows as the word null, where as_count shows a
// dash.
std::string as_json(const json& v) { return v.dump(); }
std::string as_count(const json& v) { return is_count(v) ? std::to_string(v.get<std::uint64_t>()) : "-"; }
// Null becomes 0.0 here, so a rate printed through it reads as zero and not as unknown.
double as_number(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }
std::string as_fixed_or_dash(const json& v, int digits) { return v.is_number() ? fixed(v.get<double>(), digits) : "-"; }
// Takes a share and prints whole percents: 0.8 gives "80%".
std::string as_percent(const json& v) { return v.is_number() ? fixed(v.get<double>() * 100.0, 0) + "%" : "-"; }
std::string as_yes_no(const json& v) { return v.is_boolean() ? (v.get<bool>() ? "yes" : "no") : "-"; }
// A text of the report (a file's path, a package's name: what an author wrote) on one line.
std::string as_text(const json& v) { return v.is_string() ? one_line(v.get_ref<const std::string&>()) : "-"; }

// Shows at most two units and drops the rest without rounding: 119 gives "1m", 3600 gives "1h 0m",
// and 90061 gives "1d 1h". A negative or missing age is a dash.
std::string as_age(const json& v) {
  if (!is_count(v)) return "-";
  const std::uint64_t s = v.get<std::uint64_t>();
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
  return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

// One line of code signals, with `a` as the current period and `b` as the one before. Either may
// be null; its values then print as dashes.
std::string code_line(std::string_view name, const json& a, const json& b) {
  auto pair = [&](std::string_view key, auto form) {
    return form(at(a, {key})) + " (" + form(at(b, {key})) + ")";
  };
  // `pair` calls its formatter with a single argument, so the number of digits has to be bound
  // here.
  auto fixed2 = [](const json& v) { return as_fixed_or_dash(v, 2); };
  return "code " + std::string(name) + ": churn 14d " + pair("churn_14d", as_percent) + ", 30d " +
         pair("churn_30d", as_percent) + "; refactor " + pair("refactor_ratio", as_percent) + "; reverts per merge " +
         pair("reverts_per_merge", fixed2) + "; incidents " + pair("incidents", as_count) + "\n";
}

// Pads on the left up to `width` and never cuts: "42" at width 8 gets six spaces, while a longer
// text is returned whole.
std::string right_aligned(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

std::string render_health_text(const json& r) {
  const json& cur = at(r, {"dora", "current"});
  const json& prev = at(r, {"dora", "previous"});
  std::string t;
  t += "health over " + as_json(at(r, {"window_days"})) + " days (the days before in brackets)\n";
  t += "merges/day     " + fixed(as_number(at(cur, {"merges_per_day"})), 1) + " (" +
       fixed(as_number(at(prev, {"merges_per_day"})), 1) + ")\n";
  t += "lead time      median " + as_age(at(cur, {"lead_time_median_s"})) + " (" +
       as_age(at(prev, {"lead_time_median_s"})) + "), p90 " + as_age(at(cur, {"lead_time_p90_s"})) + " (" +
       as_age(at(prev, {"lead_time_p90_s"})) + "); " + as_json(at(cur, {"lead_time_fallbacks"})) + " of " +
       as_json(at(cur, {"merges"})) + " merges counted from the merge request's creation\n";
  t += "change failure " + as_percent(at(cur, {"change_failure_rate"})) + " (" +
       as_percent(at(prev, {"change_failure_rate"})) + "): " + as_json(at(cur, {"reverts"})) + " reverts, " +
       as_count(at(cur, {"main_broken"})) + " broken mains\n";
  // Only a true value adds the note; false and null both leave the line without it.
  const json& red = at(cur, {"main_red"});
  t += "time to restore " + as_age(at(cur, {"time_to_restore_median_s"})) + " (" +
       as_age(at(prev, {"time_to_restore_median_s"})) + ")" +
       (red.is_boolean() && red.get<bool>() ? ", main is red now" : "") + "\n";
  const json& debt = at(r, {"debt"});
  t += "findings on main: lizard " + as_count(at(debt, {"lizard_findings"})) + ", jscpd " +
       as_count(at(debt, {"jscpd_findings"})) + "\n";
  t += "duplication: jscpd " + as_fixed_or_dash(at(debt, {"jscpd_per_kloc"}), 2) + " per 1k lines (" +
       as_count(at(debt, {"lines_of_code"})) + " lines)\n";

  const json& code_cur = at(r, {"code", "current"});
  const json& code_prev = at(r, {"code", "previous"});
  t += code_line("all", at(code_cur, {"all"}), at(code_prev, {"all"}));
  // The author kinds come from the current period. One that is absent from the period before shows
  // dashes in brackets, and one found only there gets no line.
  if (const json& kinds = at(code_cur, {"by_author"}); kinds.is_object()) {
    for (const auto& [kind, signals] : kinds.items()) {
      t += code_line(kind, signals, at(code_prev, {"by_author", kind}));
    }
  }

  t += "hotspots (" + as_json(at(debt, {"hotspot_days"})) + " days):\n";
  if (const json& spots = at(debt, {"hotspots"}); spots.is_array()) {
    for (const auto& spot : spots) {
      // A score that is no count prints as 0, which keeps the column a number eight characters
      // wide.
      const json& score = at(spot, {"score"});
      t += "  " + right_aligned(is_count(score) ? std::to_string(score.get<std::uint64_t>()) : "0", 8) + " " +
           as_text(at(spot, {"path"})) + " (" + as_json(at(spot, {"commits"})) + " commits, " +
           as_json(at(spot, {"lines"})) + " lines)\n";
    }
  }
  t += "tests: " + as_json(at(r, {"tests", "flaky"})) + " flaky, mutation score " +
       as_percent(at(r, {"tests", "mutation_score"})) + "\n";
  const json& board = at(r, {"board"});
  t += "board: " + as_json(at(board, {"needs_human"})) + " need a human, " + as_json(at(board, {"blocked"})) +
       " blocked, " + as_json(at(board, {"ready"})) + " ready (oldest " + as_age(at(board, {"ready_oldest_age_s"})) +
       ")\n";

  const json& supply = at(r, {"supply"});
  // One line for each ecosystem; without a dependencies object the section is left out altogether.
  if (const json& deps = at(supply, {"dependencies"}); deps.is_object()) {
    for (const auto& [ecosystem, d] : deps.items()) {
      // The package's name decides for the pair: when it is missing, a single dash stands for both
      // the name and its age, instead of a dash followed by 0.0.
      const json& package = at(d, {"oldest", "package"});
      const std::string oldest =
          package.is_string() ? as_text(package) + ", " + fixed(as_number(at(d, {"oldest", "libyears"})), 1)
                              : "-";
      t += "libyears " + ecosystem + ": " + as_fixed_or_dash(at(d, {"libyears"}), 1) + " over " +
           as_count(at(d, {"measured"})) + " of " + as_count(at(d, {"packages"})) + " packages; oldest " + oldest + "\n";
    }
  }
  const json& v = at(supply, {"vulnerabilities"});
  t += "vulnerabilities: " + as_count(at(v, {"open"})) + " open (" + as_count(at(v, {"dated"})) + " dated), oldest " +
       as_text(at(v, {"oldest_id"})) + " " + as_age(at(v, {"oldest_age_s"})) + "\n";
  const json& s = at(supply, {"scorecard"});
  // A missing update tool prints as "none" rather than the dash used for the other checks.
  const json& tool = at(s, {"dependency_update_tool", "tool"});
  t += "scorecard: protected branch " + as_yes_no(at(s, {"protected_branch", "pass"})) + ", review required " +
       as_yes_no(at(s, {"review_required", "pass"})) + ", update tool " +
       (tool.is_string() ? as_text(tool) : std::string("none")) + ", pinned dependencies " +
       as_yes_no(at(s, {"pinned_dependencies", "pass"})) + " (" + as_count(at(s, {"pinned_dependencies", "images_pinned"})) +
       "/" + as_count(at(s, {"pinned_dependencies", "images_total"})) + " images, " +
       as_count(at(s, {"pinned_dependencies", "manifests_locked"})) + "/" +
       as_count(at(s, {"pinned_dependencies", "manifests_total"})) + " lockfiles)\n";
  return t;
}

}  // namespace tavrel::health
