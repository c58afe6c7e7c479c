/*
 * Checks the tray's status sentence, menu, entry addresses and text cleaning against tables of
 * hand-made cases, so no running tray is needed. A menu case starts from `usable_view`, changes a
 * few fields, runs `tray_status_line` and `build_tray_menu` on the result, and compares the menu,
 * folded to a string of ids by `shape`, with the string written in the case. Expected words are
 * fetched through `tray_text` by key, so rewording a sentence breaks nothing here, while a changed
 * id, order or enabled state does. The tests keep no state in common; each builds its own views.
 */
#include "desktop/src/tray/tray_view.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

// The menu's shape in one line: ids in order, "-" for a separator, "!" after a disabled entry,
// "[x]"/"[ ]" after a check, a submenu's entries in braces.
std::string shape(const std::vector<TrayMenuItem>& menu) {
  // Submenus are folded by calling `shape` again, so their entries follow the same notation inside
  // the braces. The blank goes before every entry but the first, which keeps the string free of a
  // trailing blank that would upset the exact comparison.
  std::string out;
  for (const TrayMenuItem& item : menu) {
    if (!out.empty()) out += ' ';
    switch (item.kind) {
      case TrayMenuItem::Kind::kSeparator: out += '-'; break;
      case TrayMenuItem::Kind::kSubmenu: out += '{' + shape(item.entries) + '}'; break;
      // A label prints its bare id without "!", although it cannot be chosen. The string therefore
      // does not tell a label from an enabled action; a test that cares must look at `kind`.
      case TrayMenuItem::Kind::kLabel: out += item.id; break;
      case TrayMenuItem::Kind::kCheck:
        // The mark comes before the enabled sign, so an unchecked and disabled VPN entry reads
        // "vpn[ ]!".
        out += item.id + (item.checked ? "[x]" : "[ ]") + (item.enabled ? "" : "!");
        break;
      case TrayMenuItem::Kind::kAction: out += item.id + (item.enabled ? "" : "!"); break;
    }
  }
  return out;
}

// Each inner brace is a pair that starts with a string, which nlohmann::json turns into an object
// with these two keys rather than an array.
nlohmann::json check(std::string name, std::string state) { return {{"name", name}, {"state", state}}; }

// The base for most cases. `skew` has to be set, because without it the sentence stays at
// "checking" even when a status is known. `caps` keeps its defaults, so a case that expects VPN,
// VM or tool entries must switch them on itself.
TrayView usable_view(std::string overall, std::vector<nlohmann::json> checks = {}) {
  TrayView view;
  view.skew = Skew::kOk;
  view.status = TrayStatus{std::move(overall), std::move(checks)};
  view.app_version = "2.1.0";
  return view;
}

// English only; the French expectation further down calls `tray_text` directly.
std::string text(Key key, const WordArgs& args = {}) { return tray_text(key, Language::kEnglish, args); }

