// The one read path of the observation commands and the form of their query strings.

#include "cli/src/base/text/percent.hpp"
#include "cli/src/observe/observe.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

// The `?` is written even when no pair follows, so `open grafana` without an environment or owner
// asks for `/api/observability/grafana-link?`.
std::string observe_path(std::string_view path, const std::vector<ObservePair>& pairs) {
  std::string out(path);
  out += '?';
  bool first = true;
  for (const auto& [key, value] : pairs) {
    // An absent or empty value gives no pair: `--grep ""` leaves `contains` out. The flag below
    // turns after the first pair written, so skipped leading pairs leave no stray `&`.
    auto pair = query_pair_nonempty({std::string(key), value});
    if (!pair) continue;
    if (!first) out += '&';
    first = false;
    out += *pair;
  }
  return out;
}

// The pairs keep this order in the request. Two parameter names differ from the options: --app is
// sent as application and --grep as contains.
std::vector<ObservePair> log_filter_pairs(const std::optional<std::string>& environment,
                                          const std::optional<std::string>& application,
                                          const std::optional<std::string>& level,
                                          const std::optional<std::string>& contains) {
  return {{"environment", environment}, {"application", application}, {"level", level}, {"contains", contains}};
}

// Strings in the portal's body take the place of the failure's message and next; a value of
// another type is passed over, so {"error":7} leaves the message alone. The two codes compared
// below become kPending, which the tests see as exit code 3.
CommandError refine_observe_failure(CommandError failure) {
  if (!failure.data || !failure.data->is_object()) return failure;
  const nlohmann::json& body = *failure.data;
  auto text_at = [&](const char* key) -> const std::string* {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (const std::string* error = text_at("error")) failure.message = one_line(*error);
  if (const std::string* next = text_at("next")) failure.next = *next;
  if (const std::string* code = text_at("code"); code && (*code == "rate_limited" || *code == "too_many_tails"))
    failure.code = exit_code::kPending;
  return failure;
}

std::expected<ObserveFetch, CommandError> observe_fetch_for(RunContext& ctx) {
  auto client = portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
  if (!client) return std::unexpected(std::move(client.error()));
  // Shared, so that copies of the returned function use one client, which lives as long as the
  // last copy.
  auto shared = std::make_shared<PortalClient>(std::move(*client));
  return ObserveFetch([shared](const std::string& path) -> std::expected<nlohmann::json, CommandError> {
    auto answer = send_portal_read(*shared, PortalRead::get(path));
    if (!answer) return std::unexpected(refine_observe_failure(std::move(answer.error())));
    return answer;
  });
}

}  // namespace tavrel
