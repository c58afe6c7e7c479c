#include "cli/src/services/portal/portal_change.hpp"

#include "cli/src/base/records/json_parse.hpp"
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
  if (shows_a_change(answer)) return answer;
  // The portal's own refusal in a 2xx answer: its words, never a change done.
  const nlohmann::json* error = records::member_at(answer, "error");
  if (error && error->is_string() && !error->get<std::string>().empty())
    return std::unexpected(new_command_error(exit_code::kUnexpected, error->get<std::string>()));
  return std::unexpected(unexpected_answer_error(change.path, answer.is_null() ? "no answer" : "nothing said of the change"));
}

std::expected<void, CommandError> send_portal_change_unread(PortalClient& client, const PortalChange& change) {
  auto answer = sent_change(client, change);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace tavrel
