// The readers of the repository's own tools: knip, lizard, the file-size table, docs-sync and
// cargo-machete.

#include <algorithm>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/gate_text.hpp"
#include "cli/src/check/pattern.hpp"
#include "cli/src/check/tool_reports.hpp"

namespace tavrel::gate {

using nlohmann::json;

// Rebuilds a path from its segments without looking at the disk: empty and "." segments are
// dropped, and ".." takes back the segment before it. For "./portal/web//src/../a.ts" the kept
// list grows to portal, web, src, loses src at "..", then gains a.ts, giving "portal/web/a.ts".
// The kept views point into `path`, which must live for the whole call.
std::string clean_slash_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound is inclusive so that an empty path or a trailing slash yields one last empty
  // segment, which is skipped; after the final segment `start` is size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." that was itself kept can't be taken back, so "../../x" keeps both. In an absolute
      // path a ".." with nothing before it is dropped, since nothing lies above "/".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += kept[i];
  }
  // Only a relative path can end up empty here, because an absolute one starts out as "/".
  return out.empty() ? "." : out;
}

namespace {

// An unset variable and one that doesn't parse as a whole number both give the fallback, without
// an error. Negative limits are taken as given: -1 makes every count from 0 up exceed the limit.
std::int64_t read_env_threshold(const Env& env, std::string_view name, std::int64_t fallback) {
  const auto value = env.get(name);
  if (!value) return fallback;
  return parse_signed(*value).value_or(fallback);
}

// ---- knip ----

std::string knip_item_name(const json& item) {
  if (item.is_object()) {
    // The first member holding a non-empty string wins, so {"name":"","file":"b"} is named b.
    for (const char* name : {"name", "file", "path"}) {
      const json& value = member(item, name);
      if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    }
    return "unknown";
  }
  if (item.is_string()) return item.get<std::string>();
  if (item.is_null()) return "None";
  // Numbers, booleans and arrays are named by their JSON text, so 7 becomes "7".
  return item.dump();
}

// Where the values of a text already read as JSON begin. The walk trusts the text to be well
// formed, so it only tells strings from the bytes that nest or separate.
class JsonOffsets {
 public:
  // Keeps a view, not a copy, so the text must outlive this object.
  explicit JsonOffsets(std::string_view text) : text_(text) {}

  std::size_t skip_white_space(std::size_t i) const {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    return i;
  }

  // The offset of the top-level value.
  std::size_t root() const { return skip_white_space(0); }

  // The offset of the value of the object at `object` under `key`, its last one when the key is
  // given twice (the value the reader keeps).
  std::optional<std::size_t> member(std::size_t object, std::string_view key) const {
    std::optional<std::size_t> found;
    // `object` is the offset of the opening brace. The loop ends at the closing brace, or at once
    // for an empty object, because only a quote can start a key.
    std::size_t i = skip_white_space(object + 1);
    while (i < text_.size() && text_[i] == '"') {
      const std::size_t key_end = skip_string(i);
      const auto name = records::parse_json_value(text_.substr(i, key_end - i));
      // The + 1 steps over the colon, which may have white space on either side.
      const std::size_t value = skip_white_space(skip_white_space(key_end) + 1);
      // There is no early return, so that a later member with the same key replaces the offset
      // found first.
      if (name && name->is_string() && name->get<std::string>() == key) found = value;
      i = skip_white_space(skip_value(value));
      if (i < text_.size() && text_[i] == ',') i = skip_white_space(i + 1);
    }
    return found;
  }

  // The offset of the element `index` of the array at `array`.
  std::optional<std::size_t> element(std::size_t array, std::size_t index) const {
    // `array` is the offset of the opening bracket and `index` counts from 0. An array that ends
    // before the index gives nullopt.
    std::size_t i = skip_white_space(array + 1);
    for (std::size_t n = 0; i < text_.size() && text_[i] != ']'; ++n) {
      if (n == index) return i;
      i = skip_white_space(skip_value(i));
      if (i < text_.size() && text_[i] == ',') i = skip_white_space(i + 1);
    }
    return std::nullopt;
  }

