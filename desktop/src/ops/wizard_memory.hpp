#pragma once
// The setup wizard's memory across its own restarts and a restart of the computer (wizard.json
// beside settings.json), the small text files other programs leave it, and the hint of the
// lab's address that the installer's download mark gives.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {

/// The lab's built-in get address, offered when neither the person nor the installer names one.
inline constexpr std::string_view kDefaultGetAddress = "https://get.tavrel.dev";

/// What the wizard remembers; a missing or unreadable file reads as this default.
struct WizardMemory {
  /// The plan was shown at least once.
  bool opened = false;
  /// A run was started and is to go on when the wizard opens again.
  bool resume = false;
  /// That run stopped for a restart or a new sign-in.
  bool restart = false;
  /// Setup (or the site) finished.
  bool done = false;
  /// The person's choice of the local site; none when never chosen.
  std::optional<bool> vm;
  /// The id of the site task the wizard asked the tray for ("wizard-SECONDS") while it has not
  /// seen its end: a wizard that opens again follows it rather than asking anew. Written only
  /// when set, as `site_task`, which readers that do not know it pass over.
  std::optional<std::string> site_task;
  bool operator==(const WizardMemory&) const = default;
};

/// wizard.json beside `settings` (settings.json).
std::filesystem::path wizard_state_path(const std::filesystem::path& settings);

/// The memory in `bytes`; the whole default for anything but one JSON object whose known keys
/// have their types (booleans, `vm` a boolean or null), no key twice, nothing after it. A
/// `site_task` that is not "wizard-" and decimal digits names no task.
WizardMemory parse_wizard_state(std::string_view bytes);

/// The memory in the file at `file`; never fails.
WizardMemory read_wizard_state(const std::filesystem::path& file);

/// The file form: the five keys in their order (vm null when unset), then `site_task` when set,
/// indented by two.
std::string render_wizard_state(const WizardMemory& memory);

/// Writes the memory to `file` whole and synced, its folder made when missing; the error text.
std::expected<void, std::string> write_wizard_state(const std::filesystem::path& file, const WizardMemory& memory);

/// One read-modify-write of the memory beside `settings` under the settings lock, which `after`
/// may use for its own change of the settings. A failure is logged "wizard memory: ..." and the
/// memory as it stands is given back.
WizardMemory change_wizard_state(const std::filesystem::path& settings, const std::function<void(WizardMemory&)>& change,
                                 const std::function<void(const SessionLock&)>& after = {});

/// A run starts: `resume` true, `restart` false.
WizardMemory mark_run_started(const std::filesystem::path& settings);

/// A run ended: `resume` and `restart` become `again`; `done` (which never goes back) also sets
/// the settings' wizard_done.
WizardMemory record_wizard_outcome(const std::filesystem::path& settings, bool again, bool done);

/// The wizard has nothing left to do: opened, not to resume, done, and the settings' flag.
WizardMemory mark_wizard_done(const std::filesystem::path& settings);

/// The text of a file's bytes: UTF-16 little-endian after FF FE (an odd last byte dropped),
/// UTF-8 after EF BB BF or without a mark; what does not decode becomes U+FFFD.
std::string decode_text_file(std::string_view bytes);

/// The lab's address the installer beside the program in `program_dir` came from: the first line
/// of its installed-from.txt names the installer, whose download mark must be an https address of
/// a plain host under "/cli/"; "https://HOST", or none.
std::optional<std::string> installer_hint_in(const std::filesystem::path& program_dir);

/// `installer_hint_in` for this program's own folder.
std::optional<std::string> installer_hint();

}  // namespace tavrel::desktop
