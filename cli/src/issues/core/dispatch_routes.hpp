#pragma once
// The model routing policy, which authors and reviewers share: an optional YAML file
// (TAVREL_DISPATCH_ROUTES) that names routes (a model and a reasoning level) and, per role, which
// route an issue gets by its task labels, its tier or the role's default. It is read once per
// dispatcher run, checked whole, and never changed afterwards. And the model an agent of some
// kind is started with.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/issues/core/issues_ground.hpp"

namespace tavrel {

struct RouteDef {
  std::string model;
  std::optional<ReasoningEffort> reasoning;
};

struct RoleDef {
  std::string default_route;
  std::map<std::uint8_t, std::string> tier;
  std::map<std::string, std::string> task;
};

struct Policy {
  std::map<std::string, RouteDef> routes;
  std::optional<RoleDef> author;
  std::optional<RoleDef> reviewer;
};

enum class RouteRole { kAuthor, kReviewer };

/// The result of a lookup: the route, its model and level, and what picked it ("task", "tier"
/// or "default").
struct RouteChoice {
  std::string route;
  std::string model;
  std::string by;
  RouteRole role = RouteRole::kAuthor;
  std::optional<ReasoningEffort> reasoning;
  bool operator==(const RouteChoice&) const = default;
};

/// The policy of the file `value` names; none when the value is absent or blank. A file that
/// cannot be read or a policy that fails its checks gives "TAVREL_DISPATCH_ROUTES <path>: <why>".
std::expected<std::optional<Policy>, std::string> load_routes(std::optional<std::string_view> value);

/// Reads and checks one policy document: the reader's own message for a document of the wrong
/// shape (unknown or repeated keys included), then route names and models, the roles' routes,
/// tiers and tasks, and that an author and a reviewer of one issue never share a model.
std::expected<Policy, std::string> parse_policy(std::string_view text);

/// The role's route for an issue of `tier` with `labels`: none when the policy does not route
/// the role; an unrouted task label or task labels naming two routes fail.
std::expected<std::optional<RouteChoice>, std::string> route_model(const Policy& policy, RouteRole role,
                                                                   std::uint8_t tier,
                                                                   const std::vector<std::string>& labels);

/// A Claude alias (sonnet, haiku, opus) or a name beginning with "claude-".
bool is_claude_alias(std::string_view model);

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

}  // namespace tavrel
