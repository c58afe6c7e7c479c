/*
 * Joins the wizard's state to its window. One shared WizardApp is filled with the host actions
 * that reach outside it, then a WindowRequest is built whose callbacks each hold that same app.
 * Commands from the window go through dispatch to the app. The hooks in the other direction (emit,
 * hide, show, exit) exist only once on_built has received the window's control. The value
 * run_window gives is the exit code.
 */
#include "desktop/src/app/wizard_main.hpp"

#include <memory>

#include "desktop/src/core/child.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/frame/desktop_services.hpp"
#include "desktop/src/frame/frame.hpp"
#include "desktop/src/frame/wizard_commands.hpp"
#include "desktop/src/ops/terminal.hpp"
#include "desktop/src/ops/wizard_notice.hpp"
#include "desktop/src/ops/workspace_editor.hpp"
#include "desktop/src/platform/app_notice.hpp"
#include "desktop/src/platform/session_end.hpp"
#include "desktop/src/words/words.hpp"

namespace tavrel::desktop {

int run_wizard(const Env& env, const Cli& found, const std::filesystem::path& runtime) {
  auto app = std::make_shared<WizardApp>();
  app->cli = found;
  // A fresh flag, so that cancelling here does not touch the one `found` may carry. It must be set
  // before app->cli is copied below: the workspace action and the window request then share this
  // flag through their copies.
  app->cli.cancel = std::make_shared<std::atomic<bool>>(false);
  app->env = env;
  app->runtime = runtime;
  app->settings = settings_path(env);
  WizardHost& host = app->host;
  // The lambda refers to `address` by reference, so the call must be finished when
  // on_window_thread returns.
  host.open = [](std::string_view address) { return on_window_thread([&] { return open_address(address); }); };
  host.copy = [](std::string_view text) {
    return on_window_thread([&] { return copy_and_clear_later(text, std::chrono::seconds(45)); });
  };
  host.terminal = [env](const std::vector<std::string>& line) { return open_in_terminal(env, line); };
  host.spawn = [cli = app->cli.path](const std::vector<std::string>& args) { return spawn_desktop_process(cli, args); };
  host.workspace = [cli = app->cli, env](const std::string& name, const std::string& how) {
    const TerminalOpener terminal = [env](const std::vector<std::string>& line) { return open_in_terminal(env, line); };
    return open_workspace_editor(cli, env, name, how, terminal, start_program);
  };
  host.reboot = [env] { return system_reboot(env); };
  host.sign_out = [env] { return system_sign_out(env); };
  // The run that ends while the window is hidden: the notice of the outcome, and the quiet exit.
  host.system_language = system_language_tag(env);
  host.show_notice = [](const WizardNotice& notice, std::function<void()> on_open) {
    return show_app_notice(notice.title, notice.body, notice.button, std::move(on_open));
  };

  WindowRequest request{WindowKind::kWizard, "setup", app->cli, env, runtime};
  request.dispatch = [app](std::string_view name, const nlohmann::json& args, WizardReply reply) {
    return dispatch_wizard_command(app, name, args, std::move(reply));
  };
  // False lets the window close, true keeps it: with a run going on, the close request goes to
  // close_main_window instead.
  request.keep_on_close = [app] {
    if (!app->state.running) return false;
    close_main_window(*app);
    return true;
  };
  request.on_wizard_request = [app](const std::string& word) {
    if (word == "quit") {
      log_line("the tray quits: closing the wizard");
      close_main_window(*app);
      return;
    }
    show_main_window(*app);
  };
  request.on_built = [app](const WebWindowControl& control) {
    app->host.emit = [emit = control.emit](std::string_view event, std::string payload) {
      emit(std::string(event), std::move(payload));
    };
    app->host.hide_window = control.hide;
    app->host.show_window = [reveal = control.reveal] { reveal("a show request"); };
    app->host.exit_app = control.close;
    // Armed last, when the window hooks above are in place.
    arm_wizard_notice(*app);
  };
  return run_window(request);
}

}  // namespace tavrel::desktop
