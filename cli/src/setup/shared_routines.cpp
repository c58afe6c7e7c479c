/*
 * Reduces git runs and JSON answers to plain values for other commands, turning a failure or an
 * unexpected shape into an empty or neutral result. The routines share no state; the GitLab
 * record's maker relies on the token reader to decode its part of the secret.
 */
#include "cli/src/setup/shared_routines.hpp"

#include <cstdio>

#include "cli/src/base/host/disk_usage.hpp"
#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {

using nlohmann::json;

std::optional<CapturedOutput> run_git_in_folder(CommandRunner& runner, const std::filesystem::path& folder,
                                                const std::vector<std::string>& args) {
  // -C is git's own option, so it has to precede the subcommand in args.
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

// The task holds references, so runner and path must outlive it.
std::optional<std::uint64_t> DiskUsageTask::operator()() const { return read_disk_usage(runner_, path_.string()); }

std::string count_text(const json& value) {
  // Tested first because is_number_integer also accepts unsigned values: 18446744073709551615 read
  // as int64 would become -1 and show as "-".
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::to_string(value.get<std::int64_t>());
  return "-";
}

std::map<std::string, std::string> read_labs_group_tokens(const std::map<std::string, std::string>& secret) {
  std::map<std::string, std::string> tokens;
  auto field = secret.find("labs_group_tokens");
  if (field == secret.end()) return tokens;
  const auto value = records::parse_json_value(field->second);
  if (!value || !value->is_object()) return tokens;
  // The type test guards get_ref, which throws on a non-string.
  for (const auto& [lab, token] : value->items())
    if (token.is_string() && !token.get_ref<const std::string&>().empty()) tokens.emplace(lab, token.get<std::string>());
  return tokens;
}

HooksGitLabClient new_hooks_gitlab_client(std::string_view base, const std::map<std::string, std::string>& secret,
                                          const std::set<std::string>& people, std::string token,
                                          std::optional<std::string> only) {
  // The set is referenced, not copied, so later changes to it show through the record.
  return HooksGitLabClient{std::string(base) + "/api/v4", std::move(token), std::cref(people),
                           read_labs_group_tokens(secret), std::move(only), {}};
}

}  // namespace tavrel
