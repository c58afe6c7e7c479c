#pragma once
// The access check inside the family: its settings and matrix, the run context lent to every
// probe (secrets, caches, clients per route), the requests made as the test identities, the
// probes and their judges, and the summary, comparison and metrics of a run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"

namespace tavrel::monitoring {

// ---- small rules shared by the runners ----

/// Truthiness of a JSON value: null false, a boolean itself, a number when not zero, a text, list
/// or object when not empty.
bool json_truthy(const nlohmann::json& value);
/// A JSON value as the check's texts show it: None, True, False, a text as itself, anything else
/// as compact JSON.
std::string value_text(const nlohmann::json& value);
/// "RuntimeError: " and the first 200 characters of `message`.
std::string runtime_error_text(std::string_view message);
/// "OSError: " and the first 200 characters of `message`.
std::string os_error_text(std::string_view message);
/// "['a', 'b']": each name in single quotes, unescaped, joined by ", ", in brackets.
std::string quoted_name_list(const std::vector<std::string>& names);
/// Every form in which each non-empty secret is sent or comes back (as it is, JSON-escaped,
/// form- or percent-encoded) replaced by "[REDACTED]", the longest first.
std::string redact_remembered_secrets(std::string text, const std::vector<std::string>& secrets);
/// The option when given (even empty), else the variable when set and not empty, else the
/// default; "~/" joined to HOME when HOME is set and not empty; otherwise taken against the
/// run's current folder.
std::filesystem::path resolve_path_setting(const Env& env, const std::optional<std::string>& option,
                                           std::string_view variable, std::string_view fallback);
/// The file read and parsed (a repeated key keeps its last value), or the failure text: the
/// system's text, or the reader's message with " at line L column C".
std::expected<nlohmann::json, std::string> read_json_file(const std::filesystem::path& path);

// ---- the matrix ----

/// What a probe does.
enum class ProbeKind { kHttp, kVaultLogin, kVaultCaps, kRurivaLogin, kGitlabLabs };

/// One probe of the matrix; `expect` keeps the file's order of identities.
struct Probe {
  std::string service;
  std::string check;
  ProbeKind kind = ProbeKind::kHttp;
  std::vector<std::pair<std::string, nlohmann::json>> expect;
  std::optional<std::string> target;
  std::optional<std::string> path;
  std::optional<std::string> method;
  std::optional<std::string> via;
  std::optional<std::string> auth;
  std::optional<std::string> mount;
  std::optional<std::string> role;
};

/// The validated matrix: its identities, its probes and its targets object.
struct Matrix {
  std::vector<std::string> identities;
  std::vector<Probe> probes;
  nlohmann::json targets;
};

/// The matrix read from its text and validated, or the failure text.
std::expected<Matrix, std::string> parse_matrix(std::string_view text);
/// "allow", "deny" or the expectation's own decision.
std::string expected_decision(const Probe& probe, const nlohmann::json& expectation);

/// One work item: a probe, one identity of its `expect` and that identity's expectation.
struct SelectedProbe {
  const Probe* probe = nullptr;
  std::string identity;
  nlohmann::json expectation;
};

/// The work items in matrix order, only the `--only` identities when given; or the failure text.
std::expected<std::vector<SelectedProbe>, std::string> select_probes(const Matrix& matrix,
                                                                     const std::vector<std::string>& only);

// ---- the run's configuration and context ----

/// `access-check` as parsed.
struct AccessCheckArgs {
  std::optional<std::string> matrix;
  std::optional<std::string> credentials;
  std::optional<std::string> domain;
  std::optional<std::string> synthetic_credentials;
  std::optional<std::string> public_ip;
  std::optional<std::string> incus_cert;
  std::optional<std::string> push;
  bool no_push = false;
  std::vector<std::string> only;
  std::optional<std::string> compare;
  std::optional<std::string> scheduler;
};

/// How a request reaches its target: the lab's client, the pinned Incus certificate, or the
/// public edge address in place of the URL's host.
struct RouteDirect {
  bool operator<(const RouteDirect&) const { return false; }
  bool operator==(const RouteDirect&) const = default;
};
struct RoutePinned {
  bool operator<(const RoutePinned&) const { return false; }
  bool operator==(const RoutePinned&) const = default;
};
struct RoutePublicEdge {
  std::string host;
  bool operator<(const RoutePublicEdge& other) const { return host < other.host; }
  bool operator==(const RoutePublicEdge&) const = default;
};
using ClientMode = std::variant<RouteDirect, RoutePinned, RoutePublicEdge>;

/// A failure of a probe step: its text and whether it shows as an exception ("probe failed: ").
struct CheckError {
  std::string text;
  bool exception = true;
};

/// The run's context: built once by `load_access_check_config`, lent to one probe at a time.
struct AccessCheckContext {
  Matrix matrix;
  std::string matrix_text;
  nlohmann::json credentials;
  std::string token_url;
  std::string keycloak_base;
  std::optional<std::string> domain;
  std::optional<std::string> lab_ca;
  std::vector<std::string> secrets;
  std::optional<std::string> public_ip;
  std::filesystem::path incus_cert;
  std::filesystem::path synthetic_credentials;
  std::optional<std::string> people_hooks_check_url;
  std::optional<std::filesystem::path> people_hooks_check_token_file;
  std::optional<std::string> scheduler;
  /// Warnings the run has not shown yet (a credentials file that others may read).
  std::vector<std::string> warnings;

