#include <algorithm>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/records/error_object.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/peer_pages.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/setting_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"
#include "devkit/src/kit/execution_names.hpp"

namespace tavrel::people_hooks {

namespace {

constexpr std::size_t kPageSize = 100;

// Every item of a peer's list; `read(n)` reads the page of index n, from 0. Twenty thousand
// items, the cap, is far above any group or user list of the lab, and so are 32 MiB of them
// (a realm's people are a kilobyte or two each), which keeps what a pass holds in tens of
// megabytes however large each item is; reaching either is a failure: a pass that acts on part
// of a list would offboard the people it did not read.
constexpr std::uint64_t kMaxPages = 200;
constexpr std::uint64_t kMaxBytes = std::uint64_t{32} << 20;

constexpr std::string_view kNotAList = ": the answer is not a list";
constexpr std::string_view kNotARecord = ": an item of the list is not a record";

template <class Read>
std::expected<std::vector<nlohmann::json>, std::string> read_hook_pages(const std::string& label, Read&& read) {
  const PeerPageGuards guards{label, kPageSize, kMaxPages, true, kMaxBytes};
  auto pages = read_peer_pages(
      guards, [&](std::uint64_t number) { return read(number - 1); }, [](std::string text) { return text; });
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (pages->end == PeerPagesEnd::kCapped) return std::unexpected(walk_cap_text(guards, *pages));
  if (pages->end == PeerPagesEnd::kNotList) return std::unexpected(label + std::string(kNotAList));
  return std::move(pages->items);
}

// The items of a read's answer, which must be a list of records (people, groups, members,
// peers): an item of another kind (a bare name, an error text) is no record the pass could leave
// out, as the person it stood for would be taken for gone or for nothing to revoke. A read
// answered 404 is a list of nothing there.
std::expected<std::vector<nlohmann::json>, std::string> answered_list(std::string_view label, HooksAnswer answer) {
  if (answer.error) return std::unexpected(std::move(*answer.error));
  if (answer.status == 404 && !answer.value) return std::vector<nlohmann::json>();
  if (!answer.value || !answer.value->is_array()) return std::unexpected(std::string(label) + std::string(kNotAList));
  if (!std::ranges::all_of(*answer.value, [](const nlohmann::json& item) { return item.is_object(); }))
    return std::unexpected(std::string(label) + std::string(kNotARecord));
  return std::move(*answer.value).get<std::vector<nlohmann::json>>();
}

// The method and the URL without its query and without any user name or password in it.
std::string request_label(std::string_view method, std::string_view url) {
  url = url.substr(0, url.find('?'));
  std::string shown(url);
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto authority = url.substr(scheme + 3);
    auto at = authority.substr(0, authority.find('/')).rfind('@');
    if (at != std::string_view::npos) shown = std::string(url.substr(0, scheme + 3)) + std::string(authority.substr(at + 1));
  }
  return fmt::format("{} {}", method, shown);
}

// The words of a transport failure: the client's own text is never shown.
std::string transport_words(const TransportError& error) {
  std::string text = error.text();
  if (text.find("Timeout") != std::string::npos || text.find("timed out") != std::string::npos) return "timed out";
  if (text.find("Couldn't connect") != std::string::npos || text.find("resolve") != std::string::npos ||
      text.find("Connection refused") != std::string::npos)
    return "connection failed";
  return "request failed";
}

bool member_counts(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A credential word, or the prefix of one of GitLab's token kinds.
bool names_a_credential(std::string_view lowered) {
  for (std::string_view word : {"token", "secret", "password", "credential", "glpat-", "gldt-", "glsoat-"})
    if (lowered.find(word) != std::string_view::npos) return true;
  return false;
}

// The values a request carries that must never come back in an error: every header value (and
// the credential after an authorization scheme) and the values of its body. An upstream that
// repeats one of them in its error loses its whole detail, as one naming a credential does.
std::vector<std::string> held_values(const HttpRequest& request) {
  constexpr std::size_t kShortest = 6;  // shorter values are no secret and would match anywhere
  std::vector<std::string> held;
  auto keep = [&held](std::string_view value) {
    value = trim_unicode_space(value);
    if (value.size() >= kShortest) held.emplace_back(value);
  };
  auto keep_header = [&keep](std::string_view value) {
    keep(value);
    if (auto space = value.find(' '); space != std::string_view::npos) keep(value.substr(space + 1));
  };
  for (const auto& header : request.headers)
    if (!ascii_iequal(header.name, "content-type")) keep_header(header.value);
  auto keep_body = [&keep](const std::string& body) {
    if (auto parsed = records::parse_json_value(body)) {
      std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& value) {
        if (value.is_string()) keep(value.get_ref<const std::string&>());
        else if (value.is_structured()) for (const auto& item : value) walk(item);
      };
      walk(*parsed);
    } else {
      for (auto field : split_at(body, '&'))
        if (auto equals = field.find('='); equals != std::string_view::npos) keep(field.substr(equals + 1));
    }
  };
  keep_body(request.body.value_or(std::string()));
  if (request.credential) {
    // The secrets as they are: a body's are form-encoded in it, where an echo would not match.
    for (const std::string& secret : request.credential->secrets()) keep(secret);
    if (request.credential->in_body()) keep_body(request.credential->body());
    else keep_header(request.credential->header_value());
  }
  return held;
}

std::string join_url(std::string_view url, std::string_view query) {
  return fmt::format("{}{}{}", url, url.find('?') == std::string_view::npos ? "?" : "&", query);
}

}  // namespace

