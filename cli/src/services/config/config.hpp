#pragma once
// The person's own settings for the command-line program (`config.json` in the configuration
// folder) and the `config` command that shows them or changes one.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {

/// Which release line updates come from.
enum class UpdateChannel { kStable, kBeta };

/// "stable" or "beta", as in the file and in JSON output.
std::string_view update_channel_name(UpdateChannel channel);

/// The four settings; an absent one means its default.
struct Config {
  std::optional<std::string> default_workspace;
  std::optional<UpdateChannel> update_channel;
  std::optional<std::string> get_url;
  std::optional<bool> error_reports;

  bool operator==(const Config&) const = default;
};

/// The four setting names in their declared order.
inline constexpr std::string_view kConfigKeys[] = {"default_workspace", "update_channel",
                                                   "get_url", "error_reports"};

/// Reads `config.json` in `config_dir`. Never fails: a missing or unreadable file, text that is
/// not JSON, a key given twice, a value of the wrong type or an unknown channel all read as a
/// `Config` with every setting absent.
Config load_config(const std::filesystem::path& config_dir);

/// The settings of a file's text, or none when the text is unreadable (the rules of `load_config`).
std::optional<Config> parse_config_text(std::string_view text);

/// The file's text: pretty JSON, two-space indent, keys in declared order, absent settings left
/// out ("{}" when none), no final line feed.
std::string config_file_text(const Config& config);

/// What a change of the settings makes of `config.json` as read under the settings' lock: the
/// settings to store, or why nothing is stored. It is given the file's text or why it could not be
/// read (a missing file among them).
using ConfigChange =
    std::function<std::expected<Config, CommandError>(const std::expected<std::string, FileReadError>& text)>;

/// The one writer of `config.json`: holds `config.lock` in the folder (waiting up to 10 s, then
/// "another tavrel run is changing config.json; run it again", exit 6) from reading the file to
/// storing what `change` made of it with `write_state_file`, so a change made by another run at
/// the same moment is never written over. Gives the stored settings, or the first failure
/// (`change`'s unchanged, the write's unchanged).
std::expected<Config, CommandError> change_config(const std::filesystem::path& config_dir, const ConfigChange& change);

/// The stored form of a get address: trimmed, trailing "/" and one "/cli/stable" or "/cli"
/// suffix removed; none unless an http(s) address with something after the scheme remains.
std::optional<std::string> normalize_get_url(std::string_view text);

/// Checks `value` for setting `key`, stores it and returns the new settings. Bad values and
/// unknown keys fail with exit code 2 before anything is written; a write failure is returned.
std::expected<Config, CommandError> set_config_value(const std::filesystem::path& config_dir,
                                                     std::string_view key, std::string_view value);

/// The settings as the output's "config" member: present settings only.
nlohmann::json config_json(const Config& config);

/// The human lines of `tavrel config` (no final line feed).
std::string render_config_text(const Config& config);

/// What `config` was asked to do beyond showing the settings.
struct ConfigSet {
  std::string key;
  std::string value;
};

/// Adds the `set KEY VALUE` subcommand to the `config` command being built.
void add_config_subcommands(grammar::Command& config);

/// The subcommand named in the `config` command's matches; a usage error when the matches do not
/// belong to this grammar (no subcommand, a missing value, an unknown word).
std::expected<ConfigSet, grammar::ParseError> parse_config_subcommand(
    const grammar::Matches& config_matches);

/// Shows the settings (no `set`) or changes one and then shows them: human lines, or the data
/// {"config": <settings>, "keys": [the four names]}. Returns 0 or the error to report.
Outcome show_or_set_config(Output& out, const std::filesystem::path& config_dir,
                           const std::optional<ConfigSet>& set);

/// The `config` handler: without a subcommand shows the settings, with `set` changes one and
/// then shows them. Writes the result record and returns 0, or returns the error to report.
Outcome run_config_command(const grammar::Matches& config_matches, RunContext& ctx);

}  // namespace tavrel
