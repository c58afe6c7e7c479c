#pragma once
// Small routines that live beside machine setup but serve other commands: git in a folder, a
// deferred disk-usage read, and readers of the portal's, herdr's and `vm db`'s JSON answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/host/command_runner.hpp"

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

/// One row (name, state, size) per element of the answer's "databases" array.
std::vector<std::vector<std::string>> database_rows(const nlohmann::json& answer);

/// An object with a string "pane_id", a string "agent", and `key` a string equal to `id`.
bool is_agent_pane_of(std::string_view key, std::string_view id, const nlohmann::json& pane);

}  // namespace tavrel
