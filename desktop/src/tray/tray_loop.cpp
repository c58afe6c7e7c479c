/*
 * Keeps the tray's picture of the person's setup current. A pass asks the probe for a doctor
 * report and, as that answer and the context's capabilities allow, for links, components, the VM
 * and remote help; it then redraws the icon, feeds an open panel, raises notices and may start an
 * automatic update. Slow looks run on threads of their own and are joined before the steps that
 * need their results. State shared with the tray is written under the mutex that belongs to it,
 * while the loop's memory of what it last read or told sits in its own members. run() alternates a
 * pass with a rest of the length the pass returned, and a locked session is held in that rest
 * until it unlocks.
 */
#include "desktop/src/tray/tray_loop.hpp"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/cli_version.hpp"
#include "cli/src/base/build_info/build_info.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/ops/components.hpp"
#include "desktop/src/tray/auto_update.hpp"
#include "desktop/src/words/words.hpp"

namespace tavrel::desktop {
namespace {

// What ends the watch loop: a look's thread that could not start or that threw.
struct LoopEnds : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A look of the pass on a thread of its own, waited for before the pass ends.
template <class Look>
auto start_scoped_look(Look&& look) {
  // A look that throws does so inside its future: the error comes out of get() in the pass as
  // LoopEnds and ends the loop. A thread that cannot start throws here at once, before there is a
  // future to wait for.
  try {
    return start_async_task([look = std::forward<Look>(look)]() mutable {
      try {
        return look();
      } catch (const std::exception& error) {
        throw LoopEnds(std::string("a scoped thread panicked: ") + error.what());
      } catch (...) {
        throw LoopEnds("a scoped thread panicked");
      }
    });
  } catch (const std::system_error& error) {
    throw LoopEnds(std::string("failed to spawn thread: ") + error.what());
  }
}

// Seconds between passes while the lab is reachable, and the base that next_wait doubles after
// failures.
constexpr std::uint64_t kReachableWait = 60;
constexpr std::uint64_t kLongestWait = 900;
// Six hours, in seconds.
constexpr std::uint64_t kLinksEvery = 21'600;
constexpr std::uint64_t kVmEvery = 60;
constexpr std::uint64_t kDay = 86'400;
// After four hours of waiting for the window, the person is told once that the update waits.
constexpr std::uint64_t kWindowWaitTells = 14'400;
// A focus change within the last ten minutes still counts as using the window.
constexpr std::uint64_t kFocusRecent = 600;

// The person's portal address in the context's page form, when it names one.
std::optional<std::string> context_portal_address(const nlohmann::json& context) {
  // Each level's type is checked first, because the JSON library throws on a wrong type and an
  // exception here would end the loop.
  if (!context.is_object()) return std::nullopt;
  const auto person = context.find("person");
  if (person == context.end() || !person->is_object()) return std::nullopt;
  const auto portal = person->find("portal");
  if (portal == person->end() || !portal->is_string()) return std::nullopt;
  return portal->get<std::string>();
}

// A context whose skew was not checked counts as usable. An outdated one is kept, but the lookups
// that need the program are skipped.
bool usable(const std::optional<TrayContext>& context) {
  return context && (context->skew == Skew::kOk || context->skew == Skew::kUnchecked);
}

// Absent, of the wrong type and inside a non-object all give none, so a comparison such as
// text_member(row, "id") == "cli" is simply false for a malformed row.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


// The dash must come before any "+": "1.2.0-rc.1" is a prerelease, while in "1.2.0+a-b" the dash
// at 7 lies behind the plus at 5 and belongs to the build part. Without a plus, find gives npos,
// which is greater than any dash position.
bool prerelease(std::string_view version) {
  const auto dash = version.find('-');
  return dash != std::string_view::npos && dash < version.find('+');
}

}  // namespace

std::optional<std::uint64_t> number_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  // Asked before the signed case because the library's is_number_integer is true for unsigned
  // values too, and one above the signed range would be misread there.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  if (!it->is_number_float()) return std::nullopt;
  // Only a value a count of seconds can hold is read (its fraction dropped); 2^64 and beyond,
  // below 0, and what is not a number at all are refused like a wrong type.
  const double d = it->get<double>();
  // The negated form also refuses NaN, for which both comparisons are false. The range is checked
  // before the cast because casting a double that does not fit is undefined. 12.9 gives 12.
  if (!(d >= 0 && d < 18446744073709551616.0)) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

// The first "netbird_expiry" check decides the expiry, even when it carries none. Any overall
// state but "netbird_down" is shown as connected, "no_routes" included.
nlohmann::json vpn_overview_state(const DoctorReport& report, const std::optional<std::string>& reason) {
  nlohmann::json expires = nullptr;
  for (const DoctorCheck& check : report.checks) {
    if (check.id != "netbird_expiry") continue;
    if (check.expires_at) expires = *check.expires_at;
    break;
  }
  return {{"state", report.overall == "netbird_down" ? "down" : "connected"},
          {"reason", reason ? nlohmann::json(*reason) : nlohmann::json()},
          {"expires_at", expires},
          {"next", nullptr}};
}

// An unknown overall state counts as unreachable. An expired session still counts as reachable,
// since the network answers.
bool lab_reachable(bool is_usable, bool capability, const std::optional<std::string>& overall) {
  return is_usable && capability && overall && *overall != "no_routes" && *overall != "netbird_down";
}

// An unreadable list gives no links. An entry without an id or an acceptable https address is
// skipped, and the others are kept.
std::vector<std::pair<std::string, std::string>> read_links(const nlohmann::json& data) {
  std::vector<std::pair<std::string, std::string>> links;
  const auto list = read_list(records::member_or_null(data, "links"), Members::objects());
  if (!list) return links;
  for (const nlohmann::json& link : *list) {
    const auto id = text_member(link, "id");
    const auto url = text_member(link, "url");
    if (!id || !url || !check_https_address(*url)) continue;
    std::string address = *url;
    if (const auto sso = text_member(link, "sso_url"); sso && check_https_address(*sso)) {
      // Trailing slashes are dropped so that the sign-in address is compared with the bare base,
      // whichever way the link is written.
      std::string_view base = *url;
      while (base.ends_with('/')) base.remove_suffix(1);
      // The min keeps substr from throwing when the sign-in address is shorter than the base.
      const std::string_view rest = std::string_view(*sso).substr(std::min(base.size(), sso->size()));
      // The sign-in address replaces the plain one only when it goes on from the base with "/" or
      // "?". For a base ending in "lab", "lab/login" is taken, but "lab2/login" is not, although
      // it shares the prefix.
      if (sso->starts_with(base) && (rest.starts_with('/') || rest.starts_with('?'))) address = *sso;
    }
    links.emplace_back(*id, std::move(address));
  }
  return links;
}

TrayLoop::TrayLoop(Tray& tray, TrayPlatform& platform, TrayProbe& probe, LoopClock& clock)
    : tray_(tray), platform_(platform), probe_(probe), clock_(clock) {}

// Read from disk for each pass, so a changed setting takes effect without a restart. Without a
// settings path the defaults apply.
Settings TrayLoop::read_settings() const {
  return tray_.hooks().settings.empty() ? Settings{} : parse_settings(tray_.hooks().settings);
}

// Gives the seconds to rest before the next pass. The icon is drawn twice: once when doctor and
// context are known, so that a change shows early, and again after the slower looks.
std::uint64_t TrayLoop::run_pass() {
  const Settings settings = read_settings();
  const std::uint64_t started = clock_.now();

  // Started before the context is built, so that the two slow reads overlap.
  auto doctor = start_scoped_look([this] { return probe_.run_doctor(); });
  // Taking the mark and clearing it is one step, so a mark set after this point stays for the next
  // pass. While the context is none, each pass asks for it again.
  if (tray_.context_outdated.exchange(false)) context_.reset();
  if (!context_) {
    context_ = probe_.build_context();
    {
      std::lock_guard lock(tray_.context_mutex);
      // A failed build clears the portal address that task threads read, while the seed keeps the
      // last context it had.
      tray_.context_portal = context_ ? context_portal_address(context_->json) : std::nullopt;
    }
    if (context_) {
      std::lock_guard lock(tray_.seed_mutex);
      tray_.seed.context = context_->json;
    }
    // Sits inside the build branch, so the notice comes once for a newly built context and not on
    // each pass.
    if (context_ && context_->skew == Skew::kOutdated) {
      const Language language = tray_.tray_language();
      tray_.show_tray_notice({tray_text(Key::kUpdate, language),
                              tray_text(Key::kNoteOutdated, language,
                                        {{"cli", context_->cli_version}, {"app", version_display_text(desktop_version())}}),
                              TrayNotice::Button{"update", tray_text(Key::kButtonUpdate, language)}});
    }
  }
  std::expected<DoctorAnswer, std::string> answer = doctor.get();
  if (on_first_read) {
    StartupRead read;
    if (context_) read.context = context_from_json(context_->json);
    if (answer) read.doctor = answer->report;
    // The callback is emptied before it is called, so it runs once, after the first pass's reads.
    // It runs even when they failed, and then gets empty parts.
    std::exchange(on_first_read, {})(std::move(read));
  }
  const bool cli_usable = usable(context_);
  std::optional<std::string> overall;
  // From here on, a missing `overall` stands for a failed doctor run as well as for a context that
  // is not usable. Reachability, the shown status and the next wait all build on it.
  if (answer && cli_usable) overall = answer->overall;
  const Caps caps = context_ ? context_->caps : Caps{};

  const std::uint64_t now = clock_.now();
  bool check_now = false;
  const bool components_reachable = lab_reachable(cli_usable, caps.components, overall);
  if (components_reachable && settings.auto_check) {
    // The resumed mark is taken only while the lab is reachable and checks are on, so a resume
    // without a network is remembered until a check can happen.
    const bool was_resumed = tray_.resumed.exchange(false);
    // Checks at once on the first pass, after an unreachable one, or after a long gap such as
    // sleep. With the last pass started at 1000, a look at 1062 is an ordinary rest, and one at
    // 4000 is past the 181 second limit.
    check_now = was_resumed || !previous_pass_ || !previous_pass_->second || now - previous_pass_->first >= 181;
  }
  previous_pass_ = std::pair{started, components_reachable};

  {
    std::lock_guard lock(tray_.state.view_mutex);
    TrayView& view = tray_.state.view;
    // Without a context the view keeps its last skew, capabilities and admin flag.
    if (context_) {
      view.skew = context_->skew;
      view.caps = caps;
      view.admin = context_->admin;
    }
    // A failed doctor run leaves the last status shown; an answer the program's skew makes
    // unusable clears it.
    if (answer) view.status = overall ? std::optional<TrayStatus>(TrayStatus{*overall, answer->checks}) : std::nullopt;
  }
  refresh_tray(platform_, tray_.state);

  std::future<void> links;
  if (cli_usable && caps.links && (!last_links_read_ || now - *last_links_read_ >= kLinksEvery)) {
    // Stamped when the read starts, so a failed one also waits the full six hours.
    last_links_read_ = now;
    links = start_scoped_look([this] {
      if (const auto data = probe_.run_links()) {
        // Parsed before the lock is taken, because this runs beside the pass, which uses the same
        // view.
        auto read = read_links(*data);
        std::lock_guard lock(tray_.state.view_mutex);
        tray_.state.view.links = std::move(read);
      }
    });
  }

  // Taken before the looks start, so a task that ends while they run leaves its mark for the next
  // pass.
  const Tray::RefreshMarks marks = tray_.take_refresh_marks();

  // The shortest reason wins. With a 24 hour setting the interval is 86,400 s, falls to 3,600 s
  // once a newer command-line program is known, and to 300 s until run_auto_update has looked at
  // the components once.
  std::uint64_t interval = settings.check_every_hours * 3'600;
  if (newer_cli_) interval = std::min<std::uint64_t>(interval, 3'600);
  if (!tray_.first_auto_pass_done.load()) interval = std::min<std::uint64_t>(interval, 300);
  if (prerelease(desktop_version().version)) interval = std::min<std::uint64_t>(interval, 300);
  const bool check_due =
      components_reachable &&
      (check_now || marks.components ||
       (settings.auto_check && (!last_update_check_ || now - *last_update_check_ >= interval)));
  if (check_due) last_update_check_ = now;

  const bool vm_due = cli_usable && caps.vm && (marks.site || !last_vm_read_ || now - *last_vm_read_ >= kVmEvery);
  if (vm_due) last_vm_read_ = now;
  const bool vpn_due = overall == "netbird_down" && caps.vpn;

  // This look and the next capture the pass's locals by reference, so both must be joined before
  // the pass leaves, and the values they read must not change until then.
  auto vpn = start_scoped_look([&]() -> std::optional<std::optional<std::string>> {
    return vpn_due ? probe_.vpn_reason() : std::nullopt;
  });
  auto components = start_scoped_look([&]() -> std::optional<nlohmann::json> {
    return check_due ? probe_.run_components() : std::nullopt;
  });
  if (vm_due) {
    // The outer optional says whether the read worked, the inner one whether there is a VM. Both
    // readings move only on a successful read, so vm_before_ is the last successful reading before
    // vm_now_.
    if (auto read = probe_.read_vm_state()) {
      vm_before_ = std::move(vm_now_);
      vm_now_ = std::move(*read);
    }
  }
  // None when `vpn status` was not asked or its run failed.
  const std::optional<std::optional<std::string>> vpn_read = vpn.get();
  const std::optional<std::string> vpn_reason = vpn_read ? *vpn_read : std::nullopt;
  // A usable command-line program implies a context, so the skew can be read without a further
  // check.
  if (answer && answer->report && cli_usable) {
    // The VPN's entry is made from the doctor's answer, with `vpn status`' reason while the VPN
    // is down (it is asked only then).
    nlohmann::json status = build_overview_status(*answer->report, vpn_overview_state(*answer->report, vpn_reason),
                                                  context_->skew, static_cast<std::int64_t>(now));
    std::lock_guard lock(tray_.seed_mutex);
    tray_.seed.status = std::move(status);
  }
  const std::optional<nlohmann::json> fresh = components.get();
  // The panel gets the listing its own components page would answer; one whose rows or notes it
  // cannot read is no answer, as one that did not come.
  std::expected<nlohmann::json, std::string> listed = std::unexpected(std::string("not asked"));
  if (fresh) listed = list_components(*fresh, probe_.cli_version(), false);
  if (listed) {
    {
      std::lock_guard lock(tray_.components_mutex);
      // The raw answer is kept, not the panel's listing: notify_updates and run_auto_update read
      // their rows from it.
      tray_.components_answer = *fresh;
    }
    const nlohmann::json payload = {{"data", *listed}, {"at", now}};
    {
      std::lock_guard lock(tray_.seed_mutex);
      // Stored for panels opened later, then sent as a line to one that is open now.
      tray_.seed.components = payload;
    }
    if (tray_.hooks().send_panel_line) tray_.hooks().send_panel_line("components " + payload.dump());
    // Cleared only after a readable answer, so a failed check keeps the known newer version, while
    // an updated program loses it.
    newer_cli_.reset();
    if (const auto rows = component_rows(*fresh)) {
      for (const nlohmann::json& row : *rows) {
        if (text_member(row, "id") == "cli" && text_member(row, "state") == "outdated") {
          newer_cli_ = text_member(row, "available");
          break;
        }
      }
    }
  }

  // The links read ends before the remote help is asked.
  if (links.valid()) links.get();

  // Asked once at first, then when a task marked it, and on each pass while help is open, so that
  // its end is noticed.
  if (cli_usable && caps.support && (marks.support || !support_read_ || support_open_)) {
    const auto data = probe_.support_status();
    support_read_ = true;
    // A failed read leaves the remote help shown as it was.
    if (data) {
      support_open_ = text_member(*data, "state") == "open";
      std::optional<std::uint64_t> ends = number_member(*data, "expires_at");
      // The end time may lie in the answer itself or in its "session" member; the outer one wins.
      if (!ends && data->is_object() && data->contains("session")) ends = number_member(data->at("session"), "expires_at");
      std::lock_guard lock(tray_.state.remote_help_mutex);
      tray_.state.remote_help = support_open_ ? std::optional<RemoteHelp>(RemoteHelp{ends}) : std::nullopt;
    }
  }

  {
    std::lock_guard lock(tray_.state.view_mutex);
    TrayView& view = tray_.state.view;
    view.language = choose_language(settings.language, tray_.hooks().system_language);
    view.reference_time = now;
    // Nothing is changed until a VM read has worked once. After that, a successful read without a
    // VM clears the address and the running mark.
    if (vm_now_) {
      if (*vm_now_) {
        view.vm = {TrayVm::Known::kNamed, (*vm_now_)->name};
        view.vm_running = (*vm_now_)->running;
        view.vm_site_address = (*vm_now_)->site_address;
      } else {
        view.vm = {TrayVm::Known::kNone, ""};
        view.vm_running = false;
        view.vm_site_address.reset();
      }
    }
    if (vpn_read) view.netbird_state = *vpn_read;
    view.app_update = newer_cli_;
  }
  refresh_tray(platform_, tray_.state);

  // `overall` is set only from an answer, so the dereference holds.
  if (overall) notify_state(settings, *answer, vpn_reason, now);

  if (cli_usable && !wizard_mark_done_ && !tray_.hooks().settings.empty() &&
      (overall == "connected" || (context_ && context_->signed_in))) {
    set_settings_flag(tray_.hooks().settings);
    wizard_mark_done_ = true;
  }

  if (vm_due) notify_vm_stopped(settings);

  if (!vm_auto_start_done_ && vm_now_) {
    // Set on the first successful VM read, whether or not a start follows, so a VM that the person
    // stops later is not started again.
    vm_auto_start_done_ = true;
    if (settings.start_vm_on_open && *vm_now_ && !(*vm_now_)->running) {
      log_line("starting the dev VM (Settings: when the app opens)");
      (void)tray_.handle_run_request(tray_.new_task_request(TaskKind::kVmStart, {{"name", (*vm_now_)->name}}), false);
    }
  }

  if (vm_now_) notify_site_repair(answer ? std::optional<DoctorAnswer>(*answer) : std::nullopt);
  notify_whats_new(cli_usable && caps.whats_new);
  run_auto_update(settings);
  notify_updates();
  return next_wait(overall);
}

// The session-ended and VPN-ended notices come on a change: the seen marks follow the current
// state, so a notice repeats only after its state has gone in between. A pass without a usable
// answer does not call this and leaves the marks alone.
void TrayLoop::notify_state(const Settings& settings, const DoctorAnswer& answer,
                            const std::optional<std::string>& vpn_reason, std::uint64_t now) {
  const Language language = tray_.tray_language();
  const bool expired = answer.overall == "session_expired";
  if (expired && !session_expired_seen_) {
    tray_.show_tray_notice({tray_text(Key::kNoteSessionEnded, language), tray_text(Key::kNoteSessionEndedBody, language),
                            TrayNotice::Button{"signin-session", tray_text(Key::kButtonSignInAgain, language)}});
  }
  session_expired_seen_ = expired;

  const bool vpn_ended = answer.overall == "netbird_down" && is_login_expired_code(vpn_reason);
  if (vpn_ended && !vpn_ended_seen_ && settings.notify_vpn_expiry) {
    tray_.show_tray_notice({tray_text(Key::kNoteVpnEnded, language), tray_text(Key::kNoteVpnEndedBody, language),
                            TrayNotice::Button{"signin-vpn", tray_text(Key::kButtonSignInAgain, language)}});
  }
  // Kept up to date even when the notice is switched off, so switching it on later does not
  // announce an ending already seen.
  vpn_ended_seen_ = vpn_ended;

  for (const nlohmann::json& check : answer.checks) {
    const auto id = text_member(check, "id") ? text_member(check, "id") : text_member(check, "name");
    const bool vpn = id == "netbird_expiry";
    if (id != "session" && !vpn) continue;
    const auto expires = number_member(check, "expires_at");
    // Past times are excluded before the subtraction, which is unsigned and would wrap. The VPN
    // warns within two days, the session within one: with 100,000 s left the VPN is told and the
    // session is not yet.
    if (!expires || *expires <= now || *expires - now > (vpn ? 172'800u : 86'400u)) continue;
    const std::pair<bool, std::uint64_t> key{vpn, *expires};
    if (std::find(warned_expiries_.begin(), warned_expiries_.end(), key) != warned_expiries_.end()) continue;
    // Recorded by kind and expiry time, so a renewed login with a new time warns again. It is
    // recorded before the setting is looked at, so an expiry met while VPN notices are off counts
    // as told.
    warned_expiries_.push_back(key);
    const std::string when = time_until_text(language, *expires, now);
    if (vpn && settings.notify_vpn_expiry) {
      tray_.show_tray_notice({tray_text(Key::kNoteVpnEnds, language, {{"when", when}}),
                              tray_text(Key::kNoteVpnEndsBody, language),
                              TrayNotice::Button{"signin-vpn", tray_text(Key::kButtonRenew, language)}});
    } else if (!vpn) {
      tray_.show_tray_notice({tray_text(Key::kNoteSessionEnds, language),
                              tray_text(Key::kNoteEndsBody, language, {{"when", when}}),
                              TrayNotice::Button{"signin-session", tray_text(Key::kButtonSignIn, language)}});
    }
  }
}

void TrayLoop::notify_vm_stopped(const Settings& settings) {
  // Two successful readings that each named a VM are needed, so nothing is told at the start or
  // when there is no VM.
  if (!settings.notify_vm_stopped || !vm_before_ || !*vm_before_ || !vm_now_ || !*vm_now_) return;
  const VmState& before = **vm_before_;
  const VmState& now = **vm_now_;
  // A different VM under watch, or one that is missing, is not reported as stopped.
  if (before.name != now.name || !before.running || now.running || now.missing) return;
  const Language language = tray_.tray_language();
  tray_.show_tray_notice({tray_text(Key::kNoteVmStopped, language),
                          tray_text(Key::kNoteVmStoppedBody, language, {{"name", now.name}}),
                          TrayNotice::Button{"vm-start", tray_text(Key::kStart, language)}});
}

// Tells at most once per run, and only when the same VM's site check fails on two calls in a row.
// A first failure just makes it the candidate; a good look or a running VM task in between clears
// it.
void TrayLoop::notify_site_repair(const std::optional<DoctorAnswer>& answer) {
  if (site_repair_done_) return;
  std::optional<std::string> failing;
  if (answer && vm_now_ && *vm_now_ && (*vm_now_)->running) {
    const bool site_fails = std::any_of(answer->checks.begin(), answer->checks.end(), [](const nlohmann::json& c) {
      const auto id = text_member(c, "id") ? text_member(c, "id") : text_member(c, "name");
      return id == "site" && text_member(c, "state") == "fail";
    });
    bool vm_task = false;
    {
      std::lock_guard lock(tray_.state.tasks_mutex);
      for (const Task& task : tray_.state.tasks.tasks) {
        // A running VM task may be changing the site at this moment, so a failure seen meanwhile
        // does not count.
        vm_task = vm_task || (task.state == TaskState::kRunning && is_vm_kind(task.kind));
      }
    }
    if (site_fails && !vm_task) failing = (*vm_now_)->name;
  }
  // The first test matters: two empty optionals compare equal, so without it a healthy site would
  // pass.
  if (failing && site_repair_candidate_ == failing) {
    log_line("the dev VM's site name needs repair: notifying the person (no automatic elevation)");
    const Language language = tray_.tray_language();
    tray_.show_tray_notice({tray_text(Key::kNoteSiteRepair, language),
                            tray_text(Key::kNoteSiteRepairBody, language, {{"name", *failing}}),
                            TrayNotice::Button{"site", tray_text(Key::kButtonOpen, language)}});
    site_repair_candidate_.reset();
    site_repair_done_ = true;
    return;
  }
  site_repair_candidate_ = failing;
}

// Takes the note in the person's language, else in English; an entry with neither gives no line.
std::vector<std::string> whats_new_lines(const nlohmann::json& data, Language language) {
  std::vector<std::string> lines;
  for (const nlohmann::json& line : release_first_lines(data)) {
    const nlohmann::json note = line.is_object() && line.contains("note") ? line.at("note") : nlohmann::json();
    if (auto text = text_member(note, language_tag(language))) {
      lines.push_back(*text);
    } else if (auto english = text_member(note, "en")) {
      lines.push_back(*english);
    }
  }
  return lines;
}

void TrayLoop::notify_whats_new(bool usable) {
  if (whats_new_done_ || !usable) return;
  // Set before the work, so there is one attempt per run, whatever comes of it.
  whats_new_done_ = true;
  const auto& id = build_identity();
  const Install install{std::string(id.source_sha), std::string(id.version), id.pipeline_iid, clock_.now()};
  if (tray_.hooks().settings.empty()) return;
  // A build already recorded here brings nothing new to tell; a newly recorded one, the first
  // on this computer included, is told with its notes.
  if (!record_install_in_file(tray_.hooks().settings, install)) return;
  const Language language = tray_.tray_language();
  std::string body;
  // The settings are read again here so that the list of installs includes the one just recorded.
  if (const auto notes = probe_.whats_new(parse_settings(tray_.hooks().settings).installs)) body = fmt::format("{}", fmt::join(whats_new_lines(*notes, language), "\n"));
  if (body.empty()) body = tray_text(Key::kNoteWhatsNewBody, language);
  std::string version(version_release_part(id.version));
  if (id.pipeline_iid) version += " \u00B7 build " + std::to_string(*id.pipeline_iid);
  tray_.show_tray_notice({tray_text(Key::kNoteWhatsNew, language, {{"version", version}}), body,
                          TrayNotice::Button{"whatsnew", tray_text(Key::kButtonWhatsNew, language)}});
}

void TrayLoop::notify_updates() {
  std::vector<std::pair<std::string, std::string>> offers;
  {
    std::lock_guard lock(tray_.components_mutex);
    if (!tray_.components_answer) return;
    if (const auto rows = component_rows(*tray_.components_answer)) {
      for (const nlohmann::json& row : *rows) {
        if (auto offer = component_update_offer(row)) offers.push_back(std::move(*offer));
      }
    }
  }
  // Sorted so that the same offers in another row order compare equal. The notice comes again only
  // when the set or one of its versions changes.
  std::sort(offers.begin(), offers.end());
  if (offers.empty() || last_offered_updates_ == offers) return;
  last_offered_updates_ = offers;
  const Language language = tray_.tray_language();
  tray_.show_tray_notice(
      {tray_text(Key::kNoteUpdatesAvailable, language, {{"n", static_cast<double>(offers.size())}}),
       tray_text(Key::kNoteUpdatesAvailableBody, language, {{"items", update_items_text(offers, language)}}),
       TrayNotice::Button{"components", tray_text(Key::kButtonOpen, language)}});
}

std::optional<std::pair<std::string, std::string>> component_update_offer(const nlohmann::json& row) {
  const auto id = text_member(row, "id");
  const auto available = text_member(row, "available");
  // The desktop program is left out because run_auto_update has a notice of its own for it.
  if (!id || *id == "desktop" || text_member(row, "state") != "outdated" || !available) return std::nullopt;
  return std::pair{*id, *available};
}

std::string update_items_text(const std::vector<std::pair<std::string, std::string>>& offers, Language language) {
  std::string out;
  for (const auto& [id, version] : offers) {
    std::string word;
    // The name comes from the language texts by id, then from one shared name for VM images, and
    // last from the id itself.
    if (auto named = format_message(language, message_id_from_key("component." + id + ".name"))) {
      word = *named;
    } else if (id.starts_with("vm-image:")) {
      word = format_message(language, "component-vm-image-name").value_or(id);
    } else {
      word = id;
    }
    // The command-line program shows its release part, "ca" and VM images show no version, and
    // others show it whole. Without texts for either id, "ca" and "foo" at 2.1 give "ca, foo 2.1".
    if (id == "cli") {
      word += " " + std::string(version_release_part(version));
    } else if (id != "ca" && !id.starts_with("vm-image:")) {
      word += " " + version;
    }
    out += (out.empty() ? "" : ", ") + word;
  }
  return out;
}

std::uint64_t TrayLoop::next_wait(const std::optional<std::string>& overall) {
  if (overall && *overall != "no_routes" && *overall != "netbird_down") {
    failures_ = 0;
    return kReachableWait;
  }
  // Stops at the maximum instead of wrapping to 0, which would bring back the short wait.
  if (failures_ < UINT32_MAX) ++failures_;
  // Waits run 120, 240 and 480 s, and the fourth failure's 960 is cut to 900. The cap on the
  // exponent keeps the shift far from overflow however long the failures last.
  const std::uint32_t power = std::min<std::uint32_t>(failures_, 10);
  return std::min<std::uint64_t>(kReachableWait << power, kLongestWait);
}

// A session that locks during the timed wait is caught by the second check; one already locked
// skips that wait.
void TrayLoop::rest(std::uint64_t seconds) {
  if (!tray_.locked.load()) clock_.wait(tray_, seconds);
  if (!tray_.locked.load()) return;
  // Nobody uses the window of a locked session: the update that waited for it may go on.
  if (window_wait_) run_auto_update(read_settings());
  log_line("the session is locked: no look until it unlocks");
  do {
    // Waits without a time limit. Any wake ends it, so the lock is checked again before passes go
    // on.
    clock_.wait(tray_, std::nullopt);
  } while (tray_.locked.load());
}

// Does not start again after an error: it is logged and the loop returns. LoopEnds is caught first
// because its message is already complete.
void TrayLoop::run() {
  try {
    for (;;) rest(run_pass());
  } catch (const LoopEnds& error) {
    log_line(error.what());
  } catch (const std::exception& error) {
    log_line(std::string("the tray's watch loop failed: ") + error.what());
  } catch (...) {
    log_line("the tray's watch loop failed");
  }
}

void TrayLoop::run_auto_update(const Settings& settings) {
  nlohmann::json data;
  std::optional<std::string> app_version;
  bool needs_admin = false;
  {
    std::lock_guard lock(tray_.components_mutex);
    if (!tray_.components_answer) return;
    // Copied so that the lock is not held through the settings, probe and task calls below.
    data = *tray_.components_answer;
  }
  const auto rows = component_rows(data);
  if (!rows) return;
  const auto desktop = std::find_if(rows->begin(), rows->end(),
                                    [](const nlohmann::json& row) { return text_member(row, "id") == "desktop"; });
  if (desktop != rows->end()) {
    const auto available = text_member(*desktop, "available");
    // Leaves before the first pass is marked as done, so the short 300 s check interval stays
    // until the desktop row names a version.
    if (!available || available->empty()) return;
    const auto state = text_member(*desktop, "state");
    const auto command = desktop->contains("update") ? text_member(desktop->at("update"), "command") : std::nullopt;
    if ((state == "broken" || state == "outdated") && command && command->size() >= 7 &&
        command->starts_with("tavrel ")) {
      app_version = *available;
      needs_admin = desktop->contains("needs_admin") && desktop->at("needs_admin") == true;
    }
  }
  // Lets the check interval in run_pass grow back to its longer values.
  tray_.first_auto_pass_done = true;
  const Language language = tray_.tray_language();

  const bool automatic = settings.auto_check && settings.auto_update;
  // A lambda, so that its early returns give up just the automatic update and the notice at the
  // end is still considered.
  if (automatic) [&] {
    const std::filesystem::path record_path = auto_update_path(tray_.hooks().settings);
    AutoUpdate record = tray_.hooks().settings.empty() ? AutoUpdate{} : load_auto_update(record_path);
    const std::uint64_t now = clock_.now();
    // One try a day: tried at 1,000,000, a look at 1,050,000 is 50,000 s later and waits. The
    // first test keeps the subtraction from wrapping, so a record from the future does not hold
    // the update back.
    if (now >= record.tried && now - record.tried < kDay) return;
    std::vector<std::string> ids;
    for (const nlohmann::json& row : *rows) {
      if (auto id = component_auto_update_id(row)) ids.push_back(std::move(*id));
    }
    if (ids.empty()) return;
    {
      std::lock_guard lock(tray_.state.view_mutex);
      const auto& status = tray_.state.view.status;
      if (!status || status->overall == "no_routes" || status->overall == "netbird_down") return;
    }
    std::optional<TaskKind> running;
    {
      std::lock_guard lock(tray_.state.tasks_mutex);
      for (const Task& task : tray_.state.tasks.tasks) {
        if (task.state == TaskState::kRunning) {
          running = task.kind;
          break;
        }
      }
    }
    if (running) {
      log_line("the automatic update waits: a task runs");
      return;
    }
    if (probe_.setup_running()) {
      log_line("the automatic update waits: the setup runs");
      return;
    }
    if (data.is_object() && data.contains("dev_running")) {
      if (const auto runs = collect_texts(data.at("dev_running")); !runs.empty()) {
        log_line(fmt::format("the automatic update waits: a development run is going on ({})", fmt::join(runs, ", ")));
        return;
      }
    }
    // Only an update that touches the desktop or command-line program has to wait for the window;
    // other components go on.
    const bool self = std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id == "desktop" || id == "cli"; });
    if (self) {
      const std::string what = app_version ? *app_version : "components";
      const Tray::PanelView panel = tray_.panel_view();
      const bool panel_runs = tray_.hooks().panel_running && tray_.hooks().panel_running();
      // A focus change of 0 means none was seen. Losing focus counts too, so a window left five
      // minutes ago is still in use.
      const bool recent = panel.focus_changed != 0 && now >= panel.focus_changed && now - panel.focus_changed < kFocusRecent;
      if (!tray_.locked.load() && panel_runs && (panel.focused.value_or(false) || recent)) {
        // A new version starts a new wait, with its own start time and its own single notice.
        if (!window_wait_ || window_wait_->what != what) {
          log_line("the app's update to " + what + " waits while the window is in use");
          window_wait_ = WindowWait{what, now, false};
        } else if (!window_wait_->told && now - window_wait_->since >= kWindowWaitTells) {
          window_wait_->told = true;
          tray_.show_tray_notice({tray_text(Key::kNoteAppUpdate, language, {{"version", what}}),
                                  tray_text(Key::kNoteAppUpdateBody, language),
                                  TrayNotice::Button{"app-update", tray_text(Key::kButtonUpdateApp, language)}});
        }
        return;
      }
    }
    TaskRequest request = tray_.new_task_request(TaskKind::kComponentsUpdate, {{"auto_update", true}, {"ids", ids}});
    // The record names the task before it starts: a task that ends at once must find itself in
    // it. A refused start puts the old record back.
    const bool keeps_record = !tray_.hooks().settings.empty();
    AutoUpdate started = record;
    started.task = request.id;
    started.tried = now;
    if (keeps_record) save_auto_update(started, record_path);
    // After a refusal the old time of the last try is back, so a later pass can try again without
    // waiting a day.
    if (!tray_.handle_run_request(std::move(request), true)) {
      if (keeps_record) save_auto_update(record, record_path);
      return;
    }
    window_wait_.reset();
    log_line(fmt::format("updating {} automatically (once a day)", fmt::join(ids, ", ")));
  }();

  // Told once per version, and only when the automatic update will not do it alone: it is switched
  // off, or the update needs an administrator.
  if (app_version && !(automatic && !needs_admin) && app_update_notice_ != *app_version) {
    app_update_notice_ = *app_version;
    tray_.show_tray_notice({tray_text(Key::kNoteAppUpdate, language, {{"version", *app_version}}),
                            tray_text(needs_admin ? Key::kNoteAppPackageBody : Key::kNoteAppUpdateBody, language),
                            TrayNotice::Button{"app-update", tray_text(Key::kButtonUpdateApp, language)}});
  }
}

}  // namespace tavrel::desktop
