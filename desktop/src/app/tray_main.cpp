#include "desktop/src/app/tray_main.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/app/tray_standin.hpp"
#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/error_reports.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/frame/desktop_services.hpp"
#include "desktop/src/ops/db_tools.hpp"
#include "desktop/src/ops/terminal.hpp"
#include "desktop/src/ops/wizard_opening.hpp"
#include "desktop/src/ops/workspace_editor.hpp"
#include "desktop/src/platform/lock_watch.hpp"
#include "desktop/src/platform/tray_shell.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/tray/cli_probe.hpp"
#include "desktop/src/tray/task_run.hpp"
#include "desktop/src/tray/tray.hpp"
#include "desktop/src/tray/tray_loop.hpp"

namespace tavrel::desktop {
namespace {

// The loop's clock: the system's, waiting on the tray's wake channel.
struct SystemClock : LoopClock {
  std::uint64_t now() override { return unix_now_secs(); }
  void wait(Tray& tray, std::optional<std::uint64_t> seconds) override { tray.wait_for_wake(seconds); }
};

// The tray process's parts, alive until it ends.
struct TrayProcess {
  Env env;
  std::filesystem::path runtime;
  Cli cli;
  // The watch loop's handle: its looks are stopped when the tray quits.
  Cli looks;
  // This program's own executable, which the panels run as; none when its path cannot be read.
  std::optional<std::filesystem::path> program;
  std::unique_ptr<TrayShell> shell;
  std::unique_ptr<Tray> tray;
  // What the tasks run here ask of the tray: its opener, the clipboard, detached starts.
  TaskHost host;
  std::filesystem::path step_times;

  void open_panel(const std::string& section) {
    // Without the program's own path nothing opens, and nothing is said of it.
    if (!program) return;
    auto opened = shell->open_panel(*program, section, {{"TAVREL_DESKTOP_CLI", cli.path.string()}, {"TAVREL_DESKTOP_TRAY", "1"}});
    if (!opened) {
      log_line("cannot start the panels: " + opened.error());
      return;
    }
    if (!*opened) {
      log_line("the open panel is shown on " + section);
      return;
    }
    log_line("the panel opens on " + section);
    tray->seed_panel();
    tray->panel_started(section);
  }

  void start(TaskKind kind, nlohmann::json args = nlohmann::json::object()) {
    (void)tray->handle_run_request(tray->new_task_request(kind, std::move(args)), false);
  }

  void open(const std::optional<std::string>& address) {
    if (!address) return;
    if (auto opened = open_address(*address); !opened) log_line("cannot open a page: " + opened.error());
  }

  // Off the main loop: the tasks being stopped still reach the icon while they end. Every way
  // the tray ends comes here once: the tasks are asked to stop as their stop button does, then
  // every run the tray started and that still goes on (a look, the wizard's decision, a task
  // that cannot be stopped) has its program's group stopped.
  void quit() {
    if (quitting.exchange(true)) return;
    detach_guarded_thread("the tray's quit", [this] {
      // The shell quits even when ending the runs threw: a tray asked to quit never stays.
      (void)run_guarded_unit("the end of the tray's runs", [this] { end_runs(); });
      shell->quit();
    });
  }
  // The two stages of every end: the tasks asked to stop, then every run's group stopped.
  void end_runs() {
    tray->stop_running_tasks("", "before the app ends");
    tell_wizard_to_quit(runtime);
    (void)end_process_runs(cli);
  }
  std::atomic<bool> quitting{false};

