#pragma once
// What one dispatcher run settles before it acts: the selection and backend it was started
// with, the author kinds in their order of preference, the author's and the reviewer's models,
// the gateway, the routing policy and the kill switch. Everything here reads only the
// environment and local files.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {

/// The kinds of an `--agent` value in order, without repeats ("auto" is codex, claude), or the
/// message that refuses it.
std::expected<std::vector<std::string>, std::string> parse_agent_preference(std::string_view value);

/// The author's model: `claude_model_choice` of TAVREL_DISPATCH_AUTHOR_MODEL (empty counts as
/// unset) with the fallback "sonnet".
ModelChoice author_model_for(const Env& env, std::string_view kind);

/// The run's start checks: an explicit selection, then `--max` and `--concurrent` above 0, then
/// the author backend (herdr, or unset/empty). All fail with exit 2.
std::expected<void, CommandError> check_dispatch_start(const DispatchArgs& args, const Env& env);

/// The wall-time cap of a working issue in seconds: `--max-hours` times 3600, saturating (any
/// 64-bit number is a valid `--max-hours`; a cap that wrapped would block every issue past it).
std::uint64_t wall_time_cap_seconds(const DispatchArgs& args);

/// The run's settings, from the environment and local files only.
struct DispatchSetup {
  std::string gitlab_host;
  std::string gitlab_url;
  std::vector<std::string> author_kinds;
  std::optional<std::string> kill_switch;
  std::optional<Policy> routes;
  std::optional<std::string> reviewer;
  /// What the vendor choice may switch for the rest of a pass.
  std::string author_kind;
  ModelChoice author_model;
  std::optional<std::string> gateway_model;
  bool several_kinds = false;
};

/// Kill switch, GitLab host, author kinds, gateway (read when there is one kind or claude comes
/// first), author model, routing policy, reviewer ("auto" is none) and the `--reviewer-model`
/// checks, in that order; the first failure ends it.
std::expected<DispatchSetup, CommandError> prepare_dispatch_setup(const Env& env,
                                                                  const std::filesystem::path& config_dir,
                                                                  const DispatchArgs& args);

}  // namespace tavrel
