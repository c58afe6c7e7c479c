// The access check's requests as its test identities: one helper for every request (the client
// of its route, the answer cut at 4,000,000 bytes, failures as "OSError: " with the secrets
// redacted), the identity provider's password grant, the Vault login and Ruriva's current user,
// each asked once a run.

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/pem.hpp"
#include "cli/src/monitoring/access_check.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"

namespace tavrel::monitoring {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxAnswerBytes = 4'000'000;

std::string read_whole(const std::filesystem::path& path, bool& ok) {
  auto text = read_named_file_text(path);
  ok = text.has_value();
  return ok ? std::move(*text) : std::string();
}

// An IPv6 literal: hexadecimal groups of up to four digits, eight of them or fewer with one "::",
// the last two optionally written as an IPv4 address.
bool is_ipv6_address(std::string_view text) {
  if (text.size() < 2) return false;
  const auto gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  std::size_t groups = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view group = text.substr(start, end - start);
    if (group.empty()) {
      if (!(gap != std::string_view::npos && (start == gap || start == gap + 1 || start == gap + 2 || start == 0)))
        return false;
    } else if (end == text.size() && group.find('.') != std::string_view::npos) {
      if (!parse_ipv4_address(group)) return false;
      groups += 2;
    } else {
      if (group.size() > 4) return false;
      for (char c : group)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      ++groups;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return gap != std::string_view::npos ? groups < 8 : groups == 8;
}

bool is_ip_address(const std::string& text) { return parse_ipv4_address(text).has_value() || is_ipv6_address(text); }

// The port of a URL: its own, else the scheme's.
std::string url_port(std::string_view url, std::string_view host) {
  const auto scheme_end = url.find("://");
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto after_host = rest.find(host);
  if (after_host != std::string_view::npos && after_host + host.size() < rest.size() &&
      rest[after_host + host.size()] == ':')
    return std::string(rest.substr(after_host + host.size() + 1));
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "ftp") return "21";
  return "443";
}

}  // namespace

std::expected<std::shared_ptr<HttpClient>, std::string> build_probe_client(HttpClientFactory& factory,
                                                                           const std::optional<std::string>& lab_ca,
                                                                           const std::optional<std::string>& pinned,
                                                                           const std::optional<AddressOverride>& override) {
  HttpClientSettings settings;
  settings.timeout = std::chrono::seconds(20);
  settings.connect_timeout = std::chrono::seconds(10);
  if (pinned) settings.trust = PinnedLeaf{*pinned};
  else settings.trust = ExtraRoots{lab_ca ? parse_pem_certificates(*lab_ca) : std::vector<std::string>{}};
  if (override) settings.connect_to = {override->host + ":" + override->port + ":" + override->address + ":" + override->port};
  auto client = factory.make(settings);
  if (!client) return std::unexpected(client.error().text());
  return *client;
}

std::expected<std::shared_ptr<HttpClient>, CheckError> probe_client(AccessCheckContext& context, const ClientMode& route,
                                                                    std::string_view url) {
  if (auto known = context.clients.find(route); known != context.clients.end()) return known->second;
  std::optional<std::string> pinned;
  if (std::holds_alternative<RoutePinned>(route)) {
    bool ok = false;
    const std::string pem = read_whole(context.incus_cert, ok);
    auto certificates = ok ? parse_pem_certificates(pem) : std::vector<std::string>{};
    if (certificates.empty())
      return std::unexpected(CheckError{runtime_error_text("no pinned certificate at " + context.incus_cert.string())});
    pinned = certificates.front();
  }
  std::optional<AddressOverride> override;
  if (const auto* edge = std::get_if<RoutePublicEdge>(&route)) {
    if (!context.public_ip || !is_ip_address(*context.public_ip))
      return std::unexpected(CheckError{runtime_error_text("the public edge address is not an IP address")});
    const std::string address = context.public_ip->find(':') != std::string::npos ? "[" + *context.public_ip + "]"
                                                                                   : *context.public_ip;
    override = AddressOverride{edge->host, address, url_port(url, edge->host)};
  }
  auto client = build_probe_client(*context.factory, context.lab_ca, pinned, override);
  if (!client) return std::unexpected(CheckError{"OSError: " + std::string(first_utf8_chars(client.error(), 200))});
  context.clients.emplace(route, *client);
  return *client;
}

namespace {

bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  return true;
}

