/*
 * Stores a started device sign-in as a JSON file named by a random handle, so that a later run can
 * pick it up. new_login_handle makes the name, pending_login_path turns it into a path, and
 * save_pending and load_pending write and read the record there. encode_pending and read_pending
 * must agree on the keys, or saved records no longer load.
 */
#include "cli/src/login/pending.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {
namespace {

using records::Node;
using records::ObjectReader;

std::optional<Pending> read_pending(const Node& node) {
  ObjectReader r(node, "Pending", ObjectReader::Form::object_or_array);
  Pending p;
  p.portal = r.required<std::string>("portal");
  p.config = r.required("config", read_cli_config);
  p.device = r.required("device", oidc::read_device_start);
  return r.finish(std::move(p));
}

}  // namespace

// Upper-case digits pass too, but the handle goes into the file name unchanged, so on a
// case-sensitive file system "AB…" and "ab…" name different files.
bool is_login_handle(std::string_view handle) {
  if (handle.size() != 32) return false;
  for (char c : handle)
    if (!is_ascii_hex_digit(c)) return false;
  return true;
}

std::string new_login_handle() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  // The size is passed explicitly because a random byte may be zero, which would end a C string
  // early.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::filesystem::path> pending_login_path(const std::filesystem::path& config_dir,
                                                        std::string_view handle) {
  // Only a handle of hexadecimal digits can name a file, so no text can reach another path.
  if (!is_login_handle(handle)) return std::nullopt;
  return config_dir / "login-pending" / (std::string(handle) + ".json");
}

std::string encode_pending(const Pending& pending) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys.
  out["portal"] = pending.portal;
  out["config"] = encode_cli_config(pending.config);
  out["device"] = oidc::encode_device_start(pending.device);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw. Such text
  // does not read back identical.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Pending, std::string> decode_pending(std::string_view text) {
  auto read = records::read_json_record(text, read_pending);
  if (!read) return std::unexpected(read.error().placed());
  return std::move(*read);
}

std::expected<void, CommandError> save_pending(const std::filesystem::path& path, const Pending& pending) {
  return write_state_file(path, encode_pending(pending), StateFileMode::kOwnerOnly);
}

std::optional<Pending> load_pending(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  auto pending = decode_pending(*text);
  // The reader's message is dropped, so a malformed record looks the same to the caller as an
  // unreadable file.
  if (!pending) return std::nullopt;
  return std::move(*pending);
}

}  // namespace tavrel
