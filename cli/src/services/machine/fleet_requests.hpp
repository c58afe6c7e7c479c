#pragma once
// The fleet and apps commands that send one request to the portal's fleet API and show the
// answer as it came, with a warning for each YAML problem the portal found in it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

/// The calling command's arguments name nothing to inspect; the message says what is missing.
struct InspectionUsageProblem {
  std::string message;
};

/// A change of the fleet API: its method (never a text), its path and its body. How its answer
/// is read is the road it is sent by: shown whole by the inspection, or through the member that
/// says it was made (`send_fleet_change`).
struct FleetChange {
  ChangeMethod method;
  std::string path;
  std::optional<nlohmann::json> body;
};

/// One portal request whose answer is shown as it came: a read (a GET, or a POST that changes
/// nothing: a check, a plan), any answer shown; or a change, shown only when it shows a change
/// (`ShownChange`, which reads the fleet's refusal too). With the rewording of its refusal (the
/// fleet's own terms).
struct InspectionPortalRequest {
  std::variant<PortalRead, FleetChange> request;
  std::function<CommandError(CommandError)> adjust_refusal;
};

/// What a fleet command asks to inspect.
using InspectionRequest = std::variant<InspectionUsageProblem, InspectionPortalRequest>;

/// The human text of a success: `kCompact` writes null as "-", a text as itself and anything
/// else as one-line JSON; `kPretty` writes the JSON indented by two spaces and a line break.
enum class InspectionTextForm { kCompact, kPretty };

/// The human text of `answer` in `form`.
std::string inspection_text(const nlohmann::json& answer, InspectionTextForm form);

/// Emits one warning per element of the answer's `problems` array: "<path>:<line>: <message>",
/// or "<path>: <message>" without a whole line number of 0 or more.
void report_yaml_problems(Output& out, const nlohmann::json& answer);

/// The client for fleet calls: the applications identity of TAVREL_APPS_CREDENTIALS when that
/// names a file, else the person's portal client. A credentials file others may read gives its
/// warning on `out` when given.
std::expected<PortalClient, CommandError> load_apps_identity(const Env& env,
                                                             const std::filesystem::path& config_dir,
                                                             PortalHost host, Output* out = nullptr);

/// The roads of one request of the fleet and apps commands. A refusal, or an answer that is not
/// JSON, passes through `adjust_refusal` (when set); a 2xx answer with no body (a 204) is null;
/// with `problems` set, the YAML problems of a 2xx answer are warned there before it is read.
/// A read: its answer as it came.
std::expected<nlohmann::json, CommandError> read_fleet_portal(PortalClient& client, const PortalRead& read,
                                                              const RefusalAdjuster& adjust_refusal, Output* problems);
/// A change whose answer must carry `said` (`ChangeAnswer::read`).
std::expected<ChangeAnswer, CommandError> send_fleet_change(PortalClient& client, const FleetChange& change,
                                                            const ChangeMember& said,
                                                            const RefusalAdjuster& adjust_refusal, Output* problems);
/// A change that may propose nothing: none for the answer null, else as `send_fleet_change`.
std::expected<std::optional<ChangeAnswer>, CommandError> send_fleet_change_or_none(
    PortalClient& client, const FleetChange& change, const ChangeMember& said, const RefusalAdjuster& adjust_refusal,
    Output* problems);
/// A change shown whole (`ShownChange`: an answer that says something and bears no mark of a
/// refusal, the portal's error object or the fleet's "message" and "code" texts among them).
std::expected<ShownChange, CommandError> send_fleet_change_shown_whole(PortalClient& client, const FleetChange& change,
                                                                       const RefusalAdjuster& adjust_refusal,
                                                                       Output* problems);

/// A usage problem is reported at once (exit 2, nothing sent) and its code returned. Otherwise
/// the request goes through the fleet client; a refusal, reworded, is returned for the caller
/// to report; a success warns about its YAML problems and emits the answer as the result.
Outcome inspect_fleet_request(Output& out, const Env& env, const std::filesystem::path& config_dir,
                              PortalHost host, const InspectionRequest& request, InspectionTextForm form);
/// The same with the command's own human text of the answer.
Outcome inspect_fleet_request(Output& out, const Env& env, const std::filesystem::path& config_dir,
                              PortalHost host, const InspectionRequest& request,
                              const std::function<std::string(const nlohmann::json&)>& text);

}  // namespace tavrel
