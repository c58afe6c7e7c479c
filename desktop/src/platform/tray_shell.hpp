#pragma once
// The tray's forms on this computer's desktop: the one tray icon with its picture, tooltip and
// menu, the notices, start at login, and the panel child that the tray feeds line by line.
// tray_shell_gtk.cpp is the Linux form (StatusNotifierItem with dbusmenu through
// libayatana-appindicator3, notices through libnotify, children through GLib); tray_shell_win.cpp
// the Windows twin. Every platform call runs on the main loop's thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/tray/tray.hpp"
#include "desktop/src/tray/tray_refresh.hpp"

namespace tavrel::desktop {

/// The background colour of a level's badge.
std::array<std::uint8_t, 3> tray_level_colour(TrayLevel level);

/// The longest line of the panel's the tray takes, as long as a request file may be: the panel
/// hands on a site answer the program gave, whatever its size.
inline constexpr std::size_t kMaxPanelLineBytes = std::size_t{1} << 20;

/// What the tray holds of the panel's output between two reads: the start of a line still being
/// written, or that it is passing over the rest of a line too long to be one of the panel's.
struct PanelOutput {
  std::string partial;
  bool skipping = false;
};

/// The whole lines that `more`, read after what `output` holds, ends, each trimmed of white space
/// at both ends; the start of a line still being written stays in `output`. Only `more` is looked
/// through, so a long line costs its length once; a line past `kMaxPanelLineBytes` is dropped,
/// its bytes not kept up to its line feed.
std::vector<std::string> take_panel_lines(PanelOutput& output, std::string_view more);

/// The start-at-login entry: a Desktop Entry that starts `program` without arguments, its path
/// quoted by the Desktop Entry rules (a line break or a tab as the entry's escape). A path that is
/// not UTF-8, or holds another control character, is refused: no entry can name it.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);
inline constexpr std::string_view kAutostartPathNotUtf8 =
    "the program's path is not UTF-8, which a start-at-login entry cannot hold";
inline constexpr std::string_view kAutostartPathControl =
    "the program's path holds a control character, which a start-at-login entry cannot hold";

/// The start-at-login entry's file name in the autostart folder.
inline constexpr std::string_view kAutostartEntryName = "ov.tavrel.desktop.desktop";

/// Where the start-at-login entry lives: XDG_CONFIG_HOME/autostart (HOME/.config/autostart
/// when unset), then `kAutostartEntryName`. The tray and the panels both look here. With neither
/// variable set and not empty there is no such folder (`kNoAutostartFolder`): the working
/// folder is never taken for it.
std::expected<std::filesystem::path, std::string> autostart_entry_file(const Env& env);
inline constexpr std::string_view kNoAutostartFolder = "no folder for the start-at-login entry: neither XDG_CONFIG_HOME nor HOME is set";

/// Whether the entry `file` is there; the system's text when that cannot be told.
std::expected<bool, std::string> autostart_entry_present(const std::filesystem::path& file);

/// Writes the entry `file` starting `program` (its folder made 0700), or removes it; the
/// system's text on failure.
std::expected<void, std::string> set_autostart_entry(const std::filesystem::path& file,
                                                     const std::filesystem::path& program, bool on);

/// What the shell hands back to the tray.
struct TrayShellEvents {
  /// A menu entry was chosen (its id).
  std::function<void(const std::string&)> menu_action;
  /// A notice's button was clicked (its action id).
  std::function<void(const std::string&)> notice_action;
  /// A line from the panel child's standard output.
  std::function<void(const std::string&)> panel_line;
  /// The panel child's standard output ended, after its last line.
  std::function<void()> panel_ended;
  /// SIGTERM, SIGINT or SIGHUP arrived (a logout, `kill`), on the main loop's thread: the tray
  /// ends as its menu's Quit makes it end. Unset, such a signal ends the main loop at once.
  std::function<void()> end_signal;
  /// The display went away (Linux, X11): called on the thread that found it, off the main loop's
  /// use of the display; the process exits with 1 once it returns.
  std::function<void()> display_lost;
};

/// The tray icon, notices, start at login and the panel child.
class TrayShell : public TrayPlatform, public TrayIcon {
 public:
  /// Makes the icon "main" with the `Unknown` picture and `menu`; the pictures are written once
  /// into `icon_dir` (made 0700). `autostart_file` is the login entry (`autostart_entry_file`).
  static std::expected<std::unique_ptr<TrayShell>, std::string> create(
      const std::filesystem::path& icon_dir, const std::expected<std::filesystem::path, std::string>& autostart_file,
      const std::filesystem::path& program, const std::filesystem::path& notice_image,
      const std::vector<TrayMenuItem>& menu, TrayShellEvents events);
  ~TrayShell() override;

  TrayIcon* find_icon(std::string_view id) override;
  std::expected<bool, std::string> autostart_on() override;
  /// Whether start at login is on, asked before the icon is made (its first menu shows it).
  static std::expected<bool, std::string> autostart_on_at(
      const std::expected<std::filesystem::path, std::string>& autostart_file);
  bool set_picture(TrayLevel level) override;
  bool set_tooltip(const std::string& text) override;
  std::expected<void, std::string> set_menu(const std::vector<TrayMenuItem>& menu) override;

  /// Switches start at login on or off.
  std::expected<void, std::string> set_autostart(bool on);
  /// Shows a notice; a button only where the notification server offers actions. On Linux the
  /// notice is handed to a thread of its own and a failure is logged there: the tray never waits
  /// for the server, which may be asking the tray for its menu at that moment.
  std::expected<void, std::string> show_notice(const TrayNotice& notice);

  /// Starts the panel child (`program --panel SECTION`, with `env` added) unless one runs; true
  /// when one was started.
  std::expected<bool, std::string> open_panel(const std::filesystem::path& program, const std::string& section,
                                              const std::vector<std::pair<std::string, std::string>>& env);
  /// Queues a line for the panel child's standard input when one runs; never waits for the
  /// panel to read.
  void send_panel_line(const std::string& line);
  /// Closes the panel child's input and ends the panel when it does not end soon after: the
  /// tray is quitting. A panel started by the tray also ends when the tray dies.
  void end_panel();
  /// Whether a panel child runs.
  bool panel_running();

  /// Runs the main loop until `quit` (or, without an `end_signal` event, SIGTERM, SIGINT or
  /// SIGHUP).
  void run();
  /// Ends `run` (from any thread).
  void quit();

  struct State;

 private:
  explicit TrayShell(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::desktop
