#include "cli/src/services/machine/machine_client.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/percent.hpp"

namespace tavrel {

namespace {

// Only a whole non-negative number counts: 3600.0, "3600" or -1 mean the answer gave none.
std::uint64_t lifetime_of(const nlohmann::json& body) {
  auto it = body.find("expires_in");
  if (it == body.end()) return kDefaultMachineTokenLifetime;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kDefaultMachineTokenLifetime;
}

// The endpoint's own words, with every form of the secret it was sent masked: an identity
// provider may quote the credential it refused.
std::string refusal_reason(const nlohmann::json& body, const MachineCredentials& credentials) {
  if (body.is_object()) {
    for (const char* key : {"error_description", "error"}) {
      auto it = body.find(key);
      if (it != body.end() && it->is_string())
        return mask_sent_secrets(it->get<std::string>(),
                                 client_credentials_sent(credentials.client_id, credentials.client_secret), "***");
    }
  }
  return "no reason given";
}

}  // namespace

std::expected<MachineToken, CommandError> fetch_machine_token(HttpClient& http,
                                                              const MachineCredentials& credentials) {
  // The rule was asked when the file was read; asked again here, where the secret leaves.
  auto to = SecretDestination::check(credentials.token_url);
  if (!to) return fail(exit_code::kRefused, "the machine identity's token_url " + to.error());
  HttpRequest request = secret_request("POST", *to, Credential::basic(credentials.client_id, credentials.client_secret));
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.body = plain_form({plain_member("grant_type", "client_credentials")});

  auto answer = http.send(request);
  if (!answer) return fail(portal_unreachable_error("Keycloak", credentials.token_url, answer.error()));

  // A body that is not JSON, or did not arrive whole, holds no token: it is a refusal like any
  // other answer without one, whatever its status (exit 7 is only for no answer at all).
  auto read = answer_json(*answer);
  const bool success = answer->status >= 200 && answer->status <= 299;
  const nlohmann::json body = read ? std::move(*read) : nlohmann::json(nullptr);
  if (success && body.is_object()) {
    auto token = body.find("access_token");
    if (token != body.end() && token->is_string())
      return MachineToken{token->get<std::string>(), lifetime_of(body)};
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kNotLoggedIn,
                        "Keycloak refused the client credentials of " + credentials.client_id + " (" +
                            status_text(answer->status) + "): " + refusal_reason(body, credentials)),
      "the client may be switched off (its enabled variable in infra/identity) or its secret "
      "rotated: ask corvexa"));
}

std::expected<PortalClient, CommandError> portal_client_for_machine(const Env& env,
                                                                    const std::filesystem::path& config_dir,
                                                                    const MachineCredentials& credentials,
                                                                    std::optional<std::string> agent,
                                                                    PortalHost host) {
  auto portal = TAVREL_TRY(resolve_machine_portal_url(env, config_dir, credentials));
  auto pinned = config_dir.empty() ? std::nullopt : read_pinned_ca(config_dir);
  auto http = build_http_client(host.http, pinned ? std::optional<std::string_view>(*pinned)
                                                  : std::nullopt);
  if (!http) return fail(exit_code::kUnexpected, http.error().text());
  auto token = TAVREL_TRY(fetch_machine_token(**http, credentials));

  PortalClient client;
  client.session = Session{portal.url(), std::nullopt, std::nullopt};
  client.agent = std::move(agent);
  client.machine_token = MachineBearer{std::move(portal), std::move(token.access_token)};
  client.http = std::move(*http);
  client.config_dir = config_dir;
  client.workspace = false;
  client.clock = &host.clock;
  client.http_factory = &host.http;
  return client;
}

std::expected<std::optional<PortalClient>, CommandError> machine_portal_client(
    const Env& env, const std::filesystem::path& config_dir, std::string_view variable,
    std::string_view label, PortalHost host, Output* out) {
  auto path = env.get_nonempty(variable);
  if (!path) return std::optional<PortalClient>();
  auto credentials = TAVREL_TRY(load_machine_credentials(std::filesystem::path(*path), label));
  if (out && credentials.mode_warning) out->emit_warning(*credentials.mode_warning);
  return std::optional<PortalClient>(
      TAVREL_TRY(portal_client_for_machine(env, config_dir, credentials, detect_calling_agent(env), host)));
}

}  // namespace tavrel
