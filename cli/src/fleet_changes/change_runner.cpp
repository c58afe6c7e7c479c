// The change runner: the request of each case, the local checks before any identity, one call
// of the fleet API with the fleet's reading of refusals, the YAML problems as warnings and the
// answer as the result.

#include <type_traits>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/fleet_changes/fleet_changes.hpp"
#include "cli/src/services/fleet_view/fleet_change_text.hpp"
#include "cli/src/services/fleet_view/fleet_refusal.hpp"
#include "cli/src/services/machine/fleet_requests.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal_events/portal_events.hpp"

namespace tavrel::fleet_changes {

namespace {

using nlohmann::json;
using Word = ChangeCommand::Word;

// The rest joins the pattern before the placeholder is filled, so it must be fixed text with no
// braces of its own. With env `lab` and rest `/plan` the path is /api/fleet/environments/lab/plan.
std::expected<std::string, CommandError> environment_path(const std::string& env, std::string_view rest = "") {
  return request_path("/api/fleet/environments/{}" + std::string(rest), {{env, "environment"}});
}

// A change asked for, approved, rejected, cancelled, retried or moved is said by the state its
// answer gives it; a machine asked for, by its name.
const ChangeMember kChangeStateSaid{{"state"}, SaidKind::kText};
const ChangeMember kMachineSaid{{"machine"}, SaidKind::kText};

// Wraps a path as a read. The alternative chosen here is what run_fleet_change later looks at to
// decide between reading an answer and sending a change.
FleetPortalRequest get(std::string path) { return {PortalRead::get(std::move(path))}; }
// Wraps a path as a change, together with the member of the answer that tells its result. Without
// a body argument none is attached, as for approve, cancel and retry.
FleetPortalRequest post(std::string path, std::optional<json> body = std::nullopt,
                        const ChangeMember& said = kChangeStateSaid) {
  return {SaidFleetChange{{ChangeMethod::kPost, std::move(path), std::move(body)}, said}};
}

// Builds the one call that a change word needs. An empty optional inside a good result is not a
// failure: it says that show was asked to follow, which is an event stream and not a single
// request.
std::expected<std::optional<FleetPortalRequest>, CommandError> change_request(const ChangeCommand& c) {
  // The words without a change id are dealt with first, because the path built after this switch
  // needs ref.id, which request and list leave empty.
  switch (c.word) {
    case Word::kRequest: {
      json body = build_fleet_plan_request(c.change);
      // Without a time the body carries no `when` key at all; a null is not sent in its place.
      if (auto when = change_when_value(c.when)) body["when"] = std::move(*when);
      return post(TAVREL_TRY(environment_path(c.change.env, "/changes")), std::move(body));
    }
    case Word::kList:
      return get(TAVREL_TRY(environment_path(c.ref.env, "/changes")));
    default:
      break;
  }
  const std::string path = TAVREL_TRY(fleet_change_path(c.ref));
  switch (c.word) {
    // Both have returned from the first switch. They are named again because this switch has no
    // default.
    case Word::kRequest:
    case Word::kList:
      break;
    case Word::kShow:
      if (c.follow) return std::nullopt;
      return get(path);
    case Word::kProcess:
      return get(path + "/process");
    case Word::kApprove: {
      FleetPortalRequest request = post(path + "/approve");
      // Marks the request so that run_fleet_change explains a refusal in the words meant for
      // approvals.
      request.approve = true;
      return request;
    }
    case Word::kReject:
      return post(path + "/reject", json{{"reason", c.reason}});
    case Word::kCancel:
      return post(path + "/cancel");
    case Word::kRetry:
      return post(path + "/retry");
    case Word::kMove:
      // The parser made sure that one of three times was given, so no value here means --now. The
      // body's `when` is then "now"; for --next-window it is "next_window", and for `--at T` an
      // object with `at` set to T.
      return post(path + "/move", json{{"when", change_when_value(c.when).value_or(json("now"))}});
  }
  return std::nullopt;
}

// The arguments a change names, checked before anything else: none for the other cases.
std::optional<CommandError> check_arguments(const FleetRequest& request) {
  // Plan and change request go through the same check, so arguments refused for one are refused
  // for the other.
  if (const auto* plan = std::get_if<Plan>(&request)) return parse_fleet_plan_args(plan->change);
  if (const auto* change = std::get_if<Change>(&request); change && change->command.word == Word::kRequest)
    return parse_fleet_plan_args(change->command.change);
  return std::nullopt;
}

// Follows the change's event stream: a line per step as it arrives, the change text at its end,
// exit 0 when it ended done and 1 otherwise, with no result record.
Outcome follow_change(PortalClient& client, const ChangeRef& ref, Output& out) {
  // Sets up the follow and leaves the reading of the stream to follow_portal_events. The callback
  // keeps no state between events, so each line depends on its own event alone.
  PortalEventFollow follow;
  follow.path = TAVREL_TRY(fleet_change_path(ref)) + "/events";
  follow.events = {"progress", "end"};
  follow.on_event = [](const StreamEvent& event, bool json_mode) {
    FollowOutcome outcome = follow_fleet_change(event.event, event.data, json_mode);
    FollowStep step;
    if (outcome.text) {
      step.text = std::move(*outcome.text);
      // follow_fleet_change strips the end of its text, so this is the one line feed that closes a
      // step.
      step.text += '\n';
    }
    // A step carries an exit code only when the change has ended. A progress step leaves it unset,
    // so that it cannot be taken for the end.
    if (outcome.ended) step.exit_code = outcome.exit_code;
    return step;
  };
  follow.unfinished_message = "the stream ended before the change did";
  follow.unfinished_next = shown_command_with_values({"tavrel", "fleet", "change", "show"}, {ref.env, ref.id});
  follow.adjust_refusal = explain_fleet_refusal;
  return follow_portal_events(client, out, follow);
}

}  // namespace

std::expected<void, CommandError> check_fleet_segment(std::string_view value, std::string_view what, bool pieces) {
  return check_path_value({value, what, pieces});
}

// Used for the single requests and, with /events added, for the stream. For environment `lab` and
// id `42` it gives /api/fleet/environments/lab/changes/42.
std::expected<std::string, CommandError> fleet_change_path(const ChangeRef& ref) {
  return request_path("/api/fleet/environments/{}/changes/{}", {{ref.env, "environment"}, {ref.id, "change id"}});
}

// No value means that no time was named, and the callers differ in what they make of it: request
// leaves the key out, move sends "now". Were both fields set, the exact time would win.
std::optional<json> change_when_value(const WhenArgs& when) {
  if (when.at) return json{{"at", *when.at}};
  if (when.next_window) return json("next_window");
  return std::nullopt;
}

// Builds the request without a client and sends nothing. The last branch is meant for Change:
// another alternative added to FleetRequest without a branch of its own would land there and fail
// to compile unless it had a matching command member.
std::expected<std::optional<FleetPortalRequest>, CommandError> prepare_fleet_request(const FleetRequest& request) {
  return std::visit(
      [](const auto& r) -> std::expected<std::optional<FleetPortalRequest>, CommandError> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, EnvironmentList>) return get("/api/fleet/environments");
        else if constexpr (std::is_same_v<T, LabMachines>) return get("/api/fleet/environments/lab/machines");
        else if constexpr (std::is_same_v<T, LabMachineCreate>)
          return post("/api/fleet/environments/lab/machines", json{{"machine", r.machine}}, kMachineSaid);
        else if constexpr (std::is_same_v<T, EnvironmentDetail>) return get(TAVREL_TRY(environment_path(r.env)));
        else if constexpr (std::is_same_v<T, VersionList>)
          return get(TAVREL_TRY(request_path("/api/fleet/environments/{}/applications/{}/versions",
                                             {{r.env, "environment"}, {r.application, "application"}})));
        else if constexpr (std::is_same_v<T, Plan>)
          return FleetPortalRequest{
              // A plan sends a body but changes nothing, so it is a read that asks with one. That
              // keeps it off the path of sent changes in run_fleet_change.
              PortalRead::asked(TAVREL_TRY(environment_path(r.change.env, "/plan")), build_fleet_plan_request(r.change))};
        else
          return change_request(r.command);
      },
      request);
}

