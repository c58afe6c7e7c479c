#pragma once
// Small pieces that ride with the image work: the folder filter of the issue loop's repair, the
// record of an agent-run report, and the portal's published image tags.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// The entry's file name when it begins with `prefix` and is no review folder beside the work
/// ("-review", "-review2"); none otherwise, and for names that are not valid Unicode.
std::optional<std::string> keep_work_folder_name(const std::filesystem::directory_entry& entry,
                                                 std::string_view prefix);

/// The issue an agent run works on.
struct AgentRunIssue {
  std::string project;
  std::uint64_t iid = 0;
};

/// The result of a finished agent run.
struct AgentRunResult {
  std::string outcome;  // passed, failed, blocked, not_run
  std::optional<std::int32_t> exit_code;
  std::optional<nlohmann::json> verification;
};

/// One report of a coding agent's run.
struct AgentRunReport {
  std::uint64_t seq = 0;
  std::string host;
  std::string agent;  // codex, claude
  std::optional<AgentRunIssue> issue;
  std::string phase;
  std::string state;
  std::optional<AgentRunResult> result;
};

/// The report as one compact JSON object with its keys in their fixed order.
std::string agent_run_report_json(const AgentRunReport& report);

/// One variant's published image as the portal reads it from the registry.
struct DevvmImage {
  std::string variant;
  bool found = false;
  std::optional<std::string> digest;
  std::optional<std::string> pushed_at;
  std::optional<std::string> inputs;
};

/// `GET /api/devvm/images?variants=...`: the records, or the failure as one text. No request
/// for an empty list.
std::expected<std::vector<DevvmImage>, std::string> sync_vm_image_tags(const std::filesystem::path& config_dir,
                                                                      const Env& env, PortalHost host,
                                                                      const std::vector<std::string>& variants);

}  // namespace tavrel