std::string redact_hook_error(std::string_view body) {
  // Read within the program's bound on nesting: writing out a member nested without end would
  // end the service.
  auto parsed = records::parse_json_value(body);
  if (!parsed || !parsed->is_object()) return {};
  std::string detail;
  for (const char* key : {"message", "error", "errors"}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !member_counts(*it)) continue;
    detail = it->is_string() ? it->get<std::string>() : it->dump();
    break;
  }
  std::string joined;
  for (auto word : split_unicode_space(detail)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string cut(first_utf8_chars(joined, 200));
  if (names_a_credential(unicode_lower(cut))) return {};
  return cut;
}

HooksClient::HooksClient(std::shared_ptr<HttpClient> client, std::chrono::milliseconds timeout)
    : client_(std::move(client)), timeout_(timeout) {}

namespace {

// Why a request with a secret was not sent; the address itself is in the request's label.
constexpr std::string_view kNotForSecrets = "not an https:// address (a secret goes in clear only to 127.0.0.1 or [::1])";

std::string refused_for_secret(std::string_view method, const std::string& url) {
  return request_label(method, url) + ": not sent: " + std::string(kNotForSecrets);
}

}  // namespace

HooksAnswer HooksClient::send(std::string_view method, const std::string& url, const std::optional<Credential>& credential,
                              const std::optional<nlohmann::json>& body) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (credential) {
    auto to = SecretDestination::check(url);
    if (!to) return HooksAnswer{.error = refused_for_secret(method, url)};
    attach_credential(request, *to, *credential);
  }
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = body->dump();
  }
  return send_raw(std::move(request));
}

namespace {

// The deadline of the work this thread is doing (a check, a pass), when it has one.
thread_local std::optional<std::chrono::steady_clock::time_point> t_work_deadline;
// The signal that ends the work this thread is doing, when it has one.
thread_local std::shared_ptr<const std::atomic<bool>> t_work_stop;

}  // namespace

WorkDeadline::WorkDeadline(std::chrono::milliseconds limit) : previous_(t_work_deadline) {
  const auto until = std::chrono::steady_clock::now() + limit;
  t_work_deadline = previous_ ? std::min(*previous_, until) : until;
}

WorkDeadline::~WorkDeadline() { t_work_deadline = previous_; }

WorkStop::WorkStop(std::shared_ptr<const std::atomic<bool>> stop) : previous_(std::move(t_work_stop)) {
  t_work_stop = std::move(stop);
}

WorkStop::~WorkStop() { t_work_stop = std::move(previous_); }

