#include "cli/src/setup/shared_routines.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "cli/src/base/host/disk_usage.hpp"
#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

std::string json_cell_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "NULL";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::optional<CapturedOutput> run_git_in_folder(CommandRunner& runner, const std::filesystem::path& folder,
                                                const std::vector<std::string>& args) {
  RunRequest request{"git", {"-C", folder.string()}};
  request.args.insert(request.args.end(), args.begin(), args.end());
  auto run = runner.run(request);
  if (!run || run->exit_code != 0) return std::nullopt;
  return run;
}

bool has_no_workspaces(const json& value) {
  if (!value.is_object()) return true;
  auto it = value.find("workspaces");
  return it == value.end() || !it->is_array() || it->empty();
}

std::optional<std::uint64_t> DiskUsageTask::operator()() const { return read_disk_usage(runner_, path_.string()); }

std::string count_text(const json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::to_string(value.get<std::int64_t>());
  return "-";
}

std::vector<std::vector<std::string>> database_rows(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  if (!answer.is_object()) return rows;
  auto list = answer.find("databases");
  if (list == answer.end() || !list->is_array()) return rows;
  for (const auto& element : *list) {
    if (!element.is_object()) {
      rows.push_back({"NULL", "NULL", ""});
      continue;
    }
    std::string size;
    if (auto mb = element.find("size_mb"); mb != element.end() && mb->is_number()) {
      // Halves go to the even neighbour, as the default floating-point rounding does; the whole
      // number is written from the floating-point value itself, so a size past the range of an
      // integer keeps its digits (and "+ 0.0" writes a negative zero as 0).
      size = fmt::format("{:.0f}", std::nearbyint(mb->get<double>()) + 0.0) + " MB";
    }
    rows.push_back({json_cell_text(element, "name"), json_cell_text(element, "state"), size});
  }
  return rows;
}

bool is_agent_pane_of(std::string_view key, std::string_view id, const json& pane) {
  if (!pane.is_object()) return false;
  auto text = [&](std::string_view name) -> const std::string* {
    auto it = pane.find(name);
    return it != pane.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* value = text(key);
  return text("pane_id") && text("agent") && value && *value == id;
}

std::map<std::string, std::string> read_labs_group_tokens(const std::map<std::string, std::string>& secret) {
  std::map<std::string, std::string> tokens;
  auto field = secret.find("labs_group_tokens");
  if (field == secret.end()) return tokens;
  const auto value = records::parse_json_value(field->second);
  if (!value || !value->is_object()) return tokens;
  for (const auto& [lab, token] : value->items())
    if (token.is_string() && !token.get_ref<const std::string&>().empty()) tokens.emplace(lab, token.get<std::string>());
  return tokens;
}

HooksGitLabClient new_hooks_gitlab_client(std::string_view base, const std::map<std::string, std::string>& secret,
                                          const std::set<std::string>& people, std::string token,
                                          std::optional<std::string> only) {
  return HooksGitLabClient{std::string(base) + "/api/v4", std::move(token), std::cref(people),
                           read_labs_group_tokens(secret), std::move(only), {}};
}

}  // namespace tavrel
