#include "desktop/src/core/checks.hpp"

#include <algorithm>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {
namespace {

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool target_missing(std::string_view rest) {
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

constexpr std::string_view kUserInfo = "an address that carries a user name or a password is not opened";

// Whether the part before the host of an address's `rest` (after "https://") holds a user name or
// a password: an '@' before the path, query or fragment, where a browser reads it so too ('\\'
// included, which it reads as '/').
bool carries_user_info(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("/\\?#")).find('@') != std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> check_name_arg(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 64 && text.front() != '-';
  for (std::size_t i = 0; ok && i < text.size(); ++i) ok = name_byte(text[i]);
  // Dots alone name no thing: as a segment of an address or a path they would climb out of it.
  ok = ok && text.find_first_not_of('.') != std::string_view::npos;
  if (!ok) return std::unexpected(tavrel::quoted(text) + " is not a plain name");
  return std::string(text);
}

std::expected<std::string, std::string> check_component_id(std::string_view text) {
  constexpr std::string_view kImage = "vm-image:";
  if (text.starts_with(kImage) && check_name_arg(text.substr(kImage.size()))) return std::string(text);
  return check_name_arg(text);
}

bool is_whole_path(std::string_view text) {
  // Read on its bytes, as the system reads it: from the root, a drive's root or a share on Windows.
  const auto separator = [](char c) { return c == '/' || (kHostIsWindows && c == '\\'); };
  const bool drive = kHostIsWindows && text.size() >= 3 && is_ascii_alpha(text[0]) && text[1] == ':' && separator(text[2]);
  return kHostIsWindows ? drive || (text.size() >= 3 && separator(text[0]) && separator(text[1]) && !separator(text[2]))
                        : text.starts_with('/');
}

std::expected<std::string, std::string> check_folder_path(std::string_view text) {
  // Only a whole path of this system: one read against the folder this process was started in
  // (the system's own at login) would have the child act there.
  if (!is_whole_path(text) || has_control_character(text)) return std::unexpected(tavrel::quoted(text) + " is not a valid folder path");
  return std::string(text);
}

std::expected<void, std::string> check_shown_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string(kHiddenInCopy));
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    i += length;
    if (cp != '\n' && cp != '\t' && is_non_printable(cp)) return std::unexpected(std::string(kHiddenInCopy));
  }
  return {};
}

std::expected<std::string, std::string> check_text_arg(std::string_view text) {
  if (text.empty() || text.size() > 1024 || text.front() == '-' || has_control_character(text)) {
    return std::unexpected(tavrel::quoted(text.substr(0, 64)) + " is not a valid value");
  }
  return std::string(text);
}

std::expected<std::string, std::string> check_https_address(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return std::unexpected("only https addresses are opened");
  if (target_missing(text.substr(kScheme.size())) || !is_uri_text(text)) {
    return std::unexpected("not a web address");
  }
  // A host alone: a credential in the address would go to the browser and the site, and a name
  // before an '@' reads as the host it is not.
  if (carries_user_info(text.substr(kScheme.size()))) return std::unexpected(std::string(kUserInfo));
  return std::string(text);
}

bool is_editor_link(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("vscode://")) {
    rest = text.substr(9);
  } else if (text.starts_with("cursor://")) {
    rest = text.substr(9);
  } else {
    return false;
  }
  // The editor's own handlers, never an extension's (which may clone, connect or install what the
  // editor then runs), and no query or fragment for a handler to read.
  if (!is_uri_text(text) || rest.find_first_of("?#") != std::string_view::npos) return false;
  if (rest.starts_with("file/")) {
    // A path of this computer: never another computer's share (//host, \\host), which Windows
    // would sign in to, written plainly or encoded.
    const std::string path = ascii_lower(rest.substr(5));
    return !path.empty() && path.find('\\') == std::string::npos && path.find("%5c") == std::string::npos &&
           path.front() != '/' && !path.starts_with("%2f");
  }
  // Only the host of the SSH entry the program writes for an editor, "tavrel-vm-" and 16 hex
  // digits, which names the site VM's address and keys: never a host a peer chose.
  constexpr std::string_view kRemote = "vscode-remote/ssh-remote+tavrel-vm-";
  constexpr std::size_t kDigits = 16;
  if (!rest.starts_with(kRemote)) return false;
  rest.remove_prefix(kRemote.size());
  if (rest.size() < kDigits + 2 || rest[kDigits] != '/') return false;
  return std::all_of(rest.begin(), rest.begin() + kDigits, is_lower_hex_digit);
}

std::expected<std::string, std::string> address_to_open(std::string_view text) {
  if (text == "tavrel:share") return std::string(kSharePageAddress);
  if (auto web = check_https_address(text)) return web;
  if (text.starts_with("https://") && carries_user_info(text.substr(8))) return std::unexpected(std::string(kUserInfo));
  if (!text.starts_with("vscode://") && !text.starts_with("cursor://")) {
    return std::unexpected("only https, vscode, and cursor addresses are opened");
  }
  if (!is_editor_link(text)) return std::unexpected("not a valid address");
  return std::string(text);
}

}  // namespace tavrel::desktop
