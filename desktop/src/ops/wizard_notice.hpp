#pragma once
// The setup wizard's notice when a setup run ends while its window is hidden, the wizard's quiet
// exit after it, and the sink through which setup runs send their updates to the wizard's page.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::desktop {

/// How long a hidden wizard waits after its notice before it ends on its own.
inline constexpr std::chrono::seconds kWizardQuietExit{600};

/// The wizard's state its runs and notices share.
struct WizardState {
  /// Brings the wizard's window back when the person acts on the notice; empty: no notice.
  std::mutex handler_mutex;
  std::function<void()> notice_handler;
  /// A setup run is going on.
  std::atomic<bool> running{false};
  /// The window was hidden (not closed) while a run was going on.
  std::atomic<bool> closed_during_run{false};
};

/// One notice of the wizard: title, body and the label of its one button ("open").
struct WizardNotice {
  std::string title;
  std::string body;
  std::string button;
  bool operator==(const WizardNotice&) const = default;
};

/// What the wizard's notice needs of the application.
struct WizardNoticeHooks {
  /// settings.json, for the language.
  std::filesystem::path settings;
  /// The person's language as the system names it.
  std::string system_language;
  /// Shows the notice under the application's id; `on_open` runs when its button is used.
  std::function<std::expected<void, std::string>(const WizardNotice&, std::function<void()> on_open)> show;
  /// Ends the application with exit code 0.
  std::function<void()> exit_app;
  /// Waits the quiet-exit delay (the system clock's sleep when empty).
  std::function<void(std::chrono::seconds)> wait;
  /// Runs the quiet-exit watch apart from the caller (a detached thread when empty).
  std::function<void(std::function<void()>)> run_apart;
};

/// The notice for a run's outcome: "done" gives the ready words, any other outcome the
/// needs-you words, in the settings' language.
WizardNotice wizard_outcome_notice(const std::filesystem::path& settings, std::string_view system_language,
                                   std::string_view outcome);

/// Shows the outcome's notice when a handler is registered (a failure is logged), then arms the
/// quiet exit on its own thread: after the delay the application ends when the window is still
/// hidden and no run is going on. Returns at once; `state` lives as long as the wizard.
void notify_task_outcome(const WizardNoticeHooks& hooks, WizardState& state, std::string_view outcome);

/// Sends the setup run's updates to the wizard's page as "wizard" events; a failed send is
/// dropped.
class WizardEventSink {
 public:
  /// `emit` sends one event (name, payload) to the page.
  using Emit = std::function<void(std::string_view, const nlohmann::json&)>;
  explicit WizardEventSink(Emit emit) : emit_(std::move(emit)) {}
  /// Sends `value` as the payload of a "wizard" event.
  void emit_wizard_event(nlohmann::json value) const { emit_wizard_event_value(value); }
  /// The same for a value the caller keeps.
  void emit_wizard_event_value(const nlohmann::json& value) const;

 private:
  Emit emit_;
};

}  // namespace tavrel::desktop
