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
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// The calling command's arguments name nothing to inspect; the message says what is missing.
struct InspectionUsageProblem {
  std::string message;
};

/// How a request's answer is read: a read's as it came; a change's shown whole only when it says
/// something (`shows_a_change`: not null, a list, `{}` or the portal's error object alone).
enum class InspectionReading { kRead, kChangeShownWhole };

/// One portal request, how its answer is read (first, so no request leaves it unsaid) and the
/// rewording of its refusal (the fleet's own terms).
struct InspectionPortalRequest {
  InspectionReading reading;
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;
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

/// One request of the fleet and apps commands: the 2xx answer's JSON value, or the refusal as
/// the portal client maps it (not yet reworded). A 2xx answer with no body (a 204) is null; one
/// that is not JSON is exit 1. A change reads its answer for the member that says it was made,
/// so an empty answer to a change still fails there.
std::expected<nlohmann::json, CommandError> call_fleet_portal(PortalClient& client, std::string_view method,
                                                              std::string_view path,
                                                              const std::optional<nlohmann::json>& body);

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
