#pragma once
// The tray's one long-running loop: each pass asks the command-line program (through a probe)
// for the lab's state and, at their own rhythms, the site VM, the remote-help session, the
// tool links and the components; stores what it learnt, refreshes the icon, starts the site
// when the settings ask for it and runs the automatic update; then waits, longer while the lab
// cannot be reached and without end while the session is locked.

#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/ops/site_vm.hpp"
#include "desktop/src/ops/status.hpp"
#include "desktop/src/ops/wizard_plan.hpp"
#include "desktop/src/tray/tray.hpp"

namespace tavrel::desktop {

/// What the overview context tells the loop.
struct TrayContext {
  Skew skew = Skew::kUnchecked;
  Caps caps;
  std::string cli_version;
  /// Someone is signed in.
  bool signed_in = false;
  /// The signed-in person has the administrator role.
  bool admin = false;
  /// The whole context in the form pages read; null when not known.
  nlohmann::ordered_json json;
};

/// The `doctor` answer.
struct DoctorAnswer {
  std::string overall;
  std::vector<nlohmann::json> checks;
  /// The same answer read as the overview status reads it, when it was read so.
  std::optional<DoctorReport> report;
};


/// The loop's questions to the command-line program; each gives none when the run failed.
class TrayProbe {
 public:
  virtual ~TrayProbe() = default;
  virtual std::optional<TrayContext> build_context() = 0;
  /// The answer, or why there is none (the runner's or the program's text).
  virtual std::expected<DoctorAnswer, std::string> run_doctor() = 0;
  /// `links`' data.
  virtual std::optional<nlohmann::json> run_links() = 0;
  /// `components`' data.
  virtual std::optional<nlohmann::json> run_components() = 0;
  /// `vpn status`' data.reason: the outer none when the run failed, the inner none when its
  /// result holds no reason.
  virtual std::optional<std::optional<std::string>> vpn_reason() = 0;
  /// The site VM: the outer none when the read failed, the inner none when there is no VM.
  virtual std::optional<std::optional<VmState>> read_vm_state() = 0;
  /// The remote-support state as the Help page reads it.
  virtual std::optional<nlohmann::json> support_status() = 0;
  /// A setup run holds its lock.
  virtual bool setup_running() = 0;
  /// The what's new answer for the recorded builds, newest first.
  virtual std::optional<nlohmann::json> whats_new(const std::vector<Install>& builds) = 0;
  /// The program's parsed version, for the components listing's labels.
  virtual std::optional<CliVersion> cli_version() { return std::nullopt; }
};

/// The loop's clock and its wait between passes (a fake in tests).
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::uint64_t now() = 0;
  /// Waits for a wake message on the tray, at most `seconds` when given.
  virtual void wait(Tray& tray, std::optional<std::uint64_t> seconds) = 0;
};

/// The member `key` of `value` as a whole number of at least 0 below 2^64 (a fraction dropped);
/// none when it is missing, not a number or out of that range.
std::optional<std::uint64_t> number_member(const nlohmann::json& value, std::string_view key);

/// The lab answers for a feature: the program is usable, has the feature, and `overall` is
/// known and neither "no_routes" nor "netbird_down".
bool lab_reachable(bool usable, bool capability, const std::optional<std::string>& overall);

/// The VPN entry of the overview from the last doctor answer: {"state": "down" when `overall` is
/// "netbird_down" else "connected", "reason" (or null), "expires_at" of the first
/// "netbird_expiry" check (or null), "next": null}.
nlohmann::json vpn_overview_state(const DoctorReport& report, const std::optional<std::string>& reason);

/// The pairs (id, address) of a `links` answer's data: https addresses only; `sso_url` in
/// place of `url` when it is on the same address and passes too.
std::vector<std::pair<std::string, std::string>> read_links(const nlohmann::json& data);


/// The what's-new notice's lines: the notes (in `language`, else English) of at most the first
/// two lines of the first update of `components notes`' data.
std::vector<std::string> whats_new_lines(const nlohmann::json& data, Language language);

/// (id, available) of a component row that offers an update (not the desktop's own), or none.
std::optional<std::pair<std::string, std::string>> component_update_offer(const nlohmann::json& row);

/// The words of the updates-available notice's items: each component's name word, then its
/// version (the release part for "cli"; none for "ca" and VM images).
std::string update_items_text(const std::vector<std::pair<std::string, std::string>>& offers, Language language);

/// The tray's loop and what it keeps from one pass to the next.
class TrayLoop {
 public:
  TrayLoop(Tray& tray, TrayPlatform& platform, TrayProbe& probe, LoopClock& clock);

  /// One pass; gives the seconds to wait before the next.
  std::uint64_t run_pass();
  /// Waits before the next pass: the session lock holds it until unlock. An update that waited
  /// while the window was in use is decided once more when the session locks.
  void rest(std::uint64_t seconds);
  /// Runs passes for as long as the process lives. Comes back only when a pass cannot go on (a
  /// look's thread that cannot start or that throws), with the cause logged: the tray then ends.
  void run();

  /// The automatic update's decision for this pass.
  void run_auto_update(const Settings& settings);

  /// Called once, in the first pass, with what it read of the program (the context and the
  /// doctor's report), for the wizard's decision at the tray's start.
  std::function<void(StartupRead)> on_first_read;

 private:
  Settings read_settings() const;
  std::uint64_t next_wait(const std::optional<std::string>& overall);
  void notify_state(const Settings& settings, const DoctorAnswer& answer, const std::optional<std::string>& vpn_reason,
                    std::uint64_t now);
  void notify_vm_stopped(const Settings& settings);
  void notify_site_repair(const std::optional<DoctorAnswer>& answer);
  void notify_updates();
  void notify_whats_new(bool usable);

  Tray& tray_;
  TrayPlatform& platform_;
  TrayProbe& probe_;
  LoopClock& clock_;

  std::optional<TrayContext> context_;
  std::optional<std::pair<std::uint64_t, bool>> previous_pass_;
  std::optional<std::uint64_t> last_update_check_;
  std::optional<std::uint64_t> last_vm_read_;
  std::optional<std::uint64_t> last_links_read_;
  std::optional<std::optional<VmState>> vm_now_;
  bool vm_auto_start_done_ = false;
  bool wizard_mark_done_ = false;
  bool support_read_ = false;
  bool support_open_ = false;
  std::optional<std::string> newer_cli_;
  std::uint32_t failures_ = 0;

  // What the notices remember from one pass to the next.
  std::vector<std::pair<bool, std::uint64_t>> warned_expiries_;  // (is the VPN's, expiry)
  bool session_expired_seen_ = false;
  bool vpn_ended_seen_ = false;
  std::optional<std::string> site_repair_candidate_;
  bool site_repair_done_ = false;
  bool whats_new_done_ = false;
  std::optional<std::vector<std::pair<std::string, std::string>>> last_offered_updates_;
  std::optional<std::optional<VmState>> vm_before_;

  std::optional<std::string> busy_wait_notice_;
  std::optional<std::string> app_update_notice_;
  struct WindowWait {
    std::string what;
    std::uint64_t since = 0;
    bool told = false;
  };
  std::optional<WindowWait> window_wait_;
};

}  // namespace tavrel::desktop
