#pragma once
// `tavrel people-hooks`: the platform host's people service. `reconcile` runs one pass that
// makes GitLab agree with Keycloak for the lab's people (Developer of their groups, instance
// administration by the administrators' group); its configuration, Vault access and outbound
// requests live here too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/command_call.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel::people_hooks {

/// The service's configuration, read from HOOKS_* and RECONCILE_INTERVAL.
struct HooksConfig {
  std::string addr = "127.0.0.1:8091";
  std::optional<std::string> events_addr;
  std::string gitlab_url;
  std::string gitlab_group;
  std::string people_group;
  std::string people_domain;
  std::string admin_group;
  std::string functional_group;
  std::string devs_gitlab_group;
  std::vector<std::string> devs_keycloak_groups;
  std::optional<std::string> keycloak_admin_url;
  std::string netbird_url;
  std::string vault_addr;
  std::vector<std::string> vault_accessors;
  std::chrono::seconds request_timeout{20};
  std::string token_file;
  std::string role_id_file;
  std::string secret_id_file;
  std::optional<std::string> ca_file;
  /// Whole seconds as given, up to the largest unsigned 64-bit number; the wait between passes
  /// stops at the longest wait (`kLongestWaitSeconds`), so none wraps.
  std::chrono::duration<std::uint64_t> reconcile_interval{900};
  /// The connections `serve` keeps open at once (HOOKS_MAX_CONNECTIONS).
  std::size_t max_connections = 256;
  /// How long after a check's read began its answer still serves the probes that arrive
  /// (HOOKS_CHECK_WINDOW, whole seconds up to kMaxCheckWindow; 0: only probes that arrive
  /// while the read runs share it).
  std::chrono::seconds check_window{2};
};

/// The longest HOOKS_CHECK_WINDOW: a monitor must never read an answer older than this.
inline constexpr std::chrono::seconds kMaxCheckWindow{10};

/// The organisation's mail domain with its at sign, the default of HOOKS_PEOPLE_DOMAIN.
inline constexpr std::string_view kDefaultPeopleDomain = "@ovantis.com";

/// The variables `serve` needs, in the order they are reported missing.
std::vector<std::string> serve_required_variables();
/// The variables `reconcile` needs, in the order they are reported missing.
std::vector<std::string> reconcile_required_variables();

/// The configuration from `env`, or a configuration failure (exit 6, the unit's hint).
std::expected<HooksConfig, CommandError> load_hooks_config(const Env& env, const std::vector<std::string>& required);

/// One outbound answer: the status and a JSON value, nothing (404 or an empty 2xx body) or an
/// error text that begins with the method and the URL without its query.
struct HooksAnswer {
  std::uint16_t status = 0;
  std::optional<nlohmann::json> value;
  std::optional<std::string> error;
};

/// What may be shown of an error answer's body: its message, error or errors member on one
/// line, at most 200 characters, and nothing when it names a credential.
std::string redact_hook_error(std::string_view body);

/// The outbound side of the service: one client, a time limit on every request, no retry.
/// How long one check may take, and one reconcile pass: past it, each request it still makes
/// fails at once, so that a peer that drips or answers for ever ends the work and frees its slot.
inline constexpr std::chrono::seconds kCheckLimit{60};
inline constexpr std::chrono::seconds kPassLimit{30 * 60};

