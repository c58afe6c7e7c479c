#pragma once
// `portal`: what the portal says about itself (`version`, `entry`) and about the person's own
// setup (`setup`), and this computer's self-reported diagnostics (`setup devices`, `setup
// report-device`). A device report is informational metadata sent with the person's session:
// it grants, repairs and signs in nothing.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// The one line both device subcommands print.
inline constexpr std::string_view kDeviceReportNote =
    "Own-device self-reported diagnostics; not hardware or browser detection.";

/// The human texts of `portal version`, `portal entry` and `portal setup`.
std::string portal_version_text(const nlohmann::json& answer);
std::string portal_entry_text(const nlohmann::json& answer);
std::string portal_setup_text(const nlohmann::json& answer);

/// True when `text` is one identifier in the canonical lower-case UUID form.
bool is_canonical_device_id(std::string_view text);

/// The exclusive lock of `session.lock` in the configuration folder, waiting for as long as
/// another run holds it; released when the returned file is dropped. A lock that cannot be
/// taken at all fails with "<path>: <system error text>" (exit 1).
std::expected<LockFile, CommandError> lock_session(const std::filesystem::path& config_dir);

/// This computer's identifier from `device-id` in the configuration folder, made (random,
/// version 4, owner-only) when there is none. Read and made under `session.lock`; a link, a
/// folder, a file over 64 bytes or one that is not one canonical identifier is refused (exit 2)
/// and left as it is.
std::expected<std::string, CommandError> local_device_id(const std::filesystem::path& config_dir);

/// Whether a report may be sent: the identifier's form, a label of 1 to 64 bytes that is not
/// all blanks and holds no control character, a version of 1 to 96 bytes of [A-Za-z0-9+._-], a
/// commit of 40 hexadecimal digits or null.
bool device_report_is_valid(const nlohmann::json& report);

/// Whether an answer reads as a stored report (`DeviceObservation`) or a list of them
/// (`DeviceReportList`): the report itself strict, the observation and list lenient, each record
/// also as an array of its values in order.
bool reads_as_device_observation(const nlohmann::json& answer);
bool reads_as_device_report_list(const nlohmann::json& answer);

/// Adds `version`, `entry` and `setup` (with `devices` and `report-device`) to `portal`.
void add_portal_grammar(grammar::Command& portal);

/// `portal` as the command table calls it.
Outcome run_portal_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
