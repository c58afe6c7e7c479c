#pragma once
// The one road of a change sent to the portal (POST, PUT, PATCH, DELETE). A change's 2xx answer
// is read here as its command says it must read: through `ChangeAnswer` with the member that says
// the change was made, as no body where the command allows none, or not at all where nothing of
// it is shown. So an empty answer, or one of another shape, is never printed as a change done.
// A change's method is a `ChangeMethod`, never a text, so no change leaves as a read and no read
// as a change; a read is a `PortalRead` (portal_request.hpp). A change whose request its command
// builds and sends on a client of its own is an `OwnClientChange`, the one road of such a request
// with the portal's credential. The plain request takes only a `PortalMethod`, which the read
// road and `PortalChangeRoad` alone can make, so a change sent any other way does not compile.

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

/// The methods of a change. A read is never sent as one: it is a `PortalRead`.
enum class ChangeMethod { kPost, kPut, kPatch, kDelete };

/// The method's name as HTTP writes it ("POST", ...).
std::string_view change_method_text(ChangeMethod method);

/// One change: its method, its path, its body and how a refusal is worded for the command
/// (unchanged when unset). Only a refusal or a failure to send passes through `adjust_refusal`;
/// an answer that does not say the change was made fails as an unexpected answer.
struct PortalChange {
  ChangeMethod method;
  std::string_view path;
  std::optional<nlohmann::json> body = std::nullopt;
  RefusalAdjuster adjust_refusal = {};
};

/// Sends `change` (as `send_portal_request`: one retry after 401, refusals mapped) and reads its
/// 2xx answer with `member` (`ChangeAnswer::read`): an empty answer or one without the member
/// fails "<path>: unexpected answer (...)" (exit 1).
std::expected<ChangeAnswer, CommandError> send_portal_change(PortalClient& client, const PortalChange& change,
                                                             const ChangeMember& member);

/// As `send_portal_change` for a change that may be answered with no body: none when the 2xx
/// answer is empty (a 204, a blank body); a body is read with `member`.
std::expected<std::optional<ChangeAnswer>, CommandError> send_portal_change_or_none(PortalClient& client,
                                                                                     const PortalChange& change,
                                                                                     const ChangeMember& member);

/// As `send_portal_change` for a change whose answer names no member but is shown as it came:
/// the answer must show a change (`ShownChange`); an empty, null or bare answer, or one that
/// holds nothing, fails as an unexpected answer, a refusal with its words.
std::expected<ShownChange, CommandError> send_portal_change_shown_whole(PortalClient& client, const PortalChange& change);

/// The change road's sender, the one maker of a change's method: every change leaves through
/// one of its roads, each of which hands the 2xx answer to the reader its command gives.
class PortalChangeRoad {
 public:
  /// `change` sent (one retry after 401, refusals mapped, then through `adjust_refusal`); `read`
  /// takes the 2xx answer's JSON (null when empty).
  template <class Fn>
  static auto read_by(PortalClient& client, const PortalChange& change, Fn&& read)
      -> std::invoke_result_t<Fn&, nlohmann::json> {
    auto answer = send_portal_request(client, method(change.method), change.path, change.body);
    if (!answer) return std::unexpected(adjusted(change, std::move(answer.error())));
    return read(std::move(*answer));
  }

  /// As `read_by` for a reader that tells the success statuses apart or reads the text as it
  /// came: `read` takes the 2xx answer whole.
  template <class Fn>
  static auto answered_by(PortalClient& client, const PortalChange& change, Fn&& read)
      -> std::invoke_result_t<Fn&, PortalAnswer> {
    auto answer = send_portal_request_answer(client, method(change.method), change.path, change.body);
    if (!answer) return std::unexpected(adjusted(change, std::move(answer.error())));
    return read(std::move(*answer));
  }

  /// A removal whose answer is not read, and whose 404 says the thing was already gone: true
  /// when removed, false when not there; any other refusal as `read_by` fails, and so does a 2xx
  /// answer that is the portal's error object (in its words).
  static std::expected<bool, CommandError> removal(PortalClient& client, const PortalChange& change);

 private:
  static PortalMethod method(ChangeMethod method) { return PortalMethod(change_method_text(method)); }
  static CommandError adjusted(const PortalChange& change, CommandError error) {
    return change.adjust_refusal ? change.adjust_refusal(std::move(error)) : std::move(error);
  }
};

/// As `send_portal_change` for a change whose answer its command reads by rules of its own
/// (its own words for an answer that lacks what it needs): `read` takes the 2xx answer's JSON
/// (null when empty) and gives the record or the command's failure.
template <class Fn>
auto send_portal_change_read_by(PortalClient& client, const PortalChange& change, Fn&& read)
    -> std::invoke_result_t<Fn&, nlohmann::json> {
  return PortalChangeRoad::read_by(client, change, std::forward<Fn>(read));
}

/// As `send_portal_change_read_by` for a command that tells the success statuses apart (201 from
/// 200, 204 from a body) or reads the answer's text strictly: `read` takes the 2xx answer whole.
template <class Fn>
auto send_portal_change_answered_by(PortalClient& client, const PortalChange& change, Fn&& read)
    -> std::invoke_result_t<Fn&, PortalAnswer> {
  return PortalChangeRoad::answered_by(client, change, std::forward<Fn>(read));
}

/// `PortalChangeRoad::removal`: true when removed, false when the portal answered 404.
inline std::expected<bool, CommandError> send_portal_removal(PortalClient& client, const PortalChange& change) {
  return PortalChangeRoad::removal(client, change);
}

/// As `send_portal_change` for a change whose answer is a record read by `decode` (a record
/// reader over a node, as `decode_portal_json` takes): an answer the reader refuses, an empty
/// one too, fails as an unexpected answer.
template <class Fn>
auto send_portal_change_decoded(PortalClient& client, const PortalChange& change, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const records::Node&>::value_type, CommandError> {
  return send_portal_change_read_by(client, change, [&](const nlohmann::json& answer) {
    return decode_portal_json(answer, change.path, decode);
  });
}

/// Sends `change` for its 2xx status alone: nothing of the answer is read or shown, but a body
/// that is not JSON still fails, as every answer, and so does the portal's error object (in its
/// words, exit 1): a 2xx that says the change failed is a failure.
std::expected<void, CommandError> send_portal_change_unread(PortalClient& client, const PortalChange& change);

/// A change whose request its command builds itself (an event stream for its answer, a file's
/// bytes for its body) and sends once on a client of its own, with no retry after 401. Made only
/// by `authorize`, which adds the credential and the agent header: a request that carries the
/// portal's credential leaves no other way. The answer is the command's to read by its rules
/// (a stream read whole, a status that says the file is stored).
class OwnClientChange {
 public:
  /// `request` (its headers, body and limits the command's) sent with `method` to `path` on the
  /// person's portal; fails as `send_portal_request` does before anything is sent (no session,
  /// a credential that may not go there).
  static std::expected<OwnClientChange, CommandError> authorize(PortalClient& client, ChangeMethod method,
                                                                std::string_view path, HttpRequest request);

  /// The address the change goes to, for the words of a failure to reach it.
  const std::string& url() const { return request_.url; }

  /// Sends the change on `http` (once; a thread of the command's may do it).
  std::expected<HttpResponse, TransportError> send(HttpClient& http) const { return http.send(request_); }

 private:
  explicit OwnClientChange(HttpRequest request) : request_(std::move(request)) {}
  HttpRequest request_;
};

}  // namespace tavrel
