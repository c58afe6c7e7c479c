/*
 * Settles who a gate pass acts as and gathers that identity's GitLab client, bot user, switches
 * and limits into one GatePolicy. load_gate_policy resolves the GitLab host and builds a single
 * HTTP client, puts both in a Ground, and hands it to exactly one of three loaders: merger,
 * machine or person. A loader returns the error of the first required step that fails, while
 * optional reads fall back to defaults or warnings. The two readers at the end take id lists from
 * the environment, and one of them also takes the bot id a loader found.
 */
#include "cli/src/issues/gate/gate_policy.hpp"

#include <utility>

#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/services/loop_delivery/runner_trust.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/machine/machine_client.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/vault/vault_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

// Drops however many slashes end the text, so "a//" becomes "a" and a text of slashes alone
// becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// An unset or empty variable gives the default name. The merger and person loaders search GitLab
// for this name; the machine loader asks GitLab who its token belongs to instead.
std::string bot_user_name(const Env& env) {
  auto name = env.get_nonempty("TAVREL_BOT_USER");
  return std::string(name ? *name : "tavrel-agent");
}

// An absent value is unequal to "true" too, so a secret that could not be read gives kOff.
// kUnknown remains only where a loader never calls this, as in load_person.
GateSwitch switch_of(const std::optional<std::string>& enabled) {
  // Exactly "true": a secret written "True" or " true" leaves merging off.
  return enabled == "true" ? GateSwitch::kOn : GateSwitch::kOff;
}

void emit_policy_warnings(Output& out, const AutomergePolicy& policy) {
  for (const auto& warning : policy.warnings) out.emit_warning(warning);
}

// Walks code points, not bytes, so white space outside ASCII is tested as well.
bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    if (is_unicode_white_space(cp)) return true;
    // A decode that reports length 0 still moves one byte on; without this the loop would never
    // end.
    i += length == 0 ? 1 : length;
  }
  return false;
}

// The portal's own Vault settings, read without authorization; any failure leaves none.
std::optional<VaultConfig> portal_vault_config(HttpClient& http, const std::string& portal) {
  auto url = portal_address(portal, "/api/dev/cli");
  if (!url) return std::nullopt;
  HttpRequest request;
  request.url = std::move(*url);
  auto answer = http.send(request);
  // Any 2xx status counts as an answer. The caller cannot tell a refusal from a network failure,
  // and needs no difference: both mean settings from the environment or the defaults.
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto config = decode_cli_config(answer->body);
  if (!config) return std::nullopt;
  return config->vault;
}

// The order of sources differs by field. For the address the portal wins over the environment; for
// the auth mount the environment wins over the portal. With both sources giving both values, the
// result is the portal's address with the environment's mount. The role never comes from the
// portal.
VaultConfig gate_vault_settings(const Env& env, const std::optional<VaultConfig>& portal) {
  VaultConfig settings;
  if (portal && !portal->addr.empty())
    settings.addr = portal->addr;
  else if (auto addr = env.get_nonempty("TAVREL_GATE_VAULT_ADDR"))
    settings.addr = std::string(*addr);
  else
    settings.addr = std::string(kLabVaultAddress);
  // Applied after the choice, so it holds for the address from any of the three sources.
  settings.addr = without_trailing_slashes(settings.addr);
  if (auto mount = env.get_nonempty("TAVREL_GATE_VAULT_MOUNT"))
    settings.auth_mount = std::string(*mount);
  else if (portal && !portal->auth_mount.empty())
    settings.auth_mount = portal->auth_mount;
  else
    settings.auth_mount = "lab-portal";
  auto role = env.get_nonempty("TAVREL_GATE_VAULT_ROLE");
  settings.role = std::string(role ? *role : "tavrel-merger-gate");
  settings.kv_mount = portal ? portal->kv_mount : "kv";
  settings.prefix = "tavrel/agents";
  return settings;
}

// What the three loaders share. The client is a shared pointer because objects such as
// MachinePortalAccess keep it after load_gate_policy has returned and its Ground is gone.
struct Ground {
  std::string gitlab_host;
  std::string base_url;
  std::shared_ptr<HttpClient> http;
};

