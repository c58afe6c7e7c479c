/*
 * Decides which agents review a change, with which model and through which lens, or explains why
 * no plan can be made. Planning gathers the startable kinds, usable vendors, route and quotas,
 * then passes them as one input to the slot planner, which picks a kind of another vendor than the
 * author's or, under a restricted policy, falls back to the author's own vendor on a different
 * model. Quotas are tried as a limit first and then lifted, which separates a plan that must wait
 * from one that is blocked. A route is applied last, to slots already made. The usable vendors are
 * cached in the pass under its lock, so the rounds of one pass share them.
 */
#include "cli/src/issues/review/review_slots.hpp"

#include <algorithm>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

// The order decides which kind wins when several fit, whatever order the candidates come in.
constexpr std::string_view kReviewerPreference[] = {"codex", "gemini", "claude"};

bool lists_kind(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

std::string kinds_joined(const std::vector<std::string>& list) { return join_texts(list, ", "); }

// The route starts empty here; `plan_reviewer_slots` fills it in once the slots are known.
ReviewerSlot make_reviewer_slot(std::string_view kind, const SlotPlanInput& input, std::string label, Lens lens) {
  return ReviewerSlot{std::string(kind), reviewer_model_choice(kind, input.requested_model, input.author_model),
                      std::move(label), std::nullopt, lens};
}

// The first kind of the preference order, then of the candidates, that `fits`.
template <typename Fits>
std::optional<std::string> first_kind(const std::vector<std::string>& candidates, Fits fits) {
  // With candidates gemini and codex and both fitting, codex wins although it is listed second.
  // Kinds outside the preference list get their turn only in the second loop, in the candidates'
  // own order.
  for (const std::string_view kind : kReviewerPreference)
    if (lists_kind(candidates, kind) && fits(kind)) return std::string(kind);
  for (const std::string& kind : candidates)
    if (fits(kind)) return kind;
  return std::nullopt;
}

// Review by the author's own vendor is allowed only on a model proven to differ from the author's.
// Each check rules out one way in which that cannot be shown, and the order decides which reason
// the user reads.
std::expected<std::vector<ReviewerSlot>, std::string> same_vendor_fallback(const std::vector<std::string>& candidates,
                                                                           const SlotPlanInput& input) {
  const std::string& author = input.author_kind;
  const ModelChoice model = reviewer_model_choice(author, input.requested_model, input.author_model);
  // Kinds other than codex and claude get no selectable model from `reviewer_model_choice`, so
  // they always stop here.
  if (!model.model)
    return std::unexpected("no other vendor has a session here, and same-vendor review needs a model that can be chosen: " +
                           author + " has none");
  if (!lists_kind(candidates, author))
    return std::unexpected("no other vendor has a session here and " + author + " has none usable to review (kinds with one: " +
                           kinds_joined(candidates) + ")");
  // "default" does not say which model ran, so it cannot be compared with the reviewer's any more
  // than a missing name can.
  if (!input.author_model || *input.author_model == "default")
    return std::unexpected(std::string("same-vendor review needs the author's model, and its claim recorded none"));
  if (*input.author_model == model.name)
    return std::unexpected("same-vendor review needs another model than the author's (" + *input.author_model +
                           "), and the reviewer's is " + model.name);
  std::vector<ReviewerSlot> slots = {make_reviewer_slot(author, input, "review", Lens::kGeneral)};
  // Both seats run the same kind and model, so the lens is what sets the second review apart from
  // the first.
  if (input.required_approvals > 1) slots.push_back(make_reviewer_slot(author, input, "review2", Lens::kSecurityScope));
  return slots;
}

// The lock is held just for reading and storing. Two callers that both find the cache empty each
// compute the list, and the later store stays. An empty result is cached too and is not computed
// again.
std::vector<std::string> usable_vendors_of_pass(ReviewPlanPass& pass) {
  {
    std::lock_guard lock(pass.vendor_lock);
    if (pass.vendor_cache) return *pass.vendor_cache;
  }
  // Computed outside the lock: the sign-in checks behind it may take seconds.
  std::vector<std::string> vendors = pass.compute_usable_vendors ? pass.compute_usable_vendors() : std::vector<std::string>{};
  std::lock_guard lock(pass.vendor_lock);
  pass.vendor_cache = vendors;
  return vendors;
}

}  // namespace

