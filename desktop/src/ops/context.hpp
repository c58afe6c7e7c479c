#pragma once
// The overview context: how the installed command-line program's version compares with this
// program's, which of its commands this program may use, who is signed in, and the preview VM.
// The tray's loop, the panel and the wizard build it before they offer anything.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// How the installed command-line program matches this desktop program.
enum class Skew { kOk, kUnchecked, kOutdated, kMissing };

/// The command-line features, each true when the program's catalogue covers its command.
struct Caps {
  bool vpn = false, components = false, vm = false, vm_config = false, ws = false, report = false,
       netbird_renew = false, gitlab = false, labs = false, logout = false, sessions = false,
       whats_new = false, links = false, setup_plan = false, support = false, sites = false,
       vm_restore = false, vm_db = false, dev_site = false, vm_users_no_check = false, vm_prune = false,
       vm_rm = false, fleet_connect = false, fleet_changes = false, fleet_schedule = false;
  /// The VM that may share its site, from the preview file.
  std::optional<std::string> preview_vm;
  bool operator==(const Caps&) const = default;
};

/// The signed-in person; texts none and flags false when nobody is.
struct Person {
  std::optional<std::string> username;
  std::optional<std::string> portal;
  bool admin = false;
  bool developer = false;
  bool operator_ = false;
  bool operator==(const Person&) const = default;
};

/// What `build_context` found.
struct Context {
  std::string app;
  Skew skew = Skew::kMissing;
  /// Why the program is missing.
  std::string why;
  /// The version display texts the skew carries.
  std::optional<std::string> cli;
  std::optional<std::string> app_in_skew;
  Caps caps;
  Person person;
  /// The app's version as the page shows it: this program's own, or the one a seed carried.
  nlohmann::json version = split_cli_version_parts(desktop_version());
};

/// The version text, then " (build N)" when there is a build number.
std::string version_display_text(const CliVersion& version);

/// The skew of the program's version record against this program's.
Skew decide_skew(const CliVersion& cli, const CliVersion& app);

/// The catalogue's command paths from `describe`'s data.
std::vector<std::string> command_paths(const nlohmann::json& data);

/// `probe` equals a path or begins one followed by a blank.
bool covers_command(const std::vector<std::string>& paths, std::string_view probe);

/// The flags the catalogue's paths give (no preview VM).
Caps caps_from_paths(const std::vector<std::string>& paths);

/// The person of `whoami`'s data.
Person person_from_whoami(const nlohmann::json& data);

/// The preview VM named by HOME/.config/tavrel/preview/desktop.env (USERPROFILE on Windows).
std::optional<std::string> read_preview_vm(const Env& env);

/// Asks the program's version, then (when it is usable) its catalogue and the person, side by
/// side. Never fails: a failure shows in the members.
Context build_context(const Cli& cli, const Env& env);

/// The context as pages and the seed line carry it: `app`, `version` (this program's version as
/// the page shows it), `skew` (its `state` and exactly that variant's texts), all 26 `caps` and
/// the five `person` members (null for an absent text).
nlohmann::ordered_json context_to_json(const Context& context);
/// Reads the seed line's context back: the five members present (`version` any value), a known
/// skew state with its texts, the required flags and typed optional ones, a person object with
/// its `admin` flag. None when anything fails; other members are ignored.
std::optional<Context> context_from_json(const nlohmann::json& value);

}  // namespace tavrel::desktop