HooksAnswer HooksClient::send_raw(HttpRequest request) const {
  std::string label = request_label(request.method, request.url);
  request.time_left = timeout_;
  HooksAnswer answer;
  if (t_work_deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t_work_deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      answer.error = label + ": not sent, the work ran past its time limit";
      return answer;
    }
    request.time_left = std::min(timeout_, left);
  }
  if (t_work_stop) {
    if (t_work_stop->load()) {
      answer.error = label + ": not sent, the service is stopping";
      return answer;
    }
    request.cancel = t_work_stop;
  }
  auto response = client_->send(request);
  if (!response) {
    answer.error = fmt::format("{}: {}", label, transport_words(response.error()));
    return answer;
  }
  answer.status = response->status;
  // A read or a removal answered 404 says the thing is not there; a POST or a PUT so answered
  // made nothing, which is a failure as any other refusal.
  const bool makes = request.method != "GET" && request.method != "HEAD" && request.method != "DELETE";
  if (response->status == 404 && !makes) return answer;
  const std::string& body = response->body_error ? std::string() : response->body;
  const auto refused = [&] {
    std::string detail = redact_hook_error(body);
    for (const std::string& value : held_values(request))
      if (body.find(value) != std::string::npos) detail.clear();
    answer.error = detail.empty() ? fmt::format("{}: {}", label, response->status)
                                  : fmt::format("{}: {} ({})", label, response->status, detail);
    return answer;
  };
  if (response->status >= 200 && response->status <= 299) {
    // A success whose body was cut is no answer at all: read as "no value" it would look like an
    // empty list or a missing record, and a revocation or a pass would act on nothing.
    if (response->body_error) {
      answer.error = label + ": the answer was cut short";
      return answer;
    }
    if (body.empty()) return answer;
    // An answer nested past the program's bound is no answer: every copy or writing out of its
    // members would recurse as deep, past the thread's stack.
    auto parsed = records::parse_json_value(body);
    if (!parsed) {
      const bool deep = parsed.error().message.starts_with("recursion limit exceeded");
      answer.error = label + (deep ? fmt::format(": the answer nests deeper than {} levels", records::kMaxJsonDepth)
                                   : std::string(": the answer is not JSON"));
      return answer;
    }
    // A change answered with an error object says it failed, whatever its status.
    if (request.method != "GET" && request.method != "HEAD" && records::is_error_object(*parsed)) return refused();
    answer.value = std::move(*parsed);
    return answer;
  }
  return refused();
}

std::expected<std::vector<nlohmann::json>, std::string> HooksClient::read_list(
    const std::string& url, const std::optional<Credential>& credential) const {
  return answered_list(request_label("GET", url), send("GET", url, credential, std::nullopt));
}

std::expected<std::vector<nlohmann::json>, std::string> HooksClient::gitlab_list(const std::string& url,
                                                                                  const std::string& token) const {
  return read_hook_pages(request_label("GET", url), [&](std::uint64_t page) -> std::expected<nlohmann::json, std::string> {
    auto items = read_list(join_url(url, fmt::format("per_page=100&page={}", page + 1)), Credential::private_token(token));
    if (!items) return std::unexpected(std::move(items.error()));
    return nlohmann::json(std::move(*items));
  });
}

// ---- Vault ----

namespace {

std::expected<std::string, std::string> read_secret_file(const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected(fmt::format("{} unreadable: {}", path, file_error_kind(text.error().error)));
  if (!is_valid_utf8(*text)) return std::unexpected(fmt::format("{} unreadable: stream did not contain valid UTF-8", path));
  return std::string(trim_unicode_space(*text));
}

std::expected<nlohmann::json, std::string> read_vault_kv(const HooksClient& client, const std::string& url,
                                                         const std::string& token) {
  auto answer = client.send("GET", url, Credential::vault_token(token), std::nullopt);
  if (answer.error) return std::unexpected(*answer.error);
  if (!answer.value) return nlohmann::json();
  auto outer = answer.value->find("data");
  if (!answer.value->is_object() || outer == answer.value->end() || !outer->is_object()) return nlohmann::json();
  auto inner = outer->find("data");
  return inner == outer->end() ? nlohmann::json() : *inner;
}

void take_strings(const nlohmann::json& data, std::map<std::string, std::string>& into) {
  if (!data.is_object()) return;
  for (auto it = data.begin(); it != data.end(); ++it)
    if (it->is_string()) into[it.key()] = it->get<std::string>();
}

}  // namespace

