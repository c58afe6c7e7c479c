/*
 * Picks the words for a run's outcome, shows them as a notice, and starts a watch that ends a
 * wizard left hidden and idle. The watch looks at the shared state only after the delay, so a
 * window or run that comes back in time keeps the wizard alive. The event sink works apart from
 * this.
 */
#include "desktop/src/ops/wizard_notice.hpp"

#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/words/words.hpp"

namespace tavrel::desktop {

WizardNotice wizard_outcome_notice(const std::filesystem::path& settings, std::string_view system_language,
                                   std::string_view outcome) {
  const Language language = choose_language(parse_settings(settings).language, system_language);
  const std::string key = outcome == "done" ? "done" : "needs_you";
  return {wizard_note_text(language, key), wizard_note_text(language, key + "_body"), wizard_note_text(language, "open")};
}

void notify_task_outcome(const WizardNoticeHooks& hooks, WizardState& state, std::string_view outcome) {
  const WizardNotice notice = wizard_outcome_notice(hooks.settings, hooks.system_language, outcome);
  {
    // Held through the call of `show`, so a `show` that took this mutex itself would deadlock.
    std::lock_guard lock(state.handler_mutex);
    if (state.notice_handler && hooks.show) {
      if (auto shown = hooks.show(notice, state.notice_handler); !shown) log_line("notification failed: " + shown.error());
    }
  }
  // The hooks are copied because the watch can outlive this call, while `state` is held by
  // reference and must still exist when the delay ends.
  auto watch = [wait = hooks.wait, exit_app = hooks.exit_app, &state] {
    if (wait) {
      wait(kWizardQuietExit);
    } else {
      std::this_thread::sleep_for(kWizardQuietExit);
    }
    if (state.closed_during_run.load() && !state.running.load() && exit_app) exit_app();
  };
  if (hooks.run_apart) return hooks.run_apart(std::move(watch));
  detach_guarded_thread("the wizard's quiet exit", std::move(watch));
}

void WizardEventSink::emit_wizard_event_value(const nlohmann::json& value) const {
  if (!emit_) return;
  try {
    emit_("wizard", value);
  } catch (const std::exception&) {
    // The page may be gone; the run goes on.
  }
}

}  // namespace tavrel::desktop
