/*
 * Carries out changes on the portal and turns a 2xx answer into a checked result or a
 * CommandError. The send functions here get their JSON through `sent_change` and differ in the
 * reader they apply to it: a named member, an answer shown whole, or a bare look for the error
 * object. A removal reads the status itself, because a 404 is an answer there and not a failure.
 * `OwnClientChange` sends nothing here; it prepares an authorized request for its caller to send.
 */
#include "cli/src/services/portal/portal_change.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/portal/portal_errors.hpp"

namespace tavrel {

std::string_view change_method_text(ChangeMethod method) {
  switch (method) {
    case ChangeMethod::kPost: return "POST";
    case ChangeMethod::kPut: return "PUT";
    case ChangeMethod::kPatch: return "PATCH";
    case ChangeMethod::kDelete: return "DELETE";
  }
  // Reached by a value outside the enumerators, such as one made by a cast; the switch has no
  // default.
  return "POST";
}

namespace {

// The change's 2xx answer as JSON (null when empty), a refusal worded for the command.
std::expected<nlohmann::json, CommandError> sent_change(PortalClient& client, const PortalChange& change) {
  return send_portal_change_read_by(client, change,
                                    [](nlohmann::json answer) -> std::expected<nlohmann::json, CommandError> { return answer; });
}

}  // namespace

std::expected<ChangeAnswer, CommandError> send_portal_change(PortalClient& client, const PortalChange& change,
                                                             const ChangeMember& member) {
  // A failure to send returns here already worded by `adjust_refusal`; a failure of the reader
  // does not pass through it.
  return ChangeAnswer::read(TAVREL_TRY(sent_change(client, change)), change.path, member);
}

std::expected<std::optional<ChangeAnswer>, CommandError> send_portal_change_or_none(PortalClient& client,
                                                                                     const PortalChange& change,
                                                                                     const ChangeMember& member) {
  nlohmann::json answer = TAVREL_TRY(sent_change(client, change));
  // An empty answer has to be caught before the reader, which would fail it for lacking `member`.
  if (answer.is_null()) return std::optional<ChangeAnswer>{};
  return ChangeAnswer::read(std::move(answer), change.path, member);
}

std::expected<ShownChange, CommandError> send_portal_change_shown_whole(PortalClient& client, const PortalChange& change) {
  return ShownChange::read(TAVREL_TRY(sent_change(client, change)), change.path);
}

std::expected<void, CommandError> send_portal_change_unread(PortalClient& client, const PortalChange& change) {
  const nlohmann::json answer = TAVREL_TRY(sent_change(client, change));
  // Nothing else of the answer is read, but the portal's error object says the change failed.
  if (auto refused = error_object_refusal(answer, change.path)) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<bool, CommandError> PortalChangeRoad::removal(PortalClient& client, const PortalChange& change) {
  // "Not there" is the portal's own 404, never a guess from the wording of a refusal.
  auto answer = send_portal_request_any(client, method(change.method), change.path, change.body);
  if (!answer) return std::unexpected(adjusted(change, std::move(answer.error())));
  // Tested before the range below, which would turn a 404 into a refusal.
  if (answer->status == 404) return false;
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(adjusted(change, portal_refusal_error(client, change.path, *answer)));
  // A refusal inside a 2xx keeps the portal's own words: unlike the two failures above, it is not
  // adjusted.
  if (auto refused = error_object_refusal(answer->body, change.path)) return std::unexpected(std::move(*refused));
  return true;
}

std::expected<OwnClientChange, CommandError> OwnClientChange::authorize(PortalClient& client, ChangeMethod method,
                                                                        std::string_view path, HttpRequest request) {
  // Method and URL are overwritten, so whatever the caller had put in `request` for them has no
  // effect.
  request.method = std::string(change_method_text(method));
  request.url = TAVREL_TRY(portal_url(client, path));
  return OwnClientChange(TAVREL_TRY(authorize_portal_request(client, std::move(request), PortalAuthorization())));
}

}  // namespace tavrel
