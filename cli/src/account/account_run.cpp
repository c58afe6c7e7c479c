#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/account/account.hpp"
#include "cli/src/account/account_model.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/token_revocation.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/context/usage.hpp"

namespace tavrel {

namespace {

PortalHost portal_host(RunContext& ctx) { return PortalHost{ctx.services.clock, ctx.services.http}; }

// A change of the profile with the member of its answer that says it was made.
struct SaidProfileChange {
  ChangeMethod method;
  std::string path;
  std::optional<nlohmann::json> body;
  const ChangeMember& said;
};

struct ProfileRequest {
  std::variant<PortalRead, SaidProfileChange> sent;
  std::string (*render)(const nlohmann::json&);
};

// Both answers are shown as their member's JSON, whatever it holds: only its presence counts.
const ChangeMember kRevokedSaid{{"revoked"}, SaidKind::kAnyValue};
const ChangeMember kSignedOutSaid{{"sessions_ended"}, SaidKind::kAnyValue};
// The profile as the change left it: its dotfiles, or null once cleared.
const ChangeMember kDotfilesSaid{{"dotfiles"}, SaidKind::kTextOrNull};

std::expected<ProfileRequest, CommandError> profile_request(const ProfileCommand& command) {
  struct Visitor {
    std::expected<ProfileRequest, CommandError> operator()(const ProfileShow&) const {
      return ProfileRequest{PortalRead::get("/api/me/profile"), render_profile_text};
    }
    std::expected<ProfileRequest, CommandError> operator()(const ProfileDotfiles& c) const {
      return ProfileRequest{SaidProfileChange{ChangeMethod::kPut, "/api/me/profile", dotfiles_body(c.value), kDotfilesSaid},
                            render_profile_text};
    }
    std::expected<ProfileRequest, CommandError> operator()(const ProfileSessions&) const {
      return ProfileRequest{PortalRead::get("/api/me/sessions"), render_profile_sessions};
    }
    std::expected<ProfileRequest, CommandError> operator()(const ProfileRevoke& c) const {
      // The id goes out as typed or not at all: without its other characters it could end
      // another session, and an empty one would name the collection. It is checked first, so
      // the confirmation's hint never repeats an id that would be refused.
      TAVREL_TRY_VOID(check_plain_id(c.id, "session id"));
      auto session_path = TAVREL_TRY(request_path("/api/me/sessions/{}", {{c.id, "session id"}}));
      if (auto confirmed = require_confirmation(c.yes, "ending a session");
          !confirmed)
        return std::unexpected(std::move(confirmed.error()));
      return ProfileRequest{SaidProfileChange{ChangeMethod::kDelete, session_path, std::nullopt, kRevokedSaid},
                            render_session_revoked};
    }
    std::expected<ProfileRequest, CommandError> operator()(const ProfileSignOutAll& c) const {
      if (auto confirmed = require_confirmation(c.yes, "signing out everywhere");
          !confirmed)
        return std::unexpected(std::move(confirmed.error()));
      return ProfileRequest{SaidProfileChange{ChangeMethod::kPost, "/api/me/logout", std::nullopt, kSignedOutSaid},
                            render_signed_out_everywhere};
    }
  };
  return std::visit(Visitor{}, command);
}

}  // namespace

Outcome run_whoami(const grammar::Matches&, RunContext& ctx) {
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, portal_host(ctx)));
  auto me = TAVREL_TRY(send_portal_read(client, PortalRead::get("/api/me")));
  const AccountIdentity identity = client.workspace ? AccountIdentity::kWorkspace : AccountIdentity::kSession;
  std::optional<std::uint64_t> expires_at;
  if (!client.workspace && client.session.tokens) expires_at = client.session.tokens->expires_at;
  auto data = whoami_data(me, client.session.portal, detect_calling_agent(ctx.env), expires_at, identity);
  return ctx.out.emit_result(data, whoami_text(data));
}

Outcome run_logout(const grammar::Matches&, RunContext& ctx) {
  std::optional<Session> session;
  bool forgotten = false;
  {
    // Held only while the file is read and removed, never during the revocation request. The
    // guard closes the lock file without touching its content.
    auto lock = TAVREL_TRY(wait_session_lock(ctx.config_dir));
    session = TAVREL_TRY(load_session(ctx.config_dir));
    forgotten = TAVREL_TRY(remove_session(ctx.config_dir));
  }

  bool revoked = false;
  if (session) {
    auto pinned = read_pinned_ca(ctx.config_dir);
    auto http = build_http_client(ctx.services.http,
                                  pinned ? std::optional<std::string_view>(*pinned) : std::nullopt);
    if (!http) return fail(exit_code::kUnexpected, http.error().text());
    if (session->tokens) revoked = revoke_refresh_token(**http, *session->tokens);
  }
  return ctx.out.emit_result(nlohmann::json{{"forgotten", forgotten}, {"revoked", revoked}},
                             forgotten ? "logged out" : "was not logged in");
}

Outcome run_profile(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_profile_command(matches));
  return run_profile_command(command, ctx);
}

Outcome run_profile_command(const ProfileCommand& command, RunContext& ctx) {
  // The client comes first: without a sign-in the answer is "not logged in", also for the
  // forms that would ask for a confirmation.
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, portal_host(ctx)));
  auto request = TAVREL_TRY(profile_request(command));
  if (const auto* change = std::get_if<SaidProfileChange>(&request.sent)) {
    const ChangeAnswer made =
        TAVREL_TRY(send_portal_change(client, {change->method, change->path, change->body}, change->said));
    return made.emit(ctx.out, made.shown(request.render));
  }
  const nlohmann::json answer = TAVREL_TRY(send_portal_read(client, std::get<PortalRead>(request.sent)));
  return ctx.out.emit_result(answer, request.render(answer));
}

}  // namespace tavrel
