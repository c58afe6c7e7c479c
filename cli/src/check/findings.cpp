#include "cli/src/check/findings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/gate_text.hpp"

namespace tavrel::gate {

GateFinding new_gate_finding(std::string tool, std::string rule, std::string severity, std::string path,
                             std::uint64_t line, std::string message) {
  GateFinding f;
  f.tool = std::move(tool);
  f.rule = std::move(rule);
  f.severity = std::move(severity);
  f.path = std::move(path);
  f.line = line;
  f.message = std::move(message);
  return f;
}

std::string system_error_text(int error) { return std::generic_category().message(error); }

std::expected<void, std::string> require_revision(std::string_view option, std::string_view revision) {
  if (revision.starts_with('-')) return std::unexpected(std::string(option) + " must be a revision");
  return {};
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Its kind is judged on the file opened, not on a look before: a pipe put there meanwhile is
  // never waited on.
  auto bytes = read_file_text(path, kMostSourceFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  // A report named on the command line is read whole whatever kind of file it is (a pipe such
  // as /dev/stdin included); only the repository's own files are read as regular files alone.
  auto text = read_handed_file_whole(path);
  if (!text) return std::unexpected(std::move(text.error().message));
  if (!is_valid_utf8(*text)) return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
  return std::move(*text);
}

std::expected<std::vector<std::string>, std::string> read_path_list(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> paths;
  for (std::string_view line : split_lf_lines(*text)) {
    std::string_view trimmed = trim_unicode_space(line);
    if (!trimmed.empty()) paths.emplace_back(trimmed);
  }
  return paths;
}

std::filesystem::path resolve_path(const std::filesystem::path& base, const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  if (path.empty() || path == ".") return base;
  return base / path;
}

namespace {

// Where each line of `text` starts; lines end at LF, CR LF or a lone CR, and a text that ends
// with a line end has no line after it.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    starts.push_back(start);
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) starts.push_back(start);
  return starts;
}

}  // namespace

AnchorReader::AnchorReader(std::filesystem::path root) : root_(std::move(root)) {}

std::string AnchorReader::anchor(const GateFinding& finding) {
  if (finding.key && !finding.key->empty()) return *finding.key;
  if (finding.line == 0) return {};
  auto [it, added] = starts_.try_emplace(finding.path);
  if (added) {
    const auto bytes = read_file_bytes(root_ / finding.path);
    if (bytes) {
      it->second.text = utf8_lossy(*bytes);
      it->second.starts = line_starts(it->second.text);
    }
  }
  const FileLines& file = it->second;
  if (finding.line > file.starts.size()) return {};
  const std::size_t begin = file.starts[finding.line - 1];
  std::size_t end = begin;
  while (end < file.text.size() && file.text[end] != '\n' && file.text[end] != '\r') ++end;
  return collapse_whitespace(std::string_view(file.text).substr(begin, end - begin));
}

std::string finding_anchor(const GateFinding& finding, const std::filesystem::path& root) {
  AnchorReader reader(root);
  return reader.anchor(finding);
}

std::string fingerprint_of(const GateFinding& finding, std::string_view anchor) {
  std::string bytes;
  bytes.reserve(finding.tool.size() + finding.rule.size() + finding.path.size() + anchor.size() + 3);
  bytes += finding.tool;
  bytes.push_back('\0');
  bytes += finding.rule;
  bytes.push_back('\0');
  bytes += finding.path;
  bytes.push_back('\0');
  bytes += anchor;
  return sha256_hex(bytes);
}

std::string finding_fingerprint(const GateFinding& finding, const std::filesystem::path& root) {
  return fingerprint_of(finding, finding_anchor(finding, root));
}

std::string findings_file_text(const std::vector<GateFinding>& findings, const std::filesystem::path& root) {
  if (findings.empty()) return "[]\n";
  AnchorReader anchors(root);
  std::string out = "[\n";
  out.reserve(findings.size() * 300);
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const GateFinding& f = findings[i];
    const std::string fingerprint = "  \"fingerprint\": " + json_ascii_text(fingerprint_of(f, anchors.anchor(f)));
    const std::string is_new = std::string("  \"new\": ") + (f.is_new ? "true" : "false");
    out += " {\n";
    out += "  \"tool\": " + json_ascii_text(f.tool) + ",\n";
    out += "  \"rule\": " + json_ascii_text(f.rule) + ",\n";
    out += "  \"severity\": " + json_ascii_text(f.severity) + ",\n";
    out += "  \"path\": " + json_ascii_text(f.path) + ",\n";
    out += "  \"line\": " + std::to_string(f.line) + ",\n";
    out += "  \"message\": " + json_ascii_text(f.message) + ",\n";
    out += (f.compared ? is_new : fingerprint) + ",\n";
    out += (f.compared ? fingerprint : is_new) + "\n";
    out += i + 1 < findings.size() ? " },\n" : " }\n";
  }
  out += "]\n";
  return out;
}

std::expected<void, std::string> write_gate_file(const std::filesystem::path& file, std::string_view text) {
  // The gate's folder lies in a checkout other parties write: a link at the file's name is
  // replaced as itself, never followed, and a reader meets the old file or the whole new one,
  // never a part. The folder that holds it is the place the caller named.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  auto held = hold_folder(folder);
  if (!held) return std::unexpected(file.string() + ": " + held.error().message());
  if (const std::error_code error = held->replace_file(file.filename().string(), text, HeldMode::plain()))
    return std::unexpected(file.string() + ": " + error.message());
  return {};
}

std::expected<void, std::string> write_findings_file(const std::filesystem::path& out,
                                                     const std::vector<GateFinding>& findings,
                                                     const std::filesystem::path& root) {
  return write_gate_file(out, findings_file_text(findings, root));
}

}  // namespace tavrel::gate
