/*
 * Settles a dispatcher run's choices from its arguments and environment, giving one DispatchSetup
 * or the first usage error. check_dispatch_start only judges the arguments, while
 * prepare_dispatch_setup fills the struct in steps that feed each other. The list of author kinds
 * comes first, its front element becomes the author, and that author decides the gateway question
 * and the author's model. The two entry points do not call each other, so a caller that needs both
 * must call both.
 */
#include "cli/src/issues/dispatch/dispatch_setup.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_run/run_lock.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {

// True for an empty piece, because all_of holds over nothing; parse_agent_preference therefore
// drops empty pieces before it asks.
bool is_agent_kind(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

std::optional<std::string> setup_env_text(const Env& env, std::string_view name) {
  if (auto value = env.get_nonempty(name)) return std::string(*value);
  return std::nullopt;
}

// Dereferences args.reviewer_model without a test, so it may be called only when that option was
// given.
std::expected<void, CommandError> check_reviewer_model(const Env& env, const DispatchArgs& args,
                                                       const std::vector<std::string>& author_kinds) {
  const std::string model(trim_ascii_space(*args.reviewer_model));
  if (!is_safe_name(model))
    return fail(exit_code::kUsage, "--reviewer-model " + model + ": not a model name (Claude alias or model id)");
  if (args.reviewer == std::optional<std::string>("codex") && is_claude_alias(model))
    return fail(exit_code::kUsage, "--reviewer-model " + model + ": Codex needs a Codex model id, not a Claude alias");
  // An unset reviewer and "auto" both leave the vendor open, so Claude may still end up reviewing.
  const bool claude_reviews = !args.reviewer || *args.reviewer == "auto" || *args.reviewer == "claude";
  const bool claude_authors = std::find(author_kinds.begin(), author_kinds.end(), "claude") != author_kinds.end();
  const auto author_model = env.get("TAVREL_DISPATCH_AUTHOR_MODEL");
  if (claude_reviews && claude_authors && author_model) {
    // Both sides go through the same resolver, so resolved names are compared and not spellings:
    // "opus" on either side becomes claude-opus.
    const ModelChoice reviewer = claude_model_choice("claude", model, "opus");
    const ModelChoice author = claude_model_choice("claude", std::string(*author_model), "sonnet");
    if (reviewer.name == author.name)
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kUsage, "--reviewer-model " + model + ": the author runs on " + author.name +
                                                   " and a same-vendor review needs the other model"),
          "pick another model, or --reviewer for another vendor"));
  }
  return {};
}

}  // namespace

std::uint64_t wall_time_cap_seconds(const DispatchArgs& args) { return hours_in_seconds(args.max_hours); }

std::expected<std::vector<std::string>, std::string> parse_agent_preference(std::string_view value) {
  if (trim_ascii_space(value) == "auto") return std::vector<std::string>{"codex", "claude"};
  std::vector<std::string> kinds;
  std::size_t start = 0;
  // The bound is <= so that substr may start at the very end but not past it. In "codex ,
  // claude,codex" the commas sit at 6 and 14, start goes 0, 7, 15, 21, and 21 exceeds the length
  // of 20. The last codex is dropped as a repeat.
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view piece = trim_ascii_space(value.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    if (!is_agent_kind(piece))
      return std::unexpected("--agent " + std::string(value) + ": " + tavrel::quoted(piece) + " is not an agent kind");
    if (std::find(kinds.begin(), kinds.end(), piece) == kinds.end()) kinds.emplace_back(piece);
  }
  // Reached by "" or ","; refusing them here guarantees callers a non-empty list, which front() in
  // prepare_dispatch_setup relies on.
  if (kinds.empty())
    return std::unexpected("--agent " + tavrel::quoted(value) + ": name an agent kind, a list like codex,claude, or auto");
  return kinds;
}

ModelChoice author_model_for(const Env& env, std::string_view kind) {
  return claude_model_choice(kind, setup_env_text(env, "TAVREL_DISPATCH_AUTHOR_MODEL"), "sonnet");
}

std::expected<void, CommandError> check_dispatch_start(const DispatchArgs& args, const Env& env) {
  if (args.issues.empty() && args.label.empty())
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUsage,
                          "selection is explicit: name the issues (--issue IID, repeatable) or a label (--label agent::ready)"),
        "tavrel issues dispatch --label agent::ready --dry-run"));
  if (args.max == 0 || args.concurrent == 0) return fail(exit_code::kUsage, "--max and --concurrent must be at least 1");
  const std::string_view backend = env.get("TAVREL_DISPATCH_BACKEND").value_or("");
  if (!backend.empty() && backend != "herdr") return fail(exit_code::kUsage, "headless author requires Linux");
  return {};
}

std::expected<DispatchSetup, CommandError> prepare_dispatch_setup(const Env& env,
                                                                  const std::filesystem::path& config_dir,
                                                                  const DispatchArgs& args) {
  DispatchSetup setup;
  // A kill switch is only recorded here; the remaining settings are still worked out.
  setup.kill_switch = check_kill_switch(env);
  setup.gitlab_host = TAVREL_TRY(resolve_gitlab_host(env, config_dir));
  setup.gitlab_url = gitlab_base_url(env, setup.gitlab_host);
  // An explicit --agent wins even when empty, and the parser then refuses it; only a missing
  // option falls back to the variable and then to claude.
  const std::string agent = args.agent ? *args.agent : setup_env_text(env, "TAVREL_DEFAULT_AGENT").value_or("claude");
  auto kinds = parse_agent_preference(agent);
  if (!kinds) return fail(exit_code::kUsage, std::move(kinds.error()));
  setup.author_kinds = std::move(*kinds);
  setup.author_kind = setup.author_kinds.front();
  // Among several vendors only a claude author goes through the gateway.
  auto gateway = TAVREL_TRY(gateway_for_agent_run(env, args.gateway, args.gateway_model, setup.author_kinds.size() > 1,
                                                  setup.author_kind));
  if (gateway) setup.gateway_model = std::move(gateway->model);
  setup.author_model = author_model_for(env, setup.author_kind);
  auto routes = load_routes(env.get("TAVREL_DISPATCH_ROUTES"));
  if (!routes) return fail(exit_code::kUsage, std::move(routes.error()));
  setup.routes = std::move(*routes);
  // Leaves setup.reviewer unset for "auto", so a value there is a vendor named on the command
  // line.
  if (args.reviewer && *args.reviewer != "auto") setup.reviewer = args.reviewer;
  if (args.reviewer_model) TAVREL_TRY_VOID(check_reviewer_model(env, args, setup.author_kinds));
  // Repeats are already gone, so "claude,claude" counts as one kind.
  setup.several_kinds = setup.author_kinds.size() >= 2;
  return setup;
}

}  // namespace tavrel
