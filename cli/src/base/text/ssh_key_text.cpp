#include "cli/src/base/text/ssh_key_text.hpp"

#include <array>
#include <optional>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"

namespace tavrel {

namespace {

constexpr std::array<std::string_view, 8> kUserKeyTypes = {
    "ssh-ed25519",         "ssh-rsa",
    "ssh-dss",             "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
};

// The first string of a key's wire form: a 32-bit big-endian length, then that many bytes.
std::optional<std::string_view> first_wire_string(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  if (length > bytes.size() - 4) return std::nullopt;
  return bytes.substr(4, length);
}

constexpr std::string_view kNotOneLine =
    "is not one public-key line (a key type such as ssh-ed25519, its Base64 body and an optional comment)";

}  // namespace

bool is_ssh_key_type_word(std::string_view type) {
  if (type.empty()) return false;
  for (char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' || c == '-')) return false;
  return true;
}

bool is_ssh_key_body(std::string_view body) { return !body.empty() && base64_decode(body).has_value(); }

std::expected<SshPublicKeyLine, std::string> read_ssh_public_key_line(std::string_view text) {
  const std::string_view line = trim_ascii_space(text);
  // PEM and OpenSSH's own form say PRIVATE KEY; PuTTY's file starts with its own heading.
  if (line.find("PRIVATE KEY") != std::string_view::npos || line.starts_with("PuTTY-User-Key-File-"))
    return std::unexpected("holds a private key, which never leaves this computer: give its public half (the .pub file)");
  if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(std::string(kNotOneLine));
  SshPublicKeyLine key;
  const std::size_t type_end = line.find_first_of(" \t");
  if (type_end == std::string_view::npos) return std::unexpected(std::string(kNotOneLine));
  key.type = std::string(line.substr(0, type_end));
  std::string_view rest = trim_ascii_space(line.substr(type_end));
  const std::size_t body_end = rest.find_first_of(" \t");
  key.body = std::string(rest.substr(0, body_end));
  if (body_end != std::string_view::npos) key.comment = std::string(trim_ascii_space(rest.substr(body_end)));
  bool known = false;
  for (std::string_view type : kUserKeyTypes) known = known || type == key.type;
  if (!known) return std::unexpected(std::string(kNotOneLine));
  const std::optional<std::string> bytes = base64_decode(key.body);
  if (!bytes || first_wire_string(*bytes) != std::optional<std::string_view>(key.type))
    return std::unexpected("is not one public-key line: its body is not the Base64 of a " + key.type + " key");
  return key;
}

}  // namespace tavrel
