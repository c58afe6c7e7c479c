/*
 * Random bytes become request id text here, and ids that come from outside are checked character
 * by character before use. accept_request_id falls back to new_request_id, which fills 16 bytes
 * and has uuid_v4_text format them.
 */
#include "cli/src/base/host/ids.hpp"

#include "cli/src/base/host/os_random.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string new_request_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  return uuid_v4_text(bytes);
}

bool is_acceptable_request_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string accept_request_id(std::optional<std::string_view> from_env) {
  // An unacceptable value is replaced whole, not repaired.
  if (from_env && is_acceptable_request_id(*from_env)) return std::string(*from_env);
  return new_request_id();
}

std::expected<std::string, CommandError> is_uuid(std::string_view id) {
  bool ok = id.size() == 36;
  // With the length fixed first and dashes at four set places, no "/" or "." can reach the path.
  // Version and variant digits are not checked.
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    ok = dash_place ? id[i] == '-' : is_ascii_hex_digit(id[i]);
  }
  if (!ok) return fail(exit_code::kUsage, "Invalid agent run ID");
  std::string path = "/api/agent-runs/";
  for (char c : id) path.push_back(ascii_lower(c));
  return path;
}

}  // namespace tavrel
