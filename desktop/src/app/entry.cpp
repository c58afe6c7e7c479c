#include "desktop/src/app/entry.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/app/panel_main.hpp"
#include "desktop/src/app/tray_main.hpp"
#include "desktop/src/app/wizard_main.hpp"
#include "desktop/src/tray/tray.hpp"
#include "desktop/src/core/error_reports.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/icons.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/frame/frame.hpp"

namespace tavrel::desktop {
namespace {

// The notifications' icon, rewritten at every start; failures do not stop the start. Its path
// when it was written.
std::optional<std::filesystem::path> write_notification_icon(const Env& env) {
  const auto dir = logs_dir(env);
  if (!make_private_dirs(dir)) return std::nullopt;
  const auto icon = dir / "icon.png";
  if (!write_file_atomically(icon, icon_png(128), Durability::kVolatile)) return std::nullopt;
  return icon;
}

// Windows groups the process's windows and notices under its application id and shows them with
// the name and icon registered for it; elsewhere there is nothing to register. Failures are
// silent: they do not stop the start.
void register_app_identity([[maybe_unused]] const std::optional<std::filesystem::path>& icon) {
#ifdef _WIN32
  (void)SetCurrentProcessExplicitAppUserModelID(L"ov.tavrel.desktop");
  const wchar_t* key = L"Software\\Classes\\AppUserModelId\\ov.tavrel.desktop";
  const auto set = [key](const wchar_t* name, const std::wstring& value) {
    (void)RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_SZ, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  };
  set(L"DisplayName", L"Tavrel");
  if (icon) set(L"IconUri", icon->wstring());
#endif
}

std::optional<std::filesystem::path> checked_runtime_dir(const Env& env) {
  auto dir = runtime_dir(env);
  if (!dir) {
    log_line(dir.error());
    std::fprintf(stderr, "tavrel-desktop: %s\n", dir.error().c_str());
    return std::nullopt;
  }
  remove_leftover_temporaries(*dir);
  return *dir;
}

// A second process of the person whose environment names another runtime folder: it would keep
// a door and request files of its own there, beside the first. It ends, saying where the first is.
int refuse_beside(const std::filesystem::path& elsewhere) {
  const std::string why = held_elsewhere_text(elsewhere);
  log_line(why);
  std::fprintf(stderr, "tavrel-desktop: %s\n", why.c_str());
  return 1;
}

int run_tray_mode(const Env& env) {
  auto runtime = checked_runtime_dir(env);
  if (!runtime) return 1;
  // A panel on its own, a wizard, keeping the person's session files in another folder.
  if (auto elsewhere = session_folder_elsewhere(*runtime)) return refuse_beside(*elsewhere);
  // The person's twin first, held with the session's lock for the tray's life.
  PersonLock twin = take_person_lock(*runtime, kTrayLock);
  if (twin.state == PersonLock::State::kHeldElsewhere) return refuse_beside(twin.elsewhere);
  if (twin.state == PersonLock::State::kNoPlace) log_line("the tray's lock holds this session only: " + twin.why);
  auto lock = lock_file(*runtime / kTrayLock);
  if (!lock) {
    // Not another tray: this one cannot keep its files in the runtime folder.
    const std::string why = "the tray cannot take its lock: " + lock.error();
    log_line(why);
    std::fprintf(stderr, "tavrel-desktop: %s\n", why.c_str());
    return 1;
  }
  if (*lock) {
    if (twin.lock) (*lock)->keep_with(std::move(*twin.lock));
    return run_tray(env, *runtime, std::move(**lock));
  }
  log_line("a Tavrel tray already runs in this session: asking it to open the panel");
  if (auto asked = ask_tray(*runtime, "open", "open " + check_section_name("overview") + "\n"); !asked) {
    log_line("cannot ask the tray to open the panel: " + asked.error());
  }
  return 0;
}

int run_wizard_mode(const Env& env) {
  open_mode_log(env, "wizard");
  auto runtime = checked_runtime_dir(env);
  if (!runtime) return 1;
  if (auto elsewhere = held_elsewhere(*runtime, kTrayLock)) return refuse_beside(*elsewhere);
  if (auto elsewhere = session_folder_elsewhere(*runtime)) return refuse_beside(*elsewhere);
  auto lock = take_session_lock(*runtime, kWizardLock);
  if (!lock) {
    if (auto elsewhere = held_elsewhere(*runtime, kWizardLock)) return refuse_beside(*elsewhere);
    // Written whole and readable by this person only, as the wizard reads no other file.
    (void)write_file_atomically(*runtime / kWizardShowFile, "show\n", Durability::kVolatile);
    log_line("a Tavrel wizard already runs in this session: shown");
    return 0;
  }
  std::error_code ec;
  std::filesystem::remove(*runtime / kWizardShowFile, ec);
  const Cli cli = find_cli(env);
  // The session gets its tray: a tray that runs already is asked by that new process to open
  // its panel, as any second start of the tray does.
  if (auto started = spawn_desktop_process(cli.path, {}); !started) log_line("cannot start the tray: " + started.error());
  return run_wizard(env, cli, *runtime);
}

// Whether the tray started this panel: the tray gives its own panel a pipe as its input and is
// its parent, so the input is a pipe and the parent runs this same program. A panel started any
// other way (a terminal, a launcher, a script's pipe) is not the tray's.
bool started_by_the_tray() {
#ifdef _WIN32
  return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE;
#else
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  // The program's file name, without the mark of a file replaced since it started.
  const auto program_name = [](const std::string& link) -> std::optional<std::string> {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(link, ec).filename().string();
    if (ec || target.empty()) return std::nullopt;
    if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
    return target;
  };
  const auto own = program_name("/proc/self/exe");
  return own && program_name("/proc/" + std::to_string(::getppid()) + "/exe") == own;
#endif
}

// A panel takes no lock: any number may run at once, beside a tray or without one. Whether the
// tray started it decides where its tasks run and whether it talks to a tray.
int run_panel_mode(const Env& env, const std::string& section) {
  open_mode_log(env, "panel");
  // Its tasks meet the person's others in one door: not in a folder of its own beside a tray's.
  if (auto runtime = runtime_dir(env)) {
    if (auto elsewhere = held_elsewhere(*runtime, kTrayLock)) return refuse_beside(*elsewhere);
    if (auto elsewhere = session_folder_elsewhere(*runtime)) return refuse_beside(*elsewhere);
  }
  return run_panel(env, section, started_by_the_tray());
}

constexpr const char* kUsage =
    "Tavrel's tray and windows: the lab from this computer without a terminal.\n"
    "\n"
    "Usage: tavrel-desktop [--panel [PAGE]] [--version] [--icons DIR] [--help]\n"
    "\n"
    "Modes:\n"
    "  (none)              the tray: its icon, menu and notices, for this session\n"
    "  --panel [PAGE]      a panel window, opened on PAGE (default: overview)\n"
    "  --panel setup       the setup wizard\n"
    "\n"
    "Options:\n"
    "  --version           print the version and exit\n"
    "  --icons DIR         write the packaging icons into DIR and exit\n"
    "  -h, --help          print this help and exit\n";

}  // namespace

int start_desktop(const std::vector<std::string>& args, const Env& env) {
  const auto has = [&](std::string_view word) { return std::find(args.begin() + 1, args.end(), word) != args.end(); };
  if (has("--version")) {
    std::cout << "tavrel-desktop " << build_identity().version << "\n" << std::flush;
    return 0;
  }
  if (has("--help") || has("-h")) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  if (auto icons = std::find(args.begin() + 1, args.end(), "--icons"); icons != args.end()) {
    if (icons + 1 == args.end()) {
      std::cerr << "usage: tavrel-desktop --icons DIR\n";
      return 2;
    }
    if (auto written = write_packaging_icons(*(icons + 1)); !written) {
      std::cerr << "tavrel-desktop: icons: " << written.error() << "\n";
      return 1;
    }
    return 0;
  }
  // A signal nothing of the desktop's handles, or a crash, still ends the runs before the process goes.
  end_runs_on_abrupt_signals();
  // A thread's unit that threw is a line of the desktop's own log, which the person can send.
  (void)set_unit_failure_recorder([](const char* unit, const char* why) noexcept {
    try {
      log_line(std::string(unit) + " failed and was ended alone: " + why);
    } catch (...) {
      (void)std::fputs("[tavrel-desktop] a thread's unit failed and was ended alone\n", stderr);
    }
  });
  register_app_identity(write_notification_icon(env));
  remove_leftover_temporaries(settings_dir(env));
  if (error_reports_wanted(env)) {
    // The question may take its 120 seconds: it never delays the window or the tray.
    try {
      detach_guarded_thread("the error reports' start", [cli = find_cli(env)] { start_error_reports(cli); });
    } catch (const std::system_error&) {
    }
  }
  auto panel = std::find(args.begin() + 1, args.end(), "--panel");
  if (panel == args.end()) return run_tray_mode(env);
  const std::string section = panel + 1 == args.end() ? std::string("overview") : *(panel + 1);
  if (section == "setup") return run_wizard_mode(env);
  return run_panel_mode(env, section);
}

}  // namespace tavrel::desktop