// Turns one event into what the follow prints. Names other than progress and end give an empty
// outcome: no text and not ended.
FollowOutcome follow_fleet_change(const std::string& name, const std::string& data, bool json_mode) {
  FollowOutcome outcome;
  if (name != "progress" && name != "end") return outcome;
  // Each text becomes one step of lines that the follow ends with its own line feed.
  auto trim_end = [](std::string text) {
    text.resize(trim_trailing_ascii_space(text).size());
    return text;
  };
  // A stream carries thousands of steps: the plain ones are read without building their JSON.
  if (name == "progress") {
    // The quick reader may decline a record by returning nothing, and the full JSON path below
    // then takes it.
    if (auto line = json_mode ? plain_fleet_progress_record(data) : plain_fleet_progress_line(data)) {
      outcome.text = trim_end(std::move(*line));
      return outcome;
    }
  }
  // Data that cannot be read becomes null instead of an error, so one bad progress record does not
  // stop the follow.
  const json value = event_data_json(data, UnreadableEventData::kNull);
  if (name == "progress") {
    outcome.text = json_mode ? dump_record(json{{"progress", value}}) : trim_end(fleet_progress_line(value));
    return outcome;
  }
  outcome.ended = true;
  const auto state = value.is_object() ? value.find("state") : value.end();
  // Only the exact state "done" gives 0. Another state, a missing one, or an end whose data could
  // not be read gives 1, so a script does not take an unclear end for success.
  outcome.exit_code = value.is_object() && state != value.end() && *state == "done" ? 0 : 1;
  outcome.text = json_mode ? dump_record(json{{"change", value}}) : trim_end(render_fleet_change(value));
  return outcome;
}

