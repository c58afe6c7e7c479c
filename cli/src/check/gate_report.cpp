/*
 * Turns the folder that the gate's steps fill into four report files, a printed summary and an
 * exit state. write_gate_reports first has each tool's status, findings and skip note read into
 * ToolStatus records, then gate_state reduces them to one number and the renderers build their
 * texts from the same records. The renderers share no state and do no file work, so their order
 * among themselves is free. What counts as blocking is decided by one predicate, which keeps the
 * state, the counts and the listed findings in step.
 */
#include "cli/src/check/gate_report.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/check.hpp"
#include "cli/src/check/findings.hpp"
#include "cli/src/check/gate_text.hpp"
#include "cli/src/check/tool_reports.hpp"

namespace tavrel::gate {

using nlohmann::json;

namespace {

// Takes an element whole or not at all: a missing member, a member of the wrong type or an unknown
// severity gives nullopt, with no default filled in.
std::optional<FindingEntry> finding_entry(const json& value) {
  if (!value.is_object()) return std::nullopt;
  FindingEntry entry;
  const auto text = [&](const char* key, std::string& into) {
    const json& v = member(value, key);
    if (!v.is_string()) return false;
    into = v.get<std::string>();
    return true;
  };
  if (!text("rule", entry.rule) || !text("severity", entry.severity) || !text("path", entry.path) ||
      !text("message", entry.message) || !text("fingerprint", entry.fingerprint))
    return std::nullopt;
  // Any other word makes read_findings refuse the whole file, and the tool is then reported as
  // crashed.
  if (entry.severity != "info" && entry.severity != "warning" && entry.severity != "error") return std::nullopt;
  const auto line = value.find("line");
  if (line == value.end()) return std::nullopt;
  // Kept as the JSON value it was, since the line need only be present: a number or a string is
  // told apart when a report is rendered.
  entry.line = *line;
  const json& is_new = member(value, "new");
  if (!is_new.is_boolean()) return std::nullopt;
  entry.is_new = is_new.get<bool>();
  return entry;
}

// One bad element discards the list, so a report never shows part of a tool's findings as if they
// were all of them.
std::optional<std::vector<FindingEntry>> read_findings(const std::filesystem::path& file) {
  const auto text = read_text_file(file);
  if (!text) return std::nullopt;
  const auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<FindingEntry> entries;
  for (const json& element : *parsed) {
    auto entry = finding_entry(element);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Two kinds of trouble are kept apart here. A status file that can't be read or holds no number is
// an error that ends the whole report, while a tool that failed, or exited 0 without a readable
// findings file, yields a status with a nonzero code that the reports can show.
std::expected<ToolStatus, std::string> read_tool_status(const std::filesystem::path& out_dir, const std::string& name) {
  ToolStatus status;
  status.name = name;
  const std::filesystem::path status_file = out_dir / "status" / name;
  const auto text = read_text_file(status_file);
  if (!text) return std::unexpected(text.error());
  const std::string_view trimmed = trim_unicode_space(*text);
  // A blank status file counts as a failed tool, with code 1, and not as a success.
  if (trimmed.empty()) {
    status.exit_code = 1;
    return status;
  }
  const auto code = parse_signed(trimmed);
  if (!code) return std::unexpected(status_file.string() + ": not an exit code");
  status.exit_code = *code;
  // The findings of a failed tool are not read, so its counts are 0 in every report.
  if (*code != 0) return status;
  auto findings = read_findings(out_dir / "findings" / (name + ".json"));
  // An exit code of 0 is not enough: without a valid findings file the tool gets code 2, since an
  // empty list would look like a pass.
  if (!findings) {
    status.exit_code = 2;
    return status;
  }
  status.findings = std::move(*findings);
  // The note is optional, so failing to read it is no error and just leaves the tool unskipped.
  if (const auto note = read_text_file(out_dir / "findings" / (name + ".skipped"))) {
    std::string reason;
    // Brings line ends to LF: "a\r\nb\rc" becomes "a\nb\nc".
    for (std::size_t i = 0; i < note->size(); ++i) {
      if ((*note)[i] == '\r') {
        reason.push_back('\n');
        if (i + 1 < note->size() && (*note)[i + 1] == '\n') ++i;
      } else {
        reason.push_back((*note)[i]);
      }
    }
    const std::string_view kept = trim_unicode_space(reason);
    // A note of white space alone does not mark the tool as skipped.
    if (!kept.empty()) status.skip_reason = std::string(kept);
  }
  return status;
}

std::size_t count_new(const ToolStatus& tool) {
  return static_cast<std::size_t>(std::count_if(tool.findings.begin(), tool.findings.end(),
                                                [](const FindingEntry& f) { return f.is_new; }));
}

// The one rule for what fails the gate. The counts, the Markdown list and the JUnit failures all
// go through it, so a change here moves them together.
bool blocking(const FindingEntry& f) { return f.is_new && f.severity != "info"; }

std::size_t count_blocking(const ToolStatus& tool) {
  return static_cast<std::size_t>(std::count_if(tool.findings.begin(), tool.findings.end(), blocking));
}

// A crash is tested before a skip, so a failed tool is never shown as skipped.
std::string state_word(const ToolStatus& tool) {
  if (tool.exit_code != 0) return "crashed";
  return tool.skip_reason ? "skipped" : "ok";
}

// A string is given without its quotes, anything else as its JSON text, so 12 gives "12" and null
// gives "null".
std::string line_text(const json& line) { return line.is_string() ? line.get<std::string>() : line.dump(); }

// A finding's line of a report, all of it on that one line, each run of line feeds and carriage
// returns a space: a path or a message holding them (a file an agent named so, a tool's text of
// several lines) would otherwise start lines of their own that read as the report's (its
// heading, a row of its table, another finding). Other control characters stay for the report's
// own escaping. Not the terminal's `one_line`: these lines go to report files, where junit.xml
// gives a control character its own replacement, and a run of breaks ("\n\n", a space before a
// break) makes a single space here, never two.
std::string finding_line(const FindingEntry& f, bool severity_first) {
  const std::string where = f.path + ":" + line_text(f.line);
  const std::string text = severity_first ? fmt::format("- {} {} [{}] {}", f.severity, where, f.rule, f.message)
                                          : fmt::format("{} {} [{}] {}", where, f.severity, f.rule, f.message);
  std::string line;
  // A break at the very start is dropped because the line is still empty: without the severity in
  // front, a path "\na.py" begins the line as "a.py".
  for (const char c : text) {
    const bool breaks = c == '\n' || c == '\r';
    if (!breaks) line += c;
    else if (!line.empty() && line.back() != ' ') line += ' ';
  }
  return line;
}

// The numbers are those that gate_state returns.
const char* result_word(int state) { return state == 2 ? "FAILED to run" : state == 1 ? "new findings" : "passed"; }

// Counts go in raw so that they are JSON numbers. "reason" is there only for a skipped tool.
std::vector<std::pair<std::string, JsonNode>> tool_summary_members(const ToolStatus& tool) {
  std::vector<std::pair<std::string, JsonNode>> members = {
      {"status", JsonNode::string(state_word(tool))},
      {"total", JsonNode::raw(std::to_string(tool.findings.size()))},
      {"new", JsonNode::raw(std::to_string(count_new(tool)))},
      {"blocking", JsonNode::raw(std::to_string(count_blocking(tool)))},
  };
  if (tool.skip_reason) members.emplace_back("reason", JsonNode::string(*tool.skip_reason));
  return members;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace

// Each entry of the status folder names a tool, so a stray file there is read as one too, and a
// text that is no number stops the report.
std::expected<std::vector<ToolStatus>, std::string> read_gate_statuses(const std::filesystem::path& out_dir) {
  const std::filesystem::path folder = out_dir / "status";
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(folder.string() + ": " + ec.message());
    names.push_back(utf8_lossy(it->path().filename().string()));
  }
  // An increment that fails turns the iterator into the end iterator, so the loop stops without
  // running its own check. Without this one, a listing cut short would pass as complete.
  if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  // A directory is listed in no particular order; sorting keeps the reports the same from run to
  // run.
  std::sort(names.begin(), names.end());
  std::vector<ToolStatus> tools;
  for (const std::string& name : names) {
    auto status = read_tool_status(out_dir, name);
    if (!status) return std::unexpected(status.error());
    tools.push_back(std::move(*status));
  }
  return tools;
}

// A crash outranks findings: one failed tool gives 2 however many blocking findings the others
// have. With no failure, any blocking finding gives 1, and an empty list of tools gives 0.
int gate_state(const std::vector<ToolStatus>& tools) {
  std::size_t blocking_count = 0;
  for (const ToolStatus& tool : tools) {
    if (tool.exit_code != 0) return 2;
    blocking_count += count_blocking(tool);
  }
  return blocking_count > 0 ? 1 : 0;
}

std::vector<std::string> render_summary_markdown(const std::vector<ToolStatus>& tools, const std::string& base,
                                                 const std::string& mode, int state) {
  std::vector<std::string> lines = {std::string("# Quality gate: ") + result_word(state), "",
                                    fmt::format("Base: {} ({})", base.empty() ? "none" : base, mode), "",
                                    "| tool | status | total | new | blocking |", "|---|---|---|---|---|"};
  for (const ToolStatus& tool : tools)
    lines.push_back(fmt::format("| {} | {} | {} | {} | {} |", tool.name, state_word(tool), tool.findings.size(),
                                count_new(tool), count_blocking(tool)));
  for (const ToolStatus& tool : tools) {
    if (tool.skip_reason) {
      const auto reason = split_lines_universal(*tool.skip_reason);
      // The first line of the reason starts a list item and later ones are indented by two spaces
      // to stay inside it: "no config\nsee log" becomes "- info knip skipped: no config" and "
      // see log".
      for (std::size_t i = 0; i < reason.size(); ++i)
        lines.push_back(i == 0 ? fmt::format("- info {} skipped: {}", tool.name, reason[i])
                               : "  " + std::string(trim_unicode_space(reason[i])));
    }
    std::size_t listed = 0;
    for (const FindingEntry& f : tool.findings) {
      if (!blocking(f)) continue;
      // Lists at most 30 blocking findings per tool. Findings that don't block are passed over
      // before the counter moves, and the table above still gives the full count.
      if (listed++ == 30) break;
      lines.push_back(finding_line(f, true));
    }
  }
  return lines;
}

// Lists every new finding, "info" included, so it can hold entries while the gate passes.
std::string render_code_quality(const std::vector<ToolStatus>& tools) {
  JsonNode issues = JsonNode::array();
  for (const ToolStatus& tool : tools) {
    // Keeps fingerprints distinct within a tool, as findings with the same rule, path and line
    // text share one. Three findings with "ab" come out as "ab", "abx" and "abxx", in the order of
    // the findings file.
    std::set<std::string> used;
    for (const FindingEntry& f : tool.findings) {
      if (!f.is_new) continue;
      std::string fingerprint = f.fingerprint;
      while (used.contains(fingerprint)) fingerprint.push_back('x');
      used.insert(fingerprint);
      const std::string severity = f.severity == "error" ? "critical" : f.severity == "warning" ? "major" : "info";
      // A numeric line stays a JSON number, and a string line stays a quoted string.
      JsonNode begin = f.line.is_string() ? JsonNode::string(f.line.get<std::string>()) : JsonNode::raw(f.line.dump());
      issues.items.push_back(json_object({
          {"description", JsonNode::string(fmt::format("[{}] {}", f.rule, f.message))},
          {"check_name", JsonNode::string(fmt::format("{}/{}", tool.name, f.rule))},
          {"fingerprint", JsonNode::string(fingerprint)},
          {"severity", JsonNode::string(severity)},
          {"location", json_object({{"path", JsonNode::string(f.path)}, {"lines", json_object({{"begin", begin}})}})},
      }));
    }
  }
  std::string out;
  write_json_node(issues, 0, out);
  return out;
}

// An empty base is written as null, not as "". "exit_code" is the state of the whole gate, not the
// code of a tool.
std::string render_summary_json(const std::vector<ToolStatus>& tools, const std::string& base, const std::string& mode,
                                int state) {
  std::vector<std::pair<std::string, JsonNode>> per_tool;
  for (const ToolStatus& tool : tools) per_tool.emplace_back(tool.name, json_object(tool_summary_members(tool)));
  const JsonNode summary = json_object({
      {"base", base.empty() ? JsonNode::raw("null") : JsonNode::string(base)},
      {"mode", JsonNode::string(mode)},
      {"tools", json_object(std::move(per_tool))},
      {"exit_code", JsonNode::raw(std::to_string(state))},
  });
  std::string out;
  write_json_node(summary, 0, out);
  return out;
}

// Works in one pass over the characters, so the ampersands it adds are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string escape_xml_text(std::string_view text) {
  std::string out;
  // Paths and messages come from tools and files: a control character in one would leave a
  // report that no JUnit reader accepts.
  for (char c : xml_characters(text)) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The result includes its quotes, so callers add none. Line breaks and tabs become character
// references because an XML parser turns raw ones in an attribute into spaces. They are added
// after escape_xml_text, which would otherwise escape their ampersands.
std::string quote_xml_attribute(std::string_view text) {
  std::string escaped;
  for (char c : escape_xml_text(text)) {
    if (c == '\n') {
      escaped += "&#10;";
    } else if (c == '\r') {
      escaped += "&#13;";
    } else if (c == '\t') {
      escaped += "&#9;";
    } else {
      escaped.push_back(c);
    }
  }
  // Double quotes are preferred and single ones used when the text holds a double quote; &quot; is
  // needed only when it holds both.
  if (escaped.find('"') == std::string::npos) return "\"" + escaped + "\"";
  if (escaped.find('\'') == std::string::npos) return "'" + escaped + "'";
  std::string out = "\"";
  for (char c : escaped) out += c == '"' ? std::string("&quot;") : std::string(1, c);
  return out + "\"";
}

// One testcase stands for one tool, so "tests" counts tools and not findings. The blocking
// findings of a tool share a single failure element, one per line.
std::vector<std::string> render_junit(const std::vector<ToolStatus>& tools) {
  std::vector<std::string> lines = {R"(<?xml version="1.0" encoding="UTF-8"?>)",
                                    fmt::format(R"(<testsuite name="check" tests="{}">)", tools.size())};
  for (const ToolStatus& tool : tools) {
    lines.push_back(fmt::format(R"(<testcase classname="check" name={}>)", quote_xml_attribute(tool.name)));
    if (tool.exit_code != 0) lines.push_back(R"(<error message="the tool crashed: the gate failed"/>)");
    std::vector<std::string> texts;
    for (const FindingEntry& f : tool.findings)
      if (blocking(f))
        texts.push_back(finding_line(f, false));
    if (!texts.empty()) {
      std::string content;
      for (std::size_t i = 0; i < texts.size(); ++i) content += (i > 0 ? "\n" : "") + texts[i];
      lines.push_back(fmt::format("<failure message={}>{}</failure>",
                                  quote_xml_attribute(fmt::format("{} new blocking finding(s)", texts.size())),
                                  escape_xml_text(content)));
    }
    lines.push_back("</testcase>");
  }
  lines.push_back("</testsuite>");
  return lines;
}

Outcome write_gate_reports(Output& output, const ReportArgs& args, const Env& env) {
  const std::filesystem::path dir = resolve_path(std::filesystem::path(env.cwd()), args.out);
  auto tools = read_gate_statuses(dir);
  // Nothing has been written at this point, so reports of an earlier run stay as they were.
  if (!tools) return fail(exit_code::kUsage, tools.error());
  const int state = gate_state(*tools);
  // Built once and used twice, for summary.md and for the printed output, so the two agree.
  const std::vector<std::string> markdown = render_summary_markdown(*tools, args.base, args.mode, state);
  const std::pair<const char*, std::string> files[] = {
      {"gl-code-quality-report.json", render_code_quality(*tools)},
      {"summary.json", render_summary_json(*tools, args.base, args.mode, state)},
      {"junit.xml", joined_lines(render_junit(*tools))},
      {"summary.md", joined_lines(markdown)},
  };
  // Stops at the first file that can't be written; those before it in the list are already in
  // place, and the summary is not printed.
  for (const auto& [name, text] : files) {
    if (auto written = write_gate_file(dir / name, text); !written) return fail(exit_code::kUsage, written.error());
  }
  for (const std::string& line : markdown) output.write_human(Output::Stream::out, line + "\n");
  // The state becomes the exit code of the command: 0 passed, 1 new blocking findings, 2 a tool
  // that failed.
  return state;
}

}  // namespace tavrel::gate
