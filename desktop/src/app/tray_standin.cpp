#include "desktop/src/app/tray_standin.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/wizard_opening.hpp"
#include "desktop/src/platform/lock_watch.hpp"

namespace tavrel::desktop {
namespace {

std::atomic<bool> g_quit{false};

extern "C" void on_quit_signal(int) { g_quit.store(true); }

// The panels this tray started: each is its child, with its input on a pipe held open until the
// tray ends (which is how a panel knows it is the tray's own, and ends with it).
struct StandinPanels {
  // The tray's handle: the panels are counted among its runs.
  Cli cli;
  std::vector<CountedChild> open;

  void start(const std::string& section) {
    std::erase_if(open, [](CountedChild& panel) { return panel->ended(); });
    const auto program = program_to_start();
    if (!program) {
      log_line("cannot start the panels: this program's own path cannot be read");
      return;
    }
    ChildStart how;
    how.input = ChildStart::Input::kFed;
    how.keep_input = true;
    auto started = CountedChild::start(cli, *program, {"--panel", section}, how);
    if (!started) {
      log_line("cannot start the panels: " + started.error());
      return;
    }
    open.push_back(std::move(*started));
  }

  // The panels' inputs end: each closes its window and stops its runs; one that has not ended
  // after `limit` is ended.
  void end(std::chrono::milliseconds limit) {
    for (CountedChild& panel : open) panel->close_input();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (CountedChild& panel : open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      (void)panel->ended_within(std::max(left, std::chrono::milliseconds(0)));
    }
    open.clear();
  }
};

void handle_request_line(StandinPanels& panels, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (verb != "open") {
    log_line("the tray ignores the request " + verb);
    return;
  }
  panels.start(arg.empty() ? std::string("overview") : arg);
}

}  // namespace

void start_wizard_decision(const Cli& cli, const Env& env, std::function<StartupRead()> startup_read) {
  detach_guarded_thread("the wizard's decision", [cli, env, startup_read = std::move(startup_read)] {
    WizardOpening opening;
    opening.cli = cli;
    opening.env = env;
    opening.startup_read = startup_read;
    opening.settings = settings_path(env);
    if (auto config = config_dir(env)) opening.setup_facts = setup_facts_path(*config);
    opening.open_wizard = [path = opening.cli.path] { open_setup_wizard(path); };
    open_wizard_when_pending(opening);
  });
}

int run_tray_standin(const Env& env, const std::filesystem::path& runtime, SessionLock lock) {
  open_mode_log(env, "tray");
  std::signal(SIGTERM, on_quit_signal);
  std::signal(SIGINT, on_quit_signal);
#ifdef SIGHUP
  // The end of the session that started it (Windows has no such signal).
  std::signal(SIGHUP, on_quit_signal);
#endif
  Cli cli = find_cli(env);
  StandinPanels panels{cli, {}};
  // While the session is locked nobody can answer a window: requests wait for the unlock, which
  // (like a wake from sleep) makes the next scan come at once.
  std::atomic<std::uint8_t> locked{0};
  std::atomic<bool> woken{false};
  SessionLockWatch lock_watch(locked, [&woken] { woken.store(true); });
  start_wizard_decision(cli, env, {});
  log_line("the tray runs");
  while (!g_quit.load()) {
    if (locked.load() == 0) {
      for (const auto& line : take_tray_requests(runtime)) handle_request_line(panels, line);
    }
    for (int i = 0; i < 10 && !g_quit.load() && !woken.exchange(false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  log_line("the tray quits");
  // The panels end first (each stops its own runs as its input ends), as they are among the
  // tray's counted runs; then the decision's runs end their programs' groups.
  panels.end(kProcessEndRunsLimit);
  (void)end_process_runs(cli);
  (void)lock;
  return 0;
}

}  // namespace tavrel::desktop
