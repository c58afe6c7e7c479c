#pragma once
// The settings the panel's page reads and changes: the answer the Settings tab draws, and the
// checked changes, applied to the file under its lock and to the start-at-login entry.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"

namespace tavrel::desktop {

/// {"settings": the record as stored, "autostart": whether the start-at-login entry is there,
/// "check_every": [1, 6, 24]}.
nlohmann::json settings_answer(const Env& env);

/// Applies the page's `changes`: `autostart` to the start-at-login entry first, then every
/// other member in key order to the settings file, read and written under its lock; the first
/// refused member fails the whole change (the file stays as it was) with its text. Answers
/// `settings_answer`. A value that is not an object fails with "changes are an object".
std::expected<nlohmann::json, std::string> apply_settings_changes(const Env& env, const nlohmann::json& changes);

}  // namespace tavrel::desktop