HooksVaultAccess::HooksVaultAccess(const HooksClient& client, std::string vault_addr, std::string role_id_file,
                                   std::string secret_id_file)
    : client_(client),
      vault_addr_(std::move(vault_addr)),
      role_id_file_(std::move(role_id_file)),
      secret_id_file_(std::move(secret_id_file)) {}

std::expected<std::string, std::string> HooksVaultAccess::login() const {
  auto role_id = read_secret_file(role_id_file_);
  if (!role_id) return std::unexpected(role_id.error());
  auto secret_id = read_secret_file(secret_id_file_);
  if (!secret_id) return std::unexpected(secret_id.error());
  auto login = client_.send("POST", vault_addr_ + "/v1/auth/approle/login",
                            Credential::json_object({plain_member("role_id", *role_id), secret_member("secret_id", *secret_id)}),
                            std::nullopt);
  if (login.error) return std::unexpected(*login.error);
  if (login.value && login.value->is_object()) {
    auto auth = login.value->find("auth");
    if (auth != login.value->end() && auth->is_object()) {
      auto client_token = auth->find("client_token");
      if (client_token != auth->end() && client_token->is_string()) return client_token->get<std::string>();
    }
  }
  return std::unexpected(std::string("Vault's login answered no token"));
}

std::expected<HooksSecrets, std::string> HooksVaultAccess::secrets() {
  std::optional<std::string> token;
  {
    // Held through the renewal or the login: calls that come meanwhile renew the token this one
    // gets rather than each logging in with a Vault token of its own.
    std::lock_guard lock(mutex_);
    if (token_) {
      auto renewed = client_.send("POST", vault_addr_ + "/v1/auth/token/renew-self", Credential::vault_token(*token_),
                                  std::nullopt);
      if (renewed.error || renewed.status != 200) token_.reset();
    }
    if (!token_) {
      auto fresh = login();
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      token_ = std::move(*fresh);
    }
    token = *token_;
  }
  HooksSecrets secrets;
  secrets.vault_token = *token;
  nlohmann::json parts[3];
  const char* paths[3] = {"tavrel/services/people-hooks", "tavrel/services/people-hooks-netbird",
                          "tavrel/people-hooks/gitlab-access"};
  for (int i = 0; i < 3; ++i) {
    auto path = hooks_path("/v1/kv/data/{}", {{paths[i], "Vault secret path", true}});
    if (!path) return std::unexpected(std::move(path.error()));
    auto data = read_vault_kv(client_, vault_addr_ + *path, secrets.vault_token);
    if (!data) return std::unexpected(data.error());
    parts[i] = std::move(*data);
  }
  take_strings(parts[0], secrets.service);
  take_strings(parts[1], secrets.service);
  if (parts[2].is_object())
    for (auto it = parts[2].begin(); it != parts[2].end(); ++it)
      secrets.gitlab_access[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
  return secrets;
}

// ---- Keycloak ----

std::expected<KeycloakAdminAccess, std::string> fetch_keycloak_service_token(
    const HooksClient& client, const std::map<std::string, std::string>& gitlab_access,
    const std::optional<std::string>& keycloak_admin_url) {
  std::string values[3];
  const char* keys[3] = {"keycloak_client_id", "keycloak_client_secret", "keycloak_token_url"};
  for (int i = 0; i < 3; ++i) {
    auto it = gitlab_access.find(keys[i]);
    if (it == gitlab_access.end() || it->second.empty())
      return std::unexpected(fmt::format("no {} in Vault (kv/tavrel/people-hooks/gitlab-access)", keys[i]));
    values[i] = it->second;
  }
  const std::string& token_url = values[2];
  auto realms = token_url.find("/realms/");
  std::string base = realms == std::string::npos ? token_url : token_url.substr(0, realms);
  std::string realm;
  if (realms != std::string::npos) {
    auto rest = std::string_view(token_url).substr(realms + 8);
    realm = std::string(rest.substr(0, rest.find('/')));
  }
  // The realm is read from a stored address, which goes out as it is: it names one realm or
  // nothing is sent.
  if (holds_raw_address_character(realm)) {
    return std::unexpected(fmt::format("Keycloak token URL in Vault: {} is not a usable Keycloak realm", tavrel::quoted(realm)));
  }
  const auto realm_path = hooks_path("/admin/realms/{}", {{realm, "Keycloak realm"}});
  if (!realm_path) return std::unexpected("Keycloak token URL in Vault: " + realm_path.error());
  if (keycloak_admin_url) base = *keycloak_admin_url;
  auto answer = client.send("POST", token_url,
                            Credential::form({plain_member("grant_type", "client_credentials"), plain_member("client_id", values[0]),
                                              secret_member("client_secret", values[1])}),
                            std::nullopt);
  if (answer.error) return std::unexpected(*answer.error);
  if (!answer.value || !answer.value->is_object() || !answer.value->contains("access_token") ||
      !(*answer.value)["access_token"].is_string())
    return std::unexpected(std::string("Keycloak's token answer has no access_token"));
  return KeycloakAdminAccess{base + *realm_path, Credential::bearer((*answer.value)["access_token"].get<std::string>())};
}

std::expected<std::vector<nlohmann::json>, std::string> keycloak_list(const KeycloakAdminAccess& access,
                                                                       const HooksClient& client, const std::string& path) {
  auto answer = client.send("GET", access.admin_url + path, access.authorization, std::nullopt);
  const std::string label = "Keycloak GET " + path.substr(0, path.find('?'));
  if (!answer.error && answer.status != 200) return std::unexpected(fmt::format("{}: HTTP {}", label, answer.status));
  return answered_list(label, std::move(answer));
}

std::expected<std::vector<nlohmann::json>, std::string> keycloak_get_all(const KeycloakAdminAccess& access,
                                                                          const HooksClient& client,
                                                                          const std::string& path) {
  return read_hook_pages("Keycloak GET " + path.substr(0, path.find('?')), [&](std::uint64_t page) {
    auto items = keycloak_list(access, client, join_url(path, fmt::format("first={}&max=100", page * kPageSize)));
    if (!items) return std::expected<nlohmann::json, std::string>(std::unexpected(std::move(items.error())));
    return std::expected<nlohmann::json, std::string>(nlohmann::json(std::move(*items)));
  });
}

std::set<std::string> enabled_people(const std::vector<nlohmann::json>& users) {
  std::set<std::string> people;
  for (const std::string& name : kit::enabled_usernames(users)) {
    std::string lowered = unicode_lower(name);
    if (!lowered.empty()) people.insert(std::move(lowered));
  }
  return people;
}

std::expected<std::optional<std::set<std::string>>, std::string> list_keycloak_group_members(
    const KeycloakAdminAccess& access, const HooksClient& client, const std::string& name) {
  auto groups = keycloak_list(access, client, "/groups?search=" + percent_encode(name) + "&exact=true");
  if (!groups) return std::unexpected(groups.error());
  const nlohmann::json* found = nullptr;
  for (const auto& group : *groups) {
    if (group.is_object() && group.contains("name") && group["name"].is_string() && group["name"] == name) {
      found = &group;
      break;
    }
  }
  if (!found || !found->contains("id") || !(*found)["id"].is_string()) return std::nullopt;
  const std::string group_id = (*found)["id"].get<std::string>();
  auto members_path = hooks_path("/groups/{}/members", {{group_id, "Keycloak group id"}});
  if (!members_path) return std::unexpected(members_path.error());
  auto members = keycloak_get_all(access, client, *members_path);
  if (!members) return std::unexpected(members.error());
  std::set<std::string> names;
  for (const auto& member : *members) {
    if (!member.is_object()) continue;
    auto enabled = member.find("enabled");
    if (enabled != member.end() && enabled->is_boolean() && !enabled->get<bool>()) continue;
    auto username = member.find("username");
    if (username != member.end() && username->is_string()) names.insert(unicode_lower(username->get<std::string>()));
  }
  return names;
}

}  // namespace tavrel::people_hooks
