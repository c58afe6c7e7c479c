/*
 * Parses "key=value" lines into an ordered list of pairs and writes such lines back out. Both
 * readers cut their input differently but feed one line parser; repeated keys are kept, so a
 * lookup scans from the front or the back. Writing shares no state with reading.
 */
#include "cli/src/base/git/credential_request.hpp"

namespace tavrel {

CredentialRequest CredentialRequest::read(std::string_view text) {
  CredentialRequest request;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and an unterminated last line would be read
    // for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    request.add_line(line);
  }
  return request;
}

CredentialRequest CredentialRequest::from_lines(const std::vector<std::string>& lines) {
  CredentialRequest request;
  for (const std::string& line : lines) request.add_line(line);
  return request;
}

void CredentialRequest::add_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  // Cut at the first "=", so "password=a=b" gives "password" and "a=b".
  attributes_.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
}

std::optional<std::string> CredentialRequest::first(std::string_view key) const {
  for (const auto& [name, value] : attributes_)
    if (name == key) return value;
  return std::nullopt;
}

std::optional<std::string> CredentialRequest::last(std::string_view key) const {
  for (auto it = attributes_.rbegin(); it != attributes_.rend(); ++it)
    if (it->first == key) return it->second;
  return std::nullopt;
}

std::optional<std::string> credential_lines(std::initializer_list<std::pair<std::string_view, std::string_view>> attributes) {
  std::string lines;
  for (const auto& [key, value] : attributes) {
    const bool plain_key = !key.empty() && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_[]") == std::string_view::npos;
    // The explicit length 3 keeps the NUL in the searched set.
    if (!plain_key || value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return std::nullopt;
    lines.append(key).append("=").append(value).append("\n");
  }
  return lines;
}

}  // namespace tavrel
