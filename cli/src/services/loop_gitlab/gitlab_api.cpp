#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

#include <fmt/format.h>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/portal/portal_errors.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kStatusHint = "check the token's access and that GitLab is up, then run the same command again";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

std::string with_query(std::string_view url, const QueryPairs& query) {
  std::string out(url);
  char sep = '?';
  for (const auto& [name, value] : query) {
    out += sep;
    out += percent_encode_unreserved(name);
    out += '=';
    out += percent_encode_unreserved(value);
    sep = '&';
  }
  return out;
}

// The path as the other failures name it: the part after the project's address, or after the
// API's.
std::string_view answered_path(const GitLabApi& api, std::string_view url) {
  const std::string project = gitlab_project_url(api, "");
  if (url.starts_with(project)) return url.substr(project.size());
  if (url.starts_with(api.api_base)) return url.substr(api.api_base.size());
  return url;
}

CommandError gitlab_unreadable_error(std::string_view path, std::string_view why) {
  return with_next_hint(new_command_error(exit_code::kUnavailable,
                                          "GitLab's answer for " + std::string(path) + " cannot be read (" +
                                              std::string(why) + ")"),
                        "check that GitLab answers itself (no sign-in or proxy page), then run the same command again");
}

// Whoever built it, a request goes only where its path says: each piece under the API's address
// is a usable segment, so an id or a commit from an answer glued in as "." or ".." cannot climb
// to another resource, and a control character, "?" or "#" cannot start another line or query.
std::expected<void, CommandError> check_gitlab_url(const GitLabApi& api, std::string_view url) {
  if (!url.starts_with(api.api_base))
    return fail(exit_code::kUnexpected, "\"" + std::string(url) + "\" is not an address of this GitLab's API");
  const std::string_view path = url.substr(api.api_base.size());
  if (path.empty()) return {};
  if (path.front() != '/')
    return fail(exit_code::kUnexpected, "\"" + std::string(url) + "\" is not an address of this GitLab's API");
  // The address is built already: a raw "?", "#" or control character here would start a query,
  // a fragment or another line rather than stand in a segment, and an empty piece is a value left out.
  const std::string_view pieces = path.substr(1);
  const bool empty_piece = pieces.starts_with('/') || pieces.ends_with('/') || pieces.find("//") != std::string_view::npos;
  if (holds_raw_address_character(pieces) || empty_piece || !check_path_value({pieces, "GitLab request path", true})) {
    return fail(usage_error(fmt::format("{} is not a usable GitLab request path: none of its pieces may be empty, \".\" or "
                                        "\"..\", or hold \"?\", \"#\" or a control character",
                                        tavrel::quoted(pieces))));
  }
  return {};
}

// The bot's and the merger's tokens go only where the secrets rule lets a token go.
std::expected<HttpRequest, CommandError> bearer_request(const GitLabApi& api, std::string_view method,
                                                        std::string_view url) {
  return secret_request(std::string(method), TAVREL_TRY(checked_gitlab_address(url)), Credential::bearer(api.token));
}

}  // namespace