  HttpClientFactory* factory = nullptr;
  std::map<ClientMode, std::shared_ptr<HttpClient>> clients;
  std::map<std::string, std::variant<std::string, CheckError>> access_tokens;
  std::map<std::string, std::variant<std::string, CheckError>> id_tokens;
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::uint16_t, std::optional<nlohmann::json>>>
      vault_logins;
  std::map<std::string, std::pair<std::uint16_t, std::optional<std::string>>> ruriva_users;
};

/// Adds a non-empty text to the secrets unless it is there already.
void remember_secret(AccessCheckContext& context, std::string_view secret);

/// Every setting resolved (option, variable, default), the matrix and the credentials read and
/// checked (a token address that would carry the passwords in clear over a link is refused);
/// or the failure text.
std::expected<AccessCheckContext, std::string> load_access_check_config(const Env& env,
                                                                        const std::filesystem::path& config_dir,
                                                                        const AccessCheckArgs& args);

/// The target's address with "{domain}" and "{keycloak}" filled in, or "KeyError: '<name>'".
std::expected<std::string, std::string> resolve_target_url(const AccessCheckContext& context, std::string_view name);

// ---- requests as the identities ----

/// One request of the check.
struct CheckRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  ClientMode route = RouteDirect{};
  /// Sent only when `url` passes the secrets rule as the request goes out.
  std::optional<Credential> credential;
};

/// An answer: its status and the first 4,000,000 bytes of its body.
struct CheckAnswer {
  std::uint16_t status = 0;
  std::string body;
};

/// The name a probe's host resolves to in place of the system's answer: `address` (an IPv6
/// one in brackets) on `port`.
struct AddressOverride {
  std::string host;
  std::string address;
  std::string port;
};
/// A probe's client: 20 s for each request, 10 s to connect; trusting the pinned certificate
/// (DER) when given, else the lab bundle's certificates beside the system's roots; with the
/// override when given. Or the builder's text ("CA certificates: ...", "TLS setup: ...",
/// "HTTP client: ...").
std::expected<std::shared_ptr<HttpClient>, std::string> build_probe_client(HttpClientFactory& factory,
                                                                           const std::optional<std::string>& lab_ca,
                                                                           const std::optional<std::string>& pinned,
                                                                           const std::optional<AddressOverride>& override);
/// The mode's client, built once a run (a public-edge client once per host): the lab's roots,
/// the Incus server's pinned certificate, or the lab's roots with the host sent to the public
/// edge address; or why it cannot be built.
std::expected<std::shared_ptr<HttpClient>, CheckError> probe_client(AccessCheckContext& context, const ClientMode& route,
                                                                    std::string_view url);
/// The field of a token endpoint's answer, remembered as a secret, or the refusal text
/// "RuntimeError: <asker> refused (HTTP <status>, <detail>)".
std::variant<std::string, CheckError> take_token_field(AccessCheckContext& context, std::uint16_t status,
                                                       const std::optional<nlohmann::json>& answer,
                                                       const std::string& field, const std::string& label);
/// The people-hooks check token: the configured file read as UTF-8 and trimmed, remembered as a
/// secret; without a usable file "no people-hooks check credential" (not an exception).
std::expected<std::string, CheckError> read_people_hooks_check_token(AccessCheckContext& context);