// The two unknowns are treated differently: a reviewer without a vendor is refused, as its
// independence cannot be shown, while an author without one counts as different from any known
// reviewer.
bool is_other_vendor(std::string_view author_kind, std::string_view reviewer_kind) {
  const auto reviewer = resolve_agent_vendor(reviewer_kind);
  if (!reviewer) return false;
  const auto author = resolve_agent_vendor(author_kind);
  return !author || *author != *reviewer;
}

// The result follows `kVendorOrder`, not the order of the arguments, and holds a vendor once even
// when several of its kinds are startable. A vendor needs both a startable kind and a credential.
std::vector<std::string> usable_review_vendors(const std::vector<std::string>& startable_kinds,
                                               const std::vector<std::string>& credential_vendors) {
  std::vector<std::string> out;
  for (const std::string_view vendor : kVendorOrder) {
    const bool startable = std::ranges::any_of(startable_kinds, [&](const std::string& kind) {
      return resolve_agent_vendor(kind) == vendor;
    });
    if (startable && lists_kind(credential_vendors, vendor)) out.emplace_back(vendor);
  }
  return out;
}

// Keeps a claude reviewer off the author's model by switching between opus and sonnet. If the
// choice equals an author's sonnet model, the result is "opus"; if it equals an opus one, the
// result is "sonnet".
std::string claude_reviewer_alias(const std::optional<std::string>& requested,
                                  const std::optional<std::string>& author_model) {
  const ModelChoice choice = claude_model_choice("claude", requested, "opus");
  const bool author_opus = author_model && author_model->find("opus") != std::string::npos;
  if (author_model && choice.name == *author_model) return author_opus ? "sonnet" : "opus";
  // Catches opus names that differ only in spelling: an author on "claude-opus-4" and a choice
  // named "claude-opus" are unequal as text, yet still one family.
  if (author_opus && choice.name.find("opus") != std::string::npos) return "sonnet";
  return choice.model.value_or("opus");
}

// Only claude takes the author's model into account. Kinds other than codex and claude ignore the
// request and report the name "default".
ModelChoice reviewer_model_choice(std::string_view kind, const std::optional<std::string>& requested,
                                  const std::optional<std::string>& author_model) {
  if (kind == "codex") return codex_model_choice(kind, requested);
  if (kind == "claude") return claude_model_choice(kind, claude_reviewer_alias(requested, author_model), "opus");
  return ModelChoice{"default", std::nullopt, std::nullopt};
}

// Reduces a full model name to its family, so "claude-3-5-sonnet" and "claude-sonnet-4" both
// become "claude-sonnet". Other text passes unchanged if it is a safe name, and anything else
// gives nothing.
std::optional<std::string> normalize_claude_model(std::string_view text) {
  if (text.size() > 6 && text.starts_with("claude-"))
    for (const std::string_view part : split_at(text, '-'))
      if (part == "opus" || part == "sonnet" || part == "haiku") return "claude-" + std::string(part);
  if (is_safe_name(text)) return std::string(text);
  return std::nullopt;
}

// A requested kind is either accepted or refused, never replaced by another. The checks go from
// the general to the local: known vendor, other vendor than the author's, then startable here.
std::expected<std::string, std::string> choose_reviewer_kind(std::string_view author_kind,
                                                             const std::optional<std::string>& requested,
                                                             const std::vector<std::string>& candidates) {
  const std::string author(author_kind);
  if (requested) {
    if (!resolve_agent_vendor(*requested))
      return std::unexpected("reviewer kind " + *requested +
                             " has no reviewer identity: no direct provider attribution (kinds with one: claude, codex, gemini)");
    if (!is_other_vendor(author_kind, *requested))
      return std::unexpected("the reviewer must be of another vendor than the author's (" + author + "), and --reviewer is " +
                             *requested);
    if (!lists_kind(candidates, *requested))
      return std::unexpected("reviewer kind " + *requested + " is not startable here (kinds: " + kinds_joined(candidates) + ")");
    return *requested;
  }
  if (auto kind = first_kind(candidates, [&](std::string_view k) { return is_other_vendor(author_kind, k); })) return *kind;
  return std::unexpected("no startable agent kind of another vendor than the author's (" + author +
                         ") to review (kinds: " + kinds_joined(candidates) + ")");
}

