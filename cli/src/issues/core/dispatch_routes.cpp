/*
 * Turns a YAML routing policy into a model choice for an author or a reviewer. load_routes reads
 * the file and hands its text to parse_policy, whose decoders build the Policy and whose checks
 * refuse unknown routes, names that are not plain words, and an author and reviewer sharing a
 * model. route_model then picks a route by task label, tier or default. It looks the route up with
 * at(), so a Policy that did not pass parse_policy could make it throw. The model choice functions
 * at the end work without a Policy.
 */
#include "cli/src/issues/core/dispatch_routes.hpp"

#include <set>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/records/yaml_record.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using records::ObjectReader;
using records::OrderedNode;

constexpr records::Variant<ReasoningEffort> kReasoning[] = {
    {"low", ReasoningEffort::kLow},
    {"medium", ReasoningEffort::kMedium},
    {"high", ReasoningEffort::kHigh},
    {"xhigh", ReasoningEffort::kXhigh},
};

std::optional<RouteDef> decode_route(const OrderedNode& node) {
  records::BasicObjectReader<nlohmann::ordered_json> r(node, "RouteDef");
  r.deny_unknown();
  RouteDef route;
  route.model = r.required<std::string>("model");
  route.reasoning = r.optional("reasoning", records::variants(kReasoning));
  return r.finish(std::move(route));
}

// Tier keys arrive as the texts of YAML's integer keys; only 0 to 255 read.
std::optional<std::map<std::uint8_t, std::string>> decode_tiers(const OrderedNode& node) {
  auto texts = records::decode_map(node, [](const OrderedNode& n) { return records::Decoder<std::string>::decode(n); });
  if (!texts) return std::nullopt;
  std::map<std::uint8_t, std::string> tiers;
  for (auto& [key, route] : *texts) {
    // Three digits at most keep std::stoul within 999, so it cannot throw and the range test below
    // decides: 255 reads, 256 fails. A sign, a space or an empty key fails here.
    const bool digits = !key.empty() && key.size() <= 3 &&
                        std::all_of(key.begin(), key.end(), [](char c) { return is_ascii_digit(c); });
    if (!digits || std::stoul(key) > 255) {
      node.fail("invalid value: tier " + markdown_code(key) + ", expected an integer from 0 to 255");
      return std::nullopt;
    }
    tiers.emplace(static_cast<std::uint8_t>(std::stoul(key)), std::move(route));
  }
  return tiers;
}

std::optional<RoleDef> decode_role(const OrderedNode& node) {
  records::BasicObjectReader<nlohmann::ordered_json> r(node, "RoleDef");
  r.deny_unknown();
  RoleDef role;
  // The default is required, so a tier without an entry of its own still has a route; absent
  // `tier` and `task` read as empty maps.
  role.default_route = r.required<std::string>("default");
  role.tier = r.optional("tier", decode_tiers).value_or(std::map<std::uint8_t, std::string>{});
  role.task = r.optional<std::map<std::string, std::string>>("task").value_or(std::map<std::string, std::string>{});
  return r.finish(std::move(role));
}

std::optional<Policy> decode_policy(const OrderedNode& node) {
  records::BasicObjectReader<nlohmann::ordered_json> r(node, "Policy");
  r.deny_unknown();
  Policy policy;
  policy.routes = r.required("routes", [](const OrderedNode& n) { return records::decode_map(n, decode_route); });
  // Either role may be left out; route_model then returns no choice for it, which is not an error.
  policy.author = r.optional("author", decode_role);
  policy.reviewer = r.optional("reviewer", decode_role);
  return r.finish(std::move(policy));
}

