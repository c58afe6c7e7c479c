#pragma once
// The development-run half of a task's line reading: a `site_dev` task keeps, instead of steps,
// the latest report per key and service of its `dev` run and a bounded log per service. Each
// member is checked before it is kept; what fails a check is dropped without a word.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/tray/task.hpp"

namespace tavrel::desktop {

/// Most log entries of one service a development record keeps.
inline constexpr std::size_t kDevServiceLogLimit = 150;

/// `value` when it is a text of 1 to 64 ASCII letters, digits, '-' or '_'.
std::optional<std::string> check_service_name(const nlohmann::json& value);

/// The address in its plain written form (scheme and host lower-cased, the default port left
/// out, "/" for an empty path) when `value` is a text of at most 2048 bytes naming an https
/// address with a host, no user, password, query or fragment, and no white space.
std::optional<std::string> check_dev_address(const nlohmann::json& value);

/// Applies one JSON line of the task's development run: its event or log entry, when accepted,
/// goes into the task's development record; a warning's message goes to the task's log.
void apply_dev_line(Task& task, const nlohmann::json& line);

}  // namespace tavrel::desktop