// Trusts the caller on `kept_kind`: neither its vendor nor its presence among the candidates is
// checked here, so it must already have passed `kept_for`.
std::expected<std::vector<ReviewerSlot>, std::string> plan_slot_set(const std::optional<std::string>& kept_kind,
                                                                    const SlotPlanInput& input) {
  // This path gives a single seat whatever number of approvals is required, and it skips the
  // candidate filter below.
  if (kept_kind && input.reviewer_policy == kPolicyTierZeroOnly)
    return std::vector<ReviewerSlot>{make_reviewer_slot(*kept_kind, input, "review", Lens::kGeneral)};
  // The low bit of the policy limits candidates to kinds whose vendor is usable. A kind without a
  // vendor is dropped then, but stays a candidate when the bit is clear.
  const bool restricted = (input.reviewer_policy & 1) != 0;
  std::vector<std::string> candidates;
  for (const std::string& kind : input.manifest_kinds) {
    const auto vendor = resolve_agent_vendor(kind);
    if (!restricted || (vendor && lists_kind(input.usable_vendors, *vendor))) candidates.push_back(kind);
  }
  const auto chosen = choose_reviewer_kind(input.author_kind, input.requested_kind, candidates);
  if (!chosen) {
    // The fallback is open when no reviewer was asked for, or when the request names the author's
    // own kind. A request for any other kind keeps its own refusal, so the user's choice is not
    // quietly swapped.
    if (restricted && (!input.requested_kind || *input.requested_kind == input.author_kind))
      return same_vendor_fallback(candidates, input);
    return std::unexpected(chosen.error());
  }
  std::vector<ReviewerSlot> slots = {make_reviewer_slot(*chosen, input, "review", Lens::kGeneral)};
  if (input.required_approvals > 1) {
    // The second seat must differ in vendor from both the author and the first seat. For a claude
    // author with all three preferred kinds available, codex takes the first and gemini the
    // second. Without such a kind the plan keeps one seat.
    const auto second = first_kind(candidates, [&](std::string_view kind) {
      return is_other_vendor(input.author_kind, kind) && is_other_vendor(*chosen, kind);
    });
    if (second) slots.push_back(make_reviewer_slot(*second, input, "review2", Lens::kGeneral));
  }
  return slots;
}