// Returns the first fault found, or nullopt when the role holds. Route references are checked
// before the keys, so a tier 4 that names an unknown route is reported for the route, not for the
// tier.
std::optional<std::string> check_role(const Policy& policy, std::string_view key, const RoleDef& role) {
  auto unknown = [&](const std::string& label, const std::string& route) -> std::optional<std::string> {
    if (policy.routes.contains(route)) return std::nullopt;
    return std::string(key) + " " + label + ": unknown route " + markdown_code(route);
  };
  if (auto fault = unknown("default", role.default_route)) return fault;
  for (const auto& [tier, route] : role.tier)
    if (auto fault = unknown("tier " + std::to_string(tier), route)) return fault;
  for (const auto& [task, route] : role.task)
    if (auto fault = unknown("task " + task, route)) return fault;
  // Decoding lets tiers up to 255 through; the narrower range is enforced here, so tier 4 with a
  // known route fails at this step.
  for (const auto& [tier, route] : role.tier)
    if (tier > 3) return std::string(key) + ": tier " + std::to_string(tier) + " does not exist (0 to 3)";
  for (const auto& [task, route] : role.task)
    if (!is_safe_name(task)) return std::string(key) + ": task " + markdown_code(task) + " is not a plain word";
  return std::nullopt;
}

// Compares the models behind the two routes, not the route names: differently named routes to one
// model still clash, whatever their reasoning. Both names must already have passed check_role, as
// at() throws on an unknown one.
std::optional<std::string> same_model(const Policy& policy, const std::string& label, const std::string& author,
                                      const std::string& reviewer) {
  const std::string& model = policy.routes.at(author).model;
  if (model != policy.routes.at(reviewer).model) return std::nullopt;
  return label + ": the author route " + markdown_code(author) + " and the reviewer route " + markdown_code(reviewer) +
         " name the same model " + markdown_code(model);
}

// Falls back to the default just as route_model does, so the check in parse_policy sees the route
// that a tier would really get.
const std::string& tier_route(const RoleDef& role, std::uint8_t tier) {
  auto it = role.tier.find(tier);
  return it == role.tier.end() ? role.default_route : it->second;
}

}  // namespace

std::expected<Policy, std::string> parse_policy(std::string_view text) {
  // An empty document is an empty mapping, which then misses its `routes`.
  auto read = records::read_yaml_record(
      text, [](const OrderedNode& node) { return records::decode_record_or_null(node, decode_policy); });
  if (!read) return std::unexpected(read.error().placed());
  const Policy& policy = *read;
  for (const auto& [name, route] : policy.routes) {
    if (!is_safe_name(name)) return std::unexpected("route name " + markdown_code(name) + " is not a plain word");
    if (!is_safe_name(route.model))
      return std::unexpected("route " + markdown_code(name) + ": " + markdown_code(route.model) + " is not a model name");
  }
  if (policy.author)
    if (auto fault = check_role(policy, "author", *policy.author)) return std::unexpected(*fault);
  if (policy.reviewer)
    if (auto fault = check_role(policy, "reviewer", *policy.reviewer)) return std::unexpected(*fault);
  // With one role missing there is no pair to compare. Each tier from 0 to 3 is resolved through
  // its default, so a clash can come from a tier entry on one side and the default on the other.
  if (policy.author && policy.reviewer) {
    for (std::uint8_t tier = 0; tier <= 3; ++tier)
      if (auto fault = same_model(policy, "tier " + std::to_string(tier), tier_route(*policy.author, tier),
                                  tier_route(*policy.reviewer, tier)))
        return std::unexpected(*fault);
    // Only tasks that both roles name are compared. Where one role lacks the task, route_model
    // refuses to route that role for the label.
    for (const auto& [task, route] : policy.author->task) {
      auto other = policy.reviewer->task.find(task);
      if (other == policy.reviewer->task.end()) continue;
      if (auto fault = same_model(policy, "task " + task, route, other->second)) return std::unexpected(*fault);
    }
  }
  // `policy` refers into `read`, so the move has to wait until the last check is done.
  return std::move(*read);
}

std::expected<std::optional<Policy>, std::string> load_routes(std::optional<std::string_view> value) {
  // Unset or blank means no policy, a success with an empty optional. The trimmed text serves this
  // test only; the path is used as given.
  if (!value || trim_unicode_space(*value).empty()) return std::nullopt;
  const std::string path(*value);
  auto wrap = [&](std::string why) { return std::unexpected("TAVREL_DISPATCH_ROUTES " + path + ": " + why); };
  auto text = read_file_text(path);
  if (!text) {
    // The reader's message begins with the path, which the wrapper already names.
    std::string why = text.error().message;
    // The extra 2 covers the colon and the space after the path.
    if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
    return wrap(std::move(why));
  }
  if (!is_valid_utf8(*text)) return wrap("stream did not contain valid UTF-8");
  auto policy = parse_policy(*text);
  if (!policy) return wrap(std::move(policy.error()));
  return std::optional<Policy>(std::move(*policy));
}

