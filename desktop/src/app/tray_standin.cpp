#include "desktop/src/app/tray_standin.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/platform/lock_watch.hpp"

namespace tavrel::desktop {
namespace {

std::atomic<bool> g_quit{false};

extern "C" void on_quit_signal(int) { g_quit.store(true); }

void handle_request_line(const Cli& cli, const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (verb != "open") {
    log_line("the tray ignores the request " + verb);
    return;
  }
  if (auto started = spawn_desktop_process(cli.path, {"--panel", arg.empty() ? std::string("overview") : arg},
                                           {{"TAVREL_DESKTOP_TRAY", "1"}});
      !started) {
    log_line("cannot open the panel: " + started.error());
  }
}

}  // namespace

int run_tray_standin(const Env& env, const std::filesystem::path& runtime, SessionLock lock) {
  open_log_file(logs_dir(env), "tray");
  std::signal(SIGTERM, on_quit_signal);
  std::signal(SIGINT, on_quit_signal);
  const Cli cli = find_cli(env);
  // While the session is locked nobody can answer a window: requests wait for the unlock, which
  // (like a wake from sleep) makes the next scan come at once.
  std::atomic<std::uint8_t> locked{0};
  std::atomic<bool> woken{false};
  SessionLockWatch lock_watch(locked, [&woken] { woken.store(true); });
  log_line("the tray runs");
  while (!g_quit.load()) {
    if (locked.load() == 0) {
      for (const auto& line : take_tray_requests(runtime)) handle_request_line(cli, line);
    }
    for (int i = 0; i < 10 && !g_quit.load() && !woken.exchange(false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  log_line("the tray quits");
  (void)lock;
  return 0;
}

}  // namespace tavrel::desktop