/// The request sent through the route's client; a failure to send is "OSError: ..." with the
/// remembered secrets redacted.
std::expected<CheckAnswer, CheckError> send_check_request(AccessCheckContext& context, const CheckRequest& request);
/// The identity's access token (once a run; syn-monitor's from the synthetic credentials).
std::expected<std::string, CheckError> identity_access_token(AccessCheckContext& context, const std::string& identity);
/// The identity's ID token (once a run).
std::expected<std::string, CheckError> identity_id_token(AccessCheckContext& context, const std::string& identity);

/// What one probe found: whether the identity got what the matrix says, and the detail.
struct ProbeOutcome {
  bool passed = false;
  std::string detail;
};

/// One work item carried out as its identity.
std::expected<ProbeOutcome, CheckError> run_access_probe(AccessCheckContext& context, const SelectedProbe& item);

// ---- the judges ----

/// The HTTP answer against the expectation (status list, roles, listing limits).
ProbeOutcome judge_http_answer(const nlohmann::json& expectation, std::uint16_t status, std::string_view body);
/// The people-hooks service's Labs check answer.
ProbeOutcome judge_labs_check(std::uint16_t status, std::string_view body);
/// A Ruriva login against the expectation.
ProbeOutcome judge_login(const nlohmann::json& expectation, std::string_view identity, std::uint16_t status,
                         const std::optional<std::string>& user);
/// The first difference between a Vault login's policies and the expectation, or none.
std::optional<std::string> check_vault_policies(const nlohmann::json& auth, const nlohmann::json& expectation);
/// Whether capabilities-self's answer lets the token read `path`.
bool vault_caps_allow_read(const nlohmann::json& answer, std::string_view path);

// ---- the summary ----

/// One probe's result, in run order.
struct ProbeResult {
  std::string identity;
  std::string service;
  std::string check;
  std::string expect;
  bool ok = false;
  std::string detail;
};

/// The comparison with an earlier run's summary.
struct ComparedProbe {
  ProbeResult now;
  std::string before;
};
struct Comparison {
  std::vector<ComparedProbe> regressions;
  std::vector<ComparedProbe> fixed;
  std::uint64_t still_failing = 0;
};

/// The facts of a scheduled run.
struct RunIdentity {
  std::string scheduler;
  std::string matrix_revision;
  std::string probe_set;
  std::uint64_t expected_probes = 0;
  bool complete = false;
};

/// The summary a run prints, and the next run's `--compare` input.
struct AccessSummary {
  std::vector<ProbeResult> results;
  double duration_seconds = 0;
  std::optional<Comparison> compare;
  std::optional<std::string> push_error;
  std::optional<RunIdentity> run_identity;
};

/// The summary as two-space-indented JSON in its fixed key order, pure ASCII.
std::string summary_json_text(const AccessSummary& summary);
/// The earlier summary's results, or "cannot use the summary to compare with <path>: <reason>".
std::expected<std::vector<nlohmann::json>, std::string> load_earlier_results(const std::filesystem::path& path);
/// The key of an earlier result: the `value_text` of its identity, service and check.
using EarlierKey = std::tuple<std::string, std::string, std::string>;
using EarlierIndex = std::map<EarlierKey, nlohmann::json>;
/// The earlier result's key, or none when it lacks one of the three members.
std::optional<EarlierKey> earlier_result_key(const nlohmann::json& result);
/// The earlier results that have an "ok" and a key, by key; a later one replaces an earlier.
EarlierIndex index_earlier_results(const std::vector<nlohmann::json>& earlier);
/// This run's results against the earlier ones.
Comparison compare_with_earlier(const EarlierIndex& index, const std::vector<ProbeResult>& results);
/// The comparison's log lines in order.
std::vector<std::string> comparison_lines(const Comparison& comparison);
/// Writes the comparison's lines with `log`; 8 when there is a regression, else 0.
int report_comparison(const Comparison& comparison, const std::function<void(std::string_view)>& log);
/// The facts of a scheduled run over this matrix.
RunIdentity access_check_run_identity(const AccessCheckContext& context, std::string scheduler, bool complete);
/// The Prometheus text of the results.
std::string access_check_metrics_text(const std::vector<ProbeResult>& results, std::uint64_t unix_seconds,
                                      const std::optional<RunIdentity>& identity);
/// The metrics store's default import address under the domain.
std::string default_metrics_url(std::string_view domain);

}  // namespace tavrel::monitoring
