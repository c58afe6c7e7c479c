#pragma once
// Small routines that live beside machine setup but serve other commands: git in a folder, a
// deferred disk-usage read, the people hooks' GitLab record, and readers of the portal's, herdr's and `vm db`'s JSON answers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// `git -C <folder> <args...>`; its output when git exits with 0, none otherwise.
std::optional<CapturedOutput> run_git_in_folder(CommandRunner& runner, const std::filesystem::path& folder,
                                                const std::vector<std::string>& args);

/// False only for an object whose "workspaces" is an array with at least one element.
bool has_no_workspaces(const nlohmann::json& value);

/// A path's disk usage read when called, any number of times.
class DiskUsageTask {
 public:
  DiskUsageTask(CommandRunner& runner, const std::filesystem::path& path) : runner_(runner), path_(path) {}
  std::optional<std::uint64_t> operator()() const;

 private:
  CommandRunner& runner_;
  const std::filesystem::path& path_;
};

/// The decimal digits of a non-negative integer; "-" for any other value.
std::string count_text(const nlohmann::json& value);


/// What the people hooks service talks to GitLab with. The token and the labs' group tokens are
/// secrets: the record is never written out.
struct HooksGitLabClient {
  /// The GitLab base address followed by "/api/v4".
  std::string api_root;
  std::string token;
  /// The enabled people's user names, owned by the caller.
  std::reference_wrapper<const std::set<std::string>> people;
  /// Lab to that lab's GitLab group token.
  std::map<std::string, std::string> labs_group_tokens;
  /// The one person a run looks at, when it looks at one alone.
  std::optional<std::string> only;
  /// Filled by the service's passes; empty when made.
  std::map<std::string, std::string> cached;
};

/// The lab to group-token map of the secret's "labs_group_tokens" field (a JSON object; its
/// non-empty string members); empty when the field is missing, not JSON or not an object.
std::map<std::string, std::string> read_labs_group_tokens(const std::map<std::string, std::string>& secret);

/// The record with `base` + "/api/v4" (nothing trimmed) and the secret's labs' group tokens.
HooksGitLabClient new_hooks_gitlab_client(std::string_view base, const std::map<std::string, std::string>& secret,
                                          const std::set<std::string>& people, std::string token,
                                          std::optional<std::string> only);

}  // namespace tavrel
