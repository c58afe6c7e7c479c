#pragma once
// The gate's finding record, its anchor and fingerprint, the findings file that one gate step
// hands to the next, and the small file helpers every operation of `check` shares.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrel::gate {

/// One problem reported by one tool.
struct GateFinding {
  std::string tool;
  std::string rule;
  /// "error", "warning" or "info" (docs-sync passes its own word on).
  std::string severity;
  /// Relative to the root with "/" separators, as the tool's reader made it.
  std::string path;
  /// 1-based; 0 when the report gives none.
  std::uint64_t line = 0;
  /// Last line of the finding's span (lizard: the function's last line).
  std::optional<std::uint64_t> end_line;
  std::string message;
  /// The tool's own identity of the finding, used in place of the line's text.
  std::optional<std::string> key;
  /// The identity does not depend on the line number.
  bool stable = false;
  /// lizard's five counts ("12 NLOC, 4 CCN, 80 token, 2 PARAM, 20 length").
  std::optional<std::string> metrics;
  /// lizard: the measured value that broke the limit.
  std::int64_t value = 0;
  /// file-size table: current line count and limit.
  std::int64_t size = 0;
  std::int64_t limit = 0;
  /// The anchor of a BASE finding, kept by the ratchet.
  std::string anchor;
  /// Not there at BASE.
  bool is_new = true;
  /// Compared with a BASE report (puts "new" before "fingerprint" in the file).
  bool compared = false;
};

/// A finding with the six given values and every other field at its default.
GateFinding new_gate_finding(std::string tool, std::string rule, std::string severity, std::string path,
                             std::uint64_t line, std::string message);

/// Anchors of findings under one root; each file is read once.
class AnchorReader {
 public:
  explicit AnchorReader(std::filesystem::path root);
  /// As `finding_anchor`.
  std::string anchor(const GateFinding& finding);

 private:
  struct FileLines {
    std::string text;
    std::vector<std::size_t> starts;
  };
  std::filesystem::path root_;
  std::unordered_map<std::string, FileLines> starts_;
};

/// The finding's place in the code: its key, else the collapsed text of its line under `root`
/// (empty for line 0, an unreadable file or a line past the end).
std::string finding_anchor(const GateFinding& finding, const std::filesystem::path& root);
/// SHA-256 of tool, rule, path and anchor, each but the last followed by a NUL, in hex.
std::string finding_fingerprint(const GateFinding& finding, const std::filesystem::path& root);
/// `finding_fingerprint` over a given anchor.
std::string fingerprint_of(const GateFinding& finding, std::string_view anchor);

/// The findings file's text: pure ASCII, one block per finding.
std::string findings_file_text(const std::vector<GateFinding>& findings, const std::filesystem::path& root);
/// Puts `text` in `file` whole, through the folder that holds it: a link at its name is replaced,
/// never followed; the error text names the file.
std::expected<void, std::string> write_gate_file(const std::filesystem::path& file, std::string_view text);

/// Writes the findings file at `out` through `write_gate_file` (a reader meets the old file or
/// the whole new one); parent folders are not created. The error is "<out>: <system error text>".
std::expected<void, std::string> write_findings_file(const std::filesystem::path& out,
                                                     const std::vector<GateFinding>& findings,
                                                     const std::filesystem::path& root);

/// The most bytes a source file of the working tree is read with: a larger one (a disk image or
/// a sparse file left in the tree) is no source to index or anchor a finding in.
inline constexpr std::size_t kMostSourceFileBytes = std::size_t{64} << 20;
/// The file's bytes; none for a missing or unreadable file, one that is no regular file (a pipe
/// is never waited on) or one larger than `kMostSourceFileBytes`.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);
/// The whole file as UTF-8 text, or "<path>: <system error text>".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);
/// The file's lines, each trimmed, empty ones left out; order and repeats kept.
std::expected<std::vector<std::string>, std::string> read_path_list(const std::filesystem::path& path);
/// `path` when absolute, else `base` joined with it.
std::filesystem::path resolve_path(const std::filesystem::path& base, const std::filesystem::path& path);
/// "<option> must be a revision" for a revision that git would read as one of its options.
std::expected<void, std::string> require_revision(std::string_view option, std::string_view revision);
/// The system's text for an error number ("No such file or directory").
std::string system_error_text(int error);

}  // namespace tavrel::gate
