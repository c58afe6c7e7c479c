// Secret values read from standard input. The text is read once and split into the fields'
// values; no message built here ever holds a byte of it.

#include <iterator>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/fleet/fleet.hpp"

namespace tavrel::fleet {

std::expected<std::map<std::string, SentSecret>, CommandError> read_fleet_secret_values(
    std::istream& in, const std::vector<std::string>& fields) {
  // whole-read-ok: standard input, kept in step with stdio, ends at a failed read and never throws
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !is_valid_utf8(text)) return fail(exit_code::kUnexpected, "could not read secret from stdin");
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.empty()) {
    CommandError empty = new_command_error(exit_code::kUsage, "provide the secret value on stdin (empty input refused)");
    empty.next = "pipe values to tavrel fleet secret set <env> <path> --field <name>";
    return std::unexpected(std::move(empty));
  }
  std::vector<std::string> values;
  if (fields.size() == 1) {
    values.push_back(std::move(text));
  } else {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
      values.push_back(std::move(line));
      start = end + 1;
    }
    bool fits = values.size() == fields.size();
    for (const auto& value : values) fits = fits && !value.empty();
    if (!fits) return fail(exit_code::kUsage, "provide one non-empty stdin line per field");
  }
  std::map<std::string, SentSecret> map;
  for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i) map.emplace(fields[i], SentSecret(std::move(values[i])));
  if (map.size() < fields.size()) return fail(exit_code::kUsage, "field names must be distinct");
  return map;
}

}  // namespace tavrel::fleet