  // " at line L column C" for the byte at `offset`: lines from 1, the column counted in bytes up
  // to and including that byte, as the reader's own errors count them.
  std::string position(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(offset + 1, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format(" at line {} column {}", line, end - line_start);
  }

 private:
  std::size_t skip_string(std::size_t i) const {
    for (++i; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return text_.size();
  }

  // Returns the offset just past the value that starts at `i`. Numbers, true, false and null run
  // up to the next separator, closing bracket or white space.
  std::size_t skip_value(std::size_t i) const {
    if (i >= text_.size()) return i;
    if (text_[i] == '"') return skip_string(i);
    if (text_[i] != '[' && text_[i] != '{') {
      while (i < text_.size() && std::string_view(",]} \t\n\r").find(text_[i]) == std::string_view::npos) ++i;
      return i;
    }
    // One counter serves both kinds of bracket, which is enough because brackets in well-formed
    // text pair up.
    std::size_t depth = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      // Strings are stepped over whole, so brackets inside them don't change the depth.
      if (c == '"') {
        i = skip_string(i);
        continue;
      }
      // Moving on before the test makes the return below land after the closing bracket rather
      // than on it.
      ++i;
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return i;
      }
    }
    return i;
  }

  std::string_view text_;
};

// Turns each entry of each non-empty list in an issue into one finding, with the list's key as the
// rule. The ordered reader keeps the members in report order, so the findings follow it too. The
// text is walked a second time through JsonOffsets only to place shape errors.
Findings parse_knip(std::string_view text, const std::filesystem::path& root) {
  // An empty report counts as one without issues. The offsets below are taken from this replaced
  // text, so the two always agree.
  if (text.empty()) text = R"({"issues": []})";
  auto parsed = records::parse_json_value_ordered(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  // A shape error names the value at fault the way the reader's own errors name their byte.
  const JsonOffsets offsets(text);
  const auto shape_error = [&](std::string_view what, std::optional<std::size_t> at) {
    return std::unexpected(std::string(what) + (at ? offsets.position(*at) : std::string()));
  };
  if (!parsed->is_object()) return shape_error("invalid type: expected a JSON object", offsets.root());
  std::vector<GateFinding> findings;
  const auto issues = parsed->find("issues");
  // A report without "issues" has no findings and is not an error.
  if (issues == parsed->end()) return findings;
  const auto issues_at = offsets.member(offsets.root(), "issues");
  if (!issues->is_array()) return shape_error("invalid type: issues is not a list", issues_at);
  std::size_t index = 0;
  for (const auto& issue : *issues) {
    if (!issue.is_object()) {
      return shape_error("invalid type: an issue is not an object",
                         issues_at ? offsets.element(*issues_at, index) : std::nullopt);
    }
    // Counted only after the check above, so that `index` there is still the place of the issue at
    // fault.
    ++index;
    const auto file_it = issue.find("file");
    // An issue without a usable file gets "", which is cleaned to "." and ends as "portal/web/.".
    const std::string file = file_it != issue.end() && file_it->is_string() ? file_it->get<std::string>() : "";
    const std::string cleaned = clean_slash_path(file);
    std::string path;
    if (cleaned.starts_with("/")) {
      path = normalize_report_path(cleaned, root, {});
    } else if (cleaned == "portal/web" || cleaned.starts_with("portal/web/")) {
      path = cleaned;
    } else {
      // Other relative paths are taken as relative to portal/web, so src/x.ts becomes
      // portal/web/src/x.ts. The branch before this keeps a path that already has the prefix from
      // getting it twice.
      path = "portal/web/" + cleaned;
    }
    for (const auto& [kind, value] : issue.items()) {
      // Any member other than "file" that holds a non-empty list counts as a kind of issue;
      // members of other types are passed over.
      if (kind == "file" || !value.is_array() || value.empty()) continue;
      for (const auto& ordered_item : value) {
        // json-read-ok: the program's own writing of a value it holds, to change its kind
        const json item = json::parse(ordered_item.dump());
        std::string name;
        // Under "files" the unused thing is the file itself, so the item's own name is ignored and
        // the path without its 11-byte "portal/web/" prefix is used.
        if (kind == "files") {
          name = path.starts_with("portal/web/") ? path.substr(11) : path;
        } else {
          name = knip_item_name(item);
        }
        const json& line = member(item, "line");
        GateFinding finding = new_gate_finding("knip", kind, "warning", path, is_integer(line) ? line.get<std::uint64_t>() : 0,
                                               fmt::format("unused {}: {}", kind, name));
        // The line is left out of the key, so the key stays the same when the item moves within
        // its file.
        finding.key = fmt::format("{}|{}|{}", kind, path, name);
        finding.stable = true;
        findings.push_back(std::move(finding));
      }
    }
  }
  return findings;
}

// ---- lizard ----

const Pattern& lizard_pattern() {
  // Compiled once, on the first call. The metrics group encloses the ccn and length groups, so a
  // finding can quote the whole run from NLOC to length while the limits use the single numbers.
  // Nothing anchors the end of the line.
  static const Pattern pattern = *Pattern::compile(
      R"(^(?P<path>.+?):(?P<line>\d+): warning: (?P<name>.+?) has (?P<metrics>\d+ NLOC, (?P<ccn>\d+) CCN, \d+ token, )"
      R"(\d+ PARAM, (?P<length>\d+) length))");
  return pattern;
}

Findings parse_lizard(std::string_view text, const Env& env) {
  const std::int64_t ccn_limit = read_env_threshold(env, "LIZARD_CCN", 15);
  const std::int64_t length_limit = read_env_threshold(env, "LIZARD_LENGTH", 100);
  std::vector<GateFinding> findings;
  for (std::string_view line : split_lf_lines(text)) {
    const Pattern& pattern = lizard_pattern();
    const auto match = pattern.match(line);
    // Lines of any other form, such as headings and totals, are skipped without an error.
    if (!match) continue;
    const auto text = [&](std::string_view name) { return std::string((*match)[pattern.group(name)].value_or("")); };
    const auto number = [&](std::string_view name) -> std::expected<std::int64_t, std::string> {
      const auto value = parse_signed(text(name));
      // The pattern admits digits without limit, so a number can match and still not fit in 64
      // bits. That fails the whole report instead of dropping the line.
      if (!value) return std::unexpected(fmt::format("lizard: {} is out of range", name));
      return *value;
    };
    auto at = number("line");
    if (!at) return std::unexpected(at.error());
    auto ccn = number("ccn");
    if (!ccn) return std::unexpected(ccn.error());
    auto length = number("length");
    if (!length) return std::unexpected(length.error());
    const std::string path = text("path");
    const std::string name = text("name");
    const std::string metrics = text("metrics");
    const struct {
      const char* rule;
      const char* label;
      std::int64_t value;
      std::int64_t limit;
    } tests[] = {{"ccn", "cyclomatic complexity", *ccn, ccn_limit}, {"length", "lines", *length, length_limit}};
    for (const auto& test : tests) {
      // A value equal to its limit passes. A function over both limits gives two findings, ccn
      // first, with the same key and different rules.
      if (test.value <= test.limit) continue;
      GateFinding finding = new_gate_finding("lizard", test.rule, "warning", path, static_cast<std::uint64_t>(*at),
                                             fmt::format("{}: {} {} is over {}", name, test.label, test.value, test.limit));
      finding.end_line = static_cast<std::uint64_t>(*at + *length - 1);
      finding.key = name;
      finding.metrics = metrics;
      finding.value = test.value;
      findings.push_back(std::move(finding));
    }
  }
  return findings;
}

// ---- file-size table ----

Findings parse_filesize(std::string_view text) {
  // Each row holds path, line count, limit and the count at the base, separated by tabs. Both
  // numbers and the base are read before any comparison, so a bad number fails the report even for
  // a file within its limit.
  std::vector<GateFinding> findings;
  for (std::string_view line : split_lf_lines(text)) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // Rows with more or fewer fields, empty lines among them, are skipped.
    if (fields.size() != 4) continue;
    const auto number = [](std::string_view field) -> std::expected<std::int64_t, std::string> {
      const auto value = parse_signed(trim_unicode_space(field));
      if (!value) return std::unexpected(fmt::format("filesize: invalid literal {}", field));
      return *value;
    };
    auto count = number(fields[1]);
    if (!count) return std::unexpected(count.error());
    auto limit = number(fields[2]);
    if (!limit) return std::unexpected(limit.error());
    std::optional<std::int64_t> base;
    // The dash is compared untrimmed, so " -" is read as a number and fails.
    if (fields[3] != "-") {
      auto read = number(fields[3]);
      if (!read) return std::unexpected(read.error());
      base = *read;
    }
    const std::string path(fields[0]);
    std::string message;
    // With a limit of 500 and 600 lines now, the base decides: absent, 550 or 400 gives a finding,
    // each with its own message, while 600 or more gives none. A file already over its limit may
    // thus stay as it is or shrink.
    if (*count <= *limit) continue;
    if (!base) {
      message = fmt::format("{}: {} lines, limit {} (absent at the base): extract into a submodule in this MR, or file a "
                            "refactor issue first", path, *count, *limit);
    } else if (*count <= *base) {
      continue;
    } else if (*base > *limit) {
      message = fmt::format("{}: grew from {} to {} lines while over its limit {} (code over a limit can only shrink): "
                            "extract into a submodule in this MR, or file a refactor issue first", path, *base, *count, *limit);
    } else {
      message = fmt::format("{}: {} lines, limit {} ({} at the base): extract into a submodule in this MR, or file a "
                            "refactor issue first", path, *count, *limit, *base);
    }
    GateFinding finding = new_gate_finding("filesize", "file-size", "warning", path, 1, message);
    finding.key = path;
    finding.stable = true;
    finding.size = *count;
    finding.limit = *limit;
    findings.push_back(std::move(finding));
  }
  return findings;
}

// ---- docs-sync ----

Findings parse_docs_sync(std::string_view text) {
  // Here the report itself supplies tool, rule, severity and path, and they are passed on as read.
  // The first missing or mistyped member fails the whole report.
  auto value = parse_json_text(text.empty() ? std::string_view("[]") : text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(std::string("docs-sync output is not an array"));
  std::vector<GateFinding> findings;
  for (const json& element : *value) {
    std::string parts[4];
    const char* names[4] = {"tool", "rule", "severity", "path"};
    for (int i = 0; i < 4; ++i) {
      auto part = require_string(element, names[i]);
      if (!part) return std::unexpected(part.error());
      parts[i] = std::move(*part);
    }
    auto line = require_integer(element, "line");
    if (!line) return std::unexpected(line.error());
    auto message = require_string(element, "message");
    if (!message) return std::unexpected(message.error());
    GateFinding finding = new_gate_finding(parts[0], parts[1], parts[2], parts[3], *line, *message);
    // Both members are optional, and one of the wrong type is ignored. An empty string still sets
    // the key.
    if (const json& key = member(element, "_key"); key.is_string()) finding.key = key.get<std::string>();
    if (const json& stable = member(element, "_stable"); stable.is_boolean()) finding.stable = stable.get<bool>();
    findings.push_back(std::move(finding));
  }
  return findings;
}

// ---- cargo-machete ----

std::uint64_t declaration_line(const std::filesystem::path& file, const std::string& dependency) {
  // Returns the line, counted from 1, of the first "name =" in the file, with or without quotes
  // around the name. An unreadable file or no match gives 0.
  const auto bytes = read_file_bytes(file);
  if (!bytes) return 0;
  const std::string text = utf8_lossy(*bytes);
  // The name is escaped so that its characters match literally, and the "=" after it keeps serde
  // from matching a serde_json line.
  const auto pattern = Pattern::compile(R"(^\s*["']?)" + escape_pattern(dependency) + R"(["']?\s*=)");
  if (!pattern) return 0;
  std::uint64_t number = 0;
  for (std::string_view line : split_lf_lines(text)) {
    ++number;
    if (pattern->search(line)) return number;
  }
  return 0;
}

// A small state machine over the lines: a header opens a section, a package line names the package
// within it, and tab-indented lines below are its unused dependencies.
Findings parse_cargo_machete(std::string_view text, const std::filesystem::path& root) {
  static const Pattern header = *Pattern::compile(R"(^cargo-machete found the following unused dependencies in (.+):$)");
  static const Pattern package_line = *Pattern::compile(R"(^(\S+) -- (.+):$)");
  std::optional<std::string> section;
  std::optional<std::string> package;
  std::vector<GateFinding> findings;
  for (std::string_view line : split_lf_lines(text)) {
    if (const auto match = header.match(line)) {
      // The package is cleared with each new section, so dependencies are not credited to a
      // package of the section before.
      section = clean_slash_path((*match)[1].value_or(""));
      package.reset();
      continue;
    }
    if (!section) continue;
    const std::string_view trimmed = trim_unicode_space(line);
    if (const auto match = package_line.match(trimmed)) {
      package = std::string((*match)[1].value_or(""));
      continue;
    }
    // Dependency lines need a package and a leading tab; lines indented with spaces are ignored.
    if (!package || line.empty() || line.front() != '\t' || trimmed.empty()) continue;
    const std::string dependency(trimmed);
    GateFinding finding =
        new_gate_finding("cargo-machete", "unused-dependency", "warning", *section,
                         declaration_line(root / *section, dependency),
                         fmt::format("{}: unused dependency {}", *package, dependency));
    finding.key = fmt::format("{}|{}|{}", *section, *package, dependency);
    finding.stable = true;
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace

// Tool names match exactly, case included, so "Lizard" is an unknown tool. Only the lizard reader
// uses the environment.
Findings parse_repo_tool_output(std::string_view tool, std::string_view text, const std::filesystem::path& root,
                                const Env& env) {
  if (tool == "knip") return parse_knip(text, root);
  if (tool == "lizard") return parse_lizard(text, env);
  if (tool == "filesize") return parse_filesize(text);
  if (tool == "docs-sync") return parse_docs_sync(text);
  if (tool == "cargo-machete") return parse_cargo_machete(text, root);
  return std::unexpected(fmt::format("unknown tool {}", tool));
}

}  // namespace tavrel::gate
