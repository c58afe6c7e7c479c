/*
 * Turns the reports of linters, scanners, coverage and clone detectors into lists of GateFinding,
 * or into an error text when a report can't be read. normalize_tool_report picks a reader by tool
 * name. The readers look fields up through member and the require_ helpers, build findings with
 * new_gate_finding, and some then set their own key on the finding. The SARIF family has two
 * routes, one walking the text and one over a parsed document; both build findings through
 * sarif_finding and with_driver, so a change there reaches both. In the readers here, only the
 * SARIF routes rewrite paths relative to the root.
 */
#include "cli/src/check/tool_reports.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/records/json_check.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/gate_text.hpp"

namespace tavrel::gate {

using nlohmann::json;

// A missing key and a non-object both answer a shared null, so lookups can be chained through
// absent levels without checks between them. The result refers into `value` or to the static null,
// so it must not outlive `value`.
const json& member(const json& value, std::string_view key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::string string_or(const json& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Holds only for numbers stored as unsigned, so a negative number or one stored as floating point
// fails. That is what lets callers read the value as std::uint64_t straight after this test.
bool is_integer(const json& value) { return value.is_number_unsigned(); }

std::expected<json, std::string> parse_json_text(std::string_view text) {
  auto parsed = records::parse_json_value(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

// Requires an object at the top, since a reader looking up members of an array or a scalar would
// see only nulls and take a wrong report for an empty one.
std::expected<json, std::string> parse_report_object(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return parsed;
  if (!parsed->is_object()) return std::unexpected(std::string("the report is not a JSON object"));
  return parsed;
}

// For fields a finding can't do without: absence and a wrong type give the same error, which names
// the key. Optional fields go through string_or instead.
std::expected<std::string, std::string> require_string(const json& object, std::string_view key) {
  const json& value = member(object, key);
  if (!value.is_string()) return std::unexpected(std::string(key) + " is missing or not a string");
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> require_integer(const json& object, std::string_view key) {
  const json& value = member(object, key);
  if (!is_integer(value)) return std::unexpected(std::string(key) + " is missing or not an integer");
  return value.get<std::uint64_t>();
}

// ---- paths ----

std::string percent_decode_path(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  // Both hex digits must be present and valid, or the percent sign is kept as it stands: "a%20b"
  // becomes "a b", while "50%" and "%zz" stay unchanged. The jump of 2 plus the loop's own step
  // passes the whole escape.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      const int high = i + 1 < text.size() ? hex(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Conversion waits until all bytes are gathered, because one character can span several escapes:
  // "%C3%A9" is two bytes but a single character.
  return utf8_lossy(bytes);
}

namespace {

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.generic_string();
    // A trailing slash yields an empty last component, dropped here so that "/repo/" and "/repo"
    // split alike. The root directory "/" stays as a component of its own; "." and ".." are not
    // resolved.
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return parts;
}

std::string join_slash(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {

// Declared ahead because the public wrapper below calls it before its definition.
std::string normalize_under(std::string_view uri, const std::vector<std::string>& root_parts,
                            const std::vector<std::string>& strip_prefixes);

}  // namespace

// Splits the root on every call. Code that handles many results splits it once and calls
// normalize_under directly.
std::string normalize_report_path(std::string_view uri, const std::filesystem::path& root,
                                  const std::vector<std::string>& strip_prefixes) {
  return normalize_under(uri, path_components(root), strip_prefixes);
}

namespace {

// `normalize_report_path` with the root already cut into its components.
std::string normalize_under(std::string_view uri, const std::vector<std::string>& root_parts,
                            const std::vector<std::string>& strip_prefixes) {
  std::string path;
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) {
    path = std::string(uri);
  } else if (uri.substr(0, scheme_end) == "file") {
    path = percent_decode_path(uri.substr(scheme_end + 3));
  } else {
    const std::size_t slash = uri.find('/', scheme_end + 3);
    path = slash == std::string_view::npos ? std::string() : percent_decode_path(uri.substr(slash));
  }
  // The first matching prefix wins and ends the work, so the order of the list matters. Trailing
  // slashes are cut and exactly one is put back, which makes a match end at a component border:
  // "/src" and "/src/" both strip "/src/a.c" to "a.c" but leave "/src2/a.c" alone.
  for (const std::string& prefix : strip_prefixes) {
    std::string_view bare = prefix;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    const std::string with_slash = std::string(bare) + "/";
    if (path.starts_with(with_slash)) return path.substr(with_slash.size());
  }
  const std::filesystem::path as_path(path);
  // A path that is already relative is returned untouched; the root is not consulted for it.
  if (!as_path.is_absolute()) return path;
  const std::vector<std::string> parts = path_components(as_path);
  // Counts the leading components common to both. They are compared whole, so root "/work/repo"
  // does not claim "/work/repo2/a.c", as a plain text prefix test would.
  std::size_t shared = 0;
  while (shared < root_parts.size() && shared < parts.size() && root_parts[shared] == parts[shared]) ++shared;
  // The path lies under the root: with root "/work/repo", the path "/work/repo/src/a.c" shares
  // "/", "work" and "repo", leaving "src/a.c". A path equal to the root gives an empty string.
  if (shared == root_parts.size()) {
    std::string rest = join_slash(parts, shared);
    for (char& c : rest)
      if (c == '\\') c = '/';
    return rest;
  }
  // Outside the root, one ".." climbs out of each root component not shared. With root
  // "/work/repo", the path "/work/lib/b.c" shares two of the three components, so it becomes
  // "../lib/b.c".
  std::vector<std::string> relative(root_parts.size() - shared, "..");
  for (std::size_t i = shared; i < parts.size(); ++i) relative.push_back(parts[i]);
  const std::string joined = join_slash(relative, 0);
  return joined.empty() ? "." : joined;
}

}  // namespace

// ---- SARIF ----

namespace {

enum class SarifFlavour { kSarif, kOsv, kMegalinter };

// An absent, non-string or unknown level counts as a warning, which is also SARIF's default level.
std::string sarif_severity(const json& level) {
  const std::string word = string_or(level, "");
  if (word == "error") return "error";
  if (word == "note" || word == "none") return "info";
  return "warning";
}

std::string osv_key(const GateFinding& finding) {
  constexpr std::string_view kPrefix = "Package '";
  std::optional<std::string> package;
  const std::string& message = finding.message;
  if (message.size() >= 9 && message.starts_with(kPrefix)) {
    const std::string_view rest = std::string_view(message).substr(kPrefix.size());
    const std::size_t quote = rest.rfind('\'');
    if (quote != std::string_view::npos) {
      const std::string_view quoted = rest.substr(0, quote);
      const std::size_t at = quoted.rfind('@');
      if (at != std::string_view::npos) package = std::string(quoted.substr(0, at));
    }
  }
  return finding.rule + "|" + package.value_or(message);
}

// The finding of one result, from the result's members the reader uses (null where absent).
GateFinding sarif_finding(SarifFlavour flavour, std::string_view tool, const std::vector<std::string>& root_parts, const std::vector<std::string>& strip_prefixes,
                          const json& rule_id, const json& rule_object, const json& level, const json& message,
                          const json& locations) {
  static const json kNull;
  // Only the first location is used; further ones are dropped. With no location the path is built
  // from an empty uri and the line is 0.
  const json& location = locations.is_array() && !locations.empty() ? locations.front() : kNull;
  const json& physical = member(location, "physicalLocation");
  const std::string uri = string_or(member(member(physical, "artifactLocation"), "uri"), "");
  std::string rule = "unknown";
  // A string ruleId takes precedence over the id inside the rule object; "unknown" stands when
  // neither is a string.
  if (rule_id.is_string()) {
    rule = rule_id.get<std::string>();
  } else if (const json& id = member(rule_object, "id"); id.is_string()) {
    rule = id.get<std::string>();
  }
  // OSV results are warnings whatever level they carry.
  const std::string severity = flavour == SarifFlavour::kOsv ? std::string("warning") : sarif_severity(level);
  const json& start = member(member(physical, "region"), "startLine");
  const std::uint64_t line = is_integer(start) ? start.get<std::uint64_t>() : 0;
  GateFinding finding = new_gate_finding(std::string(tool), std::move(rule), severity,
                                         normalize_under(uri, root_parts, strip_prefixes), line,
                                         collapse_whitespace(string_or(member(message, "text"), "")));
  // Must come after the finding is built, as the key is made from its rule and its message with
  // whitespace already collapsed.
  if (flavour == SarifFlavour::kOsv) finding.key = osv_key(finding);
  return finding;
}

// MegaLinter's rules are named under the run's driver.
void with_driver(SarifFlavour flavour, const std::string& driver, std::vector<GateFinding>& findings) {
  if (flavour != SarifFlavour::kMegalinter) return;
  // Changes the rule after the findings were built; the key is not recomputed here.
  for (GateFinding& finding : findings) finding.rule = driver + "/" + finding.rule;
}

std::string sarif_driver(const json& tool_member, std::string_view tool) {
  return std::string(trim_unicode_space(string_or(member(member(tool_member, "driver"), "name"), tool)));
}

// A walk over a JSON text already known to be well formed, in one pass: each value is either
// passed over by its brackets and quotes alone or entered, and only the pieces a reader keeps
// are parsed. Positions are those of a value's first byte; each call answers the position after
// what it walked.
class CheckedJsonWalk {
 public:
  explicit CheckedJsonWalk(std::string_view text) : text_(text) {}

  // Answers a NUL past the end, so callers can test the kind of a value without a bounds check.
  // The other walking methods index the text directly and lean on it being well formed.
  char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }
  std::size_t blanks(std::size_t pos) const {
    while (pos < text_.size() && (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r'))
      ++pos;
    return pos;
  }
  std::string_view piece(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

  // `pos` must stand on the first byte of a value, not on a blank before it.
  std::size_t skip(std::size_t pos) const {
    const char c = text_[pos];
    if (c == '"') return skip_string(pos);
    if (c != '{' && c != '[') {
      while (pos < text_.size() && !ends_scalar(text_[pos])) ++pos;
      return pos;
    }
    // One counter serves both kinds of bracket, since checked text is known to pair them properly.
    // Strings are jumped whole so that brackets inside them don't count. For {"a":[1]} the depth
    // goes 1, 2, 1, 0 and the answer is 9, just past the last brace.
    std::size_t depth = 0;
    for (;;) {
      const char d = text_[pos];
      if (d == '"') {
        pos = skip_string(pos);
        continue;
      }
      ++pos;
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return pos;
    }
  }

  // Each element of the array at `pos`: `visit(position)` answers the position after it.
  template <class Visit>
  std::size_t elements(std::size_t pos, Visit&& visit) const {
    pos = blanks(pos + 1);
    if (text_[pos] == ']') return pos + 1;
    for (;;) {
      // The visitor must answer the exact end of its element. The byte after the blanks that
      // follow is then either the comma or the closing bracket; any other position would throw the
      // rest of the walk off.
      pos = blanks(visit(pos));
      if (text_[pos++] == ']') return pos;
      pos = blanks(pos);
    }
  }

  // Each member of the object at `pos`: `visit(key, position of the value)`, the key unescaped,
  // answers the position after the value.
  template <class Visit>
  std::size_t members(std::size_t pos, Visit&& visit) const {
    pos = blanks(pos + 1);
    if (text_[pos] == '}') return pos + 1;
    for (;;) {
      const std::size_t key_end = skip_string(pos);
      const std::string_view key = piece(pos, key_end);
      const std::size_t value = blanks(blanks(key_end) + 1);  // past the colon
      if (key.find('\\') == std::string_view::npos) {
        pos = visit(key.substr(1, key.size() - 2), value);
      } else {
        pos = visit(std::string_view(parsed(key).get_ref<const std::string&>()), value);
      }
      pos = blanks(pos);
      if (text_[pos++] == '}') return pos;
      pos = blanks(pos);
    }
  }

  // A piece of the text as its value; a missing piece is null.
  static json parsed(std::string_view piece) {
    // An empty piece stands for a member the walk never met. Null matches what member answers for
    // an absent key, so sarif_finding sees the same input on both routes.
    if (piece.empty()) return json();
    auto value = records::parse_json_value(piece);
    return value ? std::move(*value) : json();
  }

 private:
  static bool ends_scalar(char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  // `pos` is the opening quote. The search finds the next quote, then looks for a backslash before
  // it; if there is one, it resumes after the escaped byte, so neither \" nor an escaped backslash
  // can mislead it. For "a\"b" the quote at 3 is passed over, the one at 5 ends the string, and
  // the answer is 6. A closing quote must exist, because the memchr result is used without a null
  // test.
  std::size_t skip_string(std::size_t pos) const {
    const char* data = text_.data();
    const char* end = data + text_.size();
    const char* from = data + pos + 1;
    for (;;) {
      const char* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
      const char* escape = static_cast<const char*>(std::memchr(from, '\\', static_cast<std::size_t>(quote - from)));
      if (escape == nullptr) return static_cast<std::size_t>(quote - data) + 1;
      from = escape + 2;
    }
  }

  std::string_view text_;
};

// The SARIF readers. A report can be large (tens of megabytes of results), so it is not read
// into one document: the text is checked whole as the JSON reader checks it (the same errors),
// then walked once, each result's members read on their own and let go. A member given twice
// counts with its last value, as in a parsed document.
Findings parse_sarif(std::string_view report, SarifFlavour flavour, std::string_view tool,
                     const std::filesystem::path& root, const std::vector<std::string>& strip_prefixes) {
  // The one place malformed JSON is caught. It must run before the walk, whose methods do no
  // checking of their own, and it allows the visitors below to return positions only, never
  // errors.
  if (auto error = records::check_json_value(report)) return std::unexpected(error->message);
  const CheckedJsonWalk walk(report);
  const std::size_t top = walk.blanks(0);
  if (walk.at(top) != '{') return std::unexpected(std::string("the report is not a JSON object"));
  const std::vector<std::string> root_parts = path_components(root);
  std::vector<GateFinding> findings;
  walk.members(top, [&](std::string_view key, std::size_t runs) {
    if (key != "runs") return walk.skip(runs);
    // A repeated "runs" discards what an earlier one gave, even when the later value is not an
    // array; this is how the last value wins. The reset of run_findings does the same for a
    // repeated "results".
    findings.clear();
    if (walk.at(runs) != '[') return walk.skip(runs);
    return walk.elements(runs, [&](std::size_t run) {
      if (walk.at(run) != '{') return walk.skip(run);
      std::string_view tool_member;
      // Empty means the run has no results array, which is different from an array with no
      // elements. Only a run with an array reaches the driver step.
      std::optional<std::vector<GateFinding>> run_findings;
      const std::size_t end = walk.members(run, [&](std::string_view run_key, std::size_t value) {
        // The piece is only noted here, because "tool" may come before or after "results" in the
        // text. The driver name is applied once the whole run has been walked.
        if (run_key == "tool") {
          const std::size_t after = walk.skip(value);
          tool_member = walk.piece(value, after);
          return after;
        }
        if (run_key != "results") return walk.skip(value);
        run_findings.reset();
        if (walk.at(value) != '[') return walk.skip(value);
        run_findings.emplace();
        return walk.elements(value, [&](std::size_t result) {
          std::string_view rule_id, rule_object, level, message, locations;
          std::size_t after = 0;
          // A result that is not an object still becomes a finding, with all its pieces null and
          // the rule "unknown", just as the parsed-document route yields.
          if (walk.at(result) != '{') {
            after = walk.skip(result);
          } else {
            after = walk.members(result, [&](std::string_view result_key, std::size_t member_at) {
              const std::size_t member_end = walk.skip(member_at);
              const std::string_view text = walk.piece(member_at, member_end);
              if (result_key == "ruleId") rule_id = text;
              else if (result_key == "rule") rule_object = text;
              else if (result_key == "level") level = text;
              else if (result_key == "message") message = text;
              else if (result_key == "locations") locations = text;
              return member_end;
            });
          }
          // The parsed values are temporaries that last until this statement ends. The finding
          // holds its own strings, so nothing of the result's JSON stays in memory.
          run_findings->push_back(sarif_finding(flavour, tool, root_parts, strip_prefixes,
                                                CheckedJsonWalk::parsed(rule_id), CheckedJsonWalk::parsed(rule_object),
                                                CheckedJsonWalk::parsed(level), CheckedJsonWalk::parsed(message),
                                                CheckedJsonWalk::parsed(locations)));
          return after;
        });
      });
      if (run_findings) {
        with_driver(flavour, sarif_driver(CheckedJsonWalk::parsed(tool_member), tool), *run_findings);
        // The first run's list is taken over whole; later runs are appended, keeping the order of
        // the report.
        if (findings.empty()) {
          findings = std::move(*run_findings);
        } else {
          std::move(run_findings->begin(), run_findings->end(), std::back_inserter(findings));
        }
      }
      return end;
    });
  });
  return findings;
}

SarifFlavour sarif_flavour(std::string_view tool) {
  return tool == "osv" ? SarifFlavour::kOsv : tool == "megalinter" ? SarifFlavour::kMegalinter : SarifFlavour::kSarif;
}

}  // namespace

// Builds the same findings from a fully parsed document, which costs memory for the entire report.
// Runs without a results array are passed over, as in the walking route.
Findings sarif_findings_of_document(std::string_view tool, std::string_view report, const std::filesystem::path& root,
                                    const std::vector<std::string>& strip_prefixes) {
  const SarifFlavour flavour = sarif_flavour(tool);
  auto object = parse_report_object(report);
  if (!object) return std::unexpected(object.error());
  std::vector<GateFinding> findings;
  const json& runs = member(*object, "runs");
  if (!runs.is_array()) return findings;
  const std::vector<std::string> root_parts = path_components(root);
  for (const json& run : runs) {
    const json& results = member(run, "results");
    if (!results.is_array()) continue;
    std::vector<GateFinding> run_findings;
    for (const json& result : results)
      run_findings.push_back(sarif_finding(flavour, tool, root_parts, strip_prefixes, member(result, "ruleId"),
                                           member(result, "rule"), member(result, "level"), member(result, "message"),
                                           member(result, "locations")));
    with_driver(flavour, sarif_driver(member(run, "tool"), tool), run_findings);
    std::move(run_findings.begin(), run_findings.end(), std::back_inserter(findings));
  }
  return findings;
}

namespace {

// ---- linters and infrastructure ----

std::string after_last_dot(const std::string& text) {
  const std::size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

Findings parse_semgrep(std::string_view report) {
  auto object = parse_report_object(report);
  if (!object) return std::unexpected(object.error());
  std::vector<GateFinding> findings;
  const json& results = member(*object, "results");
  if (!results.is_array()) return findings;
  for (const json& result : results) {
    // A result lacking its id, path or line fails the entire report, not just that result, so no
    // finding is lost silently. A report without a results array, by contrast, succeeds with no
    // findings.
    auto check_id = require_string(result, "check_id");
    if (!check_id) return std::unexpected(check_id.error());
    const std::string word = string_or(member(member(result, "extra"), "severity"), "");
    const std::string severity = word == "ERROR" ? "error" : word == "INFO" ? "info" : "warning";
    auto path = require_string(result, "path");
    if (!path) return std::unexpected(path.error());
    const json& line = member(member(result, "start"), "line");
    if (!is_integer(line)) return std::unexpected(std::string("result.start.line is not an integer"));
    findings.push_back(new_gate_finding("semgrep", after_last_dot(*check_id), severity, *path, line.get<std::uint64_t>(),
                                        collapse_whitespace(string_or(member(member(result, "extra"), "message"), ""))));
  }
  return findings;
}

Findings parse_gitleaks(std::string_view report) {
  // An empty report is read as an empty array, meaning no leaks, since empty text would not parse
  // as JSON.
  auto value = parse_json_text(report.empty() ? std::string_view("[]") : report);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(std::string("gitleaks output is not an array"));
  std::vector<GateFinding> findings;
  for (const json& leak : *value) {
    auto rule = require_string(leak, "RuleID");
    if (!rule) return std::unexpected(rule.error());
    auto file = require_string(leak, "File");
    if (!file) return std::unexpected(file.error());
    auto line = require_integer(leak, "StartLine");
    if (!line) return std::unexpected(line.error());
    GateFinding finding =
        new_gate_finding("gitleaks", *rule, "error", *file, *line, string_or(member(leak, "Description"), "secret"));
    // The tool's own fingerprint serves as the key.
    finding.key = string_or(member(leak, "Fingerprint"), "");
    findings.push_back(std::move(finding));
  }
  return findings;
}

Findings parse_shellcheck(std::string_view report) {
  auto object = parse_report_object(report);
  if (!object) return std::unexpected(object.error());
  std::vector<GateFinding> findings;
  const json& comments = member(*object, "comments");
  if (!comments.is_array()) return findings;
  for (const json& comment : comments) {
    const std::string level = string_or(member(comment, "level"), "");
    // Levels other than error and warning fall to info, including an absent one. The numeric code
    // gets its usual prefix below, so 2086 becomes "SC2086".
    const std::string severity = level == "error" ? "error" : level == "warning" ? "warning" : "info";
    const json& code = member(comment, "code");
    if (!is_integer(code)) return std::unexpected(std::string("comment.code is not an integer"));
    auto file = require_string(comment, "file");
    if (!file) return std::unexpected(file.error());
    auto line = require_integer(comment, "line");
    if (!line) return std::unexpected(line.error());
    auto message = require_string(comment, "message");
    if (!message) return std::unexpected(message.error());
    findings.push_back(new_gate_finding("shellcheck", fmt::format("SC{}", code.get<std::uint64_t>()), severity, *file,
                                        *line, *message));
  }
  return findings;
}

Findings parse_trivy_config(std::string_view report) {
  auto object = parse_report_object(report);
  if (!object) return std::unexpected(object.error());
  std::vector<GateFinding> findings;
  const json& results = member(*object, "Results");
  if (!results.is_array()) return findings;
  for (const json& result : results) {
    const json& misconfigurations = member(result, "Misconfigurations");
    if (!misconfigurations.is_array()) continue;
    for (const json& item : misconfigurations) {
      const std::string message_text = collapse_whitespace(string_or(member(item, "Message"), ""));
      const json& cause = member(item, "CauseMetadata");
      const json& resource = member(cause, "Resource");
      // Keyed by the resource rather than the line, so edits elsewhere in the target don't alter
      // the key. The message takes its place when the resource is absent or empty.
      const std::string key =
          resource.is_string() && !resource.get<std::string>().empty() ? resource.get<std::string>() : message_text;
      auto id = require_string(item, "ID");
      if (!id) return std::unexpected(id.error());
      const std::string word = string_or(member(item, "Severity"), "");
      // Even CRITICAL goes no higher than warning here; this reader never produces an error.
      const std::string severity = word == "CRITICAL" || word == "HIGH" ? "warning" : "info";
      // Checked per item, so a result without misconfigurations may lack a Target.
      auto target = require_string(result, "Target");
      if (!target) return std::unexpected(target.error());
      const json& start = member(cause, "StartLine");
      const std::uint64_t line = is_integer(start) ? start.get<std::uint64_t>() : 0;
      GateFinding finding = new_gate_finding(
          "trivy-config", *id, severity, *target, line,
          collapse_whitespace(string_or(member(item, "Title"), "") + ": " + string_or(member(item, "Message"), "")));
      finding.key = key;
      finding.stable = true;
      findings.push_back(std::move(finding));
    }
  }
  return findings;
}

bool is_ascii_word_char(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The diagnostic's text with the numbers after the word "line" left out.
std::string tofu_key(const std::string& text) {
  const std::vector<std::string_view> words = split_unicode_space(text);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "line" && i + 1 < words.size()) {
      const std::string_view next = words[i + 1];
      std::size_t digits = 0;
      while (digits < next.size() && next[digits] >= '0' && next[digits] <= '9') ++digits;
      // The digits must end the word or be followed by punctuation. "12," qualifies and leaves its
      // comma attached to "line", while "12b" is not a line number and both words are kept.
      if (digits > 0 && (digits == next.size() || !is_ascii_word_char(next[digits]))) {
        kept.push_back("line" + std::string(next.substr(digits)));
        ++i;
        continue;
      }
    }
    kept.emplace_back(words[i]);
  }
  std::string out;
  for (const std::string& word : kept) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

Findings parse_tofu_validate(std::string_view report) {
  std::vector<GateFinding> findings;
  // The input is one JSON value per line, one for each directory, rather than a single document.
  // Blank lines are allowed; any other line must parse and carry "dir", or the whole report fails.
  for (std::string_view line : split_lf_lines(report)) {
    if (trim_unicode_space(line).empty()) continue;
    auto value = parse_json_text(line);
    if (!value) return std::unexpected(value.error());
    auto dir = require_string(*value, "dir");
    if (!dir) return std::unexpected(dir.error());
    const json& diagnostics = member(member(*value, "validate"), "diagnostics");
    if (!diagnostics.is_array()) continue;
    for (const json& diagnostic : diagnostics) {
      const json& range = member(diagnostic, "range");
      const json& filename = member(range, "filename");
      const std::string path = filename.is_string() ? *dir + "/" + filename.get<std::string>() : *dir;
      const json& start = member(member(range, "start"), "line");
      const std::uint64_t number = is_integer(start) ? start.get<std::uint64_t>() : 0;
      const std::string summary = string_or(member(diagnostic, "summary"), "");
      const std::string detail = string_or(member(diagnostic, "detail"), "");
      const std::string severity = string_or(member(diagnostic, "severity"), "") == "error" ? "error" : "info";
      GateFinding finding = new_gate_finding("tofu-validate", "validate", severity, path, number,
                                             collapse_whitespace(summary + ": " + detail));
      finding.key = tofu_key(summary + " " + detail);
      finding.stable = true;
      findings.push_back(std::move(finding));
    }
  }
  return findings;
}

// ---- diff-cover ----

double number_or_zero(const json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// A coverage with no decimals, halves to the even neighbour; any size of number stays itself
// (and a negative zero is written 0).
std::string whole_percent(double value) { return fmt::format("{:.0f}", std::nearbyint(value) + 0.0); }

// The minimum total in percent, 80 unless DIFF_COVER_MIN holds a usable number. Negative values
// and exponents such as "1e1" are accepted.
double diff_cover_threshold(const Env& env) {
  const auto text = env.get("DIFF_COVER_MIN");
  if (!text || text->empty()) return 80.0;
  // A decimal number and nothing else: no blanks around it, no hexadecimal form.
  std::string_view value = *text;
  // std::from_chars refuses a leading plus, so it is removed by hand. A minus directly after it is
  // rejected here, because "+-5" would otherwise be read as -5.
  if (value.starts_with('+')) {
    value.remove_prefix(1);
    if (value.starts_with('-')) return 80.0;
  }
  double number = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number, std::chars_format::general);
  // Comparing the end catches trailing text: "0x50" stops after the 0 and falls back to 80. The
  // finite test is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(number)) return 80.0;
  return number;
}

Findings parse_diff_cover(std::string_view report, const Env& env) {
  auto object = parse_report_object(report);
  if (!object) return std::unexpected(object.error());
  std::vector<GateFinding> findings;
  const double total = number_or_zero(member(*object, "total_percent_covered"));
  // The total decides for the whole report: at or above the minimum, files with uncovered lines
  // are not listed either. A missing total counts as 0.
  if (total >= diff_cover_threshold(env)) return findings;
  const json& stats = member(*object, "src_stats");
  if (!stats.is_object()) return findings;
  for (const auto& [path, file] : stats.items()) {
    std::vector<std::uint64_t> lines;
    const json& violations = member(file, "violation_lines");
    if (violations.is_array())
      for (const json& line : violations)
        if (is_integer(line)) lines.push_back(line.get<std::uint64_t>());
    if (lines.empty()) continue;
    std::string runs;
    // Folds neighbouring line numbers into ranges: 3, 4, 5, 9 becomes "3-5,9". The inner loop
    // stretches j to the end of the run, then i moves past it. The numbers are taken in report
    // order without sorting, so only ascending neighbours join.
    for (std::size_t i = 0; i < lines.size();) {
      std::size_t j = i;
      while (j + 1 < lines.size() && lines[j + 1] == lines[j] + 1) ++j;
      if (!runs.empty()) runs.push_back(',');
      runs += j == i ? fmt::format("{}", lines[i]) : fmt::format("{}-{}", lines[i], lines[j]);
      i = j + 1;
    }
    const double covered = number_or_zero(member(file, "percent_covered"));
    const std::string message =
        fmt::format("{} changed line(s) not covered by tests ({}% of this file's diff covered; diff total {}%): {}",
                    lines.size(), whole_percent(covered), whole_percent(total), std::string(first_utf8_chars(runs, 200)));
    GateFinding finding = new_gate_finding("diff-cover", "uncovered-lines", "warning", path, lines.front(), message);
    // Uses the full list of ranges, whereas the message shows at most 200 characters of it, so two
    // long lists that differ only near the end still get different keys.
    finding.key = path + ":" + runs;
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace

// ---- jscpd ----

std::string clone_side_path(std::string_view name) {
  // Cuts a suffix after the last colon, so "docs/a.md:javascript" gives "docs/a.md"; a name
  // without a colon is kept.
  const std::size_t colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(0, colon));
}

// Hashes the duplicated text with its whitespace collapsed, so reindenting the fragment or moving
// it within or between files leaves the key unchanged. Clones without a fragment all share the
// hash of empty text.
std::string fragment_fingerprint(const json& clone) {
  return sha256_hex(collapse_whitespace(string_or(member(clone, "fragment"), "")));
}

Findings jscpd_findings(const json& duplicates) {
  std::vector<GateFinding> findings;
  if (!duplicates.is_array()) return findings;
  for (const json& clone : duplicates) {
    const json& first = member(clone, "firstFile");
    const json& second = member(clone, "secondFile");
    auto first_name = require_string(first, "name");
    if (!first_name) return std::unexpected(first_name.error());
    auto second_name = require_string(second, "name");
    if (!second_name) return std::unexpected(second_name.error());
    auto line = require_integer(first, "start");
    if (!line) return std::unexpected(line.error());
    auto lines = require_integer(clone, "lines");
    if (!lines) return std::unexpected(lines.error());
    auto tokens = require_integer(clone, "tokens");
    if (!tokens) return std::unexpected(tokens.error());
    auto second_start = require_integer(second, "start");
    if (!second_start) return std::unexpected(second_start.error());
    // The finding sits on the first file of the pair; the second appears only in the message, with
    // its start line.
    GateFinding finding = new_gate_finding(
        "jscpd", "clone", "warning", clone_side_path(*first_name), *line,
        fmt::format("{} lines, {} tokens duplicated with {}:{}", *lines, *tokens, clone_side_path(*second_name),
                    *second_start));
    finding.key = fragment_fingerprint(clone);
    findings.push_back(std::move(finding));
  }
  return findings;
}

Findings parse_jscpd_report(std::string_view report) {
  auto object = parse_report_object(report);
  if (!object) return std::unexpected(object.error());
  return jscpd_findings(member(*object, "duplicates"));
}

// Of the readers defined here, only the SARIF one uses the root and the strip prefixes, and only
// diff-cover reads the environment. The others keep paths as the tool wrote them.
Findings normalize_tool_report(std::string_view tool, std::string_view report, const std::filesystem::path& root,
                               const std::vector<std::string>& strip_prefixes, const Env& env) {
  if (tool == "sarif" || tool == "osv" || tool == "megalinter")
    return parse_sarif(report, sarif_flavour(tool), tool, root, strip_prefixes);
  if (tool == "semgrep") return parse_semgrep(report);
  if (tool == "gitleaks") return parse_gitleaks(report);
  if (tool == "shellcheck") return parse_shellcheck(report);
  if (tool == "trivy-config") return parse_trivy_config(report);
  if (tool == "tofu-validate") return parse_tofu_validate(report);
  if (tool == "jscpd") return parse_jscpd_report(report);
  if (tool == "diff-cover") return parse_diff_cover(report, env);
  // A name matched by none of the branches above is handed on with the root and environment, so a
  // new tool name needs its branch before this line.
  return parse_repo_tool_output(tool, report, root, env);
}

}  // namespace tavrel::gate
