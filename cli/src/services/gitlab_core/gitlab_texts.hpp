#pragma once
// The human texts of the GitLab account commands, `links` and the merge-request commands, the
// query paths they ask the portal for, and the `group/project!iid` target of `mr show`: values in,
// text out, so that the handlers only sequence requests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One query pair; a pair without a value is left out.
using QueryPair = std::pair<std::string_view, std::optional<std::string>>;

/// `path`, then "?" and the present pairs as key=value (the value percent-encoded), joined with
/// "&" in the order given; the path alone when no pair has a value. An empty value still counts.
std::string path_with_query(std::string_view path, const std::vector<QueryPair>& pairs);

/// A value as compact JSON ("null" when it is missing), as the texts show numbers such as iids.
std::string json_form(const nlohmann::json& object, std::string_view key);

/// The one line of `gitlab status`: not configured, connected as whom with which scopes, lost,
/// or not connected.
std::string render_gitlab_status(const nlohmann::json& answer);
/// The line of `gitlab connect`: the page opened in the browser, or the page's address to open.
std::string render_gitlab_connect(bool opened, std::string_view url);
/// One line per project: its path padded to 48 characters, a space, its default branch.
std::string render_gitlab_repos(const nlohmann::json& answer);
/// One line per branch: its name, " (default)" for the default one.
std::string render_gitlab_branches(const nlohmann::json& answer);
/// One line per open merge request: "!iid title [source_branch]".
std::string render_gitlab_merge_requests(const nlohmann::json& answer);
/// One line per link: its id in 16 columns, a space, its url; "no links" when there is none.
std::string render_links_text(const nlohmann::json& answer);

/// The two lines of an opened merge request: "opened !iid title" (or "already open: !iid
/// title" unless the answer says it created one) and its web address.
std::string render_opened_merge_request(const nlohmann::json& answer);
/// The text of `mr show`: the merge request with its state and merge status, its address, the
/// head pipeline (or "no pipeline yet") and each failed job.
std::string render_merge_request_show(const nlohmann::json& answer);

/// A merge request named as `group/project!iid`.
struct MergeRequestTarget {
  std::string project;
  std::uint64_t iid = 0;
};

/// Splits at the first "!": the project with "/" trimmed from both ends (not empty) and an
/// unsigned decimal iid ("+" allowed); exit 2 "\"<target>\": expected group/project!<iid>"
/// otherwise.
std::expected<MergeRequestTarget, CommandError> parse_merge_request_target(std::string_view target);

}  // namespace tavrel