// Runs in a fixed order: credentials file, machine token, Vault login, secret reads, revocation,
// then GitLab. Between login and revocation nothing returns early, so a later failure, such as a
// refused GitLab call, finds the Vault session already given back.
std::expected<GatePolicy, CommandError> load_merger(Output& out, const Env& env, const Ground& ground,
                                                    std::string_view project) {
  const auto path = TAVREL_TRY(require_gate_credentials(env));
  const MachineCredentials credentials = TAVREL_TRY(load_machine_credentials(path, "merge gate"));
  if (credentials.mode_warning) out.emit_warning(*credentials.mode_warning);
  const auto portal = TAVREL_TRY(gate_portal_url(credentials.portal, env));
  const MachineToken machine = TAVREL_TRY(fetch_machine_token(*ground.http, credentials));
  // Having no portal, or one that does not answer, is no error here; gate_vault_settings then
  // works without it.
  const auto portal_vault = portal ? portal_vault_config(*ground.http, portal->url()) : std::nullopt;
  const auto settings = std::make_shared<const VaultConfig>(gate_vault_settings(env, portal_vault));
  auto session = TAVREL_TRY(login_vault_with_jwt(machine.access_token, ground.http, settings));

  VaultSecretCache cache;
  // Kept as a result instead of being unwrapped with TAVREL_TRY: returning here would skip the
  // revocation below. Its error is passed on only after that.
  auto merger_token = read_vault_secret(session, cache, "tavrel-merger", "token");
  // Runs parallel to kKeys: values[0] is "enabled" and values[6] is "intake_max_ttl_hours". Adding
  // or reordering a key means changing this size and the indices used below. A key that fails to
  // read leaves its slot empty and does not stop the pass.
  std::optional<std::string> values[7];
  static constexpr std::string_view kKeys[] = {"enabled",    "reviewer_policy", "max_tier",
                                               "tier3_veto_hours", "max_lines", "intake_enabled",
                                               "intake_max_ttl_hours"};
  if (merger_token)
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
      if (auto value = read_vault_secret(session, cache, "automerge", kKeys[i])) values[i] = std::move(*value);
  // The login is given back at once, also when the merger's own secret did not read.
  const auto revoked = revoke_vault_token(session);
  // Must follow the revocation, which still takes the session. Any new secret read belongs above
  // both.
  session.client_token.clear();
  if (!revoked) out.emit_warning("Vault token not revoked: " + revoked.error() + "; it expires in its TTL");
  if (!merger_token) return fail(std::move(merger_token.error()));

  GatePolicy policy;
  policy.identity = "merger";
  policy.vault_token_revoked = revoked.has_value();
  // The max_lines limit is applied for the merger only; load_machine builds its policy without it.
  policy.policy = apply_max_lines(check_automerge_policy(values[1], values[2], values[3]), values[4]);
  emit_policy_warnings(out, policy.policy);
  const IntakeSettings intake = read_intake_settings(values[5], values[6]);
  policy.intake = intake.enabled ? GateSwitch::kOn : GateSwitch::kOff;
  policy.intake_ttl_seconds = intake.ttl_seconds;
  // Checked before the token is moved into the GitLab client, so a secret with a trailing newline,
  // for instance, ends the pass before any GitLab call.
  if (merger_token->empty() || has_white_space(*merger_token))
    return fail(exit_code::kIncomplete, "the merger's secret has an unexpected shape (empty, or with spaces)");
  // Given the machine's access token and not the Vault session, which is already revoked by now.
  // No other loader sets this reader.
  policy.intake_reader = std::make_shared<IntakeStore>(*settings, machine.access_token, ground.http);
  policy.machine_access = new_machine_portal_access(portal, ground.http, path);
  policy.gitlab = TAVREL_TRY(new_gitlab_api(ground.base_url, project, std::move(*merger_token), ground.http));
  policy.bot_user = bot_user_name(env);
  const auto users = TAVREL_TRY(call_gitlab_api(policy.gitlab, "/users", {{"username", policy.bot_user}}));
  // No exact match leaves the id empty and the pass goes on.
  policy.bot_user_id = find_user_id(users, policy.bot_user);
  policy.automerge = switch_of(values[0]);
  return policy;
}

