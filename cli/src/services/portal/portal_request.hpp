#pragma once
// Every call to the portal's JSON API: the credential (kept fresh), the agent header, one retry
// after 401, and one mapping of refusals to exit codes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {

/// One answer: the status and the body read as one JSON document (null when empty, unreadable
/// or not JSON).
struct PortalAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
  /// Why a body that is not empty could not be read as JSON; the body is then null.
  std::optional<std::string> unreadable;
  /// The answer came with no body at all (the body is then null).
  bool empty = false;
  /// The body as it came: a strict reader parses this, as `body` keeps only the last value of a
  /// key given twice.
  std::string text;
};

/// A token is used as it is while it has more than this many seconds left.
inline constexpr std::uint64_t kTokenValidityMarginSeconds = 30;

/// The cap of one JSON answer of the portal or the identity provider: these are small
/// documents, and a parsed one costs many times its size, so the cap stays far below that of
/// file downloads.
inline constexpr std::size_t kMaxPortalJsonBytes = 4u << 20;

/// The credential to send: the workspace token; none for a session without tokens; the stored
/// access token while valid (unless `force_refresh`); else new tokens from the identity provider,
/// fetched under the session lock and saved. A run that waited while another renewed the same
/// person's session on the same portal takes the renewed tokens. Fails "The session changed;
/// retry the command" or "the session expired" (exit 4), "Session lock unavailable" or an
/// unreachable or refusing identity provider (exit 7); a renewal for a portal, or at a token
/// endpoint, that the secrets rule refuses is not asked for (exit 5).
std::expected<std::optional<std::string>, CommandError> refresh_session(PortalClient& client,
                                                                        bool force_refresh);

/// Exit 2 "<url, its user masked> is not a portal address: <why>" (next: sign in again with a
/// portal of a scheme, a host, a port and a path) for a base `portal_base_refusal` refuses.
std::expected<void, CommandError> check_portal_base(std::string_view url);

/// `base` (trailing "/" removed) followed by `path` as given, for a base `check_portal_base` lets
/// through, else its refusal: every address of the portal is made here, from the session's portal
/// or from a portal a command was given (setup's facts, a credentials file, a setting).
std::expected<std::string, CommandError> portal_address(std::string_view base, std::string_view path);

/// `portal_address` of the client's portal.
std::expected<std::string, CommandError> portal_url(const PortalClient& client, std::string_view path);

class PortalRead;

/// The method a request leaves with. Made only by the read road (`PortalRead`) and the change
/// road (`PortalChangeRoad`, portal_change.hpp), and handed out by neither: so no request's
/// method is a text a command writes, no change leaves as a read and no read as a change.
class PortalMethod {
 public:
  std::string_view text() const { return text_; }

 private:
  constexpr explicit PortalMethod(std::string_view text) : text_(text) {}
  std::string_view text_;
  friend class PortalRead;
  friend class PortalChangeRoad;
};

/// One attempt; every status is a success here. Fails only before an answer arrives (exit 7)
/// or when no credential can be had.
std::expected<PortalAnswer, CommandError> send_portal_request_once(
    PortalClient& client, PortalMethod method, std::string_view path,
    const std::optional<nlohmann::json>& body, bool force_refresh);

/// A 2xx answer's body as the JSON value its caller reads: null for a 204 or a blank body; a
/// body that is not JSON fails with `unreadable_answer_error` (exit 1), never reads as "nothing".
std::expected<nlohmann::json, CommandError> portal_json_body(PortalAnswer answer, std::string_view path);

/// The request with one retry after 401 (sessions that hold tokens only); a 2xx answer's body
/// value as `portal_json_body` reads it, or the mapped refusal (the workspace credential's 401/403
/// worded as read-only, exit 4).
std::expected<nlohmann::json, CommandError> send_portal_request(
    PortalClient& client, PortalMethod method, std::string_view path,
    const std::optional<nlohmann::json>& body = std::nullopt);

/// The request with one retry after 401 (sessions that hold tokens only), every answer given back
/// as it came; fails only as `send_portal_request_once` does.
std::expected<PortalAnswer, CommandError> send_portal_request_any(
    PortalClient& client, PortalMethod method, std::string_view path,
    const std::optional<nlohmann::json>& body = std::nullopt);

/// The failure for a refused `answer` to a request of `path`, as `send_portal_request` reports it.
CommandError portal_refusal_error(const PortalClient& client, std::string_view path, const PortalAnswer& answer);

/// `send_portal_request` with the success status kept, for callers that tell 200 from 201 or 204.
std::expected<PortalAnswer, CommandError> send_portal_request_answer(
    PortalClient& client, PortalMethod method, std::string_view path,
    const std::optional<nlohmann::json>& body = std::nullopt);

/// Why a stream ended for the caller: the refusal's wording is the caller's.
using RefusalAdjuster = std::function<CommandError(CommandError)>;

class OwnClientChange;

