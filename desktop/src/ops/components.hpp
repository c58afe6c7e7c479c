#pragma once
// The Components listing: the program's `components` data turned into the rows and totals the
// page draws (labels for installed and available versions, a status chip, the one action), and
// the same shaping for the tray's background check.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// {"key": KEY, "args": ARGS, "title": TITLE}.
nlohmann::json make_version_label(std::string_view key, nlohmann::json args, std::string_view title);

/// Any text shown as it is: key "plain" with `v`.
nlohmann::json plain_label(std::string_view text);

/// A certificate fingerprint upper-cased, shortened to its first and last four bytes around "…"
/// when it has at least 11 bytes and both cuts fall between characters.
nlohmann::json fingerprint_label(std::string_view text);

/// The rows of a component's release notes (the first 500 notes); a list with a note that is no
/// object with a text title is `kUnexpectedAnswer`.
std::expected<nlohmann::json, std::string> note_rows(const nlohmann::json& notes);

/// The listing of `components`' data; `cli` is the program's parsed version when it told one and
/// `check` whether the images were checked; a listing whose components or notes it cannot read
/// (`answer_list`, `note_rows`) is `kUnexpectedAnswer`.
std::expected<nlohmann::json, std::string> list_components(const nlohmann::json& data, const std::optional<CliVersion>& cli,
                                                           bool check);

/// Runs `components` (with `--check-images` when `check`), then shapes its data with the
/// program's version; the run's failure text.
std::expected<nlohmann::json, std::string> run_components_list(const Cli& cli, bool check);

}  // namespace tavrel::desktop