/// While it lives, the requests of this thread's work give up at `limit` from its start.
class WorkDeadline {
 public:
  explicit WorkDeadline(std::chrono::milliseconds limit);
  ~WorkDeadline();
  WorkDeadline(const WorkDeadline&) = delete;
  WorkDeadline& operator=(const WorkDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

/// While it lives, the requests of this thread's work end once `stop` turns true: the one under
/// way at its next chance, the later ones unsent. A pass stopped so makes no further change.
class WorkStop {
 public:
  explicit WorkStop(std::shared_ptr<const std::atomic<bool>> stop);
  ~WorkStop();
  WorkStop(const WorkStop&) = delete;
  WorkStop& operator=(const WorkStop&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> previous_;
};

class HooksClient {
 public:
  HooksClient(std::shared_ptr<HttpClient> client, std::chrono::milliseconds timeout);

  /// One request; `body` is sent as JSON. A request with a `credential` (a header, or a whole
  /// body that holds a secret, a login's, in place of `body`) goes only to an address the secrets
  /// rule lets a token go to; to another it fails unsent ("<method> <url>: not sent: ...").
  HooksAnswer send(std::string_view method, const std::string& url, const std::optional<Credential>& credential,
                   const std::optional<nlohmann::json>& body) const;
  /// A request already built (its label from its method and URL).
  HooksAnswer send_raw(HttpRequest request) const;
  /// The items of the list a GET of `url` answers: a success that is no list (an error object
  /// under 200, an empty body) fails ("GET <url>: the answer is not a list"), as does one holding
  /// an item that is no record, never reading as an empty list; a 404 is a list of nothing there.
  std::expected<std::vector<nlohmann::json>, std::string> read_list(const std::string& url,
                                                                     const std::optional<Credential>& credential) const;
  /// Every item of a paged GitLab list (per_page=100&page=N from 1) read with `token`.
  std::expected<std::vector<nlohmann::json>, std::string> gitlab_list(const std::string& url,
                                                                       const std::string& token) const;

 private:
  std::shared_ptr<HttpClient> client_;
  std::chrono::milliseconds timeout_;
};

/// The service's credentials, read anew from Vault on every use.
struct HooksSecrets {
  std::string vault_token;
  std::map<std::string, std::string> service;
  std::map<std::string, std::string> gitlab_access;
};

/// Vault through an AppRole login whose token is kept (and renewed) for the life of the process.
class HooksVaultAccess {
 public:
  HooksVaultAccess(const HooksClient& client, std::string vault_addr, std::string role_id_file,
                   std::string secret_id_file);
  /// Logs in (or renews) and reads the three secrets of the service.
  std::expected<HooksSecrets, std::string> secrets();

 private:
  const HooksClient& client_;
  std::string vault_addr_;
  std::string role_id_file_;
  std::string secret_id_file_;
  // The token of the last login, shared by requests that run at once; the lock is held while the
  // token is renewed or a new one is got, never while the secrets are read.
  std::mutex mutex_;
  std::optional<std::string> token_;

  std::expected<std::string, std::string> login() const;
};

/// The Keycloak admin API of one realm with a fresh service token.
struct KeycloakAdminAccess {
  std::string admin_url;
  /// Sent with every request to `admin_url`; none before the token was fetched.
  std::optional<Credential> authorization;
};

/// A client-credentials token for the realm named by the Vault keys keycloak_*.
std::expected<KeycloakAdminAccess, std::string> fetch_keycloak_service_token(
    const HooksClient& client, const std::map<std::string, std::string>& gitlab_access,
    const std::optional<std::string>& keycloak_admin_url);
/// One Keycloak admin read of a list; anything but 200 fails with "Keycloak GET {path}: HTTP
/// {status}", a 200 that is no list with "Keycloak GET {path}: the answer is not a list".
std::expected<std::vector<nlohmann::json>, std::string> keycloak_list(const KeycloakAdminAccess& access, const HooksClient& client,
                                                        const std::string& path);
/// Every item of a Keycloak list (first/max paging of 100).
std::expected<std::vector<nlohmann::json>, std::string> keycloak_get_all(const KeycloakAdminAccess& access,
                                                                          const HooksClient& client,
                                                                          const std::string& path);
/// The people who may hold access: the usernames of the realm's enabled users, lower-cased, each
/// once.
std::set<std::string> enabled_people(const std::vector<nlohmann::json>& users);
/// The enabled members (lower-cased usernames) of the group of exactly this name; none when
/// Keycloak has no such group.
std::expected<std::optional<std::set<std::string>>, std::string> list_keycloak_group_members(
    const KeycloakAdminAccess& access, const HooksClient& client, const std::string& name);

/// The member `key` of a JSON object when it is a non-negative integer (ids, access levels).
std::optional<std::uint64_t> non_negative_member(const nlohmann::json& object, const char* key);

/// Whether a GitLab user record is an account the service never touches: root, the sync's own
/// account, token bots and every non-human user type.
bool classify_gitlab_user(const nlohmann::json& user);

/// A GitLab group whose membership the service keeps, and where its people come from.
struct AccessTarget {
  std::string group_path;
  std::vector<std::string> keycloak_groups;
  std::optional<std::string> email_domain;
  /// The key of the group's token in the gitlab-access secret.
  std::string token_field;
};

/// The people's group, then the developers' (each left out when its path is empty).
std::vector<AccessTarget> access_targets(const HooksConfig& config);

/// The outcome of one reconcile pass.
struct ReconcileReport {
  std::vector<nlohmann::json> labs;
  std::vector<std::string> problems;
  std::uint64_t added = 0;
  std::uint64_t raised = 0;
  std::uint64_t admin_set = 0;
  std::uint64_t admin_unset = 0;
  std::uint64_t skipped_no_gitlab_user = 0;
  std::uint64_t errors = 0;
  std::uint64_t labs_errors = 0;
  std::uint64_t labs_added = 0;
  std::uint64_t labs_updated = 0;
  std::uint64_t labs_removed = 0;
  std::uint64_t labs_skipped_no_gitlab_user = 0;
};

/// Counts one error and files "stage: text".
void record_problem(ReconcileReport& report, std::string_view stage, std::string text);
/// The report as its JSON record (at most the first 10 problems); `only` as given.
nlohmann::json render_reconcile_report(const ReconcileReport& report, const std::optional<std::string>& only);

/// What the Labs pass of one reconcile pass works with.
struct LabsContext {
  std::string api_base;
  std::string admin_token;
  std::set<std::string> people;
  std::map<std::string, std::string> labs_group_tokens;
  std::optional<std::string> only;
  /// GitLab user records by username, none for "no such user"; shared by the labs of one pass.
  std::map<std::string, std::optional<nlohmann::json>> user_cache;
};

/// The per-lab GitLab group tokens (slug -> token) of the labs_group_tokens secret value;
/// empty when it is missing or not a JSON object.
std::map<std::string, std::string> read_labs_group_tokens(const std::map<std::string, std::string>& gitlab_access);

/// Mirrors the Keycloak Labs tree into the labs' GitLab groups (removals only without `only`)
/// and counts it in `report`.
void run_labs_pass(const HooksClient& client, const KeycloakAdminAccess& keycloak, LabsContext& context,
                   ReconcileReport& report);

struct HooksState;
/// The Labs check: each lab's plan, nothing written; {"errors","groups","status"}, where
/// "status" is "ok" only when every lab agrees. Never fails: a failure is its one error.
nlohmann::json check_gitlab_labs(HooksState& state);

/// The grants check of one project of a managed group, from the raw query (project, allow,
/// deny): {"errors","groups","status"}; every failure is inside the answer.
nlohmann::json check_project_grants(HooksState& state, std::string_view query);

/// What a pass works with: the configuration, the client and Vault.
struct HooksState {
  HooksConfig config;
  std::unique_ptr<HooksClient> client;
  std::unique_ptr<HooksVaultAccess> vault;
};

/// The state of one run: the client trusts HOOKS_CA_FILE's certificates besides the system's.
std::expected<std::unique_ptr<HooksState>, CommandError> build_hooks_state(HooksConfig config,
                                                                           HttpClientFactory& factory);

/// One reconcile pass for everybody, or for `only` alone; never fails, every problem is counted.
ReconcileReport reconcile_people_access(HooksState& state, const std::optional<std::string>& only);

/// `people-hooks reconcile`: the pass as the command's result, exit 7 when it counted errors.
Outcome run_reconcile_command(const Env& env, Output& out, HttpClientFactory& factory,
                              const std::optional<std::string>& only);

/// `people-hooks serve`: the listeners, the reconcile timer and the hooks until SIGINT or
/// SIGTERM, then the drain and the final record.
Outcome run_hooks_service(const Env& env, Output& out, HttpClientFactory& factory);

/// The `serve` and `reconcile [--only ONLY]` subcommands.
void add_people_hooks_grammar(grammar::Command& people_hooks);
/// Runs `serve` or `reconcile`.
Outcome run_people_hooks_command(const grammar::Matches& matches, RunContext& ctx);

/// `request_path` for the addresses the hooks send to, whose values come from the directory's,
/// GitLab's, Vault's and Netbird's answers: the refusal as the text the hooks report.
std::expected<std::string, std::string> hooks_path(std::string_view pattern, std::initializer_list<PathValue> values);

}  // namespace tavrel::people_hooks
