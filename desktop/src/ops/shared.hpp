#pragma once
// Small operations the tray, the panels and the wizard share: whether a panel was started by a
// tray, the VPN client's codes of an ended sign-in, and the records behind the "what's new"
// notice (this build among the installs, the first lines of the newest release notes).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/settings.hpp"

namespace tavrel::desktop {

/// The door's refusal of a task beside the busy one of `kind`, as every process words it:
/// "the site is busy with another task: KIND".
std::string site_busy_text(std::string_view kind);

/// Whether a member of `value`, at any depth of objects and lists, is named "password" in any
/// letter case.
bool contains_password_key(const nlohmann::json& value);

/// Whether `value` may travel between the tray and a panel as a kept answer: an object whose
/// `data` is an object without a password member at any depth and whose `at` is a whole number
/// of at least 0.
bool check_kept_answer(const nlohmann::json& value);

/// A whole number from 0 up that a signed 64-bit count holds; none for anything else (a
/// negative number, a fraction, a text, or one too large to be counted with).
std::optional<std::int64_t> whole_from_zero(const nlohmann::json& value);

/// "session_expired", "login_ended" or "needs_login" (exact, case-sensitive).
bool is_login_expired_code(std::optional<std::string_view> code);

/// Records this build in front of the settings' installs (newest first): a new entry only when
/// its commit is known and differs from the newest recorded one, at most 50 kept. None when
/// nothing was added; else whether an earlier build was recorded (an update happened).
std::optional<bool> record_install(Settings& settings, const Install& install);

/// `record_install` on the settings file at `path`, saved: its answer (none also when the file
/// cannot be written).
std::optional<bool> record_install_in_file(const std::filesystem::path& path, const Install& install);

/// `record_install` on the settings file at `path`, saved: the install when it was recorded as
/// an update over an earlier build; none otherwise, also when the file cannot be written.
std::optional<Install> record_app_install(const std::filesystem::path& path, const Install& install);

/// The path of the application "frontend" in the desktop's built-in environments (a text
/// beginning with "/"), where the next-generation product answers on a site.
std::string_view frontend_route();

/// The first two items of `lines` of the first item of `updates`; empty when any is missing or
/// of another type.
std::vector<nlohmann::json> release_first_lines(const nlohmann::json& notes);

}  // namespace tavrel::desktop
