#pragma once
// The state of remote support, as the Help page and the tray's menu read it from
// `support status`.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// The support status of `support status`' data: its members copied as they came (null where
/// missing), `events_known` true unless a boolean says otherwise, `audit_note_id` "ssh_log"
/// unless a text names another.
nlohmann::json support_status_from_data(const nlohmann::json& data);

/// Runs `support status` (120 seconds); the run's or the record's failure text.
std::expected<nlohmann::json, std::string> read_support_status(const Cli& cli);

}  // namespace tavrel::desktop
