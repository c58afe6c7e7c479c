// The profiles (which tools one server offers), the session's configuration, the instructions,
// the refusal of a tool outside the profile, and the trace of tool calls.

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "cli/src/base/host/append_file.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/mcp/mcp.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"

namespace tavrel {
namespace {

using P = McpProfile;

// The order here is the order in which the profiles are offered. Names are stored in lower case,
// and parsing and printing both read them from this one table.
constexpr std::array<McpProfileValue, 5> kProfiles{{
    {P::kDev, "dev", "The local development loop on the person's PC (the default)"},
    {P::kWorkspace, "workspace",
     "An agent in a cloud workspace: workspaces, repositories, GitLab, environments, Try, data, site SQL"},
    {P::kOps, "ops",
     "Running the platform and the person's PC: apps, deploys, labs, fleet, the loop, setup, VPN, the local VM"},
    {P::kAdmin, "admin", "People and groups (admins only)"},
    {P::kAll, "all", "Every tool"},
}};

struct ProfileRow {
  std::string_view pattern;  // a trailing "*" matches every name with the text before it
  // Only the first `count` entries mean anything. The array has a fixed size, so shorter rows are
  // filled up with kAll, which tool_profiles cuts off; a `count` that is too large would report
  // "all" as one of the tool's profiles.
  std::array<P, 3> profiles;
  std::size_t count;
};

// The first row that matches a tool's name decides; exact names come before the patterns that
// would otherwise take them (`db_query` before `db_*`, `vm_list` before `vm_*`).
const ProfileRow kProfileTable[] = {
    {"whoami", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"doctor", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"docs_page", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"report_file", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"logs_query", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"logs_hits", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"db_query", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"dev_manifest", {P::kDev, P::kWorkspace, P::kAll}, 2},
    {"dev_*", {P::kDev, P::kAll, P::kAll}, 1},
    {"share_*", {P::kDev, P::kOps, P::kAll}, 2},
    {"vm_list", {P::kDev, P::kOps, P::kAll}, 2},
    {"vm_users", {P::kDev, P::kOps, P::kAll}, 2},
    {"vm_lines", {P::kDev, P::kOps, P::kAll}, 2},
    {"vm_config_show", {P::kDev, P::kOps, P::kAll}, 2},
    {"vm_db_list", {P::kDev, P::kOps, P::kAll}, 2},
    {"vm_db_tables", {P::kDev, P::kOps, P::kAll}, 2},
    {"vm_db_rows", {P::kDev, P::kOps, P::kAll}, 2},
    {"ws_*", {P::kWorkspace, P::kAll, P::kAll}, 1},
    {"work_targets", {P::kDev, P::kWorkspace, P::kOps}, 3},
    {"work_*", {P::kWorkspace, P::kAll, P::kAll}, 1},
    {"env_*", {P::kWorkspace, P::kAll, P::kAll}, 1},
    {"agents_status", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"agent_runs_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"gitlab_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"mr_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"ci_failures", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"develop_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"catalog_apps", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"try_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"data_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"db_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"describe", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"changelog", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"links_list", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"chat_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"report_diagnostic", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"observability_describe", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"metrics_query", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"changes_timeline", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"portal_*", {P::kWorkspace, P::kOps, P::kAll}, 2},
    {"open_grafana", {P::kOps, P::kAll, P::kAll}, 1},
    {"alerts_list", {P::kOps, P::kAll, P::kAll}, 1},
    {"apps_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"deps_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"ops_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"labs_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"machines_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"sites_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"installers_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"recipes_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"packages_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"vendor_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"fleet_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"issues_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"worker_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"health", {P::kOps, P::kAll, P::kAll}, 1},
    {"health_history", {P::kOps, P::kAll, P::kAll}, 1},
    {"loop_summary", {P::kOps, P::kAll, P::kAll}, 1},
    {"friction_summary", {P::kOps, P::kAll, P::kAll}, 1},
    {"fix_ls", {P::kOps, P::kAll, P::kAll}, 1},
    {"setup", {P::kOps, P::kAll, P::kAll}, 1},
    {"setup_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"components", {P::kOps, P::kAll, P::kAll}, 1},
    {"components_notes", {P::kOps, P::kAll, P::kAll}, 1},
    {"cli_update", {P::kOps, P::kAll, P::kAll}, 1},
    {"netbird_renew", {P::kOps, P::kAll, P::kAll}, 1},
    {"vpn_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"support_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"ruriva_login", {P::kOps, P::kAll, P::kAll}, 1},
    {"regenerate", {P::kOps, P::kAll, P::kAll}, 1},
    {"vm_*", {P::kOps, P::kAll, P::kAll}, 1},
    {"profile_*", {P::kOps, P::kAdmin, P::kAll}, 2},
    {"admin_*", {P::kAdmin, P::kAll, P::kAll}, 1},
};

// The star is honoured only at the end, and the text before it must match in full, underscore
// included: "dev_*" takes "dev_status" but not "develop_tests", and "setup_*" does not take plain
// "setup", which is why that name has a row of its own.
bool pattern_matches(std::string_view pattern, std::string_view name) {
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

std::string_view trim_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only A to Z and ignores the locale, so the result is the same on every computer. Bytes
// outside that range must be equal as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const McpProfileValue> mcp_profiles() { return kProfiles; }

std::string_view mcp_profile_name(McpProfile profile) {
  for (const auto& p : kProfiles)
    if (p.profile == profile) return p.name;
  // Reached only by a value that is none of the five enumerators, since each of those has a row.
  return "dev";
}

// " OPS " is trimmed to "OPS" and matches "ops". Text made up of white space alone trims to
// nothing, equals no name and gives none.
std::optional<McpProfile> parse_mcp_profile(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
  for (const auto& p : kProfiles)
    if (equal_ignoring_ascii_case(trimmed, p.name)) return p.profile;
  return std::nullopt;
}

// Only the exact texts "0" and "1" are switches. Anything else, such as "true" or "01", is taken
// as a file path, and a relative one stays relative.
std::optional<std::filesystem::path> mcp_trace_path(const Env& env) {
  const auto value = env.get("TAVREL_MCP_TRACE");
  if (!value || value->empty() || *value == "0") return std::nullopt;
  if (*value == "1") {
    auto state = state_dir(env);
    // Without a state folder tracing is simply off; the server still starts, because a trace is
    // optional.
    if (!state) return std::nullopt;
    return *state / "mcp-trace.jsonl";
  }
  return std::filesystem::path(*value);
}

// The sources are tried in order and the first one present decides. A bad value is an error rather
// than a reason to try the next source, so a misspelt profile does not silently start a server
// with a different set of tools.
std::expected<McpServerConfig, std::string> resolve_mcp_profile(const Env& env,
                                                                std::optional<std::string_view> option) {
  McpServerConfig config;
  // When the option is given the variable is not even read, so an invalid TAVREL_MCP_PROFILE
  // cannot fail a session started with a good `--profile`.
  if (option) {
    auto profile = parse_mcp_profile(*option);
    // The grammar only lets the five names through.
    if (!profile) return std::unexpected("--profile " + std::string(*option) + ": not one of dev, workspace, ops, admin, all");
    config.profile = *profile;
  } else if (auto value = env.get("TAVREL_MCP_PROFILE"); value && !value->empty()) {
    // An empty variable counts as unset and was skipped above, but one holding only spaces reaches
    // this point and fails. The message quotes the value untrimmed, so the spaces can be seen.
    auto profile = parse_mcp_profile(*value);
    if (!profile)
      return std::unexpected("TAVREL_MCP_PROFILE=" + std::string(*value) + ": not one of dev, workspace, ops, admin, all");
    config.profile = *profile;
  } else {
    // With neither source set, the computer decides: a workspace environment found through `env`
    // selects the workspace profile, and otherwise it is dev.
    config.profile = workspace_environment(env) ? McpProfile::kWorkspace : McpProfile::kDev;
  }
  config.trace_path = mcp_trace_path(env);
  return config;
}

// The scan stops at the first match, so a row's position is part of its meaning. "db_query" meets
// its own row and gets dev, workspace and ops; "db_rows" passes that row and gets workspace and
// ops from "db_*". Moving a wildcard row above an exact one would take over the exact name without
// any error.
std::vector<McpProfile> tool_profiles(std::string_view tool) {
  for (const auto& row : kProfileTable)
    if (pattern_matches(row.pattern, tool))
      return std::vector<McpProfile>(row.profiles.begin(), row.profiles.begin() + static_cast<std::ptrdiff_t>(row.count));
  return {};
}

std::vector<std::string_view> mcp_profile_patterns() {
  std::vector<std::string_view> patterns;
  for (const auto& row : kProfileTable) patterns.push_back(row.pattern);
  return patterns;
}

bool tool_in_profile(McpProfile profile, std::string_view tool) {
  // Answered before the table is consulted, because tools that no row matches belong to no profile
  // and would otherwise be lost from `all` too.
  if (profile == McpProfile::kAll) return true;
  const auto profiles = tool_profiles(tool);
  return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
}

// Uses the same test as tool_in_profile, so what is listed and what that function accepts cannot
// drift apart. A new tool without a matching row therefore shows up under `all` only.
std::vector<ToolDefinition> profile_tool_list(McpProfile profile) {
  std::vector<ToolDefinition> kept;
  for (auto& tool : tool_list())
    if (tool_in_profile(profile, tool.name)) kept.push_back(std::move(tool));
  return kept;
}

std::string mcp_instructions(McpProfile profile) {
  std::string text =
      "Tavrel development environments and workspaces as the logged-in person (tavrel login). Each tool returns the "
      "CLI's --json result line; on failure read error and next. Exit code 4 means the person must log in.";
  // The pointer to the other tools is left out for `all`, which has no others to offer.
  if (profile != McpProfile::kAll)
    text += " MCP profile " + std::string(mcp_profile_name(profile)) +
            ": the other Tavrel tools are offered by `tavrel mcp --profile all` (or TAVREL_MCP_PROFILE=all).";
  return text;
}

// The braces build a JSON object because each inner pair starts with a string. `data` defaults to
// null, and the key is then still present, so readers find the same seven members in each failure.
nlohmann::json tool_failure_record(std::int64_t code, std::string error, std::string next, nlohmann::json data) {
  return {{"code", code},         {"data", std::move(data)}, {"error", std::move(error)}, {"next", std::move(next)},
          {"ok", false},          {"type", "result"},        {"warnings", nlohmann::json::array()}};
}

// The "profiles" list names where the tool can be found, and is empty for a tool no row matches.
// "all" is not among them, since the table's filler entries are dropped, but the hint and the next
// command point to it.
nlohmann::json profile_refusal(std::string_view tool, McpProfile profile) {
  nlohmann::json profiles = nlohmann::json::array();
  for (auto p : tool_profiles(tool)) profiles.push_back(mcp_profile_name(p));
  return tool_failure_record(
      2,
      std::string(tool) + " is not in this server's MCP profile (" + std::string(mcp_profile_name(profile)) +
          "); this server lists only that profile's tools",
      "tavrel mcp --profile all",
      {{"hint", "ask the person to restart the agent's Tavrel MCP server with --profile all (or TAVREL_MCP_PROFILE=all)"},
       {"profiles", std::move(profiles)},
       {"state", "hidden"}});
}

namespace {

// A state or code word as the program and the portal name them ("queued", "session_expired",
// "gitlab_not_connected"): the failure's data is often a peer's answer, which may quote a call's
// values or any text, and the trace holds the call's shape, never its texts.
bool is_state_word(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  // The limit is inclusive: 64 characters pass and 65 do not. Empty text is refused explicitly
  // because all_of is true for an empty range.
  if (text.empty() || text.size() > kLongest) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

}  // namespace

// Builds the line from the shape of the call: argument values are not copied, and for a refused
// call the names are left out as well. The record contributes its outcome, its serialized size and
// at most one checked word.
nlohmann::json mcp_trace_line(McpProfile profile, std::string_view tool, const nlohmann::json& arguments,
                              std::chrono::nanoseconds elapsed, const nlohmann::json& record,
                              std::uint64_t now_unix_seconds, bool refused, bool known_tool) {
  // Starts as an empty array so that "arg_keys" is present in each line, including those of
  // refused calls and of arguments that are not an object. JSON objects here iterate in key order,
  // so {"b", "a"} is written as ["a", "b"].
  nlohmann::json keys = nlohmann::json::array();
  if (arguments.is_object() && !refused)
    for (const auto& item : arguments.items()) keys.push_back(item.key());
  // Indexing a const JSON object with a missing key is undefined behaviour, so `contains` has to
  // be asked first. An "ok" that is missing or anything but true counts as failure.
  const bool ok = record.is_object() && record.contains("ok") && record["ok"] == true;
  // The fallback when the record has no usable integer code: 0 for success and 1 for failure, so a
  // code given as the string "7" is traced as 1.
  std::int64_t code = ok ? 0 : 1;
  if (record.is_object() && record.contains("code")) {
    const auto& c = record["code"];
    // An unsigned value above the int64 maximum would turn negative in the conversion, so it is
    // passed over and the fallback stays.
    if (c.is_number_integer() && !(c.is_number_unsigned() && c.get<std::uint64_t>() >
                                                                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
      code = c.get<std::int64_t>();
  }
  // Rounds toward zero, so 1.9 ms is written as 1. A negative span is raised to 0 below, before
  // the unsigned cast could turn it into a huge number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The size is that of the compact serialization. The replace handler matters because dump throws
  // on invalid UTF-8 by default, and a stray byte in a tool's answer must not make tracing fail
  // the call.
  nlohmann::json line = {{"arg_keys", std::move(keys)},
                         {"at", format_unix_time(now_unix_seconds)},
                         {"code", code},
                         {"duration_ms", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)},
                         {"ok", ok},
                         {"profile", mcp_profile_name(profile)},
                         {"result_bytes", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size()},
                         {"tool", known_tool ? nlohmann::json(tool) : nlohmann::json(nullptr)}};
  // For refused calls, counts stand in for the text: the names are attacker-free sizes only in the
  // sense of shape, so two arguments give "arg_key_count" 2 beside an empty "arg_keys".
  if (refused) {
    line["arg_key_count"] = arguments.is_object() ? arguments.size() : 0;
    if (!known_tool) line["tool_bytes"] = tool.size();
  }
  if (!ok) {
    // Stays empty when the data is missing, is not an object or holds neither text; the line then
    // says null. The view points into `record`, which outlives its use here.
    std::optional<std::string_view> state;
    const nlohmann::json* data = record.is_object() && record.contains("data") ? &record["data"] : nullptr;
    if (data != nullptr && data->is_object()) {
      // "code" is consulted only when "state" is missing or not a string. A string state that
      // fails the word check below gives null and does not fall back to "code".
      if (auto it = data->find("state"); it != data->end() && it->is_string()) state = it->get_ref<const std::string&>();
      else if (auto c = data->find("code"); c != data->end() && c->is_string()) state = c->get_ref<const std::string&>();
    }
    line["state"] = state && is_state_word(*state) ? nlohmann::json(*state) : nlohmann::json(nullptr);
  }
  return line;
}

// Tracing must not disturb the call it describes, so each failure ends here unreported: a folder
// that cannot be made returns early, and the result of the append is discarded.
void append_mcp_trace(const std::filesystem::path& path, const nlohmann::json& line) {
  std::error_code ec;
  // A bare file name has no folder to make, so this step is skipped and the file lands in the
  // current folder.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return;
  }
  // The trace is the person's own record of what their agents asked: readable by them alone, and
  // a regular file only (a FIFO would hold the call, /dev/stdout mix the lines into the answers).
  (void)append_to_file(path, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                       AppendLinks::kRefuse, 0600);
}

}  // namespace tavrel
