#pragma once
// The issue loop's one road to its GitLab project: a handle on the project and the request
// operations every stage shares, with one mapping of answers to failures. Each operation makes
// exactly one request: no paging, no retries, no caching.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `url` as an address a GitLab token may be sent to (the secrets rule); any other fails with
/// exit 5, "GitLab at <url> is not an https:// address: the token is only sent over TLS (or in
/// clear to 127.0.0.1 or [::1])", and says how to name it.
std::expected<SecretDestination, CommandError> checked_gitlab_address(std::string_view url);

/// Query parameters in the order they are sent.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

/// The loop's handle on one GitLab project. The client serves one request at a time: readers
/// that run side by side each take a handle with their own client.
struct GitLabApi {
  std::string api_base;  ///< the base URL without trailing "/", then "/api/v4"
  std::string project;   ///< the project path with every "/" as "%2F"
  std::string token;     ///< sent only as the bearer header, never shown
  std::shared_ptr<HttpClient> client;
};

/// True when `path` is segments of ASCII letters, digits, "_", "-" and ".", joined by "/", none
/// of them empty, "." or "..".
bool is_usable_project_path(std::string_view path);

/// The handle for `project` at `base_url` (trailing "/" removed). A project path that is not
/// usable fails with exit 2, "\"<project>\" is not a usable GitLab project path".
std::expected<GitLabApi, CommandError> new_gitlab_api(std::string_view base_url, std::string_view project,
                                                      std::string token, std::shared_ptr<HttpClient> client);

/// The project URL of `path`: api_base, "/projects/", the encoded project, then the path.
std::string gitlab_project_url(const GitLabApi& api, std::string_view path);

/// One status and the answer as JSON (null when the body is empty or not JSON).
struct GitLabAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

/// Sends one request with the bearer token, the query (form-encoded, in order) and the JSON
/// body. Fails only when no whole answer arrived: "GitLab (<url without query>) is unreachable:
/// <error>", exit 7 (also for a 2xx body cut short or past the cap). Never fails on a status.
/// Before anything is sent, every piece of the path under `api_base` must be a usable segment
/// (`check_path_value`): otherwise exit 2 and nothing is sent (so for every operation below).
std::expected<GitLabAnswer, CommandError> send_gitlab_request(const GitLabApi& api, std::string_view method,
                                                              std::string_view url, const QueryPairs& query,
                                                              const std::optional<nlohmann::json>& body);

/// "GitLab answered <status> for <path>": exit 7 for 5xx, 5 for the rest (429 included), with
/// the next hint.
CommandError gitlab_status_error(std::uint16_t status, std::string_view path);
/// The status error of an answer.
CommandError gitlab_answer_error(const GitLabAnswer& answer, std::string_view path);

/// GET of api_base + path (resources outside the project); any non-2xx is the status error.
std::expected<nlohmann::json, CommandError> call_gitlab_api(const GitLabApi& api, std::string_view path,
                                                            const QueryPairs& query = {});
/// GET of a project resource; 404 is no error but no value.
std::expected<std::optional<nlohmann::json>, CommandError> call_gitlab_project(const GitLabApi& api,
                                                                               std::string_view path,
                                                                               const QueryPairs& query = {});
/// GET of a project resource that must exist: 404 is "GitLab: <path> not found (the project
/// path, or the token's access)", exit 5, no hint. The body's shape is not checked.
std::expected<nlohmann::json, CommandError> get_gitlab_project_list(const GitLabApi& api, std::string_view path,
                                                                    const QueryPairs& query = {});
/// The error `get_gitlab_project_list` gives for GitLab's 404 at `path`.
CommandError get_gitlab_project_not_found(std::string_view path);
/// The same, for a page whose reader must not take another answer for an empty list: a 2xx
/// answer that is not a JSON array is "GitLab: <path> did not answer a list", exit 7.
std::expected<nlohmann::json, CommandError> get_gitlab_project_array(const GitLabApi& api, std::string_view path,
                                                                     const QueryPairs& query = {});
/// As `get_gitlab_project_list`, for a list whose reader takes any other 2xx answer for an empty
/// one: a body that is not a JSON array is an empty array.
std::expected<nlohmann::json, CommandError> get_gitlab_project_list_or_empty(const GitLabApi& api, std::string_view path,
                                                                             const QueryPairs& query = {});
/// The same check for a list that may be missing: 404 is no value, another 2xx that is not a
/// JSON array the error above.
std::expected<std::optional<nlohmann::json>, CommandError> call_gitlab_project_array(const GitLabApi& api,
                                                                                     std::string_view path,
                                                                                     const QueryPairs& query = {});
/// A list whose reader takes any other answer for no list at all: 404 and a 2xx that is not a
/// JSON array are no value; other failures are `call_gitlab_project`'s.
std::expected<std::optional<nlohmann::json>, CommandError> call_gitlab_project_list_or_none(
    const GitLabApi& api, std::string_view path, const QueryPairs& query = {});
/// A POST, PUT or DELETE of a project resource with a JSON body; any non-2xx is the status error.
std::expected<nlohmann::json, CommandError> send_gitlab_project_json(const GitLabApi& api, std::string_view method,
                                                                     std::string_view path,
                                                                     const nlohmann::json& body);
/// Posts `text` unchanged as a note on issue `iid`; GitLab's answer is dropped.
std::expected<void, CommandError> post_issue_note(const GitLabApi& api, std::uint64_t iid, std::string_view text);
/// The body of a project resource as text (invalid UTF-8 replaced); absent on any failure.
std::optional<std::string> get_gitlab_project_text(const GitLabApi& api, std::string_view path);

}  // namespace tavrel