  void action(const std::string& id) {
    log_line("action " + id);
    TrayView view;
    {
      std::lock_guard lock(tray->state.view_mutex);
      view = tray->state.view;
    }
    const nlohmann::json vm_args = {{"name", view.vm.known == TrayVm::Known::kNamed ? nlohmann::json(view.vm.name)
                                                                                  : nlohmann::json()}};
    if (id == "open" || id == "checks") return open_panel("overview");
    if (id == "vm-create" || id == "site") return open_panel("site");
    if (id == "components" || id == "tools" || id == "whatsnew") return open_panel(id);
    if (id == "setup") return open_setup_wizard(cli.path);
    if (id == "quit") return quit();
    if (id == "app-update") return tray->update_app_or_show_components();
    if (id == "autostart") {
      const bool on = shell->autostart_on().value_or(false);
      if (auto set = shell->set_autostart(!on); !set) log_line("start at login: " + set.error());
      forget_built_menu(tray->state);
      refresh_tray(*shell, tray->state);
      return;
    }
    if (id == "vpn") {
      forget_built_menu(tray->state);
      const bool down = !vpn_is_on(view);
      return start(down ? TaskKind::kVpnOn : TaskKind::kVpnOff, vm_args);
    }
    if (id == "vpn-on" || id == "vpn-up") return start(TaskKind::kVpnOn, vm_args);
    if (id == "repair") return start(TaskKind::kRepair, vm_args);
    if (id == "signin" || id == "signin-session") return start(TaskKind::kSignIn, vm_args);
    if (id == "signin-vpn") return start(TaskKind::kRenew, vm_args);
    if (id == "update") return start(TaskKind::kUpdate, vm_args);
    if (id == "vm-start") return start(TaskKind::kVmStart, vm_args);
    if (id == "vm-stop") return start(TaskKind::kVmStop, vm_args);
    if (id == "support-stop") return start(TaskKind::kSupportClose, vm_args);
    nlohmann::json context;
    {
      std::lock_guard lock(tray->seed_mutex);
      context = tray->seed.context;
    }
    open(tray_action_address(view, context, id));
  }

};

}  // namespace

int run_tray(const Env& env, const std::filesystem::path& runtime, SessionLock lock) {
  open_mode_log(env, "tray");
  auto process = std::make_unique<TrayProcess>();
  TrayProcess& p = *process;
  p.env = env;
  p.runtime = runtime;
  p.cli = find_cli(env);
  p.looks = p.cli;
  p.looks.cancel = std::make_shared<std::atomic<bool>>(false);
  p.program = program_to_start();

  const Settings settings = parse_settings(settings_path(env));
  TrayView view;
  view.app_version = desktop_version().version;
  view.language = choose_language(settings.language, system_language_tag(env));
  view.reference_time = unix_now_secs();
  const auto autostart_file = autostart_entry_file(env);
  // The first menu shows start at login as it is: its check mark is not left to the first refresh.
  view.autostart = TrayShell::autostart_on_at(autostart_file).value_or(false);
  const std::vector<TrayMenuItem> first_menu = build_tray_menu(view);
  TrayShellEvents events;
  events.menu_action = [&p](const std::string& id) { p.action(id); };
  // A notice's button runs its action as the menu's entries do.
  events.notice_action = [&p](const std::string& action) { p.action(action); };
  events.panel_line = [&p](const std::string& line) { p.tray->handle_tray_line(line); };
  events.panel_ended = [&p] { p.tray->panel_output_ended(); };
  events.end_signal = [&p] {
    log_line(p.quitting.load() ? "a signal to end: the tray is quitting already" : "a signal to end: the tray quits");
    p.quit();
  };
  events.display_lost = [&p] {
    // A quit under way ends the runs on its own thread; the process must not end before it has.
    if (p.quitting.exchange(true)) {
      (void)end_process_runs(p.cli);
      return;
    }
    if (p.tray) {
      p.end_runs();
    } else {
      (void)end_process_runs(p.cli);
    }
  };
  const std::filesystem::path autostart_program = p.program.value_or(std::filesystem::path("tavrel-desktop"));
  auto shell = TrayShell::create(runtime / "tavrel-icons", autostart_file, autostart_program, logs_dir(env) / "icon.png",
                                 first_menu, std::move(events));
  if (!shell) {
    log_line("the tray shows no icon: " + shell.error());
    return run_tray_standin(env, runtime, std::move(lock));
  }
  p.shell = std::move(*shell);
  switch_on_start_at_login_once(settings_path(env), [&p] { return p.shell->set_autostart(true); });
  view.autostart = p.shell->autostart_on().value_or(false);

  p.host.open_address = [](const std::string& address) { return open_address(address); };
  p.host.copy_text = [](std::string_view text, std::chrono::milliseconds delay) {
    return copy_and_clear_later(text, delay);
  };
  p.host.start_program = start_program;
  p.host.dev_cleanup_bound = dev_cleanup_bound_setting(env);
  p.host.find_db_tools = [&p] { return find_db_tools(p.env); };
  p.host.open_in_terminal = [&p](const std::vector<std::string>& line) { return open_in_terminal(p.env, line); };
  p.host.open_workspace_editor = [&p](const std::string& name, const std::string& how) {
    return open_workspace_editor(p.cli, p.env, name, how, p.host.open_in_terminal, p.host.start_program);
  };
  p.step_times = settings_path(env).parent_path() / "step-times.json";

  TrayHooks hooks;
  hooks.run_task = [&p](const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>& stop,
                        const PublishTask& publish, const std::optional<std::string>& portal) {
    return run_task(request, p.cli, p.host, stop, publish, p.step_times, portal);
  };
  hooks.show_notice = [&p](const TrayNotice& notice) { return p.shell->show_notice(notice); };
  hooks.report_warning = [](const std::string& message, const std::string& problem) {
    report_tray_warning(message, problem);
  };
  hooks.send_panel_line = [&p](const std::string& line) { p.shell->send_panel_line(line); };
  hooks.open_panel = [&p](const std::string& section) { p.open_panel(section); };
  hooks.panel_running = [&p] { return p.shell->panel_running(); };
  hooks.runtime = runtime;
  hooks.settings = settings_path(env);
  hooks.system_language = system_language_tag(env);
  hooks.quit = [&p] { p.shell->quit(); };
  p.tray = std::make_unique<Tray>(*p.shell, std::move(hooks));
  p.tray->state.view = view;
  p.tray->state.last_menu = first_menu;
  {
    std::lock_guard history(p.tray->state.tasks_mutex);
    const auto file = logs_dir(env).parent_path() / "activity.json";
    p.tray->state.tasks.history = TaskRegistry::History{file, load_activity_history(file)};
  }

  SessionLockWatch lock_watch(p.tray->locked, [&p] {
    p.tray->resumed = true;
    p.tray->wake_loop();
  });
  detach_guarded_thread("the lock watch's start", [&lock_watch] {
    if (lock_watch.wait_ready()) log_line("the session's lock and sleep are watched");
  });
  // The loop's first look is the start-up read the wizard's decision reads too.
  auto first_read = std::make_shared<std::promise<StartupRead>>();
  std::shared_future<StartupRead> startup_read = first_read->get_future().share();
  detach_guarded_thread("the tray's watch loop", [&p, first_read] {
    CliTrayProbe probe(p.looks, p.env, p.runtime);
    SystemClock clock;
    TrayLoop loop(*p.tray, *p.shell, probe, clock);
    loop.on_first_read = [first_read](StartupRead read) { first_read->set_value(std::move(read)); };
    loop.run();
    // A tray whose loop stopped would show a state that never changes again: it ends instead.
    log_line("the tray ends: its watch loop stopped");
    p.quit();
  });
  // A development session the update stopped starts again before the panel comes back.
  p.tray->come_back_after_update();
  detach_guarded_thread("the reader of the tray's requests", [&p] {
    for (;;) {
      // One request that throws is lost alone; the next ones are still read.
      (void)run_guarded_unit("the tray's requests", [&p] {
        for (const std::string& line : take_tray_requests(p.runtime)) p.tray->handle_tray_line(line);
      });
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  start_wizard_decision(p.looks, p.env, [startup_read] { return startup_read.get(); });
  log_line("the tray runs");
  p.shell->run();
  log_line("the tray quits");
  // The quit's own stop ran unless the loop ended another way (the restart after an update):
  // each run left ends its program's group as a stop does.
  (void)end_process_runs(p.cli);
  p.shell->end_panel();
  close_log_file();
  std::fflush(nullptr);
  // The loop and the request scan never end, and task threads are not waited for.
  std::_Exit(0);  // process-end-ok: after end_process_runs above
}

}  // namespace tavrel::desktop
