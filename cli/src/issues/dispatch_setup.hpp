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
#include "cli/src/issues/dispatch_routes.hpp"
#include "cli/src/issues/issues.hpp"
#include "cli/src/issues/issues_ground.hpp"

namespace tavrel {

/// The kinds of an `--agent` value in order, without repeats ("auto" is codex, claude), or the
/// message that refuses it.
std::expected<std::vector<std::string>, std::string> parse_agent_preference(std::string_view value);

/// The model an agent of some kind is started with: its full name ("claude-sonnet", "default"),
/// the model argument when one is passed, the reasoning level when one is set.
struct ModelChoice {
  std::string name;
  std::optional<std::string> model;
  std::optional<ReasoningEffort> effort;
  bool operator==(const ModelChoice&) const = default;
};

/// For "claude": the requested model (trimmed) when it is a safe name, else `fallback`, named
/// with "claude-" in front unless it already begins with "claude". Any other kind: "default".
ModelChoice claude_model_choice(std::string_view kind, const std::optional<std::string>& requested,
                                std::string_view fallback);
/// For "codex": the requested model when it is a safe name and no Claude alias or "claude-" name,
/// else "default" with no model. Other kinds as `claude_model_choice` with the fallback "default".
ModelChoice codex_model_choice(std::string_view kind, const std::optional<std::string>& requested);
/// The author's model: `claude_model_choice` of TAVREL_DISPATCH_AUTHOR_MODEL (empty counts as
/// unset) with the fallback "sonnet".
ModelChoice author_model_for(const Env& env, std::string_view kind);

/// The run's start checks: an explicit selection, then `--max` and `--concurrent` above 0, then
/// the author backend (herdr, or unset/empty). All fail with exit 2.
std::expected<void, CommandError> check_dispatch_start(const DispatchArgs& args, const Env& env);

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