/// The key of `authorize_portal_request`: only the two roads that send what they authorize make
/// one (a change on the command's own client, the event stream), so no command adds the portal's
/// credential to a request and sends it by a road no rule sees.
class PortalAuthorization {
  PortalAuthorization() = default;
  friend class OwnClientChange;
  friend std::expected<void, CommandError> open_portal_event_stream(PortalClient&, std::string_view,
                                                                    const RefusalAdjuster&,
                                                                    const HttpClient::ChunkSink&);
};

/// Adds `Authorization` (when there is a credential) and `x-tavrel-agent` to a request that its
/// road builds itself.
std::expected<HttpRequest, CommandError> authorize_portal_request(PortalClient& client, HttpRequest request,
                                                                  PortalAuthorization key);

/// Opens the event stream at `path` on a fresh stream client (no overall time-out) and hands
/// the body to `on_chunk` until the stream ends or the sink returns false. A refusal is mapped
/// with the full URL and passed through `adjust_refusal`; no retry after 401.
std::expected<void, CommandError> open_portal_event_stream(PortalClient& client, std::string_view path,
                                                           const RefusalAdjuster& adjust_refusal,
                                                           const HttpClient::ChunkSink& on_chunk);

/// A request to the portal that changes nothing: a GET, or a POST that its command reads as a
/// read (a query, a preview of a plan, a check). Made only by `get` and `asked`, so a read's
/// method is never a text and no change leaves by this road; a change is a `PortalChange`
/// (portal_change.hpp), which says how its answer is read.
class PortalRead {
 public:
  /// GET `path`.
  static PortalRead get(std::string_view path) { return PortalRead(PortalMethod("GET"), path, std::nullopt); }
  /// A POST to `path` that changes nothing: a query, a preview or a check, its answer shown as
  /// a read's.
  static PortalRead asked(std::string_view path, std::optional<nlohmann::json> body = std::nullopt) {
    return PortalRead(PortalMethod("POST"), path, std::move(body));
  }

  std::string_view method() const { return method_.text(); }
  const std::string& path() const { return path_; }
  const std::optional<nlohmann::json>& body() const { return body_; }

 private:
  PortalRead(PortalMethod method, std::string_view path, std::optional<nlohmann::json> body)
      : method_(method), path_(path), body_(std::move(body)) {}
  PortalMethod method_;
  std::string path_;
  std::optional<nlohmann::json> body_;
  friend std::expected<nlohmann::json, CommandError> send_portal_read(PortalClient&, const PortalRead&,
                                                                      const RefusalAdjuster&);
  friend std::expected<PortalAnswer, CommandError> send_portal_read_answer(PortalClient&, const PortalRead&);
};

/// Sends `read` (one retry after 401, refusals mapped, then passed through `adjust_refusal` when
/// set): the 2xx answer's JSON value, null when empty.
std::expected<nlohmann::json, CommandError> send_portal_read(PortalClient& client, const PortalRead& read,
                                                             const RefusalAdjuster& adjust_refusal = {});

/// As `send_portal_read` with the success status and the text kept, for callers that tell 200
/// from 204 or read the text strictly.
std::expected<PortalAnswer, CommandError> send_portal_read_answer(PortalClient& client, const PortalRead& read);

/// `checked_path_segment` (base/context/usage.hpp) under its older name, for callers that
/// still name `what` with its article ("the environment id"): the article is dropped.
std::expected<std::string, CommandError> portal_path_segment(std::string_view value, std::string_view what);

/// Reads a portal answer into a record with `decode` (a record reader over a node); a mismatch
/// fails "<path>: unexpected answer (<reason>): is the CLI older than the portal?" (exit 1).
template <class Fn>
auto decode_portal_json(const nlohmann::json& answer, std::string_view path, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const records::Node&>::value_type, CommandError> {
  auto read = records::read_record(answer, std::forward<Fn>(decode));
  if (!read) return std::unexpected(unexpected_answer_error(path, read.error().placed()));
  return std::move(*read);
}

/// GET `path` and decode the answer with `decode`.
template <class Fn>
auto get_portal_json(PortalClient& client, std::string_view path, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const records::Node&>::value_type, CommandError> {
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_portal_json(*answer, path, std::forward<Fn>(decode));
}

/// GET `path` and decode the answer with `decode`, read strictly from the text as it came: a key
/// given twice in one object is an unexpected answer, as for an answer whose own rules say so
/// (the body's JSON keeps only the last of two).
template <class Fn>
auto get_portal_json_strict(PortalClient& client, std::string_view path, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const records::Node&>::value_type, CommandError> {
  auto answer = send_portal_read_answer(client, PortalRead::get(path));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto strict = records::parse_json_strict(answer->text);
  if (!strict) return std::unexpected(unexpected_answer_error(path, strict.error().placed()));
  return decode_portal_json(*strict, path, std::forward<Fn>(decode));
}

}  // namespace tavrel
