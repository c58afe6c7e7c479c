#pragma once
// What the tray knows of the computer (`TrayView`) and the two pure functions that make the
// status sentence with its badge level and the whole menu from it. The menu is a plain list that
// the refresh compares with the one shown and hands to the platform only when it changed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/ops/context.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/words/words.hpp"

namespace tavrel::desktop {

/// The badge colour of the tray icon.
enum class TrayLevel { kGood, kAttention, kTrouble, kUnknown };

/// The last state of the computer: the overall word and the checks (objects with `name`,
/// `state` and an optional `expires_at`).
struct TrayStatus {
  std::string overall;
  std::vector<nlohmann::json> checks;
  bool operator==(const TrayStatus&) const = default;
};

/// The person's local site VM: not known yet, none, or one with its name.
struct TrayVm {
  enum class Known { kNotKnown, kNone, kNamed };
  Known known = Known::kNotKnown;
  std::string name;
  bool operator==(const TrayVm&) const = default;
};

/// The tray's knowledge, from which icon, tooltip and menu are made.
struct TrayView {
  std::optional<Skew> skew;
  std::vector<std::pair<std::string, std::string>> links;
  std::string app_version;
  Caps caps;
  std::optional<TrayStatus> status;
  std::optional<std::string> netbird_state;
  std::optional<std::string> app_update;
  std::optional<std::string> busy;
  TrayVm vm;
  std::optional<std::string> vm_site_address;
  bool vm_running = false;
  std::uint64_t reference_time = 0;
  bool admin = false;
  bool autostart = false;
  bool remote_help_on = false;
  Language language = Language::kEnglish;
  bool operator==(const TrayView&) const = default;
};

/// One menu entry; fields a kind does not use stay at their defaults, so that `==` compares
/// exactly what the kind shows.
struct TrayMenuItem {
  enum class Kind { kLabel, kAction, kCheck, kSubmenu, kSeparator };
  Kind kind = Kind::kSeparator;
  std::string id;
  std::string text;
  bool enabled = false;
  bool checked = false;
  std::vector<TrayMenuItem> entries;
  bool operator==(const TrayMenuItem&) const = default;

  /// A disabled entry that cannot be chosen.
  static TrayMenuItem label(std::string id, std::string text);
  /// A plain entry.
  static TrayMenuItem action(std::string id, std::string text, bool enabled = true);
  /// An entry with a check mark.
  static TrayMenuItem check(std::string id, std::string text, bool checked, bool enabled);
  /// A submenu holding `entries`.
  static TrayMenuItem submenu(std::string text, std::vector<TrayMenuItem> entries);
  /// A separator line.
  static TrayMenuItem separator();
};

/// One row of the lab tools the Tools submenu can show.
struct TrayTool {
  std::string_view menu_id;
  std::string_view link_name;
  std::string_view label;
};

/// The lab tools in the menu's order.
std::span<const TrayTool> tray_tools();

/// The most characters a line of the tray's menu, tooltip or notices shows.
inline constexpr std::size_t kTrayLineChars = 80;

/// A text from outside (a VM's name, a version, a reason) as one line the tray may show: bytes
/// that are not UTF-8 replaced, each line break and tab one blank, every character that does
/// not show as itself taken out (controls, direction overrides and isolates, zero-width ones),
/// blanks at the ends trimmed, and past `kTrayLineChars` characters cut, ending in "…".
std::string tray_safe_line(std::string_view text);

/// A notice's body: each of its lines made one safe line, and with `markup` (the notification
/// server reads body markup) '&', '<', '>', '"' and '\'' written as entities.
std::string tray_safe_body(std::string_view text, bool markup);

/// The status sentence and its level.
std::pair<std::string, TrayLevel> tray_status_line(const TrayView& view);

/// The words for the time left from `reference` until `expiry` (Unix seconds).
std::string time_until_text(Language language, std::uint64_t expiry, std::uint64_t reference);

/// The whole menu for the view.
std::vector<TrayMenuItem> build_tray_menu(const TrayView& view);

/// The view has a status whose first "session" check warns.
bool session_check_warns(const TrayView& view);

/// The view has a status whose overall state is not "netbird_down".
bool vpn_is_on(const TrayView& view);

/// Some check warns and none fails.
bool checks_only_warn(const std::vector<nlohmann::json>& checks);

/// The address of the first link named by the tool row of `menu_id`; none when there is no such
/// row or link.
std::optional<std::string> tool_address(const std::vector<std::pair<std::string, std::string>>& links,
                                        std::string_view menu_id);

/// The address a menu entry or notice button opens: "portal" and "tool-portal" the signed-in
/// person's portal in the cached `context` (its page form), "admin" that portal's "/admin",
/// "vm-site" the site VM's address, "vm-ng" the next-generation product on it, a "tool-" id its
/// lab link. None for another id or when the source is missing.
std::optional<std::string> tray_action_address(const TrayView& view, const nlohmann::json& context, std::string_view id);

}  // namespace tavrel::desktop
