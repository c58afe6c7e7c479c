#pragma once
// The session files between the desktop program's processes: the locks that keep one tray and
// one wizard per session, the request files a second start leaves for the tray, and the
// wizard's show file.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {

/// The tray's lock, held for the tray's life.
inline constexpr std::string_view kTrayLock = "tavrel-desktop.lock";
/// The wizard's lock, held for the wizard's life.
inline constexpr std::string_view kWizardLock = "tavrel-wizard.lock";
/// Held while the wizard's setup run lasts.
inline constexpr std::string_view kSetupLock = "tavrel-setup.lock";
/// The word a second wizard start ("show") or the quitting tray ("quit") leaves the wizard.
inline constexpr std::string_view kWizardShowFile = "tavrel-wizard.show";

/// The person's twin of a session lock: NAME in the person's folder (`person_dir`), which its
/// holder keeps with the session lock and in which it records the runtime folder it uses. A
/// process whose environment names another runtime folder (none at all, say) still meets it: it
/// finds the twin held under another folder, and does not start a second tray, wizard or setup
/// run of the person beside the first.
struct PersonLock {
  enum class State { kTaken, kHeldHere, kHeldElsewhere, kNoPlace };
  State state = State::kNoPlace;
  /// kTaken: held until it goes.
  std::optional<SessionLock> lock;
  /// kHeldElsewhere: the runtime folder its holder uses.
  std::filesystem::path elsewhere;
  /// kNoPlace: why the person's folder or the twin cannot be had.
  std::string why;
};
/// Takes NAME's twin for a process whose runtime folder is `runtime`, writing that folder in.
PersonLock take_person_lock(const std::filesystem::path& runtime, std::string_view name);

/// The runtime folder, other than `runtime`, under which NAME's twin is held; none when it is free,
/// held under `runtime`, or cannot be looked at.
std::optional<std::filesystem::path> held_elsewhere(const std::filesystem::path& runtime, std::string_view name);

/// What a process says and ends with when it finds the person's twin held under `elsewhere`.
std::string held_elsewhere_text(const std::filesystem::path& elsewhere);

/// This process's mark that it keeps the person's session files in `runtime` (its task door, its
/// claims, the requests it reads): a file of the person's folder (`person_dir`) holding that
/// folder, held while the answer lives. None when the person's folder cannot be had, which the
/// log says; the session's own files then keep the session's processes together alone.
std::optional<HeldFile> mark_session_folder(const std::filesystem::path& runtime);

/// The runtime folder, other than `runtime`, in which another process of the person keeps its
/// session files now (`mark_session_folder`); none when every mark held names `runtime`, or the
/// person's folder cannot be had. Marks whose holders are gone are removed on the way.
std::optional<std::filesystem::path> session_folder_elsewhere(const std::filesystem::path& runtime);

/// Locks NAME in the runtime folder with its person's twin (`take_person_lock`), both held while
/// the answer lives; none when another process holds either. A person's folder that cannot be
/// had leaves the runtime folder's lock alone, which the log says.
std::optional<SessionLock> take_session_lock(const std::filesystem::path& runtime, std::string_view name);

/// Whether another process holds NAME, in this runtime folder or, for its twin, in any: takes the
/// locks and lets them go at once.
bool session_lock_held(const std::filesystem::path& runtime, std::string_view name);

/// Whether a setup run holds its lock, here or as its twin under any runtime folder: takes it and
/// lets it go at once. False when the lock file cannot be opened: only a holder makes the setup
/// run.
bool setup_running(const std::filesystem::path& runtime);

/// Leaves the request LINE (which ends in a line feed) for the tray under NAME.
std::expected<void, std::string> ask_tray(const std::filesystem::path& runtime, std::string_view name,
                                          std::string_view line);

/// What to start to run this program again: the installed path as this process found it at its
/// start (the first call, which `main` makes), which holds the new program once the file was
/// replaced; none when it could not be read.
std::optional<std::filesystem::path> program_to_start();

/// Starts this program again (`program_to_start`) with `args`, with
/// TAVREL_DESKTOP_CLI set to `cli_path` and the `extra` variables, detached and reaped when it
/// ends. The error is the system's reason, or that the program's own path cannot be read.
std::expected<void, std::string> spawn_desktop_process(
    const std::filesystem::path& cli_path, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

/// How a process of this program is started: `spawn_desktop_process`'s form.
using StartDesktop = std::function<std::expected<void, std::string>(const std::filesystem::path& cli_path,
                                                                    const std::vector<std::string>& args)>;

/// Starts the setup wizard ("--panel setup") with `start`; a start that fails is logged, as
/// every opener of the wizard (tray menu, panel page, wizard decision) gives it to the person the
/// same way.
void open_setup_wizard(const std::filesystem::path& cli_path, const StartDesktop& start = {});

/// The largest request file the tray reads: far above any request a panel or the wizard writes.
inline constexpr std::size_t kMaxTrayRequestBytes = std::size_t{1} << 20;

/// One scan of the runtime folder for the tray: every tavrel-tray-*.ask file that is this
/// person's own regular file is read, removed, and its lines returned in order. A file that is a
/// link, someone else's, writable by others, unreadable, not UTF-8 (its name or its text) or that
/// cannot be removed, or larger than `kMaxTrayRequestBytes`, is left alone.
std::vector<std::string> take_tray_requests(const std::filesystem::path& runtime);

}  // namespace tavrel::desktop