TEST(TrayView, StatusLineAndMenuFollowTheView) {
  // Takes the view by value and returns the changed copy, so a base such as `outdated` can serve
  // several cases without one affecting the next.
  auto with = [](TrayView view, auto change) {
    change(view);
    return view;
  };
  // Filled on purpose with a warning check, every capability used here and a named VM. The
  // expected menu still has just the status, the update entry and the tail, which proves that the
  // skew is decided before everything else. With `kMissing` even the update entry goes.
  TrayView outdated = with(usable_view("degraded", {check("vpn", "warn")}), [](TrayView& v) {
    v.skew = Skew::kOutdated;
    v.app_update = "2.2.0";
    v.caps.vm = v.caps.vpn = v.caps.links = true;
    v.vm = {TrayVm::Known::kNamed, "devbox"};
  });
  struct Case {
    std::string name;
    TrayView view;
    Key status;
    TrayLevel level;
    std::string menu;
  };
  // The end that most menus share. Cases that put something between `autostart` and `open`, or
  // after `portal`, cannot use it and spell out the whole string.
  const std::string tail = "autostart[ ] open - portal - version quit";
  // The rows fix which fact wins. Under "degraded" a failing check beats a warning: vpn "warn"
  // with portal "fail" gives the portal sentence and `repair`. With warnings alone the entry is
  // `signin` if the session warns, else `checks`. The no-routes sentence has two levels: attention
  // when it comes from a warning lab_network check, trouble when it is the overall state. Under
  // "connected" a failing check leaves the sentence alone, and a setup check only adds the `setup`
  // entry.
  const std::vector<Case> cases = {
      {"first view", TrayView{}, Key::kChecking, TrayLevel::kUnknown, "status " + tail},
      {"not asked yet, status known", with(usable_view("connected"), [](TrayView& v) { v.skew.reset(); }),
       Key::kChecking, TrayLevel::kUnknown, "status " + tail},
      {"outdated", outdated, Key::kCliOutdated, TrayLevel::kAttention, "status update " + tail},
      {"missing", with(outdated, [](TrayView& v) { v.skew = Skew::kMissing; }), Key::kCliMissing,
       TrayLevel::kTrouble, "status " + tail},
      {"no status yet", with(usable_view(""), [](TrayView& v) { v.status.reset(); v.caps.vpn = true; }),
       Key::kChecking, TrayLevel::kUnknown, "status vpn[ ]! " + tail},
      {"warnings with session", usable_view("degraded", {check("vpn", "warn"), check("session", "warn")}),
       Key::kNeedsLook, TrayLevel::kAttention, "status signin " + tail},
      {"warning alone", usable_view("degraded", {check("vpn", "warn")}), Key::kNeedsLook, TrayLevel::kAttention,
       "status checks " + tail},
      {"failing check wins", usable_view("degraded", {check("vpn", "warn"), check("portal", "fail")}),
       Key::kPortalDown, TrayLevel::kAttention, "status repair " + tail},
      {"gitlab fails", usable_view("degraded", {check("gitlab", "fail")}), Key::kGitlabDown,
       TrayLevel::kAttention, "status repair " + tail},
      {"lab network warns", usable_view("degraded", {check("lab_network", "warn")}), Key::kNoRoutes,
       TrayLevel::kAttention, "status checks " + tail},
      {"no routes", usable_view("no_routes"), Key::kNoRoutes, TrayLevel::kTrouble, "status repair " + tail},
      {"degraded without checks", usable_view("degraded"), Key::kNeedsRepair, TrayLevel::kAttention,
       "status repair " + tail},
      {"vpn not installed", with(usable_view("netbird_down"), [](TrayView& v) { v.netbird_state = "not_installed"; }),
       Key::kVpnNotInstalled, TrayLevel::kAttention, "status repair " + tail},
      {"vpn not installed, setup unfinished",
       with(usable_view("netbird_down", {check("netbird_installed", "fail"), check("setup", "warn")}),
            [](TrayView& v) { v.netbird_state = "not_installed"; }),
       Key::kVpnNotInstalled, TrayLevel::kAttention, "status repair setup " + tail},
      {"a failing install check alone is the VPN off",
       with(usable_view("netbird_down", {check("netbird_installed", "fail")}), [](TrayView& v) { v.caps.vpn = true; }),
       Key::kVpnOff, TrayLevel::kAttention, "status vpn-up vpn[ ] " + tail},
      {"vpn login ended", with(usable_view("netbird_down"), [](TrayView& v) {
         // The sign-in entry depends on `caps.vpn` as well as on this state: the next case leaves
         // the capability off and gets the same sentence with no VPN entry at all.
         v.netbird_state = "needs_login";
         v.caps.vpn = true;
       }),
       Key::kVpnSignInEnded, TrayLevel::kAttention, "status signin-vpn vpn[ ] " + tail},
      {"vpn login ended, no vpn commands",
       with(usable_view("netbird_down"), [](TrayView& v) { v.netbird_state = "needs_login"; }),
       Key::kVpnSignInEnded, TrayLevel::kAttention, "status " + tail},
      {"other profile", with(usable_view("netbird_down"), [](TrayView& v) {
         // Another profile has its own sentence but offers `vpn-up`, as a VPN that is merely off
         // does, and not the sign-in entry.
         v.netbird_state = "other_profile";
         v.caps.vpn = true;
       }),
       Key::kVpnOtherProfile, TrayLevel::kAttention, "status vpn-up vpn[ ] " + tail},
      {"vpn off", with(usable_view("netbird_down"), [](TrayView& v) { v.caps.vpn = true; }), Key::kVpnOff,
       TrayLevel::kAttention, "status vpn-up vpn[ ] " + tail},
      {"signed out", usable_view("session_expired"), Key::kSessionExpired, TrayLevel::kAttention,
       "status signin " + tail},
      {"connected", with(usable_view("connected"), [](TrayView& v) { v.caps.vpn = true; v.skew = Skew::kUnchecked; }),
       Key::kConnected, TrayLevel::kGood, "status vpn[x] " + tail},
      {"unknown overall", usable_view("sleeping"), Key::kUnknownState, TrayLevel::kUnknown, "status " + tail},
      {"setup warns, desktop update", with(usable_view("connected", {check("setup", "fail")}),
                                           [](TrayView& v) { v.app_update = "2.2.0"; }),
       Key::kConnected, TrayLevel::kGood, "status setup update " + tail},
      {"only the first setup check counts", usable_view("connected", {check("setup", "ok"), check("setup", "fail")}),
       Key::kConnected, TrayLevel::kGood, "status " + tail},
      {"setup state by exact words", usable_view("connected", {check("setup", "Warn"), check("x", "fail")}),
       Key::kConnected, TrayLevel::kGood, "status " + tail},
      {"setup state with more letters", usable_view("connected", {check("setup", "failed")}), Key::kConnected,
       TrayLevel::kGood, "status " + tail},
      {"busy, remote help, admin", with(usable_view("connected"), [](TrayView& v) {
         // Four independent additions in one view, to fix their places: `busy` right after the
         // status, `support-stop` before the autostart check, and `admin` beside `portal`.
         v.busy = "Starting…";
         v.remote_help_on = true;
         v.admin = true;
         v.autostart = true;
       }),
       Key::kConnected, TrayLevel::kGood, "status busy support-stop autostart[x] open - portal admin - version quit"},
      {"no VM yet", with(usable_view("connected"), [](TrayView& v) {
         // A known absence offers `vm-create`. The next case leaves the VM at `kNotKnown` and
         // expects no VM entry, so nobody is offered a new VM before the answer is in.
         v.caps.vm = true;
         v.vm.known = TrayVm::Known::kNone;
       }),
       Key::kConnected, TrayLevel::kGood, "status autostart[ ] vm-create open - portal - version quit"},
      {"VM not known", with(usable_view("connected"), [](TrayView& v) { v.caps.vm = true; }), Key::kConnected,
       TrayLevel::kGood, "status " + tail},
      {"stopped VM", with(usable_view("connected"), [](TrayView& v) {
         // The address is set but the VM is stopped, and both site entries are disabled. Together
         // with the two cases after it this shows that they need a running VM and an address.
         v.caps.vm = true;
         v.vm = {TrayVm::Known::kNamed, "devbox"};
         v.vm_site_address = "https://devbox.test";
       }),
       Key::kConnected, TrayLevel::kGood,
       "status autostart[ ] {vm-state vm-start vm-site! vm-ng!} open - portal - version quit"},
      {"running VM without address", with(usable_view("connected"), [](TrayView& v) {
         v.caps.vm = true;
         v.vm = {TrayVm::Known::kNamed, "devbox"};
         v.vm_running = true;
       }),
       Key::kConnected, TrayLevel::kGood,
       "status autostart[ ] {vm-state vm-stop vm-site! vm-ng!} open - portal - version quit"},
      {"running VM with address", with(usable_view("connected"), [](TrayView& v) {
         v.caps.vm = true;
         v.vm = {TrayVm::Known::kNamed, "devbox"};
         v.vm_running = true;
         v.vm_site_address = "https://devbox.test";
       }),
       Key::kConnected, TrayLevel::kGood,
       "status autostart[ ] {vm-state vm-stop vm-site vm-ng} open - portal - version quit"},
      {"tools in the table's order", with(usable_view("connected"), [](TrayView& v) {
         // The links are out of order and hold one without a tool row. The menu puts gitlab before
         // vault, drops wiki, and shows `tool-portal` although no link has that name.
         v.caps.links = true;
         v.links = {{"vault", "https://v"}, {"gitlab", "https://g"}, {"wiki", "https://w"}};
       }),
       Key::kConnected, TrayLevel::kGood,
       "status autostart[ ] {tool-portal tool-gitlab tool-vault - tools} open - portal - version quit"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows fail at the same source lines.
    SCOPED_TRACE(c.name);
    const auto [line, level] = tray_status_line(c.view);
    // No arguments are passed, so this table suits only sentences without inserted words; the
    // connected sentence with an end time has its own test.
    EXPECT_EQ(line, tray_text(c.status, Language::kEnglish));
    EXPECT_EQ(level, c.level);
    const auto menu = build_tray_menu(c.view);
    EXPECT_EQ(shape(menu), c.menu);
    // The first entry must carry the very sentence that `tray_status_line` returns, so the two
    // cannot drift apart.
    EXPECT_EQ(menu.front().text, line);
  }
}

// Covers the texts, which `shape` leaves out.
TEST(TrayView, EntriesCarryTheirWords) {
  TrayView view = usable_view("connected");
  view.caps.vm = true;
  view.vm = {TrayVm::Known::kNamed, "devbox"};
  view.app_update = "2.2.0";
  const auto menu = build_tray_menu(view);
  // An ASSERT, because the lines below index into the menu. Here 1 is the update entry, 3 the VM
  // submenu and 8, the last but one of ten, the version; with another shape they would read the
  // wrong entry or run past the end.
  ASSERT_EQ(shape(menu), "status update autostart[ ] {vm-state vm-start vm-site! vm-ng!} open - portal - version quit");
  EXPECT_EQ(menu[1].text, text(Key::kUpdateTo, {{"version", "2.2.0"}}));
  EXPECT_EQ(menu[3].text, text(Key::kMySite));
  EXPECT_EQ(menu[3].entries[0].text, text(Key::kSiteStopped, {{"name", "devbox"}}));
  EXPECT_EQ(menu[3].entries[0].kind, TrayMenuItem::Kind::kLabel);
  EXPECT_EQ(menu.back().text, text(Key::kQuit));
  EXPECT_EQ(menu[menu.size() - 2].text, text(Key::kVersion, {{"version", "2.1.0"}}));

  view.skew = Skew::kOutdated;
  // `app_update` is still "2.2.0", yet an outdated command-line tool gets the update entry without
  // a version.
  EXPECT_EQ(build_tray_menu(view)[1].text, text(Key::kUpdate));
}

TEST(TrayView, ConnectedShowsWhenTheVpnLoginEnds) {
  struct Case {
    // Seconds from the reference time to the expiry; signed, so that a past expiry can be written.
    std::int64_t after;
    // The expected unit and count, or nothing when the plain connected sentence must stay.
    std::optional<std::pair<Key, double>> when;
  };
  // The rows sit on the edges of the rounding. Hours go to the nearest: 5,399 s is 1.4997 h and
  // gives 1, 5,400 s is 1.5 h and gives 2. Minutes are cut down: 3,599 s is 59.98 and gives 59,
  // but 30 s still gives 1, not 0. Hours run past a day, as 90,000 s gives 25 hours, while 172,800
  // s gives 2 days. An expiry that is now or past adds no words.
  const std::vector<Case> cases = {
      {90'000, std::pair{Key::kInHours, 25.0}}, {172'800, std::pair{Key::kInDays, 2.0}},
      {30, std::pair{Key::kInMinutes, 1.0}},    {5'399, std::pair{Key::kInHours, 1.0}},
      {5'400, std::pair{Key::kInHours, 2.0}},   {3'599, std::pair{Key::kInMinutes, 59.0}},
      {0, std::nullopt},                        {-10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    TrayView view = usable_view("connected");
    view.reference_time = 1'000'000;
    // The outermost braces are the vector, the next the one check object. The sum is signed, so
    // -10 gives 999,990, just before the reference time.
    view.status->checks = {{{"name", "netbird_expiry"}, {"state", "ok"}, {"expires_at", 1'000'000 + c.after}}};
    const auto [line, level] = tray_status_line(view);
    EXPECT_EQ(level, TrayLevel::kGood);
    if (c.when) {
      // The time phrase is made first, with its count, and then inserted into the sentence as
      // `when`.
      const std::string when = tray_text_with_count(c.when->first, Language::kEnglish, c.when->second);
      EXPECT_EQ(line, text(Key::kConnectedEnds, {{"when", when}}));
    } else {
      EXPECT_EQ(line, text(Key::kConnected));
    }
  }
}

TEST(TrayView, EqualViewsGiveEqualMenusAndTheLanguageChangesThem) {
  TrayView view = usable_view("degraded", {check("vpn", "warn")});
  view.caps.vpn = true;
  // Two builds from one view must compare equal, or the refresh would take an unchanged menu for a
  // new one.
  EXPECT_EQ(build_tray_menu(view), build_tray_menu(view));
  TrayView french = view;
  french.language = Language::kFrench;
  const auto menu = build_tray_menu(view);
  const auto menu_fr = build_tray_menu(french);
  EXPECT_NE(menu, menu_fr);
  // Ids and order must not depend on the language; only the words may differ.
  EXPECT_EQ(shape(menu), shape(menu_fr));
  EXPECT_EQ(menu_fr[1].text, tray_text(Key::kReviewChecks, Language::kFrench));

  // A label compares its text; a check compares its mark.
  TrayView checked = view;
  checked.autostart = true;
  EXPECT_NE(build_tray_menu(view), build_tray_menu(checked));
}

TEST(TrayView, ToolAddressesComeFromTheLinks) {
  const std::vector<std::pair<std::string, std::string>> links = {
      {"vault", "https://vault.lab"}, {"gitlab", "https://git.lab"}, {"gitlab", "https://other"}};
  // gitlab is listed twice, and the first link wins.
  EXPECT_EQ(tool_address(links, "tool-gitlab"), "https://git.lab");
  EXPECT_EQ(tool_address(links, "tool-vault"), "https://vault.lab");
  EXPECT_EQ(tool_address(links, "tool-grafana"), std::nullopt);
  // The lookup goes by menu id, so a bare link name finds nothing even though that link exists.
  EXPECT_EQ(tool_address(links, "vault"), std::nullopt);
}

TEST(TrayView, ActionAddressesComeFromTheContextTheSiteAndTheLinks) {
  TrayView site;
  // `vm_running` stays false here, and the cases still expect the site's addresses. The running
  // state only disables the menu entries; it plays no part in finding the address.
  site.vm_site_address = "https://devbox.lab/";
  site.links = {{"gitlab", "https://git.lab"}, {"gitlab", "https://other.git"}};
  const nlohmann::json person = {{"person", {{"portal", "https://portal.lab//"}}}};
  struct Case {
    std::string name;
    TrayView view;
    nlohmann::json context;
    std::string id;
    std::optional<std::string> expect;
  };
  // A context of `nullptr` is a JSON null, and a portal may be null inside a real object; both
  // must give no address rather than throw. The site and tool rows pass with a null context, so
  // they depend on the view alone.
  const std::vector<Case> cases = {
      {"portal as it is", {}, person, "portal", "https://portal.lab//"},
      {"tool-portal is the portal", {}, person, "tool-portal", "https://portal.lab//"},
      {"admin after one slash", {}, person, "admin", "https://portal.lab/admin"},
      {"no cached context", {}, nullptr, "portal", std::nullopt},
      {"nobody signed in", {}, {{"person", {{"portal", nullptr}}}}, "admin", std::nullopt},
      {"the site", site, nullptr, "vm-site", "https://devbox.lab/"},
      {"the next-generation product", site, nullptr, "vm-ng", "https://devbox.lab/ng"},
      {"no site address", {}, person, "vm-ng", std::nullopt},
      {"the first of two links", site, nullptr, "tool-gitlab", "https://git.lab"},
      {"a tool without its link", site, nullptr, "tool-vault", std::nullopt},
      {"not an address", site, person, "quit", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_action_address(c.view, c.context, c.id), c.expect);
  }
}

}  // namespace
}  // namespace tavrel::desktop

namespace tavrel::desktop {
namespace {

// Outside text in the menu, the tooltip and the notices: one line, shown as itself, bounded.
TEST(TraySafeText, OutsideTextBecomesOneSafeLine) {
  // Far beyond the limit, so the cut is certain to happen.
  const std::string long_name(300, 'n');
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  };
  // Only the escape byte is removed, so the printable "[31m" after it stays. The limit counts
  // characters, not bytes: the long name becomes 79 letters plus the ellipsis, 80 characters but
  // 82 bytes in UTF-8. Exactly 80 letters pass uncut. In the version row the line break turns into
  // blanks, which the trimming then removes along with the others.
  const std::vector<Case> cases = {
      {"a right-to-left override", "gnp\u202E.exe", "gnp.exe"},
      {"isolates and zero-width", "\u2066dev\u2069box\u200B", "devbox"},
      {"control characters", "dev\x1b[31mbox\x07", "dev[31mbox"},
      {"a line break", "devbox\nrunning", "devbox running"},
      {"a version with a line break", " 100.0.0\r\n  ", "100.0.0"},
      {"bytes that are not UTF-8", "ab\xff", "ab\uFFFD"},
      {"a long name", long_name, std::string(kTrayLineChars - 1, 'n') + "\u2026"},
      {"just short enough", std::string(kTrayLineChars, 'e'), std::string(kTrayLineChars, 'e')},
      {"letters beyond ASCII", "caf\u00E9 \u00E0 Z\u00FCrich", "caf\u00E9 \u00E0 Z\u00FCrich"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_safe_line(c.text), c.line);
  }
  // A body keeps its own lines, each safe; markup is escaped only for a server that reads it.
  EXPECT_EQ(tray_safe_body("Faster start\nDark <b>tray</b> & \"more\"\u202E", false),
            "Faster start\nDark <b>tray</b> & \"more\"");
  // Each character is escaped once: '<' becomes "&lt;" and must not end as "&amp;lt;", which would
  // happen if '&' were replaced after it. The line break between the two lines survives.
  EXPECT_EQ(tray_safe_body("Faster start\nDark <b>tray</b> & \"more\"", true),
            "Faster start\nDark &lt;b&gt;tray&lt;/b&gt; &amp; &quot;more&quot;");
}

}  // namespace
}  // namespace tavrel::desktop