// The order matters: arguments are checked before the identity is loaded, so a mistake in them is
// reported even where no identity could be. The request is then prepared in full before anything
// is sent.
Outcome run_fleet_change(const FleetRequest& request, RunContext& ctx) {
  if (auto refused = check_arguments(request)) return fail(std::move(*refused));
  auto client = TAVREL_TRY(load_apps_identity(ctx.env, ctx.config_dir, PortalHost{ctx.services.clock, ctx.services.http}, &ctx.out));
  std::optional<FleetPortalRequest> prepared = TAVREL_TRY(prepare_fleet_request(request));
  // Nothing prepared means show with --follow, which only a Change can produce, so the std::get
  // below finds its alternative.
  if (!prepared) {
    const ChangeRef& ref = std::get<Change>(request).command.ref;
    return follow_change(client, ref, ctx.out);
  }
  const RefusalAdjuster reword = prepared->approve ? RefusalAdjuster(explain_approve_refusal) : RefusalAdjuster(explain_fleet_refusal);
  if (const auto* change = std::get_if<SaidFleetChange>(&prepared->sent)) {
    const ChangeAnswer made = TAVREL_TRY(send_fleet_change(client, change->change, change->said, reword, &ctx.out));
    // The answer to a created machine is not a change, so it is shown by its compact text and not
    // by the change renderer.
    if (std::holds_alternative<LabMachineCreate>(request)) return made.emit(ctx.out, made.compact_text());
    return made.emit(ctx.out, render_fleet_change_answer(made));
  }
  const json body = TAVREL_TRY(read_fleet_portal(client, std::get<PortalRead>(prepared->sent), reword, &ctx.out));
  return ctx.out.emit_result(body, render_fleet_environments(request, body));
}

}  // namespace tavrel::fleet_changes
