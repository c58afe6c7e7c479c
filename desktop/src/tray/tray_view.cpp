/*
 * Turns a TrayView snapshot into what the tray shows: a status line with a level, a list of menu
 * items with submenus, and the address an item's id leads to. No state is kept here between calls,
 * so a fresh view means building the menu again. build_tray_menu takes its top label from
 * tray_status_line, then adds items according to skew, status and caps. Item ids link the two
 * ends: build_tray_menu hands them out and tray_action_address resolves those that open a page.
 * Checks arrive as loose JSON and are read through helpers that treat a missing or mistyped field
 * as absent.
 */
#include "desktop/src/tray/tray_view.hpp"

#include <algorithm>
#include <array>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {
namespace {

// Each row holds the menu id, the name looked up in the view's links, and the label shown. Row
// order is menu order. A menu id must keep the "tool-" prefix, because tray_action_address passes
// only such ids on to tool_address.
constexpr std::array<TrayTool, 5> kTools = {{
    {"tool-gitlab", "gitlab", "GitLab"},
    {"tool-ruriva", "ruriva", "Ruriva"},
    {"tool-errors", "errors", "Skarvel"},
    {"tool-grafana", "grafana", "Grafana"},
    {"tool-vault", "vault", "Vault"},
}};

// Gives an empty string for a non-object, a missing key or a non-string value, so callers can
// compare the result without handling exceptions from malformed checks.
std::string text_of(const nlohmann::json& check, std::string_view key) {
  if (!check.is_object()) return {};
  const auto it = check.find(key);
  return it != check.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// With duplicate names the first entry wins. The pointer refers into the given vector and holds
// only while that vector is unchanged.
const nlohmann::json* first_check(const std::vector<nlohmann::json>& checks, std::string_view name) {
  for (const nlohmann::json& check : checks) {
    if (text_of(check, "name") == name) return &check;
  }
  return nullptr;
}

std::optional<std::uint64_t> expires_at(const nlohmann::json& check) {
  const auto it = check.find("expires_at");
  // The signed read comes first so that a negative number is turned down instead of becoming a
  // huge unsigned time.
  if (it == check.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

// An empty skew equals neither value, so a view whose skew is not known yet counts as not usable
// and gets none of the items guarded by this test.
bool usable(const TrayView& view) {
  return view.skew == Skew::kOk || view.skew == Skew::kUnchecked;
}

// Names the one problem worth showing. A failed check beats a warning wherever it stands in the
// list: with portal at "warn" followed by gitlab at "fail", the result is kGitlabDown. Within one
// state the earliest check wins. A check with no wording of its own falls through to the general
// choice at the end.
Key degraded_key(const std::vector<nlohmann::json>& checks) {
  const nlohmann::json* picked = nullptr;
  for (const std::string_view state : {"fail", "warn"}) {
    for (const nlohmann::json& check : checks) {
      if (text_of(check, "state") == state) {
        picked = &check;
        break;
      }
    }
    if (picked) break;
  }
  if (picked) {
    const std::string name = text_of(*picked, "name");
    if (name == "portal") return Key::kPortalDown;
    if (name == "gitlab") return Key::kGitlabDown;
    if (name == "lab_network") return Key::kNoRoutes;
  }
  return checks_only_warn(checks) ? Key::kNeedsLook : Key::kNeedsRepair;
}

// Picks at most one item that answers the current state. It dereferences view.status without a
// test, so the caller must make sure a status is present.
std::optional<TrayMenuItem> state_action(const TrayView& view, Language lang) {
  const std::string& overall = view.status->overall;
  if (overall == "degraded") {
    // A degraded state with at least one failure, or with neither failures nor warnings, skips
    // this branch and offers the repair.
    if (checks_only_warn(view.status->checks)) {
      if (session_check_warns(view)) return TrayMenuItem::action("signin", tray_text(Key::kSignIn, lang));
      return TrayMenuItem::action("checks", tray_text(Key::kReviewChecks, lang));
    }
    return TrayMenuItem::action("repair", tray_text(Key::kRepair, lang));
  }
  if (overall == "no_routes") return TrayMenuItem::action("repair", tray_text(Key::kRepair, lang));
  if (overall == "netbird_down") {
    // Without the VPN program there is nothing to turn on: the repair installs it.
    if (view.netbird_state == "not_installed") return TrayMenuItem::action("repair", tray_text(Key::kRepair, lang));
    // This comes after the not_installed case, so the repair is still offered when the vpn
    // capability is off, while the sign-in and turn-on items are not.
    if (!view.caps.vpn) return std::nullopt;
    if (is_login_expired_code(view.netbird_state)) {
      return TrayMenuItem::action("signin-vpn", tray_text(Key::kSignInVpn, lang));
    }
    return TrayMenuItem::action("vpn-up", tray_text(Key::kTurnOnVpn, lang));
  }
  if (overall == "session_expired") return TrayMenuItem::action("signin", tray_text(Key::kSignIn, lang));
  return std::nullopt;
}

bool setup_needed(const TrayStatus& status) {
  const nlohmann::json* setup = first_check(status.checks, "setup");
  if (!setup) return false;
  const std::string state = text_of(*setup, "state");
  return state == "warn" || state == "fail";
}

}  // namespace

TrayMenuItem TrayMenuItem::label(std::string id, std::string text) {
  return {.kind = Kind::kLabel, .id = std::move(id), .text = std::move(text)};
}

TrayMenuItem TrayMenuItem::action(std::string id, std::string text, bool enabled) {
  return {.kind = Kind::kAction, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}

TrayMenuItem TrayMenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
  return {.kind = Kind::kCheck, .id = std::move(id), .text = std::move(text), .enabled = enabled, .checked = checked};
}

TrayMenuItem TrayMenuItem::submenu(std::string text, std::vector<TrayMenuItem> entries) {
  return {.kind = Kind::kSubmenu, .text = std::move(text), .entries = std::move(entries)};
}

// Relies on a default-constructed item being a separator, so the defaults in TrayMenuItem must
// stay that way.
TrayMenuItem TrayMenuItem::separator() { return {}; }

std::span<const TrayTool> tray_tools() { return kTools; }

// True only when there is at least one warning and no failure. An empty list gives false, which
// callers then handle like the failing case.
bool checks_only_warn(const std::vector<nlohmann::json>& checks) {
  bool warns = false;
  for (const nlohmann::json& check : checks) {
    const std::string state = text_of(check, "state");
    if (state == "fail") return false;
    warns = warns || state == "warn";
  }
  return warns;
}

bool session_check_warns(const TrayView& view) {
  if (!view.status) return false;
  const nlohmann::json* session = first_check(view.status->checks, "session");
  return session && text_of(*session, "state") == "warn";
}

// Any overall value other than "netbird_down" counts as on, even one that is not recognised.
// Without a status the answer is false, and build_tray_menu greys out the checkbox in that case.
bool vpn_is_on(const TrayView& view) { return view.status && view.status->overall != "netbird_down"; }

std::optional<std::string> tool_address(const std::vector<std::pair<std::string, std::string>>& links,
                                        std::string_view menu_id) {
  for (const TrayTool& tool : kTools) {
    if (tool.menu_id != menu_id) continue;
    for (const auto& [name, address] : links) {
      if (name == tool.link_name) return address;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string time_until_text(Language language, std::uint64_t expiry, std::uint64_t reference) {
  // Both values are unsigned, so an expiry already past is clamped to 0 here; a plain subtraction
  // would wrap to an enormous time.
  const std::uint64_t left = expiry >= reference ? expiry - reference : 0;
  // From two days up, whole days are rounded down: 200,000 seconds gives 2 days. Below that, hours
  // are rounded to the nearest: 5,400 seconds becomes 7,200 / 3,600 = 2 hours, and 172,799 gives
  // 48. Under an hour, minutes are rounded down but never below 1, so 30 seconds, or an expiry
  // already past, reads as 1 minute.
  if (left >= 172'800) return tray_text_with_count(Key::kInDays, language, static_cast<double>(left / 86'400));
  if (left >= 3'600) return tray_text_with_count(Key::kInHours, language, static_cast<double>((left + 1'800) / 3'600));
  return tray_text_with_count(Key::kInMinutes, language, static_cast<double>(std::max<std::uint64_t>(left / 60, 1)));
}

// Makes one display line of at most kTrayLineChars code points, ellipsis included. Runs of
// whitespace shrink to one space, and non-printable code points are dropped. Invalid UTF-8 is
// replaced first, so the decoding loop only meets whole sequences.
std::string tray_safe_line(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  std::size_t chars = 0;
  bool blank = false;
  bool cut = false;
  for (std::size_t i = 0; i < valid.size();) {
    const auto [cp, length] = decode_utf8(valid, i);
    const std::string_view bytes = std::string_view(valid).substr(i, length);
    i += length;
    if (cp == '\n' || cp == '\r' || cp == '\t' || cp == ' ' || cp == 0x2028 || cp == 0x2029) {
      // The space is only remembered here and written once another visible character follows. That
      // drops trailing blanks, and the test for empty output drops leading ones.
      blank = !out.empty();
      continue;
    }
    if (is_non_printable(cp)) continue;
    // Counts the pending space together with the next character, so a space is never written
    // without room for what follows it.
    if (chars + (blank ? 1 : 0) + 1 > kTrayLineChars) {
      cut = true;
      break;
    }
    if (blank) {
      out.push_back(' ');
      ++chars;
      blank = false;
    }
    out.append(bytes);
    ++chars;
  }
  if (cut) {
    // With a limit of 10, eleven letters stop with 10 written, so one is removed to make room for
    // the ellipsis. Nine letters, a space and more text stop with 9 written, and the ellipsis fits
    // as the tenth.
    if (chars == kTrayLineChars) out = std::string(first_utf8_chars(out, kTrayLineChars - 1));
    out += "\u2026";
  }
  return out;
}

// Cleans each line on its own, so line breaks survive and the length limit applies per line, not
// to the whole body.
std::string tray_safe_body(std::string_view text, bool markup) {
  std::string out;
  // The comparison includes text.size() so that text ending in a newline still yields its empty
  // last line. Empty text runs the loop once and gives an empty string.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (start > 0) out.push_back('\n');
    for (const char c : tray_safe_line(text.substr(start, end - start))) {
      if (!markup) {
        out.push_back(c);
        continue;
      }
      // Escaping follows the shortening in tray_safe_line, so an entity is never cut in half and
      // its extra letters do not count towards the limit. Going byte by byte is fine, since bytes
      // of multi-byte UTF-8 characters never equal these ASCII ones.
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c);
      }
    }
    start = end + 1;
  }
  return out;
}

std::pair<std::string, TrayLevel> tray_status_line(const TrayView& view) {
  const Language lang = view.language;
  auto line = [&](Key key, TrayLevel level, const WordArgs& args = {}) {
    return std::pair{tray_text(key, lang, args), level};
  };
  // The skew cases are settled before the status is read, so an outdated or missing CLI hides
  // whatever the status says. kUnchecked passes on to the status like kOk.
  if (!view.skew) return line(Key::kChecking, TrayLevel::kUnknown);
  if (*view.skew == Skew::kOutdated) return line(Key::kCliOutdated, TrayLevel::kAttention);
  if (*view.skew == Skew::kMissing) return line(Key::kCliMissing, TrayLevel::kTrouble);
  if (!view.status) return line(Key::kChecking, TrayLevel::kUnknown);
  const TrayStatus& status = *view.status;
  if (status.overall == "degraded") return line(degraded_key(status.checks), TrayLevel::kAttention);
  if (status.overall == "connected") {
    if (const nlohmann::json* expiry = first_check(status.checks, "netbird_expiry")) {
      // An expiry that is unreadable, or not later than reference_time, falls back to the plain
      // connected line, so no countdown is shown for a moment already gone.
      if (const auto at = expires_at(*expiry); at && *at > view.reference_time) {
        return line(Key::kConnectedEnds, TrayLevel::kGood,
                    {{"when", time_until_text(lang, *at, view.reference_time)}});
      }
    }
    return line(Key::kConnected, TrayLevel::kGood);
  }
  if (status.overall == "no_routes") return line(Key::kNoRoutes, TrayLevel::kTrouble);
  if (status.overall == "netbird_down") {
    if (is_login_expired_code(view.netbird_state)) return line(Key::kVpnSignInEnded, TrayLevel::kAttention);
    if (view.netbird_state == "not_installed") return line(Key::kVpnNotInstalled, TrayLevel::kAttention);
    if (view.netbird_state == "other_profile") return line(Key::kVpnOtherProfile, TrayLevel::kAttention);
    return line(Key::kVpnOff, TrayLevel::kAttention);
  }
  if (status.overall == "session_expired") return line(Key::kSessionExpired, TrayLevel::kAttention);
  return line(Key::kUnknownState, TrayLevel::kUnknown);
}

std::vector<TrayMenuItem> build_tray_menu(const TrayView& view) {
  const Language lang = view.language;
  std::vector<TrayMenuItem> menu;
  menu.push_back(TrayMenuItem::label("status", tray_status_line(view).first));
  if (view.busy) menu.push_back(TrayMenuItem::label("busy", *view.busy));
  if (view.remote_help_on) menu.push_back(TrayMenuItem::action("support-stop", tray_text(Key::kStopRemoteHelp, lang)));
  // The two branches exclude each other, so the "update" id appears at most once. With a missing
  // CLI or an unknown skew neither runs.
  if (view.skew == Skew::kOutdated) {
    menu.push_back(TrayMenuItem::action("update", tray_text(Key::kUpdate, lang)));
  } else if (usable(view)) {
    if (view.status) {
      if (auto action = state_action(view, lang)) menu.push_back(std::move(*action));
      // Added independently of state_action, so a degraded status can show both its own action and
      // the setup item.
      if (setup_needed(*view.status)) menu.push_back(TrayMenuItem::action("setup", tray_text(Key::kFinishSetup, lang)));
    }
    if (view.app_update) {
      menu.push_back(TrayMenuItem::action("update", tray_text(Key::kUpdateTo, lang, {{"version", *view.app_update}})));
    }
  }
  if (usable(view) && view.caps.vpn) {
    menu.push_back(TrayMenuItem::check("vpn", tray_text(Key::kVpn, lang), vpn_is_on(view), view.status.has_value()));
  }
  menu.push_back(TrayMenuItem::check("autostart", tray_text(Key::kStartAtLogin, lang), view.autostart, true));
  if (usable(view) && view.caps.vm) {
    if (view.vm.known == TrayVm::Known::kNone) {
      menu.push_back(TrayMenuItem::action("vm-create", tray_text(Key::kCreateVm, lang)));
    } else if (view.vm.known == TrayVm::Known::kNamed) {
      const WordArgs name = {{"name", view.vm.name}};
      // The site items stay visible but disabled until the machine runs and its address is known.
      const bool site_open = view.vm_running && view.vm_site_address.has_value();
      std::vector<TrayMenuItem> site;
      site.push_back(TrayMenuItem::label(
          "vm-state", tray_text(view.vm_running ? Key::kSiteRunning : Key::kSiteStopped, lang, name)));
      if (view.vm_running) {
        site.push_back(TrayMenuItem::action("vm-stop", tray_text(Key::kStop, lang)));
      } else {
        site.push_back(TrayMenuItem::action("vm-start", tray_text(Key::kStart, lang)));
      }
      site.push_back(TrayMenuItem::action("vm-site", tray_text(Key::kOpenSite, lang), site_open));
      site.push_back(TrayMenuItem::action("vm-ng", tray_text(Key::kOpenNg, lang), site_open));
      menu.push_back(TrayMenuItem::submenu(tray_text(Key::kMySite, lang), std::move(site)));
    }
  }
  if (usable(view) && view.caps.links) {
    std::vector<TrayMenuItem> tools;
    // The portal entry is always present because its address comes from the context, not from
    // view.links; the other tools appear only when a link with their name exists.
    tools.push_back(TrayMenuItem::action("tool-portal", tray_text(Key::kToolPortal, lang)));
    for (const TrayTool& tool : kTools) {
      const bool listed = std::any_of(view.links.begin(), view.links.end(),
                                      [&](const auto& link) { return link.first == tool.link_name; });
      if (listed) tools.push_back(TrayMenuItem::action(std::string(tool.menu_id), std::string(tool.label)));
    }
    tools.push_back(TrayMenuItem::separator());
    tools.push_back(TrayMenuItem::action("tools", tray_text(Key::kAllTools, lang)));
    menu.push_back(TrayMenuItem::submenu(tray_text(Key::kTools, lang), std::move(tools)));
  }
  menu.push_back(TrayMenuItem::action("open", tray_text(Key::kOpenTavrel, lang)));
  menu.push_back(TrayMenuItem::separator());
  menu.push_back(TrayMenuItem::action("portal", tray_text(Key::kOpenPortal, lang)));
  if (view.admin) menu.push_back(TrayMenuItem::action("admin", tray_text(Key::kAdmin, lang)));
  menu.push_back(TrayMenuItem::separator());
  menu.push_back(TrayMenuItem::label("version", tray_text(Key::kVersion, lang, {{"version", view.app_version}})));
  menu.push_back(TrayMenuItem::action("quit", tray_text(Key::kQuit, lang)));
  return menu;
}

namespace {

// Lets callers append a path that begins with a slash without doubling it: a base ending in "//"
// plus "/admin" is joined by a single slash.
std::string without_trailing_slashes(std::string address) {
  while (address.ends_with('/')) address.pop_back();
  return address;
}

// Each level is checked for presence and type before it is read, since at() throws on a missing
// key or a non-object.
std::optional<std::string> context_portal(const nlohmann::json& context) {
  if (!context.is_object() || !context.contains("person")) return std::nullopt;
  const nlohmann::json& person = context.at("person");
  if (!person.is_object() || !person.contains("portal") || !person.at("portal").is_string()) return std::nullopt;
  return person.at("portal").get<std::string>();
}

}  // namespace

std::optional<std::string> tray_action_address(const TrayView& view, const nlohmann::json& context, std::string_view id) {
  // "tool-portal" has to be caught here: it has no row in kTools, so the prefix branch below would
  // find no address for it.
  if (id == "portal" || id == "tool-portal") return context_portal(context);
  if (id == "admin") {
    const auto portal = context_portal(context);
    if (!portal) return std::nullopt;
    return without_trailing_slashes(*portal) + "/admin";
  }
  if (id == "vm-site") return view.vm_site_address;
  if (id == "vm-ng") {
    const std::string_view route = frontend_route();
    // The base loses its trailing slashes, so a route without a leading slash would run straight
    // into the host or path; such a route gives no address.
    if (!view.vm_site_address || !route.starts_with('/')) return std::nullopt;
    return without_trailing_slashes(*view.vm_site_address) + std::string(route);
  }
  if (id.starts_with("tool-")) return tool_address(view.links, id);
  return std::nullopt;
}

}  // namespace tavrel::desktop
