// A CI job's log as the program quotes it (to an agent, in a note, on the terminal): the lines a
// terminal ends up showing, without what could be a secret.

#include <deque>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kTokenPrefix = "glpat-";

std::string shown_line(std::string_view line) {
  // What the terminal ends up showing after carriage-return overwrites: the last non-empty piece.
  std::string_view kept;
  for (std::size_t start = 0;;) {
    const std::size_t cr = line.find('\r', start);
    const std::string_view piece = line.substr(start, cr == std::string_view::npos ? line.npos : cr - start);
    if (!piece.empty()) kept = piece;
    if (cr == std::string_view::npos) break;
    start = cr + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] != '\x1b') {
      out += kept[i];
      continue;
    }
    if (i + 1 >= kept.size()) break;
    if (kept[++i] != '[') continue;
    while (++i < kept.size() && !(kept[i] >= 64 && kept[i] <= 126)) {
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\v' || out.back() == '\f'))
    out.pop_back();
  return out;
}

std::string masked(std::string line) {
  for (std::size_t at = line.find(kTokenPrefix); at != std::string::npos; at = line.find(kTokenPrefix, at)) {
    std::size_t end = at + kTokenPrefix.size();
    while (end < line.size()) {
      const char c = line[end];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) break;
      ++end;
    }
    line.replace(at, end - at, std::string(kTokenPrefix) + "***");
    at += kTokenPrefix.size() + 3;
  }
  // Then what every text the program shows loses: an address's user-info and a signed link's
  // signature among it. The word masks stay off: a commit id is a test run's own word.
  static const Redactor patterns_only;
  return redact_secret_matches(patterns_only, line);
}

bool dropped(const std::string& line) {
  if (line.empty()) return true;
  const std::string lower = unicode_lower(line);
  if (lower.starts_with("section_start:") || lower.starts_with("section_end:")) return true;
  for (std::string_view word : {"password", "secret", "token", "authorization"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string redact_job_log(std::string_view trace, std::size_t max_lines) {
  std::deque<std::string> kept;
  for (std::size_t start = 0; start <= trace.size();) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string_view::npos) end = trace.size();
    std::string line = masked(shown_line(trace.substr(start, end - start)));
    if (!dropped(line)) {
      kept.push_back(std::move(line));
      if (kept.size() > max_lines) kept.pop_front();
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& line : kept) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace tavrel