std::expected<SlotPlan, PlanRefusal> plan_reviewer_slots(ReviewPlanPass& pass, const SlotRoundContext& round) {
  const auto blocked = [](std::string text) { return std::unexpected(PlanRefusal{PlanRefusal::Kind::kBlocked, std::move(text)}); };
  const std::vector<std::string> manifest_kinds = list_agent_kinds(round.env);
  // Without the session check the list stays empty, and a policy with the low bit set then admits
  // no candidate.
  const std::vector<std::string> usable = round.check_vendor_sessions ? usable_vendors_of_pass(pass) : std::vector<std::string>{};

  std::optional<RouteChoice> route;
  if (pass.routes) {
    auto found = route_model(*pass.routes, RouteRole::kReviewer, round.tier, round.labels);
    if (!found) return blocked(found.error());
    route = *found;
  }
  // The model comes from the route first, then from the pass, and from the environment only when
  // neither names one.
  std::optional<std::string> requested_model = route ? std::optional(route->model) : pass.requested_model;
  if (!requested_model)
    if (auto value = round.env.get_nonempty("TAVREL_DISPATCH_REVIEW_MODEL")) requested_model = std::string(*value);

  SlotPlanInput input{round.author_kind, manifest_kinds,       usable, round.author_model, pass.requested_kind,
                      round.required_approvals, requested_model, pass.reviewer_policy};
  // A kind kept from before survives only if it is still of another vendor than the author's and
  // in the given list. The list is a parameter because the same question is asked once with quota
  // limits and once without.
  const auto kept_for = [&](const std::vector<std::string>& kinds) -> std::optional<std::string> {
    if (round.kept_kind && is_other_vendor(round.author_kind, *round.kept_kind) && lists_kind(kinds, *round.kept_kind))
      return round.kept_kind;
    return std::nullopt;
  };

  SlotPlan plan;
  // Quotas steer only a free choice. A kind the user asked for is planned from the full lists,
  // even if it is out of quota.
  if (!pass.requested_kind) {
    // A kind with no quota entry counts as having quota left.
    const auto out_of_quota = [&](std::string_view kind) {
      const auto it = pass.quotas.find(std::string(kind));
      return it != pass.quotas.end() && it->second.out_of_quota;
    };
    std::vector<std::string> kinds_with_quota, kinds_without, vendors_with_quota;
    for (const std::string& kind : manifest_kinds) (out_of_quota(kind) ? kinds_without : kinds_with_quota).push_back(kind);
    // One kind out of quota takes its whole vendor out of the list, even if another kind of that
    // vendor has no such mark.
    for (const std::string& vendor : usable) {
      const bool vendor_out = std::ranges::any_of(pass.quotas, [&](const auto& entry) {
        return entry.second.out_of_quota && resolve_agent_vendor(entry.first) == vendor;
      });
      if (!vendor_out) vendors_with_quota.push_back(vendor);
    }
    SlotPlanInput restricted = input;
    restricted.manifest_kinds = kinds_with_quota;
    restricted.usable_vendors = vendors_with_quota;
    auto slots = plan_slot_set(kept_for(kinds_with_quota), restricted);
    if (!slots) {
      // With no startable kind out of quota there is nothing whose return could help, so the
      // refusal is final.
      if (kinds_without.empty()) return blocked(slots.error());
      // Planning again without quota limits tells the two refusals apart: if this fails too,
      // waiting would not help and the plan is blocked; if it works, the missing quota is what
      // stands in the way and the review waits.
      auto unrestricted = plan_slot_set(kept_for(manifest_kinds), input);
      if (!unrestricted) return blocked(unrestricted.error());
      // Takes the soonest known reset, as one returning kind may be enough. Resets at 500, 300 and
      // unknown give 300; if none is known, the message leaves the time out.
      std::optional<std::uint64_t> earliest;
      for (const std::string& kind : kinds_without)
        if (const auto reset = pass.quotas.at(kind).resets_at; reset && (!earliest || *reset < *earliest)) earliest = reset;
      std::string until = earliest ? " until " + format_utc_timestamp(static_cast<std::int64_t>(*earliest)) : "";
      return std::unexpected(PlanRefusal{PlanRefusal::Kind::kWaiting,
                                         "no_vendor_with_quota: reviewers of " + kinds_joined(kinds_without) + " are out of quota" +
                                             until + ", and without them " + slots.error() + "; the review waits"});
    }
    plan.slots = std::move(*slots);
    // Reports the vendors that planning really used, so those out of quota are absent, unlike in
    // the branch for a requested kind.
    plan.vendors = std::move(vendors_with_quota);
  } else {
    auto slots = plan_slot_set(kept_for(manifest_kinds), input);
    if (!slots) return blocked(slots.error());
    plan.slots = std::move(*slots);
    plan.vendors = usable;
  }

  // The route's effort and name are put on claude seats only; seats of other kinds pass through
  // without them.
  if (route) {
    const ModelChoice routed = claude_model_choice("claude", route->model, "opus");
    for (ReviewerSlot& slot : plan.slots) {
      if (slot.kind != "claude") continue;
      // The names differ when the rule against reviewing on the author's model has moved the seat
      // elsewhere. A route to opus with an opus author yields a sonnet seat, and the plan is
      // refused instead of running on a model the route did not name.
      if (slot.model.name != routed.name)
        return blocked("route " + markdown_code(route->route) + " asks for the reviewer model " + routed.name +
                       ", but a same-vendor reviewer must differ from the author's (" +
                       round.author_model.value_or("unknown") + ") and would run on " + slot.model.name +
                       ": change the route policy");
      slot.model.effort = route->reasoning;
      slot.route = route->route;
    }
  }
  return plan;
}

// An empty result means the option is acceptable, which includes not giving it. This checks only
// that the kind can start; the vendor rules are applied later, in `choose_reviewer_kind`.
std::optional<CommandError> validate_reviewer_option(const std::optional<std::string>& requested, const Env& env) {
  if (!requested || lists_kind(list_agent_kinds(env), *requested)) return std::nullopt;
  return with_next_hint(new_command_error(exit_code::kUsage, "--reviewer \"" + *requested + "\": not an agent kind startable here"),
                        "tavrel agents status");
}

// Negative times are raised to 0 before formatting, so -5 prints the same as 0.
std::string format_utc_timestamp(std::int64_t seconds) { return format_signed_unix_time(std::max<std::int64_t>(seconds, 0)); }

}  // namespace tavrel
