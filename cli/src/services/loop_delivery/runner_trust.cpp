/*
 * Gathers runner ids from two sources, a comma-separated setting and the portal's JSON answer, and
 * works out which of them still need a lookup. A RunnerTrust carries the configured ids and the
 * portal access; the first check_trusted_runner fills its answer, and later calls hand back that
 * same object. Failures on the way to the portal collapse into an empty TrustedRunners, so callers
 * handle one shape and no error. A missing online list and an empty one stay distinct throughout,
 * because runner_ids_to_look_up chooses its rule by that difference.
 */
#include "cli/src/services/loop_delivery/runner_trust.hpp"

#include <algorithm>
#include <limits>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/services/machine/machine_client.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultVerifyWaitSeconds = 600;

json member_or_null(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

// Elements that are no unsigned integer (a text "12", -1, 1.5) are skipped, not refused: the
// portal's other ids still count.
std::vector<std::uint64_t> unsigned_elements(const json& list) {
  std::vector<std::uint64_t> ids;
  if (!list.is_array()) return ids;
  for (const json& element : list)
    if (element.is_number_unsigned()) ids.push_back(element.get<std::uint64_t>());
  return ids;
}

// Each step needs the one before it: client, credentials file, machine token, then the request
// that bears the token. The first one that fails returns the empty answer, so nothing is sent to
// the portal without a token.
TrustedRunners ask_portal(const RunnerPortalAccess& access, std::string_view project) {
  if (!access.client) return {};
  auto credentials = load_machine_credentials(access.credentials_file, "merge gate");
  if (!credentials) return {};
  auto token = fetch_machine_token(*access.client, *credentials);
  if (!token) return {};
  const HttpRequest request = secret_request(
      "GET", access.base.joined("/api/workers/trusted?project=" + percent_encode(project)), Credential::bearer(token->access_token));
  auto answer = access.client->send(request);
  if (!answer || answer->body_error || answer->status < 200 || answer->status > 299) return {};
  // Not JSON reads as no answer at all: the trusted runners are then those configured alone.
  const auto body = answer_json(*answer);
  if (!body || body->is_null()) return {};
  TrustedRunners runners{unsigned_elements(json_runner_ids(*body)), std::nullopt};
  // An array with no usable id still sets online, to an empty list; a missing member or another
  // type leaves it unset.
  if (const json online = json_online(*body); online.is_array()) runners.online = unsigned_elements(online);
  return runners;
}

}  // namespace

RunnerIdList parse_runner_ids(std::string_view text) {
  RunnerIdList list;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a further comma the npos length takes all the remaining text, so the last token is
    // read like the others before the loop ends.
    const std::string_view token = trim_ascii_space(text.substr(0, comma));
    if (!token.empty()) {
      if (auto id = parse_unsigned_decimal(token))
        list.ids.push_back(*id);
      else
        list.ignored.emplace_back(token);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

RunnerIdList read_configured_runner_ids(const Env& env) {
  return parse_runner_ids(env.get("TAVREL_GATE_TRUSTED_RUNNERS").value_or(""));
}

RunnerTrust new_runner_trust(std::vector<std::uint64_t> configured_ids,
                             std::optional<RunnerPortalAccess> portal_access, std::string project) {
  return RunnerTrust{std::move(configured_ids), std::move(portal_access), std::move(project), std::nullopt};
}

// The returned reference points into the context and lives no longer than it does. An empty answer
// is stored too, so a failed request is not repeated for this context.
const TrustedRunners& check_trusted_runner(RunnerTrust& trust) {
  if (!trust.answer)
    trust.answer = trust.portal_access ? ask_portal(*trust.portal_access, trust.project) : TrustedRunners{};
  return *trust.answer;
}

json json_online(const json& value) { return member_or_null(value, "online"); }
json json_runner_ids(const json& value) { return member_or_null(value, "runner_ids"); }

std::vector<std::uint64_t> runner_ids_to_look_up(const std::vector<std::uint64_t>& configured,
                                                 const TrustedRunners& portal) {
  std::vector<std::uint64_t> ids;
  // Configured 12, 5, 12, 40 and lent 40, 3 give 5, 12 when there is an online list, even an empty
  // one, and 3, 5, 12, 40 when there is none.
  if (portal.online) {
    for (std::uint64_t id : configured)
      if (std::find(portal.runner_ids.begin(), portal.runner_ids.end(), id) == portal.runner_ids.end())
        ids.push_back(id);
  } else {
    ids = configured;
    ids.insert(ids.end(), portal.runner_ids.begin(), portal.runner_ids.end());
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only equal neighbours, so the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::uint64_t ci_verify_wait_seconds(const Env& env) {
  // Any 64-bit count of seconds; one past 64 bits is no number and leaves the default.
  constexpr NumberBounds kAnySeconds{0, std::numeric_limits<std::uint64_t>::max(), true};
  return number_setting_or(env, "TAVREL_CI_VERIFY_WAIT", kDefaultVerifyWaitSeconds, kAnySeconds);
}

bool head_pipeline_succeeded(const std::optional<std::string>& head_pipeline_status) {
  // An unset status compares unequal to the text, so a head without a pipeline status has not
  // succeeded.
  return head_pipeline_status == "success";
}

}  // namespace tavrel
