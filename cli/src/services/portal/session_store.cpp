#include "cli/src/services/portal/session_store.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// A session is a few KiB of tokens; anything near this is no session.
constexpr std::size_t kSessionFileCap = 1u << 20;

std::optional<Tokens> read_tokens(const Node& node) {
  ObjectReader r(node, "Tokens");
  Tokens t;
  t.access_token = r.required<std::string>("access_token");
  t.refresh_token = r.optional<std::string>("refresh_token");
  t.expires_at = r.required<std::uint64_t>("expires_at");
  t.refresh_expires_at = r.optional<std::uint64_t>("refresh_expires_at");
  t.token_endpoint = r.required<std::string>("token_endpoint");
  t.revocation_endpoint = r.optional<std::string>("revocation_endpoint");
  t.client_id = r.required<std::string>("client_id");
  return r.finish(std::move(t));
}

std::optional<Session> read_session(const Node& node) {
  ObjectReader r(node, "Session");
  Session s;
  s.portal = r.required<std::string>("portal");
  s.tokens = r.optional("tokens", read_tokens);
  s.username = r.optional<std::string>("username");
  return r.finish(std::move(s));
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

std::string system_error_text(const std::filesystem::path& path, int error) {
  return path.string() + ": " + std::generic_category().message(error);
}

}  // namespace

std::filesystem::path session_path(const std::filesystem::path& config_dir) {
  return config_dir / "session.json";
}

std::expected<Session, std::string> decode_session(std::string_view text) {
  auto read = records::read_json_record(text, read_session);
  if (!read) return std::unexpected(read.error().placed());
  return std::move(*read);
}

std::string encode_session(const Session& session) {
  nlohmann::ordered_json out;
  out["portal"] = session.portal;
  if (session.tokens) {
    const Tokens& t = *session.tokens;
    nlohmann::ordered_json tokens;
    tokens["access_token"] = t.access_token;
    tokens["refresh_token"] = or_null(t.refresh_token);
    tokens["expires_at"] = t.expires_at;
    tokens["refresh_expires_at"] = or_null(t.refresh_expires_at);
    tokens["token_endpoint"] = t.token_endpoint;
    tokens["revocation_endpoint"] = or_null(t.revocation_endpoint);
    tokens["client_id"] = t.client_id;
    out["tokens"] = std::move(tokens);
  } else {
    out["tokens"] = nullptr;
  }
  out["username"] = or_null(session.username);
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::optional<Session>, CommandError> load_session(const std::filesystem::path& config_dir) {
  const auto path = session_path(config_dir);
  // The one small-file reader: a FIFO, a device or a folder in its place is refused at once
  // (nothing waits on it or reads it without end), and so is a file past the cap.
  auto bytes = read_file_text(path, kSessionFileCap);
  if (!bytes) {
    if (bytes.error().error == ENOENT) return std::optional<Session>();
    return fail(exit_code::kUnexpected, system_error_text(path, bytes.error().error));
  }
  auto session = decode_session(*bytes);
  if (!session) {
    return fail(with_next_hint(
        new_command_error(exit_code::kNotLoggedIn, path.string() + ": unreadable (" + session.error() + ")"),
        "tavrel login"));
  }
  return std::optional<Session>(std::move(*session));
}

std::expected<void, CommandError> save_session(const std::filesystem::path& config_dir,
                                               const Session& session) {
  return write_state_file(session_path(config_dir), encode_session(session), StateFileMode::kOwnerOnly);
}

std::expected<bool, CommandError> remove_session(const std::filesystem::path& config_dir) {
  const auto path = session_path(config_dir);
  std::error_code ec;
  bool removed = std::filesystem::remove(path, ec);
  if (ec) return fail(exit_code::kUnexpected, path.string() + ": " + ec.message());
  return removed;
}

std::expected<LockFile, CommandError> wait_session_lock(const std::filesystem::path& config_dir,
                                                        std::chrono::milliseconds limit) {
  // Others may read, write and delete the file while it is held: only its lock matters.
  return wait_lock_file(config_dir / "session.lock", std::min(limit, kSessionLockWait),
                        new_command_error(exit_code::kUnavailable, "Session lock unavailable"),
                        StateFileMode::kOwnerOnly, LockSharing::kReadWriteDelete);
}

std::expected<TokenResponse, std::string> decode_token_response(std::string_view text) {
  auto read = records::read_json_record(text, [](const Node& node) -> std::optional<TokenResponse> {
    ObjectReader r(node, "TokenResponse");
    TokenResponse t;
    t.access_token = r.required<std::string>("access_token");
    t.refresh_token = r.optional<std::string>("refresh_token");
    t.expires_in = r.optional<std::uint64_t>("expires_in");
    t.refresh_expires_in = r.optional<std::uint64_t>("refresh_expires_in");
    return r.finish(std::move(t));
  });
  if (!read) return std::unexpected(read.error().placed());
  return std::move(*read);
}

std::expected<OauthError, std::string> decode_oauth_error(std::string_view text) {
  auto read = records::read_json_record(text, [](const Node& node) -> std::optional<OauthError> {
    ObjectReader r(node, "OauthError");
    OauthError e;
    e.error = r.required<std::string>("error");
    e.error_description = r.optional<std::string>("error_description");
    return r.finish(std::move(e));
  });
  if (!read) return std::unexpected(read.error().placed());
  return std::move(*read);
}

bool is_lab_account(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavrel
