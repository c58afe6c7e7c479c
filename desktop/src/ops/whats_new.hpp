#pragma once
// What's new: the release notes of the installed release split by the builds this computer ran,
// one card per update it went through and one bounded card for the oldest build and before.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/settings.hpp"

namespace tavrel::desktop {

/// The note's line in `language`, trimmed; none when it is no text or only white space.
std::optional<std::string> whats_new_note_text(const nlohmann::json& note, std::string_view language);

/// One update card: the build and, of `notes` (note rows), the lines and the count of the rest.
nlohmann::json whats_new_update_entry(const Install& build, const std::vector<nlohmann::json>& notes);

/// The answer of `components notes`' data for the builds, newest first; `known` false when the
/// notes could not be read.
nlohmann::json whats_new_from_data(const nlohmann::json& data, const std::vector<Install>& builds);

/// Runs `components notes` (120 seconds) and splits its notes by `builds`; the failure text.
std::expected<nlohmann::json, std::string> load_whats_new(const Cli& cli, const std::vector<Install>& builds);

}  // namespace tavrel::desktop
