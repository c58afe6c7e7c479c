// The refusal texts of the fleet commands and the build-step line of `recipes follow`.

#include "cli/src/services/fleet_view/fleet_refusal.hpp"
#include "cli/src/base/text/quoted.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kPickInsideWindow =
    "tavrel fleet calendar <env> shows its windows: pick a time inside one, or --next-window";
constexpr std::string_view kPlanAgain = "plan again and request it again";

// Searched from the front for an exact match. The row count is part of the type: one row too many
// does not compile, but one too few leaves a last pair of empty strings, which an empty code would
// match and so wipe the hint. Change the 17 together with the rows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kRefusalHints{{
    {"blocked", "fix each blocker (its `fix` says how), then plan again"},
    {"plan_changed", kPlanAgain},
    {"expired", kPlanAgain},
    {"same_person", "ask another operator or an admin to approve it"},
    {"not_approver", "ask one of this environment's approvers"},
    {"wrong_state", "tavrel fleet change show <env> <id>"},
    {"reaching_servers", "it already reaches the servers: once it ends, request the previous version to undo it"},
    {"unknown_environment", "tavrel fleet envs"},
    {"unknown_change", "tavrel fleet change list <env>"},
    {"outside_window", kPickInsideWindow},
    {"no_windows", kPickInsideWindow},
    {"frozen", "tavrel fleet calendar <env> shows its freezes: pick a time after it"},
    {"bad_time", "times are RFC 3339 (2026-12-12T02:00:00+01:00), at most 90 days ahead"},
    {"bad_request", "see `tavrel fleet plan --help` for the arguments of each kind"},
    {"no_approvers", "an admin names this environment's approvers (PORTAL_FLEET_APPROVERS) first"},
    {"one_server", "retire, unretire and forget take one server: one change per server"},
    {"forbidden",
     "ask an operator or an admin (an agent removes applications, retires and forgets servers in the lab only)"},
}};

// The pointer leads into `object` and holds only while that stays alive and unchanged. Null stands
// for both a missing member and one that is no string.
const std::string* string_member(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string member_text(const json& step, const char* name) {
  auto it = step.find(name);
  if (it == step.end() || it->is_null()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

CommandError explain_fleet_refusal(CommandError failure) {
  if (!failure.data || !failure.data->is_object()) return failure;
  // Refers into `failure.data`, so the data must not be replaced while it is in use; only
  // `message` and `next` are assigned below.
  const json& body = *failure.data;
  // The type decides, not the content: a `message` of 3 gives way to an `error` of "plan moved",
  // but an empty string as `message` is still taken. With neither, the failure keeps the message
  // it came with.
  if (const auto* message = string_member(body, "message")) {
    failure.message = one_line(*message);
  } else if (const auto* error = string_member(body, "error")) {
    failure.message = one_line(*error);
  }
  if (const auto* code = string_member(body, "code")) {
    // A code that is not in the table leaves the earlier hint in place.
    for (const auto& [known, hint] : kRefusalHints) {
      if (*code == known) {
        failure.next = std::string(hint);
        break;
      }
    }
  }
  return failure;
}

CommandError explain_approve_refusal(CommandError failure) {
  // Runs first, so a refusal such as `same_person` keeps the portal's sentence and its own hint,
  // and a failure with another exit code leaves with the general texts even when its code is
  // `forbidden`.
  failure = explain_fleet_refusal(std::move(failure));
  if (failure.code != exit_code::kRefused) return failure;
  const std::string* code =
      failure.data && failure.data->is_object() ? string_member(*failure.data, "code") : nullptr;
  // A code of null or a number counts as none, since `string_member` gives null for it. An empty
  // string is a code, so the texts stay as they are.
  if (code == nullptr || *code == "forbidden") {
    failure.message = "a person approves a fleet change on the portal's web page, never with the CLI's or an agent's token";
    failure.next = "open the change in the portal (Operate, the environment's changes) and approve it there";
  }
  return failure;
}

std::string recipe_step_line(const json& step) {
  if (!step.is_object()) return "- -";
  return member_text(step, "key") + " " + member_text(step, "status");
}

std::string recipe_building_line(const json& build) {
  std::string steps;
  if (build.is_object()) {
    auto it = build.find("steps");
    if (it != build.end() && it->is_array()) {
      for (const auto& step : *it) {
        // Testing the text instead of an index works because a step line is never empty: it holds
        // at least the space between key and status.
        if (!steps.empty()) steps += ", ";
        steps += recipe_step_line(step);
      }
    }
  }
  return "Merged; its installer is being built (" + steps + ").";
}

}  // namespace tavrel
