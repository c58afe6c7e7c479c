#include "desktop/src/app/panel_main.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/frame/desktop_services.hpp"
#include "desktop/src/frame/frame.hpp"
#include "desktop/src/ops/db_tools.hpp"
#include "desktop/src/ops/terminal.hpp"
#include "desktop/src/ops/workspace_editor.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/panel/panel.hpp"
#include "desktop/src/tray/task_run.hpp"

namespace tavrel::desktop {
namespace {

// The window shows by itself this long after its start when its page never finishes loading.
constexpr std::chrono::milliseconds kRevealFallback{15000};

// In the frame's test mode a test may shorten the fallback to see it fire.
std::chrono::milliseconds reveal_fallback(const Env& env) {
  if (env.get("TAVREL_DESKTOP_TEST_CONSOLE") != std::optional<std::string_view>("1")) return kRevealFallback;
  return std::chrono::milliseconds(number_setting_or(env, "TAVREL_DESKTOP_TEST_REVEAL_MS",
                                                     static_cast<std::uint64_t>(kRevealFallback.count()),
                                                     {0, kLongestWaitSeconds * 1000}));
}

void start_thread(std::function<void()> body) {
  try {
    detach_guarded_thread("a thread of the panel", std::move(body));
  } catch (const std::system_error&) {
    log_line("failed to spawn thread");
    std::_Exit(1);  // process-end-ok: before the window, no run started
  }
}

}  // namespace

void wire_panel_window_hooks(Panel& panel) {
  panel.hooks.open_address = [](std::string_view address) {
    return on_window_thread([&] { return open_address(address); });
  };
  panel.hooks.copy_text = [](std::string_view text, std::chrono::milliseconds clears) {
    return on_window_thread([&] { return copy_and_clear_later(text, clears); });
  };
  // The chooser runs on the window's thread; the command's own thread waits for the person.
  panel.hooks.pick_paths = [](bool folder) {
    std::expected<std::vector<std::string>, std::string> picked;
    (void)on_window_thread([&]() -> std::expected<void, std::string> {
      picked = pick_paths(folder ? PickKind::kFolder : PickKind::kBackupFiles);
      return {};
    });
    return picked;
  };
  panel.hooks.open_folder = [](const std::filesystem::path& folder) {
    return on_window_thread([&] { return open_folder(folder); });
  };
}

int run_panel(const Env& env, const std::string& section, bool tray_child) {
  auto panel = std::make_shared<Panel>(find_cli(env), env);
  panel->tab = normalize_panel_tab(section).value_or("overview");
  panel->tray_child = tray_child;
  wire_panel_window_hooks(*panel);
  // The tasks run here (the copies of secrets, and every task of a panel without a tray) reach
  // the window's services on its thread.
  auto host = std::make_shared<TaskHost>();
  host->open_address = [](const std::string& address) {
    return on_window_thread([&] { return open_address(address); });
  };
  host->copy_text = [](std::string_view text, std::chrono::milliseconds delay) {
    return on_window_thread([&] { return copy_and_clear_later(text, delay); });
  };
  host->start_program = start_program;
  host->dev_cleanup_bound = dev_cleanup_bound_setting(env);
  host->find_db_tools = [env] { return find_db_tools(env); };
  host->open_in_terminal = [env](const std::vector<std::string>& line) { return open_in_terminal(env, line); };
  host->open_workspace_editor = [cli = panel->cli, env, host_ptr = host.get()](const std::string& name,
                                                                                const std::string& how) {
    return open_workspace_editor(cli, env, name, how, host_ptr->open_in_terminal, host_ptr->start_program);
  };
  const std::filesystem::path step_times = settings_path(env).parent_path() / "step-times.json";
  panel->hooks.run_task = [panel_ptr = panel.get(), host, step_times](
                              const TaskRequest& request, const std::shared_ptr<std::atomic<bool>>& stop,
                              const PublishTask& publish, const std::optional<std::string>& portal) {
    return run_task(request, panel_ptr->cli, *host, stop, publish, step_times, portal);
  };
  // The tray is gone: the panel it started goes with it, its window closed as the person's close
  // does, so that its runs end with it (see `run_window`).
  auto close_window = std::make_shared<std::function<void()>>();
  panel->hooks.quit = [close_window] {
    if (*close_window) (*close_window)();
  };

  // The page turns off what the session's running tasks would refuse, whichever process runs them.
  watch_refusals(panel);
  auto runtime = runtime_dir(env);
  WindowRequest request{WindowKind::kPanel, panel->tab, panel->cli, env, runtime ? *runtime : std::filesystem::path()};
  request.dispatch = [panel](std::string_view name, const nlohmann::json& args, PanelReply reply) {
    return dispatch_panel_command(panel, name, args, std::move(reply));
  };
  request.hidden_until_loaded = true;
  request.on_loaded = [panel] { panel->window_revealed.store(true); };
  request.on_focus = [panel](bool focused) { tell_tray(*panel, focused ? "focus true" : "focus false"); };
  const auto fallback = reveal_fallback(env);
  request.on_built = [panel, fallback, close_window](const WebWindowControl& control) {
    *close_window = control.close;
    panel->hooks.emit = [emit = control.emit](std::string_view event, const nlohmann::json& payload) {
      emit(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    panel->hooks.reveal = [reveal = control.reveal] { reveal("a show line"); };
    start_thread([panel, fallback, reveal = control.reveal] {
      std::this_thread::sleep_for(fallback);
      if (!panel->window_revealed.exchange(true)) reveal("the fallback");
    });
    start_thread([panel] { read_tray_lines(*panel, std::cin); });
  };
  return run_window(request);
}

}  // namespace tavrel::desktop