std::expected<std::optional<RouteChoice>, std::string> route_model(const Policy& policy, RouteRole role,
                                                                   std::uint8_t tier,
                                                                   const std::vector<std::string>& labels) {
  // A role absent from the policy ends here, before any label is looked at, so even an unknown
  // task label gives no error.
  const std::optional<RoleDef>& part = role == RouteRole::kAuthor ? policy.author : policy.reviewer;
  if (!part) return std::nullopt;
  const std::string key = role == RouteRole::kAuthor ? "author" : "reviewer";
  std::set<std::string> picked;
  for (const std::string& label : labels) {
    if (!label.starts_with("task::")) continue;
    // Drops the six characters of the prefix: `task::docs` looks up `docs`. Labels without the
    // prefix are ignored.
    const std::string task = label.substr(6);
    auto it = part->task.find(task);
    if (it == part->task.end())
      return std::unexpected("task " + markdown_code(task) + " has no " + key + " route in the policy: the issue is not routed");
    // A set, so two task labels leading to the same route count as one pick, and differing routes
    // are listed in sorted order in the error below.
    picked.insert(it->second);
  }
  if (picked.size() >= 2)
    return std::unexpected("the task labels name different " + key + " routes (" +
                           join_texts(std::vector<std::string>(picked.begin(), picked.end()), ", ") + "): keep one");
  // A task pick beats the tier's entry, which beats the default; `by` records which of them
  // decided. A tier with no entry, even one above 3, takes the default.
  std::string route, by;
  if (!picked.empty()) {
    route = *picked.begin();
    by = "task";
  } else if (auto it = part->tier.find(tier); it != part->tier.end()) {
    route = it->second;
    by = "tier";
  } else {
    route = part->default_route;
    by = "default";
  }
  const RouteDef& def = policy.routes.at(route);
  return RouteChoice{route, def.model, by, role, def.reasoning};
}

// The three short names must match whole, while longer ones need the hyphen: `claude-x` is an
// alias, `claude` alone is not.
bool is_claude_alias(std::string_view model) {
  return model == "sonnet" || model == "haiku" || model == "opus" || model.starts_with("claude-");
}

ModelChoice claude_model_choice(std::string_view kind, const std::optional<std::string>& requested,
                                std::string_view fallback) {
  if (kind != "claude") return ModelChoice{"default", std::nullopt, std::nullopt};
  std::string model(fallback);
  if (requested) {
    const std::string_view trimmed = trim_ascii_space(*requested);
    // A requested name that is not a plain word is dropped without an error, and the fallback
    // stands.
    if (is_safe_name(trimmed)) model = std::string(trimmed);
  }
  // Only the name gains the prefix: `sonnet` gives the name `claude-sonnet` and the model
  // `sonnet`, while a model that already starts with `claude` is used for both.
  std::string name = model.starts_with("claude") ? model : "claude-" + model;
  return ModelChoice{std::move(name), std::move(model), std::nullopt};
}

ModelChoice codex_model_choice(std::string_view kind, const std::optional<std::string>& requested) {
  // Other kinds go to claude_model_choice, so `claude` with no usable request gets the model
  // `default` under the name `claude-default`.
  if (kind != "codex") return claude_model_choice(kind, requested, "default");
  if (requested) {
    const std::string model(trim_ascii_space(*requested));
    // A Claude alias such as `opus` is passed over for codex and ends in the default choice with
    // no model set, as does a name that is not a plain word.
    if (is_safe_name(model) && !is_claude_alias(model)) return ModelChoice{model, model, std::nullopt};
  }
  return ModelChoice{"default", std::nullopt, std::nullopt};
}

}  // namespace tavrel