// A password grant: its form is a credential, sent only where the secrets rule lets it go.
std::expected<std::pair<std::uint16_t, std::optional<json>>, CheckError> post_check_form(AccessCheckContext& context,
                                                                                         const std::string& url,
                                                                                         Credential form) {
  CheckRequest request{"POST", url, {}, std::nullopt, RouteDirect{}, std::move(form)};
  auto answer = send_check_request(context, request);
  if (!answer) return std::unexpected(answer.error());
  std::optional<json> value;
  if (auto parsed = records::parse_json_value(answer->body)) value = std::move(*parsed);
  return std::pair{answer->status, std::move(value)};
}

std::string text_member(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

}  // namespace

std::variant<std::string, CheckError> take_token_field(AccessCheckContext& context, std::uint16_t status,
                                                        const std::optional<json>& answer, const std::string& field,
                                                        const std::string& label) {
  if (status == 200 && answer && answer->is_object() && answer->contains(field) && (*answer)[field].is_string() &&
      !(*answer)[field].get_ref<const std::string&>().empty()) {
    const std::string token = (*answer)[field].get<std::string>();
    remember_secret(context, token);
    return token;
  }
  std::string detail = label.starts_with("synthetic") ? "?" : "no " + field;
  // The peer's text is masked before it is cut, so that the cut cannot leave the start of a secret.
  if (answer && answer->is_object() && answer->contains("error"))
    detail = redact_remembered_secrets(value_text((*answer)["error"]), context.secrets);
  return CheckError{runtime_error_text(label + " refused (HTTP " + std::to_string(status) + ", " + detail + ")")};
}

namespace {

std::expected<std::string, CheckError> cached(const std::variant<std::string, CheckError>& outcome) {
  if (const auto* token = std::get_if<std::string>(&outcome)) return *token;
  return std::unexpected(std::get<CheckError>(outcome));
}

std::expected<std::string, CheckError> fetch_identity_token(AccessCheckContext& context, const std::string& identity,
                                                            bool id_token) {
  auto& cache = id_token ? context.id_tokens : context.access_tokens;
  if (auto known = cache.find(identity); known != cache.end()) return cached(known->second);
  const json& identities = context.credentials.is_object() ? context.credentials.value("identities", json()) : json();
  if (!identities.is_object() || !identities.contains(identity) || !json_truthy(identities[identity]))
    return std::unexpected(CheckError{runtime_error_text("no credentials for " + identity)});
  const json& entry = identities[identity];
  if (!entry.is_object() || !entry.contains("username") || !entry["username"].is_string())
    return std::unexpected(CheckError{"KeyError: 'username'"});
  if (!entry.contains("password") || !entry["password"].is_string())
    return std::unexpected(CheckError{"KeyError: 'password'"});
  std::vector<BodyMember> form = {plain_member("grant_type", "password"),
                                  plain_member("client_id", text_member(context.credentials, "client_id")),
                                  secret_member("client_secret", text_member(context.credentials, "client_secret")),
                                  plain_member("username", entry["username"].get<std::string>()),
                                  secret_member("password", entry["password"].get<std::string>())};
  if (id_token) form.push_back(plain_member("scope", "openid"));
  auto answer = post_check_form(context, context.token_url, Credential::form(std::move(form)));
  if (!answer) return std::unexpected(answer.error());
  auto outcome = take_token_field(context, answer->first, answer->second, id_token ? "id_token" : "access_token",
                                   "token exchange");
  cache[identity] = outcome;
  return cached(outcome);
}

}  // namespace

std::expected<CheckAnswer, CheckError> send_check_request(AccessCheckContext& context, const CheckRequest& request) {
  auto client = probe_client(context, request.route, request.url);
  if (!client) return std::unexpected(client.error());
  if (!valid_method(request.method))
    return std::unexpected(CheckError{runtime_error_text("unsupported HTTP method " + request.method)});
  HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  if (request.credential) {
    auto to = SecretDestination::check(request.url);
    if (!to) return std::unexpected(CheckError{runtime_error_text(to.error())});
    attach_credential(http, *to, *request.credential);
  }
  http.headers = request.headers;
  http.body = request.body;
  http.max_body_bytes = 64u << 20;
  auto answer = (*client)->send(http);
  if (!answer)
    return std::unexpected(CheckError{os_error_text(redact_remembered_secrets(answer.error().text(), context.secrets))});
  if (answer->body_error)
    return std::unexpected(
        CheckError{os_error_text(redact_remembered_secrets("reading the answer: " + *answer->body_error, context.secrets))});
  CheckAnswer result{answer->status, std::move(answer->body)};
  if (result.body.size() > kMaxAnswerBytes) result.body.resize(kMaxAnswerBytes);
  return result;
}

std::expected<std::string, CheckError> identity_id_token(AccessCheckContext& context, const std::string& identity) {
  return fetch_identity_token(context, identity, true);
}

