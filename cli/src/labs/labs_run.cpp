// The handlers of `labs` and `machines`: one portal request each, the answer as the data.

#include "cli/src/labs/labs.hpp"
#include "cli/src/labs/labs_text.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

namespace {

std::expected<PortalClient, CommandError> client_of(RunContext& ctx) {
  return portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
}

// A refusal in the portal's own words: its `error` and `next` win over the status's wording.
std::expected<nlohmann::json, CommandError> portal_json_read(PortalClient& client, std::string_view path) {
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) return fail(refine_portal_failure(std::move(answer.error())));
  return answer;
}

// An action on the person's own lab, or with `owner` on someone's. The reset guard comes before
// the sign-in, so that an unconfirmed reset is refused even without one.
Outcome act(const std::string& action, bool yes, const std::optional<std::string>& owner, RunContext& ctx) {
  if (auto guarded = require_yes_for_reset(action, yes); !guarded) return fail(std::move(guarded.error()));
  auto client = TAVREL_TRY(client_of(ctx));
  std::string path = "/api/labs/mine/actions";
  if (owner) path = TAVREL_TRY(request_path("/api/admin/labs/{}/actions", {{*owner, "owner"}}));
  // The lab after the action: its state says the action was taken.
  const ChangeAnswer answer = TAVREL_TRY(send_portal_change(
      client, {ChangeMethod::kPost, path, nlohmann::json{{"action", action}}, refine_portal_failure}, {{"state"}, SaidKind::kText}));
  return answer.emit(ctx.out, answer.shown(lab_line));
}

}  // namespace

Outcome run_labs(const LabsCommand& command, RunContext& ctx) {
  if (const auto* c = std::get_if<LabsAct>(&command)) {
    return act(c->action, c->yes, std::nullopt, ctx);
  }
  if (const auto* c = std::get_if<LabsAdminAct>(&command)) {
    return act(c->action, c->yes, c->owner, ctx);
  }
  auto client = TAVREL_TRY(client_of(ctx));
  if (std::holds_alternative<LabsMine>(command)) {
    auto answer = TAVREL_TRY(portal_json_read(client, "/api/labs/mine"));
    return ctx.out.emit_result(answer, lab_line(answer));
  }
  auto answer = TAVREL_TRY(portal_json_read(client, "/api/admin/labs"));
  std::string text;
  if (answer.is_array()) {
    for (const auto& lab : answer) text += lab_line(lab);
  }
  if (text.empty()) text = "no labs\n";
  return ctx.out.emit_result(nlohmann::json{{"labs", answer}}, text);
}

Outcome run_labs_command(const grammar::Matches& labs_matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_labs_command(labs_matches));
  return run_labs(command, ctx);
}

Outcome run_machines(const MachinesCommand& command, RunContext& ctx) {
  // The sign-in comes first: without one, even an ill-formed reference reports the sign-in.
  auto client = TAVREL_TRY(client_of(ctx));
  if (std::holds_alternative<MachinesLs>(command)) {
    auto answer = TAVREL_TRY(portal_json_read(client, "/api/machines"));
    return ctx.out.emit_result(nlohmann::json{{"machines", answer}}, machines_table(answer));
  }
  const auto& c = std::get<MachinesApps>(command);
  auto [project, name] = TAVREL_TRY(parse_machine_ref(c.machine));
  std::string path =
      TAVREL_TRY(request_path("/api/machines/{}/{}/apps", {{project, "machine project"}, {name, "machine name"}}));
  if (c.refresh) path += "?refresh=1";
  auto answer = TAVREL_TRY(portal_json_read(client, path));
  const nlohmann::json* cached = answer.is_object() && answer.contains("cached") ? &answer["cached"] : nullptr;
  const nlohmann::json* collected =
      answer.is_object() && answer.contains("collected_at") ? &answer["collected_at"] : nullptr;
  std::string text = one_line(c.machine) + " (collected " + json_value_text(collected) +
                     (cached && cached->is_boolean() && cached->get<bool>() ? ", cached" : "") + ")\n" +
                     pretty_json_line(answer);
  return ctx.out.emit_result(answer, text);
}

Outcome run_machines_command(const grammar::Matches& machines_matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_machines_command(machines_matches));
  return run_machines(command, ctx);
}

}  // namespace tavrel
