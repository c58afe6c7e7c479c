#pragma once
// Writing a service's configuration file: the values of `render` sources filled from what the
// portal rendered, and the file itself in each of the four formats. The templates and keys that
// reach here passed the devfile checks already.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::devkit {

/// The value of a `render` source. A template holding "{" has its placeholders filled from
/// `rendered` (braces that do not pair: the template as it is); one without is a single key
/// name. Fails with the names `rendered` lacks, in order and with repeats.
std::expected<std::string, std::vector<std::string>> render_value(
    std::string_view template_text, const std::map<std::string, std::string, std::less<>>& rendered);

/// `value` as a Python literal: True, False, a whole number that fits 64 bits and that Python
/// reads as an integer literal (no leading zero but in "0", "00", ...) as it is, else a
/// single-quoted string with \t \n \r \' \\ and \xNN escapes for other control characters.
std::string python_literal(std::string_view value);

/// The comment lines at the head of a rendered configuration file, each one line of text. Only
/// `config_header` makes one, so a text that would give the file a line of its own (a peer's
/// address holding a line break, say) never reaches it.
class ConfigHeader {
 public:
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  friend std::expected<ConfigHeader, std::size_t> config_header(std::vector<std::string> lines);
  explicit ConfigHeader(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::vector<std::string> lines_;
};

/// `lines` as a header; refused, with the index of the first such line, when a line holds a
/// line break or another control character (C0, DEL, C1, U+2028, U+2029) or is not UTF-8.
std::expected<ConfigHeader, std::size_t> config_header(std::vector<std::string> lines);

/// The whole configuration file: `header` lines as comments (none in JSON), then the entries
/// (key, value) in the format's layout: dotenv lines, a nested pretty JSON object, INI
/// sections, or Python assignments. Fails, with a line naming the key, only for a dotenv value
/// that `quote_dotenv_value` cannot write.
std::expected<std::string, std::string> render_config_file(
    Format format, const ConfigHeader& header, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tavrel::devkit
