/*
 * Sends one request to the fleet API and turns its JSON answer into command output. Reads hand the
 * answer back whole, while the change functions share one helper that warns of YAML problems and
 * then lets a reader decide whether the answer shows a change. An inspection ends on a usage
 * problem before a client is loaded; otherwise it loads the client, picks the road by the
 * request's variant type and passes the answer to the text callback. Errors on the way return to
 * the caller unreported.
 */
#include "cli/src/services/machine/fleet_requests.hpp"

#include "cli/src/services/machine/machine_client.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

namespace {

// A member of another type gets the fallback as well, since get<std::string> would throw on it.
std::string text_member(const nlohmann::json& problem, const char* key, const char* fallback) {
  auto it = problem.find(key);
  return it != problem.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

std::string inspection_text(const nlohmann::json& answer, InspectionTextForm form) {
  if (form == InspectionTextForm::kPretty) {
    try {
      return answer.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
    } catch (const nlohmann::json::exception&) {
      // A strict dump throws on text that is not valid UTF-8; the result is then empty, without
      // even the line break.
      return {};
    }
  }
  if (answer.is_null()) return "-";
  if (answer.is_string()) return answer.get<std::string>();
  // Invalid UTF-8 becomes the replacement character here, so this form still gives text where the
  // pretty one gives none.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_yaml_problems(Output& out, const nlohmann::json& answer) {
  if (!answer.is_object()) return;
  auto problems = answer.find("problems");
  if (problems == answer.end() || !problems->is_array()) return;
  for (const auto& problem : *problems) {
    if (!problem.is_object()) {
      // An element that is not an object still gets its warning, so the number of warnings matches
      // the number of problems.
      out.emit_warning("<unknown>: unreadable YAML");
      continue;
    }
    const std::string path = text_member(problem, "path", "<unknown>");
    const std::string message = text_member(problem, "message", "unreadable YAML");
    std::optional<std::uint64_t> line;
    if (auto it = problem.find("line"); it != problem.end()) {
      if (it->is_number_unsigned()) line = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) line = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    out.emit_warning(line ? path + ":" + std::to_string(*line) + ": " + message : path + ": " + message);
  }
}

std::expected<PortalClient, CommandError> load_apps_identity(const Env& env,
                                                             const std::filesystem::path& config_dir,
                                                             PortalHost host, Output* out) {
  // There are three results: an error returns at once, a client is used, and an empty value means
  // that no identity is configured. Only the empty value reaches the person's client below, so a
  // broken credentials file cannot quietly switch who is asking.
  auto machine = TAVREL_TRY(machine_portal_client(env, config_dir, "TAVREL_APPS_CREDENTIALS",
                                                  "applications identity", host, out));
  if (machine) return std::move(*machine);
  return portal_client(config_dir, env, host);
}

namespace {

// The change sent through the portal's change road, its answer warned of and then read by `read`.
template <class Read>
auto fleet_change(PortalClient& client, const FleetChange& change, const RefusalAdjuster& adjust_refusal,
                  Output* problems, Read&& read) {
  // The warnings come first because read takes the answer by move and may turn it into an error;
  // the YAML problems are shown either way.
  return send_portal_change_read_by(client, {change.method, change.path, change.body, adjust_refusal},
                                    [&](nlohmann::json answer) {
                                      if (problems) report_yaml_problems(*problems, answer);
                                      return read(std::move(answer));
                                    });
}

}  // namespace

std::expected<nlohmann::json, CommandError> read_fleet_portal(PortalClient& client, const PortalRead& read,
                                                              const RefusalAdjuster& adjust_refusal, Output* problems) {
  nlohmann::json answer = TAVREL_TRY(send_portal_read(client, read, adjust_refusal));
  if (problems) report_yaml_problems(*problems, answer);
  return answer;
}

std::expected<ChangeAnswer, CommandError> send_fleet_change(PortalClient& client, const FleetChange& change,
                                                            const ChangeMember& said,
                                                            const RefusalAdjuster& adjust_refusal, Output* problems) {
  return fleet_change(client, change, adjust_refusal, problems,
                      [&](nlohmann::json answer) { return ChangeAnswer::read(std::move(answer), change.path, said); });
}

std::expected<std::optional<ChangeAnswer>, CommandError> send_fleet_change_or_none(
    PortalClient& client, const FleetChange& change, const ChangeMember& said, const RefusalAdjuster& adjust_refusal,
    Output* problems) {
  // The lambda spells out its return type because its two returns differ, an empty optional and
  // the result of ChangeAnswer::read.
  return fleet_change(client, change, adjust_refusal, problems,
                      [&](nlohmann::json answer) -> std::expected<std::optional<ChangeAnswer>, CommandError> {
                        // Null has to be caught before the reader, which demands the member said.
                        if (answer.is_null()) return std::optional<ChangeAnswer>{};
                        return ChangeAnswer::read(std::move(answer), change.path, said);
                      });
}

std::expected<ShownChange, CommandError> send_fleet_change_shown_whole(PortalClient& client, const FleetChange& change,
                                                                       const RefusalAdjuster& adjust_refusal,
                                                                       Output* problems) {
  return fleet_change(client, change, adjust_refusal, problems, [&](nlohmann::json answer) {
    return ShownChange::read(std::move(answer), change.path);
  });
}

Outcome inspect_fleet_request(Output& out, const Env& env, const std::filesystem::path& config_dir,
                              PortalHost host, const InspectionRequest& request, InspectionTextForm form) {
  return inspect_fleet_request(out, env, config_dir, host, request,
                               [form](const nlohmann::json& answer) { return inspection_text(answer, form); });
}

Outcome inspect_fleet_request(Output& out, const Env& env, const std::filesystem::path& config_dir,
                              PortalHost host, const InspectionRequest& request,
                              const std::function<std::string(const nlohmann::json&)>& text) {
  // This failure is reported here and comes back as an exit code, unlike the errors below, so a
  // caller must not report it again.
  if (const auto* problem = std::get_if<InspectionUsageProblem>(&request))
    return report_failure(out, new_command_error(exit_code::kUsage, problem->message));

  const auto& portal = std::get<InspectionPortalRequest>(request);
  auto client = TAVREL_TRY(load_apps_identity(env, config_dir, host, &out));
  // A read may answer nothing; a change that says nothing has not said it was made.
  if (const auto* read = std::get_if<PortalRead>(&portal.request)) {
    const nlohmann::json answer = TAVREL_TRY(read_fleet_portal(client, *read, portal.adjust_refusal, &out));
    // The human text is built on each success, whichever form out writes.
    return out.emit_result(answer, text(answer));
  }
  const ShownChange made = TAVREL_TRY(
      send_fleet_change_shown_whole(client, std::get<FleetChange>(portal.request), portal.adjust_refusal, &out));
  return made.emit(out, text(made.whole()));
}

}  // namespace tavrel
