/*
 * Checks the notice's words, the quiet exit and the event sink with hooks in place of the
 * application. The delay is never slept: the `wait` hook changes the wizard's state instead, as if
 * the person or a new run had acted meanwhile. The watch runs in the caller's thread, so when
 * run_notice returns, both the notices shown and the exit are known.
 */
#include "desktop/src/ops/wizard_notice.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

TEST(WizardNotice, WordsFollowTheOutcomeAndTheLanguage) {
  struct Case {
    std::string settings;
    std::string outcome;
    WizardNotice expect;
  };
  const WizardNotice ready{"Your Tavrel site is ready", "Open the wizard to open it and see what comes next.", "Open"};
  const WizardNotice needs{"Setting up this PC needs you", "Everything done so far is kept.", "Open"};
  const std::vector<Case> cases = {
      {"{}", "done", ready},
      {"{}", "failed", needs},
      {"{}", "reboot", needs},
      {"{}", "sign_out", needs},
      {"{\"language\": \"fr\"}", "done",
       {"Votre site Tavrel est prêt", "Ouvrez l'assistant pour l'ouvrir et voir la suite.", "Ouvrir"}},
  };
  testing::TempDir dir("wizard-notice");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " " + c.outcome);
    // Each case replaces the file, as the language is read from the settings at every call.
    dir.write("settings.json", c.settings);
    EXPECT_EQ(wizard_outcome_notice(dir.file("settings.json"), "en", c.outcome), c.expect);
  }
}

// One notice with the quiet-exit watch run in place; `during_wait` changes the wizard's state
// while the delay lasts.
struct NoticeRun {
  std::vector<WizardNotice> shown;
  bool exited = false;
};

// The hooks write to the local `run` by reference, which holds only because `run_apart` calls the
// watch at once: nothing may run after the return.
NoticeRun run_notice(WizardState& state, bool handler, bool show_fails, const std::function<void()>& during_wait) {
  NoticeRun run;
  WizardNoticeHooks hooks;
  hooks.show = [&](const WizardNotice& notice, const std::function<void()>&) -> std::expected<void, std::string> {
    run.shown.push_back(notice);
    if (show_fails) return std::unexpected("no server");
    return {};
  };
  hooks.exit_app = [&] { run.exited = true; };
  hooks.wait = [&](std::chrono::seconds delay) {
    EXPECT_EQ(delay, kWizardQuietExit);
    during_wait();
  };
  hooks.run_apart = [](const std::function<void()>& watch) { watch(); };
  {
    // Taken and released before notify_task_outcome, which locks the same mutex.
    std::lock_guard lock(state.handler_mutex);
    state.notice_handler = handler ? std::function<void()>([] {}) : std::function<void()>();
  }
  notify_task_outcome(hooks, state, "done");
  return run;
}

TEST(WizardNotice, QuietExitOnlyWhileHiddenAndIdle) {
  struct Case {
    std::string name;
    bool handler;
    bool show_fails;
    bool hidden;
    bool run_going;
    std::size_t shown;
    bool exited;
  };
  const std::vector<Case> cases = {
      {"hidden and idle", true, false, true, false, 1, true},
      {"no handler: no notice, still ends", false, false, true, false, 0, true},
      {"the window came back", true, false, false, false, 1, false},
      {"a new run started", true, false, true, true, 1, false},
      {"the notice failed", true, true, true, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardState state;
    // Every case starts hidden; what the callback sets during the delay decides the exit. A watch
    // that read the state before the delay would end the wizard even in the case where the window
    // came back.
    state.closed_during_run = true;
    const NoticeRun run = run_notice(state, c.handler, c.show_fails, [&] {
      state.closed_during_run = c.hidden;
      state.running = c.run_going;
    });
    EXPECT_EQ(run.shown.size(), c.shown);
    EXPECT_EQ(run.exited, c.exited);
  }
}

TEST(WizardNotice, EventSinkSendsWizardEventsAndDropsFailures) {
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  WizardEventSink sink([&](std::string_view name, const nlohmann::json& value) {
    // Throws a type derived from std::exception, as that is what the sink catches, and does so
    // before anything is stored, so `sent` keeps just the two good events.
    if (value == "boom") throw std::runtime_error("page gone");
    sent.emplace_back(std::string(name), value);
  });
  sink.emit_wizard_event({{"id", "vpn"}});
  const nlohmann::json kept = {{"id", "vm"}};
  sink.emit_wizard_event_value(kept);
  EXPECT_NO_THROW(sink.emit_wizard_event("boom"));
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, nlohmann::json>>{{"wizard", {{"id", "vpn"}}}, {"wizard", kept}}));
}

}  // namespace
}  // namespace tavrel::desktop