// Reads its secrets through the dispatcher's portal client and makes no Vault login itself. The
// intake fields and vault_token_revoked therefore keep their defaults, with intake at kUnknown.
std::expected<GatePolicy, CommandError> load_machine(Output& out, const Env& env, const Ground& ground,
                                                     const std::filesystem::path& config_dir, std::string_view project,
                                                     const MachineCredentials& credentials, PortalHost host) {
  auto client = TAVREL_TRY(build_dispatch_portal_client(detect_calling_agent(env), env, config_dir, credentials, host));
  auto secrets = TAVREL_TRY(load_dispatch_secrets(env, client, false, true));
  emit_secret_warnings(out, secrets);

  GatePolicy policy;
  policy.identity = "machine";
  // Both the path and the portal URL are needed; if either is absent, machine_access stays empty
  // without an error.
  if (auto path = resolve_dispatcher_credentials_path(env))
    if (auto portal = resolve_machine_portal_url(env, config_dir, credentials))
      policy.machine_access = new_machine_portal_access(*portal, ground.http, *path);
  policy.gitlab = TAVREL_TRY(new_gitlab_api(ground.base_url, project, std::move(secrets.bot.token), ground.http));
  // This endpoint describes the owner of the token, so no search by name is needed.
  const auto user = TAVREL_TRY(call_gitlab_api(policy.gitlab, "/user"));
  policy.policy = check_automerge_policy(secrets.automerge.reviewer_policy, secrets.automerge.max_tier,
                                         secrets.automerge.tier3_veto_hours);
  emit_policy_warnings(out, policy.policy);
  if (user.is_object()) {
    if (const auto id = user.find("id"); id != user.end()) policy.bot_user_id = json_non_negative(*id);
    if (const auto name = user.find("username"); name != user.end() && name->is_string())
      policy.bot_user = name->get<std::string>();
  }
  // The name in the secrets is a fallback, used only when GitLab's answer held no usable username.
  if (policy.bot_user.empty()) policy.bot_user = secrets.bot.username;
  policy.automerge = switch_of(secrets.automerge.enabled);
  return policy;
}

// Uses the person's own GitLab token. Both automerge and intake stay kUnknown, since nothing that
// would decide them is read.
std::expected<GatePolicy, CommandError> load_person(const Env& env, const Ground& ground, std::string_view project,
                                                    CommandRunner& runner) {
  GatePolicy policy;
  policy.identity = "person";
  std::string token = TAVREL_TRY(person_gitlab_token(runner, env, ground.gitlab_host));
  policy.gitlab = TAVREL_TRY(new_gitlab_api(ground.base_url, project, std::move(token), ground.http));
  policy.bot_user = bot_user_name(env);
  const auto users = TAVREL_TRY(call_gitlab_api(policy.gitlab, "/users", {{"username", policy.bot_user}}));
  // The person's search is taken at its word: its first entry is the bot.
  if (users.is_array() && !users.empty() && users.front().is_object())
    if (const auto id = users.front().find("id"); id != users.front().end())
      policy.bot_user_id = json_non_negative(*id);
  policy.policy = check_automerge_policy(std::nullopt, std::nullopt, std::nullopt);
  return policy;
}

}  // namespace

// kUnknown and any value outside the enumeration both reach the last return. With no default case,
// a compiler can warn when a new enumerator is not handled.
std::string_view gate_switch_word(GateSwitch value) {
  switch (value) {
    case GateSwitch::kOn: return "on";
    case GateSwitch::kOff: return "off";
    case GateSwitch::kUnknown: break;
  }
  return "unknown";
}

std::optional<std::uint64_t> find_user_id(const nlohmann::json& answer, std::string_view name) {
  if (!answer.is_array()) return std::nullopt;
  for (const auto& entry : answer) {
    if (!entry.is_object()) continue;
    const auto username = entry.find("username");
    // The order of these tests matters: the iterator must be valid before it is used, and get_ref
    // throws on a value that is not a string.
    if (username == entry.end() || !username->is_string() || username->get_ref<const std::string&>() != name) continue;
    // A matching name with an unusable id does not end the search. Looking for "bot" among
    // ("bot2", 7), ("bot", -1) and ("bot", 9) gives 9.
    if (const auto id = entry.find("id"); id != entry.end())
      if (auto value = json_non_negative(*id)) return value;
  }
  return std::nullopt;
}

