/*
 * Sends a prepared `PortalRead` by passing its method, path and body to the plain portal request,
 * either for the JSON value or for a `PortalAnswer`.
 */
#include "cli/src/services/portal/portal_read.hpp"

namespace tavrel {

std::expected<nlohmann::json, CommandError> send_portal_read(PortalClient& client, const PortalRead& read,
                                                             const RefusalAdjuster& adjust_refusal) {
  auto answer = send_portal_request(client, read.method_, read.path_, read.body_);
  // The adjuster sees every failed request, not only refusals by the portal; without one the error
  // passes unchanged.
  if (!answer && adjust_refusal) return std::unexpected(adjust_refusal(std::move(answer.error())));
  return answer;
}

std::expected<PortalAnswer, CommandError> send_portal_read_answer(PortalClient& client, const PortalRead& read) {
  return send_portal_request_answer(client, read.method_, read.path_, read.body_);
}

}  // namespace tavrel
