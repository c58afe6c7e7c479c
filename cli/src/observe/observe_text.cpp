// The request paths and human texts of the observation commands: values in, text out. A key that
// is missing or of another type reads as empty text (or the fixed stand-in the text names). Every
// text of an answer (what an application logged, a change's message, an agent's tool error) is
// read through `line_text`, on one line: it forges no line of its own and steers no terminal.

#include <string>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/observe/observe.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

// Anything but an object gives null, like a missing key, so lookups can be chained through an
// answer of any shape without throwing. The pointer refers into `object` and holds only while that
// value lives unchanged.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A string value on one line (`one_line`); none for a missing value or one of another type.
std::optional<std::string> line_text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return one_line(value->get_ref<const std::string&>());
}

std::string text_at(const json& object, std::string_view key) {
  return line_text(member(object, key)).value_or("");
}

// An absent number stays absent instead of turning into "0", while a given 0 is passed on as "0".
std::optional<std::string> number_text(const std::optional<std::uint64_t>& n) {
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

// `text` padded with spaces on the right to `width` characters; a longer text stays whole.
std::string padded(std::string text, std::size_t width) {
  // Counting characters rather than bytes keeps columns aligned when a text holds multi-byte
  // UTF-8. The test before the append also keeps the unsigned `width - chars` from wrapping:
  // "info" at width 7 gets three spaces, a text of nine characters gets none.
  const std::size_t chars = utf8_char_count(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// A value as compact JSON, "null" when missing.
std::string json_text(const json& object, std::string_view key) {
  // The dump keeps JSON notation: the number 12 prints as 12, but the text "12" prints with its
  // quotes. A line break inside a string comes out escaped, so the result stays on one line.
  const json* value = member(object, key);
  return value ? value->dump() : "null";
}

// Null means "nothing to loop over" for a missing key and a wrong type alike. An empty array is
// still returned as a pointer, so callers test `empty()` before taking its first or last element.
const json* array_at(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_array() ? value : nullptr;
}

}  // namespace

// `since` and `start` come in as parameters of their own, so the time window sent is the one the
// caller settled on; the other filters are taken from `args`.
std::string build_logs_query(const LogsArgs& args, const std::optional<std::string>& since,
                             const std::optional<std::string>& start) {
  std::vector<ObservePair> pairs = log_filter_pairs(args.environment, args.app, args.level, args.grep);
  pairs.emplace_back("since", since);
  pairs.emplace_back("start", start);
  pairs.emplace_back("limit", number_text(args.limit));
  pairs.emplace_back("owner", args.owner);
  pairs.emplace_back("logsql", args.logsql);
  return observe_path("/api/observability/logs", pairs);
}

std::string format_log_line(const json& line) {
  std::string source;
  // The first key with a non-empty text names the source, so an empty "application" falls through
  // to "name". When all five are empty, the source column is simply blank.
  for (const char* key : {"application", "name", "instance", "unit", "host"}) {
    source = text_at(line, key);
    if (!source.empty()) break;
  }
  // The level is padded so that sources start in the same column, and the message comes last
  // because its length varies.
  return text_at(line, "_time") + " " + padded(text_at(line, "level"), 7) + " " + source + " " +
         text_at(line, "_msg") + "\n";
}

std::string metrics_path(const MetricsArgs& args) {
  std::optional<std::string> preset;
  // A preset is chosen only when no query was given; with a query, `args.memory` has no effect and
  // the preset stays absent.
  if (!args.query) preset = args.memory ? "memory" : "cpu";
  return observe_path("/api/observability/metrics",
                      {{"environment", args.environment},
                       {"preset", preset},
                       {"query", args.query},
                       {"since", args.since},
                       {"instant", args.instant ? std::optional<std::string>("true") : std::nullopt},
                       {"owner", args.owner}});
}

// Prints the query on the first line, then one line per series with its label, latest value and
// unit. An answer without a "result" array under "data" gives the query line alone.
std::string metrics_text(const json& answer) {
  std::string text = text_at(answer, "query") + "\n";
  const json* data = member(answer, "data");
  const json* result = data ? array_at(*data, "result") : nullptr;
  if (!result) return text;
  const std::string unit = text_at(answer, "unit");
  for (const json& series : *result) {
    const json* metric = member(series, "metric");
    std::optional<std::string> label;
    for (const char* key : {"name", "instance", "project"}) {
      // Only the presence of a text counts here, so an empty "name" is still taken as the label
      // and "instance" is not tried.
      if (auto value = line_text(metric ? member(*metric, key) : nullptr)) {
        label = std::move(value);
        break;
      }
    }
    // Without any of the three names, the whole label set as JSON tells the series apart; a series
    // without "metric" shows as null.
    if (!label) label = metric ? metric->dump() : "null";
    const json* values = array_at(series, "values");
    // A range answer carries a list of points under "values", and its last one is shown; an
    // instant answer has a single point under "value". An empty list also falls back to "value",
    // which keeps `back()` from being called on an empty array.
    const json* pair = values && !values->empty() ? &values->back() : member(series, "value");
    std::string value = "-";
    // A point is a pair of time and value, the value being a text: [1700000000, "0.25"] shows
    // 0.25. A short pair, or a value that is not a text, leaves the "-".
    if (pair && pair->is_array() && pair->size() >= 2) value = line_text(&(*pair)[1]).value_or(value);
    text += "  " + padded(*label, 40) + " " + value + " " + unit + "\n";
  }
  return text;
}

std::string changes_path(const ChangesArgs& args) {
  return observe_path("/api/observability/changes",
                      {{"since", args.since}, {"type", args.kind}, {"area", args.area}, {"limit", number_text(args.limit)}});
}

std::string changes_text(const json& answer) {
  std::string text;
  if (const json* changes = array_at(answer, "changes")) {
    for (const json& change : *changes) {
      text += text_at(change, "time") + " " + padded(text_at(change, "type"), 8) + " " +
              padded(text_at(change, "area"), 11) + " " + padded(text_at(change, "outcome"), 11) + " " +
              padded(text_at(change, "actor"), 10) + " " + text_at(change, "target") + " " + text_at(change, "msg") +
              "\n";
    }
  }
  // Each change adds at least its separators and a line break, so empty text means that no entry
  // was listed. This return comes before the truncation check, so the hint never stands alone.
  if (text.empty()) return "no changes in that time\n";
  const json* truncated = member(answer, "truncated");
  // `get<bool>()` throws on another type, hence the type test before it.
  if (truncated && truncated->is_boolean() && truncated->get<bool>())
    text += "(more changes: narrow --since or add --type/--area)\n";
  return text;
}

std::string ci_failures_path(const CiFailuresArgs& args) {
  return observe_path("/api/observability/ci-failures",
                      {{"ref", args.git_ref}, {"since", args.since}, {"limit", number_text(args.limit)}});
}

std::string ci_failures_text(const json& answer) {
  std::string text;
  if (const json* failures = array_at(answer, "failures")) {
    for (const json& failure : *failures) {
      std::string sha = text_at(failure, "sha");
      // The first eight bytes when a character starts at the ninth; the whole text otherwise.
      if (sha.size() > 8 && (static_cast<unsigned char>(sha[8]) & 0xC0) != 0x80) sha.resize(8);
      text += "pipeline #" + json_text(failure, "pipeline_id") + " " + text_at(failure, "ref") + " " + sha +
              ": job " + text_at(failure, "job_name") + " (" + text_at(failure, "stage") + ") " +
              text_at(failure, "failure_reason") + "\n";
      text += "  " + text_at(failure, "web_url") + "\n";
      // The job's log keeps its lines, each of them put on one line of its own below.
      const json* tail_value = member(failure, "log_tail");
      // The view points into the answer's own string, so the log is not copied; a missing or
      // wrongly typed tail becomes an empty view and prints no lines.
      const std::string_view tail =
          tail_value && tail_value->is_string() ? std::string_view(tail_value->get_ref<const std::string&>()) : std::string_view();
      std::size_t pos = 0;
      // A final line break adds no empty line: "a\nb\n" prints two lines, while "a\n\nb" prints
      // three, the middle one empty after its bar.
      while (pos < tail.size()) {
        std::size_t end = tail.find('\n', pos);
        const bool last = end == std::string::npos;
        if (last) end = tail.size();
        std::string_view line = tail.substr(pos, end - pos);
        // Removes the carriage return of a CRLF ending before the line is made printable; a last
        // piece without a line break keeps its own.
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        text.append("    | ");
        append_one_line(text, line);
        text.append("\n");
        // After the last piece this lies past the end of the tail, which ends the loop.
        pos = end + 1;
      }
    }
  }
  return text.empty() ? "no failed pipelines in that time\n" : text;
}

std::string hits_path(const HitsArgs& args) {
  std::vector<ObservePair> pairs = log_filter_pairs(args.environment, args.app, args.level, args.grep);
  pairs.emplace_back("since", args.since);
  pairs.emplace_back("step", args.step);
  pairs.emplace_back("owner", args.owner);
  pairs.emplace_back("logsql", args.logsql);
  return observe_path("/api/observability/logs/hits", pairs);
}

std::string friction_path(const FrictionArgs& args) {
  return observe_path("/api/observability/friction", {{"since", args.since}, {"area", args.area}});
}

std::string describe_text(const json& answer) {
  // Only a JSON true reads as "yes"; a missing key, the text "true" or the number 1 reads as "no".
  auto yes = [&](std::string_view key) {
    const json* configured = member(answer, "configured");
    const json* value = configured ? member(*configured, key) : nullptr;
    return value && value->is_boolean() && value->get<bool>() ? "yes" : "no";
  };
  const json* you = member(answer, "you");
  const json* scope = you ? member(*you, "scope") : nullptr;
  const json* kind = scope ? member(*scope, "kind") : nullptr;
  std::string names;
  if (const json* operations = array_at(answer, "operations")) {
    for (const json& operation : *operations) {
      const std::optional<std::string> name = line_text(member(operation, "name"));
      // An operation without a name is skipped before the separator is added, so it leaves no
      // stray comma in the list.
      if (!name) continue;
      if (!names.empty()) names += ", ";
      names += *name;
    }
  }
  return std::string("logs configured: ") + yes("logs") + ", metrics configured: " + yes("metrics") + "\n" +
         "scope: " + line_text(kind).value_or("?") + "\n" + "operations: " + names +
         "\n";
}

std::string hits_text(const json& answer) {
  std::string text = text_at(answer, "query") + " per " + line_text(member(answer, "step")).value_or("?") + "\n";
  if (const json* hits = array_at(answer, "hits")) {
    for (const json& series : *hits) {
      const json* fields = member(series, "fields");
      const json* level = fields ? member(*fields, "level") : nullptr;
      // A series without a level text counts under "(all)". The total is printed as JSON, so a
      // missing one shows as null instead of passing for zero.
      text += "  " + line_text(level).value_or("(all)") + ": " +
              json_text(series, "total") + " lines\n";
    }
  }
  return text;
}

std::string friction_text(const json& answer) {
  std::string text;
  if (const json* friction = array_at(answer, "friction")) {
    for (const json& entry : *friction) {
      std::string count = json_text(entry, "count");
      // Counts are aligned to the right, so the spaces go in front: "12" becomes three spaces and
      // 12. A count of five or more characters stays whole, and the test keeps the unsigned
      // subtraction from wrapping.
      if (const std::size_t chars = utf8_char_count(count); chars < 5) count.insert(0, 5 - chars, ' ');
      const json* examples = array_at(entry, "examples");
      // Only the first example is shown, and `front()` needs the check for an empty array.
      const std::string example =
          examples && !examples->empty() ? line_text(&examples->front()).value_or("") : "";
      text += text_at(entry, "day") + " " + padded(text_at(entry, "area"), 11) + " " + text_at(entry, "signature") +
              " " + padded(text_at(entry, "tool"), 20) + " " + count + "x " + example + "\n";
    }
  }
  if (text.empty()) return "no tool errors in that time\n";
  const json* truncated = member(answer, "truncated");
  if (truncated && truncated->is_boolean() && truncated->get<bool>()) text += "(more events: narrow --since or add --area)\n";
  return text;
}

}  // namespace tavrel
