/*
 * Checks records field by field and answers only true or false: the first field that breaks its
 * rule ends the check, and the caller does not learn which one it was. The device report and the
 * grant request share the UUID check, and the grant's hosts also go through the host name check.
 * Text lengths are counted in bytes.
 */
#include "devkit/src/kit/checks.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::kit {
namespace {

// An exclusive bound: 2^53-1 passes and 2^53 does not. Above this value a double no longer holds
// every whole number.
constexpr std::uint64_t kTwoTo53 = 9007199254740992ull;

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_ascii_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_lowercase_uuid(std::string_view text) {
  return is_uuid_text(text) && std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool device_report_is_valid(const DeviceReport& r) {
  if (!is_lowercase_uuid(r.device_id)) return false;
  // Trimming serves only the blank test. The limit counts the untrimmed label, so 22 three-byte
  // characters (66 bytes) are refused.
  if (trim_unicode_space(r.label).empty() || r.label.size() > 64 || has_control_character(r.label)) return false;
  const std::string& v = r.cli.version;
  if (v.empty() || v.size() > 96) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // A missing hash passes, but an empty one fails on its length. Upper-case digits are accepted
  // here, unlike in the device id.
  if (r.cli.source_sha) {
    const std::string& sha = *r.cli.source_sha;
    if (sha.size() != 40 || !std::all_of(sha.begin(), sha.end(), is_ascii_hex_digit)) return false;
  }
  return true;
}

std::vector<std::string> cycle_path_names(std::span<const std::size_t> stack, std::size_t from,
                                          std::span<const std::string> app_names) {
  std::vector<std::string> names;
  // Stack entries are indexes into `app_names` and must be in range. For the stack 4, 1, 3 and
  // `from` 1 the result is names 1 and 3; a `from` at or past the end gives an empty list.
  for (std::size_t i = from; i < stack.size(); ++i) names.push_back(app_names[stack[i]]);
  return names;
}

bool is_dns_like_name(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!(alnum || (i > 0 && (c == '-' || c == '.')))) return false;
  }
  return true;
}

bool validate_grant_create(const ExecutionGrantCreate& g) {
  if (!is_lowercase_uuid(g.request_id)) return false;
  if (g.project_id < 1 || g.project_id >= kTwoTo53 || g.issue_iid < 1 || g.issue_iid >= kTwoTo53) return false;
  if (g.hosts.empty() || g.hosts.size() > 16) return false;
  if (g.roles.empty() || g.roles.size() > 2) return false;
  if (g.coordinator_id.empty() || g.coordinator_id.size() > 256) return false;
  if (has_control_character(g.coordinator_id)) return false;
  for (std::size_t i = 0; i < g.hosts.size(); ++i) {
    if (!is_dns_like_name(g.hosts[i])) return false;
    // Searches only the hosts before this one, where reaching the end of that stretch means no
    // duplicate. Upper case is already refused, so two hosts cannot differ by case alone.
    if (std::find(g.hosts.begin(), g.hosts.begin() + static_cast<std::ptrdiff_t>(i), g.hosts[i]) !=
        g.hosts.begin() + static_cast<std::ptrdiff_t>(i))
      return false;
  }
  for (std::size_t i = 0; i < g.roles.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (g.roles[j] == g.roles[i]) return false;
    }
  }
  return true;
}

}  // namespace tavrel::kit
