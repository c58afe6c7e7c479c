#include "cli/src/services/portal/portal_change.hpp"

#include "cli/src/services/portal/portal_errors.hpp"

namespace tavrel {

namespace {

// The change's 2xx answer as JSON (null when empty), a refusal worded for the command.
std::expected<nlohmann::json, CommandError> sent_change(PortalClient& client, const PortalChange& change) {
  auto answer = send_portal_request(client, change.method, change.path, change.body);
  if (!answer && change.adjust_refusal) return std::unexpected(change.adjust_refusal(std::move(answer.error())));
  return answer;
}

}  // namespace

std::expected<ChangeAnswer, CommandError> send_portal_change(PortalClient& client, const PortalChange& change,
                                                             const ChangeMember& member) {
  return ChangeAnswer::read(TAVREL_TRY(sent_change(client, change)), change.path, member);
}

std::expected<std::optional<ChangeAnswer>, CommandError> send_portal_change_or_none(PortalClient& client,
                                                                                     const PortalChange& change,
                                                                                     const ChangeMember& member) {
  nlohmann::json answer = TAVREL_TRY(sent_change(client, change));
  if (answer.is_null()) return std::optional<ChangeAnswer>{};
  return ChangeAnswer::read(std::move(answer), change.path, member);
}

std::expected<nlohmann::json, CommandError> send_portal_change_shown_whole(PortalClient& client,
                                                                           const PortalChange& change) {
  nlohmann::json answer = TAVREL_TRY(sent_change(client, change));
  if (answer.is_null()) return std::unexpected(unexpected_answer_error(change.path, "no answer"));
  return answer;
}

std::expected<void, CommandError> send_portal_change_unread(PortalClient& client, const PortalChange& change) {
  auto answer = sent_change(client, change);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace tavrel
