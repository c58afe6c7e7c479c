// The grants check: who may read one project of a managed group, and who must not.

#include <string>

#include <fmt/format.h>

#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"
#include "cli/src/people_hooks/people_hooks_service.hpp"

namespace tavrel::people_hooks {

namespace {

using nlohmann::json;

// The lowest level that lets an allowed person pass: 20 and above do, 10 is reported as missing.
constexpr std::uint64_t kReporter = 20;
// Bounds the work of one check: each name costs up to two GitLab requests, so ten names cost at
// most twenty besides the project's own.
constexpr std::size_t kMostNames = 10;

// What one check works with. The caller gives the project and the names; the group and its token
// field are derived from the project.
struct GrantsQuery {
  std::string group_path;
  std::string token_field;
  std::string project;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded component: "+" is a blank, "%XX" a byte; none for a broken escape.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must be there before they are read: "%4" has size 2, so at `i` = 0 the test 2
      // >= 2 refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string trim_slashes(std::string text) {
  auto first = text.find_first_not_of('/');
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

// Decodes the pairs, sorts them by key, then finds the group that holds the project. Repeated
// allow and deny keys add up, while the last project given wins. An unknown key fails the query,
// so a misspelt "deny" cannot pass unnoticed.
std::expected<GrantsQuery, std::string> parse_grants_check_query(const HooksConfig& config, std::string_view query) {
  // The whole query is decoded before any pair counts: a malformed pair anywhere is the error.
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Only the first "=" splits, so a value may hold more of them; a pair without one is all key
    // with an empty value.
    auto key = form_decode(pair.substr(0, eq));
    auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A byte escape that leaves no UTF-8 text could not go into the JSON report.
    if (!key || !value || !is_valid_utf8(*key) || !is_valid_utf8(*value))
      return std::unexpected(std::string("the query is malformed"));
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  GrantsQuery parsed;
  for (auto& [key, value] : pairs) {
    if (key == "allow") parsed.allow.push_back(std::move(value));
    else if (key == "deny") parsed.deny.push_back(std::move(value));
    else if (key == "project") parsed.project = trim_slashes(std::move(value));
    else return std::unexpected("unknown parameter " + sanitize_log_text(key, 80));
  }
  // The slash after the group's path keeps neighbours apart: for the group "lab/people",
  // "lab/people/app" matches but "lab/people2/app" does not, nor does the group's own path. The
  // first matching target supplies the token.
  for (const auto& target : access_targets(config)) {
    if (parsed.project.starts_with(target.group_path + "/")) {
      parsed.group_path = target.group_path;
      parsed.token_field = target.token_field;
      break;
    }
  }
  if (parsed.group_path.empty()) return std::unexpected(std::string("project must be inside a grant's GitLab group"));
  std::size_t names = parsed.allow.size() + parsed.deny.size();
  if (names < 1 || names > kMostNames) return std::unexpected(std::string("name between 1 and 10 people"));
  return parsed;
}

json failure(const std::string& error) { return {{"errors", {error}}, {"groups", json::array()}, {"status", "failed"}}; }

}  // namespace

// Ends in one of two ways. What keeps the check from being carried out goes through `failure` with
// an error and no row; what it finds out about the grants goes into one row of "groups". It sends
// GitLab only GET requests.
json check_project_grants(HooksState& state, std::string_view raw_query) {
  // Set before Vault is asked, so that the login and the secret reads count against the same
  // limit.
  const WorkDeadline deadline(kCheckLimit);
  auto query = parse_grants_check_query(state.config, raw_query);
  if (!query) return failure(query.error());
  auto secrets = state.vault->secrets();
  if (!secrets) return failure("setup: vault: " + secrets.error());
  auto secret = [&](const std::string& key) -> std::optional<std::string> {
    auto it = secrets->gitlab_access.find(key);
    // An empty secret counts as absent, so no request is sent with an empty token.
    if (it == secrets->gitlab_access.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto admin_token = secret("admin_token");
  if (!admin_token) return failure("setup: no admin read credential");

  bool missing_token = false;
  bool missing_target = false;
  std::vector<std::string> missing, stale, skipped, problems;
  auto group_token = secret(query->token_field);
  const HooksClient& client = *state.client;
  // A missing group token is a finding and not an error: the row reports it and no name is looked
  // up.
  if (!group_token) {
    missing_token = true;
  } else {
    // A "." or ".." piece would reach another project with the group's token.
    auto project_path = hooks_path("/api/v4/projects/{}", {{query->project, "GitLab project path", true, true}});
    if (!project_path) return failure(project_path.error());
    const std::string project_url = state.config.gitlab_url + *project_path;
    auto project = client.send("GET", project_url, Credential::private_token(*group_token), std::nullopt);
    if (project.error) return failure(*project.error);
    if (project.status == 404) {
      missing_target = true;
    } else {
      // An answer without a visibility compares as null and so counts as not private. This matters
      // only when someone is denied, since membership alone cannot show who is kept out of a
      // project open to others.
      bool is_private = project.value && project.value->is_object() && project.value->value("visibility", json()) == "private";
      if (!query->deny.empty() && !is_private) problems.emplace_back("the project is not private: anyone signed in may read it");
      std::vector<std::pair<std::string, bool>> names;  // name, allowed
      for (const auto& name : query->allow) names.emplace_back(name, true);
      for (const auto& name : query->deny) names.emplace_back(name, false);
      for (const auto& [name, allowed] : names) {
        // Accounts are looked up with the administrator's token, the project and its members with
        // the group's own. Encoding keeps a name with "&" or "=" inside this one parameter.
        auto user = client.read_list(state.config.gitlab_url + "/api/v4/users?username=" + percent_encode(name),
                                     Credential::private_token(*admin_token));
        if (!user) return failure(user.error());
        std::optional<std::uint64_t> id;
        if (!user->empty()) id = non_negative_member(user->front(), "id");
        if (!id) {
          // Without an account nobody can hold access, which is right for a denied name. An
          // allowed one is listed as skipped, and that fails the check.
          if (allowed) skipped.push_back(name);
          continue;
        }
        // The "all" list also holds members inherited from parent groups, so access that comes
        // from the group itself is seen.
        auto member = client.send("GET", fmt::format("{}/members/all/{}", project_url, *id), Credential::private_token(*group_token),
                                  std::nullopt);
        if (member.error) return failure(*member.error);
        std::optional<std::uint64_t> level;
        // A 404 means the person is no member and leaves the level unset.
        if (member.status != 404 && member.value) level = non_negative_member(*member.value, "access_level");
        // The two lists judge differently: an allowed person at level 10 is missing, while a
        // denied one at level 10 is stale, since any level at all is too much.
        if (allowed && !(level && *level >= kReporter)) missing.push_back(name);
        if (!allowed && level) stale.push_back(name);
      }
    }
  }
  bool ok = !missing_token && !missing_target && missing.empty() && stale.empty() && skipped.empty() && problems.empty();
  // A slash is certain to be found, because the project begins with its group's path and "/".
  // "lab/people/app" gives the slug "app".
  auto slash = query->project.rfind('/');
  json row = {{"slug", query->project.substr(slash + 1)},
              {"gitlab_path", query->project},
              {"status", ok ? "ok" : "failed"},
              {"missing_token", missing_token},
              {"missing_target", missing_target},
              {"missing", missing},
              {"stale", stale},
              {"skipped_no_gitlab_user", skipped},
              {"problems", problems},
              {"wrong_level", json::array()}};
  // "errors" stays empty even when the status is "failed": the check was completed, and the row
  // says what disagrees.
  return {{"errors", json::array()}, {"groups", {row}}, {"status", ok ? "ok" : "failed"}};
}

}  // namespace tavrel::people_hooks