std::expected<std::string, CheckError> identity_access_token(AccessCheckContext& context, const std::string& identity) {
  if (identity == "syn-monitor" && !context.access_tokens.contains(identity)) {
    const CheckError none{"no synthetic credentials", false};
    bool ok = false;
    const std::string text = read_whole(context.synthetic_credentials, ok);
    if (auto warning = ok ? secret_file_mode_warning(context.synthetic_credentials) : std::nullopt)
      context.warnings.push_back(std::move(*warning));
    auto file = ok ? records::parse_json_value(text) : std::unexpected(records::RecordError{});
    if (!file || !file->is_object()) return std::unexpected(none);
    for (const char* key : {"client_id", "client_secret", "username", "password", "token_url"})
      if (!file->contains(key) || !(*file)[key].is_string()) return std::unexpected(none);
    if (!SecretDestination::check((*file)["token_url"].get_ref<const std::string&>())) {
      context.access_tokens[identity] = CheckError{
          context.synthetic_credentials.string() + ": token_url must be an https:// address: the password is only sent over TLS",
          false};
      return fetch_identity_token(context, identity, false);
    }
    remember_secret(context, (*file)["client_secret"].get<std::string>());
    remember_secret(context, (*file)["password"].get<std::string>());
    auto answer = post_check_form(context, (*file)["token_url"].get<std::string>(),
                                  Credential::form({plain_member("grant_type", "password"),
                                                    plain_member("client_id", (*file)["client_id"].get<std::string>()),
                                                    secret_member("client_secret", (*file)["client_secret"].get<std::string>()),
                                                    plain_member("username", (*file)["username"].get<std::string>()),
                                                    secret_member("password", (*file)["password"].get<std::string>())}));
    if (!answer) return std::unexpected(answer.error());
    context.access_tokens[identity] =
        take_token_field(context, answer->first, answer->second, "access_token", "synthetic token exchange");
  }
  return fetch_identity_token(context, identity, false);
}

std::expected<std::pair<std::uint16_t, std::optional<json>>, CheckError> vault_login_for_identity(
    AccessCheckContext& context, const std::string& identity, const std::string& mount, const std::string& role) {
  const auto key = std::tuple{identity, mount, role};
  if (auto known = context.vault_logins.find(key); known != context.vault_logins.end()) return known->second;
  auto token = identity_access_token(context, identity);
  if (!token) return std::unexpected(token.error());
  auto vault = resolve_target_url(context, "vault");
  if (!vault) return std::unexpected(CheckError{vault.error()});
  const auto login_path = request_path("/v1/auth/{}/login", {{mount, "Vault auth mount"}});
  if (!login_path) return std::unexpected(CheckError{login_path.error().message});
  CheckRequest request{"POST", *vault + *login_path, {}, std::nullopt, RouteDirect{},
                       Credential::json_object({secret_member("jwt", *token), plain_member("role", role)})};
  auto answer = send_check_request(context, request);
  if (!answer) return std::unexpected(answer.error());
  std::optional<json> auth;
  if (auto body = records::parse_json_value(answer->body); body && body->is_object() && body->contains("auth") &&
                                                           (*body)["auth"].is_object())
    auth = (*body)["auth"];
  if (auth && auth->contains("client_token") && (*auth)["client_token"].is_string())
    remember_secret(context, (*auth)["client_token"].get<std::string>());
  context.vault_logins[key] = {answer->status, auth};
  return std::pair{answer->status, auth};
}

std::expected<std::pair<std::uint16_t, std::optional<std::string>>, CheckError> ruriva_current_user(
    AccessCheckContext& context, const std::string& identity) {
  if (auto known = context.ruriva_users.find(identity); known != context.ruriva_users.end()) return known->second;
  auto token = identity_id_token(context, identity);
  if (!token) return std::unexpected(token.error());
  auto ruriva = resolve_target_url(context, "ruriva");
  if (!ruriva) return std::unexpected(CheckError{ruriva.error()});
  const std::string url = *ruriva + "/api/v2.0/users/current";
  CheckRequest request{"GET", url, {{"Accept", "application/json"}}, std::nullopt, RouteDirect{}, Credential::bearer(*token)};
  auto answer = send_check_request(context, request);
  if (!answer) return std::unexpected(answer.error());
  std::optional<std::string> user;
  if (auto body = records::parse_json_value(answer->body);
      answer->status == 200 && body && body->is_object() && body->contains("username"))
    user = value_text((*body)["username"]);
  context.ruriva_users[identity] = {answer->status, user};
  return std::pair{answer->status, user};
}

}  // namespace tavrel::monitoring