std::expected<std::optional<SecretDestination>, CommandError> gate_portal_url(
    const std::optional<std::string>& credentials_portal, const Env& env) {
  std::optional<std::string_view> portal;
  if (credentials_portal && !credentials_portal->empty()) portal = *credentials_portal;
  else portal = env.get_nonempty("TAVREL_PORTAL");
  // Having no portal is a success with an empty value; only a portal that was given and then
  // refused is an error.
  if (!portal) return std::optional<SecretDestination>();
  return std::optional<SecretDestination>(TAVREL_TRY(checked_machine_portal(*portal)));
}

std::optional<MachinePortalAccess> new_machine_portal_access(const std::optional<SecretDestination>& portal,
                                                             std::shared_ptr<HttpClient> client,
                                                             const std::filesystem::path& credentials_path) {
  if (!portal) return std::nullopt;
  // Carries the path of the credentials file, not its parsed contents.
  return MachinePortalAccess{*portal, credentials_path, std::move(client)};
}

std::expected<std::filesystem::path, CommandError> require_gate_credentials(const Env& env) {
  if (auto path = env.get_nonempty("TAVREL_GATE_CREDENTIALS")) return std::filesystem::path(std::string(*path));
  return fail(with_next_hint(
      new_command_error(exit_code::kRefused, "--merge needs the merger's credentials: TAVREL_GATE_CREDENTIALS is not set"),
      "point TAVREL_GATE_CREDENTIALS at the gate's credentials file (0600)"));
}

std::expected<GatePolicy, CommandError> load_gate_policy(Output& out, const Env& env,
                                                         const std::filesystem::path& config_dir,
                                                         std::string_view project, bool merge, PortalHost host,
                                                         CommandRunner& runner) {
  Ground ground;
  ground.gitlab_host = TAVREL_TRY(resolve_gitlab_host(env, config_dir));
  ground.base_url = gitlab_base_url(env, ground.gitlab_host);
  // Without a config directory there is nowhere to look for a pinned CA. The text must outlive the
  // next call, which gets only a view of it.
  const auto pem = config_dir.empty() ? std::nullopt : read_pinned_ca(config_dir);
  auto http = build_http_client(host.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!http) return fail(exit_code::kUnexpected, http.error().text());
  ground.http = std::move(*http);
  // Tested first, so a merging pass never falls back to the machine or the person: without the
  // merger's credentials it fails.
  if (merge) return load_merger(out, env, ground, project);
  // An error here ends the pass; only an empty result leads on to the person.
  auto credentials = TAVREL_TRY(load_dispatcher_credentials(env, &out));
  if (credentials) return load_machine(out, env, ground, config_dir, project, *credentials, host);
  return load_person(env, ground, project, runner);
}

std::vector<std::uint64_t> read_verify_status_authors(Output& out, const Env& env,
                                                      std::optional<std::uint64_t> bot_user_id, bool local_delivery) {
  std::vector<std::uint64_t> ids;
  // Returns before the variable is read, so a malformed list causes no warning outside local
  // delivery.
  if (!local_delivery) return ids;
  if (bot_user_id) ids.push_back(*bot_user_id);
  const RunnerIdList listed = parse_runner_ids(env.get("TAVREL_VERIFY_STATUS_AUTHORS").value_or(""));
  // Duplicates are not removed: bot id 7 with 7 and 9 listed gives 7, 7, 9.
  ids.insert(ids.end(), listed.ids.begin(), listed.ids.end());
  if (!listed.ignored.empty())
    out.emit_warning("TAVREL_VERIFY_STATUS_AUTHORS: ignored what is not a GitLab user id: " +
                     join_texts(listed.ignored, ", "));
  return ids;
}

std::vector<std::uint64_t> read_trusted_runners(Output& out, const Env& env, bool local_delivery) {
  if (!local_delivery) return {};
  const RunnerIdList listed = read_configured_runner_ids(env);
  // A bad entry costs only itself; the ids that did parse are still returned.
  if (!listed.ignored.empty())
    out.emit_warning("TAVREL_GATE_TRUSTED_RUNNERS: ignored what is not a runner id: " + join_texts(listed.ignored, ", "));
  return listed.ids;
}

}  // namespace tavrel
