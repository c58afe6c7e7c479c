#pragma once
// The pure decisions and texts of the `env` family: time left before expiry, the listing lines,
// the expiry warnings and the rendered key lines.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/services/env_core/env_records.hpp"

namespace tavrel::lab {

/// Seconds from `now` to the environment's expiry (0 once it passed); null when it names none.
nlohmann::json expires_in_json(const DevEnvironment& environment, std::uint64_t now);

/// The warning `env ls` gives for an expiring environment: the portal's own wording, else
/// "{id} expires soon: tavrel env recreate {id}"; none when it is not expiring.
std::optional<std::string> expiry_warning(const DevEnvironment& environment);

/// The human text of `env ls`: one line per environment, then the queue line.
std::string env_ls_text(const DevList& list, std::uint64_t now);

/// The human text of `env show`: the `env ls` columns without the time left; a preparing
/// environment shows its progress.
std::string env_show_text(const DevEnvironment& environment);

/// "{id}  {state}  {url}" per row, each with a line break; "" for no rows.
std::string format_own_overview(const OwnDevEnvironments& own);

/// "  {key} = {value}" per key in byte order, each with a line break; "" for no keys.
std::string format_config_keys(const std::map<std::string, std::string, std::less<>>& keys);

/// The last component of the checkout's root as text; none when it has none.
std::optional<std::string> repository_name(const std::filesystem::path& root);

/// `text` without one final line break (the result line adds its own).
std::string without_final_newline(std::string text);

}  // namespace tavrel::lab
