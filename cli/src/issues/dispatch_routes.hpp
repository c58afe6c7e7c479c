#pragma once
// The model routing policy: an optional YAML file (TAVREL_DISPATCH_ROUTES) that names routes
// (a model and a reasoning level) and, per role, which route an issue gets by its task labels,
// its tier or the role's default. It is read once per dispatcher run, checked whole, and never
// changed afterwards.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/issues/issues_ground.hpp"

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

}  // namespace tavrel
