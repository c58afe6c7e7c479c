#pragma once
// The one road of a change sent to the portal (POST, PUT, PATCH, DELETE). A change's 2xx answer
// is read here as its command says it must read: through `ChangeAnswer` with the member that says
// the change was made, as no body where the command allows none, or not at all where nothing of
// it is shown. So an empty answer, or one of another shape, is never printed as a change done.
// The portal's plain request (`send_portal_request`) stays the road of reads; the source check
// of raw roads ("changes") finds a change sent any other way.

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

/// One change: its method, its path, its body and how a refusal is worded for the command
/// (unchanged when unset). Only a refusal or a failure to send passes through `adjust_refusal`;
/// an answer that does not say the change was made fails as an unexpected answer.
struct PortalChange {
  std::string_view method;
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
/// the answer must say something (`shows_a_change`); an empty, null or bare answer fails as an
/// unexpected answer, the portal's error object with its words.
std::expected<nlohmann::json, CommandError> send_portal_change_shown_whole(PortalClient& client,
                                                                           const PortalChange& change);

/// As `send_portal_change` for a change whose answer is a record read by `decode` (a record
/// reader over a node, as `decode_portal_json` takes): an answer the reader refuses, an empty
/// one too, fails as an unexpected answer.
template <class Fn>
auto send_portal_change_decoded(PortalClient& client, const PortalChange& change, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const records::Node&>::value_type, CommandError> {
  auto answer = send_portal_request(client, change.method, change.path, change.body);
  if (!answer) return std::unexpected(change.adjust_refusal ? change.adjust_refusal(std::move(answer.error()))
                                                            : std::move(answer.error()));
  return decode_portal_json(*answer, change.path, std::forward<Fn>(decode));
}

/// Sends `change` for its 2xx status alone: nothing of the answer is read or shown (a body that
/// is not JSON still fails, as every answer).
std::expected<void, CommandError> send_portal_change_unread(PortalClient& client, const PortalChange& change);

}  // namespace tavrel