bool is_usable_project_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment)
      if (!is_path_char(c)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<GitLabApi, CommandError> new_gitlab_api(std::string_view base_url, std::string_view project,
                                                      std::string token, std::shared_ptr<HttpClient> client) {
  if (!is_usable_project_path(project))
    return fail(exit_code::kUsage, "\"" + std::string(project) + "\" is not a usable GitLab project path");
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  TAVREL_TRY(checked_gitlab_address(base_url));
  std::string encoded;
  for (char c : project) {
    if (c == '/') encoded += "%2F";
    else encoded += c;
  }
  return GitLabApi{std::string(base_url) + "/api/v4", std::move(encoded), std::move(token), std::move(client)};
}

std::expected<SecretDestination, CommandError> checked_gitlab_address(std::string_view url) {
  auto to = SecretDestination::check(url);
  if (!to)
    return fail(with_next_hint(new_command_error(exit_code::kRefused, "GitLab at " + to.error()),
                               "name GitLab by its https:// address (TAVREL_GITLAB_URL)"));
  return std::move(*to);
}

std::string gitlab_project_url(const GitLabApi& api, std::string_view path) {
  return api.api_base + "/projects/" + api.project + std::string(path);
}

CommandError gitlab_status_error(std::uint16_t status, std::string_view path) {
  return with_next_hint(new_command_error(status >= 500 && status <= 599 ? exit_code::kUnavailable : exit_code::kRefused,
                                          "GitLab answered " + std::to_string(status) + " for " + std::string(path)),
                        std::string(kStatusHint));
}

CommandError gitlab_answer_error(const GitLabAnswer& answer, std::string_view path) {
  return gitlab_status_error(answer.status, path);
}

std::expected<GitLabAnswer, CommandError> send_gitlab_request(const GitLabApi& api, std::string_view method,
                                                              std::string_view url, const QueryPairs& query,
                                                              const std::optional<nlohmann::json>& body) {
  TAVREL_TRY_VOID(check_gitlab_url(api, url));
  HttpRequest request = TAVREL_TRY(bearer_request(api, method, with_query(url, query)));
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  auto answer = api.client->send(request);
  if (!answer) return fail(portal_unreachable_error("GitLab", url, answer.error()));
  // A success whose body was cut short is no answer: reading it as null would pass for "nothing".
  if (is_2xx(answer->status) && answer->body_error)
    return fail(portal_unreachable_error("GitLab", url, TransportError{*answer->body_error, {}}));
  auto read = answer_json(*answer);
  // A success that is not JSON (a sign-in page, a proxy's error page) is no answer either: read
  // as null it would pass for an empty list, and an empty failed-job list for a green main.
  if (!read && is_2xx(answer->status)) return fail(gitlab_unreadable_error(answered_path(api, url), read.error()));
  return GitLabAnswer{answer->status, read ? std::move(*read) : nlohmann::json(nullptr)};
}

namespace {

std::expected<nlohmann::json, CommandError> checked(std::expected<GitLabAnswer, CommandError> answer,
                                                    std::string_view path) {
  if (!answer) return fail(std::move(answer.error()));
  if (!is_2xx(answer->status)) return fail(gitlab_answer_error(*answer, path));
  return std::move(answer->body);
}

}  // namespace

std::expected<nlohmann::json, CommandError> call_gitlab_api(const GitLabApi& api, std::string_view path,
                                                            const QueryPairs& query) {
  return checked(send_gitlab_request(api, "GET", api.api_base + std::string(path), query, std::nullopt), path);
}

std::expected<std::optional<nlohmann::json>, CommandError> call_gitlab_project(const GitLabApi& api,
                                                                               std::string_view path,
                                                                               const QueryPairs& query) {
  auto answer = TAVREL_TRY(send_gitlab_request(api, "GET", gitlab_project_url(api, path), query, std::nullopt));
  if (answer.status == 404) return std::optional<nlohmann::json>();
  if (!is_2xx(answer.status)) return fail(gitlab_answer_error(answer, path));
  return std::optional<nlohmann::json>(std::move(answer.body));
}

CommandError get_gitlab_project_not_found(std::string_view path) {
  return new_command_error(exit_code::kRefused,
                           "GitLab: " + std::string(path) + " not found (the project path, or the token's access)");
}

std::expected<nlohmann::json, CommandError> get_gitlab_project_list(const GitLabApi& api, std::string_view path,
                                                                    const QueryPairs& query) {
  auto found = TAVREL_TRY(call_gitlab_project(api, path, query));
  if (!found) return fail(get_gitlab_project_not_found(path));
  return std::move(*found);
}

namespace {

CommandError not_a_list_error(std::string_view path) {
  return with_next_hint(
      new_command_error(exit_code::kUnavailable, "GitLab: " + std::string(path) + " did not answer a list"),
      "run the same command again; if it persists GitLab changed its API");
}

}  // namespace

std::expected<nlohmann::json, CommandError> get_gitlab_project_array(const GitLabApi& api, std::string_view path,
                                                                     const QueryPairs& query) {
  auto page = TAVREL_TRY(get_gitlab_project_list(api, path, query));
  if (!page.is_array()) return fail(not_a_list_error(path));
  return page;
}

std::expected<nlohmann::json, CommandError> get_gitlab_project_list_or_empty(const GitLabApi& api, std::string_view path,
                                                                             const QueryPairs& query) {
  auto page = TAVREL_TRY(get_gitlab_project_list(api, path, query));
  if (!page.is_array()) return nlohmann::json::array();
  return page;
}

std::expected<std::optional<nlohmann::json>, CommandError> call_gitlab_project_array(const GitLabApi& api,
                                                                                     std::string_view path,
                                                                                     const QueryPairs& query) {
  auto page = TAVREL_TRY(call_gitlab_project(api, path, query));
  if (page && !page->is_array()) return fail(not_a_list_error(path));
  return page;
}

std::expected<std::optional<nlohmann::json>, CommandError> call_gitlab_project_list_or_none(
    const GitLabApi& api, std::string_view path, const QueryPairs& query) {
  auto page = TAVREL_TRY(call_gitlab_project(api, path, query));
  if (page && !page->is_array()) return std::optional<nlohmann::json>();
  return page;
}

std::expected<nlohmann::json, CommandError> send_gitlab_project_json(const GitLabApi& api, std::string_view method,
                                                                     std::string_view path,
                                                                     const nlohmann::json& body) {
  return checked(send_gitlab_request(api, method, gitlab_project_url(api, path), {}, body), path);
}

std::expected<void, CommandError> post_issue_note(const GitLabApi& api, std::uint64_t iid, std::string_view text) {
  TAVREL_TRY(send_gitlab_project_json(api, "POST", "/issues/" + std::to_string(iid) + "/notes",
                                      nlohmann::json{{"body", std::string(text)}}));
  return {};
}

std::optional<std::string> get_gitlab_project_text(const GitLabApi& api, std::string_view path) {
  if (!check_gitlab_url(api, gitlab_project_url(api, path))) return std::nullopt;
  auto request = bearer_request(api, "GET", gitlab_project_url(api, path));
  if (!request) return std::nullopt;
  auto answer = api.client->send(*request);
  if (!answer || !is_2xx(answer->status) || answer->body_error) return std::nullopt;
  return utf8_lossy(answer->body);
}

}  // namespace tavrel
