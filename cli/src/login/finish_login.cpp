// The end of every sign-in: the token must be for the portal, the session is stored under the
// session lock, and the portal says who the person is.

#include "cli/src/login/login.hpp"
#include "cli/src/services/oidc/device_flow.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

std::expected<LoginResult, CommandError> finish_login(const PinnedPortal& pinned,
                                                      const std::optional<Tokens>& tokens,
                                                      const Env& env,
                                                      const std::filesystem::path& config_dir,
                                                      LoginDeps& deps) {
  Session session;
  session.portal = pinned.portal;
  session.tokens = tokens;
  if (tokens) {
    // A token the portal would refuse is never stored.
    auto claims = oidc::jwt_claims(tokens->access_token);
    if (!oidc::token_has_audience(claims, pinned.config.audience)) {
      return fail(with_next_hint(
          new_command_error(exit_code::kNotLoggedIn, "the token is not for the portal (its audience lacks " +
                                                         pinned.config.audience + "): the portal would refuse it"),
          "corvexa: add the audience mapper to the CLI's Keycloak client"));
    }
    if (claims->is_object()) {
      auto name = claims->find("preferred_username");
      if (name != claims->end() && name->is_string()) session.username = name->get<std::string>();
    }
  }

  PortalClient client;
  {
    LockFile lock = TAVREL_TRY(wait_session_lock(config_dir));
    if (auto saved = save_session(config_dir, session); !saved) return fail(std::move(saved.error()));
    client = TAVREL_TRY(require_session(config_dir, detect_calling_agent(env), PortalHost{deps.clock, deps.http}));
  }

  // The lock is never held across a request: another run may refresh or sign out meanwhile.
  nlohmann::json me = TAVREL_TRY(get_portal_json(client, "/api/me", [](const records::Node& node) {
    return std::optional<nlohmann::json>(node.value());
  }));

  {
    LockFile lock = TAVREL_TRY(wait_session_lock(config_dir));
    auto stored = TAVREL_TRY(load_session(config_dir));
    // The request above may have renewed the tokens itself (a 401 once): the session to find
    // unchanged is the client's, renewal included.
    if (!stored || *stored != client.session) {
      return fail(with_next_hint(new_command_error(exit_code::kNotLoggedIn, "Session changed during login"),
                                 "tavrel login"));
    }
    session = client.session;
    session.username.reset();
    if (me.is_object()) {
      auto name = me.find("username");
      if (name != me.end() && name->is_string()) session.username = name->get<std::string>();
    }
    if (auto saved = save_session(config_dir, session); !saved) return fail(std::move(saved.error()));
  }

  LoginResult result;
  const std::string username = session.username.value_or("");
  // The portal's word for the person stays on the result's line: a line break in it would start
  // a line that reads as the program's own ("next: ..."). The record keeps it whole.
  result.text = "logged in to " + pinned.portal + " as " + one_line(username);
  nlohmann::json roles = nullptr;
  if (me.is_object()) {
    if (auto r = me.find("roles"); r != me.end()) roles = *r;
  }
  result.data = nlohmann::json{{"portal", pinned.portal},
                               {"username", username},
                               {"roles", roles},
                               {"ca_pinned", pinned.ca.has_value()},
                               {"backend", pinned.config.backend},
                               {"domain", pinned.config.domain}};
  return result;
}

}  // namespace tavrel
