#pragma once
// `tavrel fleet`: the fleet's definitions, places, layers, secrets, enrolment, roles, adoption and
// backends through the portal's fleet API. Each portal command sends one request and prints the
// answer; the commands that change the fleet propose merge requests on the portal's side. Secret
// values come only from standard input and are never shown, logged or kept.

#include <expected>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/http/sent_secret.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/change_answer.hpp"

namespace tavrel::fleet {

/// The filters of `fleet sources`, each optional.
struct SourceFilters {
  std::optional<std::string> q, application, environment, locale, project, repository, prefix;
};

/// "/api/fleet/sources/<source>" with one encoded query pair per given filter, in the order q,
/// application, environment, locale, project, repository, prefix. Every path here is built by
/// `request_path`: a value it refuses is the usage error (exit 2).
std::expected<std::string, CommandError> sources_request_path(const std::string& source, const SourceFilters& filters);
/// "/api/fleet/lab/applications/<app>/files", then "/" and each encoded "/"-separated segment of
/// `path`.
std::expected<std::string, CommandError> files_request_path(const std::string& app,
                                                          const std::optional<std::string>& path);
/// "/api/fleet/environments/<env>/secrets/" and the secret path, each segment encoded, "/" kept.
std::expected<std::string, CommandError> secret_request_path(const std::string& env, const std::string& path);
/// "/api/fleet/environments/<env>/" and `rest` unchanged.
std::expected<std::string, CommandError> fleet_environment_path(const std::string& env, const std::string& rest);

/// Reads the whole of `in` as the values of `fields` (in `--field` order): one field takes the
/// whole text less one final line end; several take one non-empty line each. The map is ordered
/// by field name. No failure ever carries a value read, and a value leaves only as a `SentSecret`,
/// so that whatever the portal's answer echoes of it is masked.
std::expected<std::map<std::string, SentSecret>, CommandError> read_fleet_secret_values(
    std::istream& in, const std::vector<std::string>& fields);

/// The human text of `fleet secrets`.
std::string render_fleet_secrets(const nlohmann::json& answer);
/// The human text of `fleet secret set`.
std::string render_secret_written(const nlohmann::json& answer);
std::string render_secret_written(const ChangeAnswer& answer);
/// The human text of `fleet enroll-command`.
std::string render_enroll_command(const nlohmann::json& answer);
std::string render_enroll_command(const ChangeAnswer& answer);
/// The human text of `fleet roles`.
std::string render_fleet_roles(const nlohmann::json& answer);
/// The human text of `fleet adopt`.
std::string render_adoption(const nlohmann::json& answer);
std::string render_adoption(const ChangeAnswer& answer);
/// The human text of `fleet layers show`.
std::string render_layers_text(const nlohmann::json& answer);

/// Adds the fleet's subcommands; the words of roads this build does not carry yet parse as
/// stand-ins and answer that they are not available.
void add_fleet_grammar(grammar::Command& fleet);
/// Runs the matched fleet subcommand; returns its exit code or the failure to report.
Outcome run_fleet_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::fleet
