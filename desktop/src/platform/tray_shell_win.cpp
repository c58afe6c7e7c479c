// The Windows form of the tray's shell: a notification-area icon (Shell_NotifyIconW) owned by a
// hidden window whose message loop is the tray's main loop; its menu a popup menu shown on a
// click; notices as the icon's balloons, a click on the balloon being its one button; start at
// login as a value of the person's Run key; the panel child on two pipes, its output read by a
// thread of its own and handed to the main loop line by line.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/icons.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/loop_gone.hpp"
#include "desktop/src/platform/hidden_window_win.hpp"
#include "desktop/src/platform/panel_feed.hpp"
#include "desktop/src/platform/tray_shell.hpp"

namespace tavrel::desktop {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kCallMessage = WM_APP + 2;
constexpr UINT kPanelLineMessage = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr const wchar_t* kWindowClass = L"TavrelTrayWindow";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"Tavrel";

std::string error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Copies `text` into a fixed field, cut to leave room for its final NUL.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  text.copy(field, n);
  field[n] = L'\0';
}

// A menu label: "&" would underline the next letter, so it is doubled.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : widen(tray_safe_line(text))) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

// This process's environment with `extra` set, as the sorted block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  auto same_name = [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
  };
  if (LPWCH strings = GetEnvironmentStringsW()) {
    for (LPWCH p = strings; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      const std::wstring name = entry.substr(0, entry.find(L'=', 1));
      const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return same_name(name, widen(e.first)); });
      if (!replaced) entries.push_back(entry);
    }
    FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : extra) entries.push_back(widen(name) + L"=" + widen(value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HICON picture_icon(TrayLevel level) {
  const std::string png = tray_picture_png(tray_level_colour(level));
  // Icons may hold PNG data as they are.
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())), static_cast<DWORD>(png.size()),
                                  TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
}

HWND g_window = nullptr;

BOOL WINAPI on_console_signal(DWORD) {
  if (g_window != nullptr) PostMessageW(g_window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

struct TrayShell::State {
  HWND window = nullptr;
  // Set once the message loop has ended: no call handed to it runs any more.
  std::atomic<bool> loop_ended{false};
  UINT taskbar_created = 0;
  NOTIFYICONDATAW icon{};
  bool icon_shown = false;
  std::array<HICON, 4> pictures{};
  HMENU menu = nullptr;
  // The entries' ids, command n being ids[n - 1].
  std::vector<std::string> ids;
  std::filesystem::path program;
  TrayShellEvents events;
  // The button of the balloon last shown.
  std::optional<std::string> notice_action;

  std::mutex panel_mutex;
  HANDLE panel_process = nullptr;
  HANDLE panel_in = nullptr;
  bool panel_alive = false;
  // Writes the lines to the panel's input, so that a panel that does not read holds up no
  // thread of the tray but this one.
  std::shared_ptr<PanelFeed> panel_feed;

  void add_icon() {
    icon_shown = Shell_NotifyIconW(NIM_ADD, &icon) != 0;
    if (!icon_shown) return;
    NOTIFYICONDATAW version = icon;
    version.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &version);
  }

  void show_menu() {
    if (menu == nullptr) return;
    POINT at{};
    GetCursorPos(&at);
    // The menu closes on a click elsewhere only when its window is in front.
    SetForegroundWindow(window);
    const UINT command = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
    PostMessageW(window, WM_NULL, 0, 0);
    if (command == 0 || command > ids.size()) return;
    const std::string id = ids[command - 1];
    if (events.menu_action) events.menu_action(id);
  }

  bool append(HMENU to, const TrayMenuItem& item) {
    switch (item.kind) {
      case TrayMenuItem::Kind::kSeparator:
        return AppendMenuW(to, MF_SEPARATOR, 0, nullptr) != 0;
      case TrayMenuItem::Kind::kSubmenu: {
        HMENU sub = CreatePopupMenu();
        if (sub == nullptr) return false;
        for (const TrayMenuItem& entry : item.entries) {
          if (!append(sub, entry)) {
            DestroyMenu(sub);
            return false;
          }
        }
        if (AppendMenuW(to, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(sub), menu_text(item.text).c_str()) != 0) {
          return true;
        }
        DestroyMenu(sub);
        return false;
      }
      case TrayMenuItem::Kind::kLabel:
      case TrayMenuItem::Kind::kAction:
      case TrayMenuItem::Kind::kCheck: {
        ids.push_back(item.id);
        UINT flags = MF_STRING;
        if (!item.enabled) flags |= MF_GRAYED;
        if (item.kind == TrayMenuItem::Kind::kCheck && item.checked) flags |= MF_CHECKED;
        return AppendMenuW(to, flags, ids.size(), menu_text(item.text).c_str()) != 0;
      }
    }
    return false;
  }
};

namespace {

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<TrayShell::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (state != nullptr) {
    if (message == kCallMessage) {
      (*reinterpret_cast<std::function<void()>*>(lparam))();
      return 0;
    }
    if (message == kIconMessage) {
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          state->show_menu();
          break;
        case NIN_BALLOONUSERCLICK:
          if (state->notice_action && state->events.notice_action) state->events.notice_action(*state->notice_action);
          break;
        default:
          break;
      }
      return 0;
    }
    if (message == kPanelLineMessage) {
      // No line: the output ended, after every line posted before.
      std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lparam));
      if (!line) {
        if (state->events.panel_ended) state->events.panel_ended();
      } else if (state->events.panel_line) {
        state->events.panel_line(*line);
      }
      return 0;
    }
    // Explorer started again: its notification area knows no icon.
    if (message == state->taskbar_created && state->taskbar_created != 0) {
      state->add_icon();
      return 0;
    }
    if (message == WM_DESTROY) {
      if (state->icon_shown) Shell_NotifyIconW(NIM_DELETE, &state->icon);
      state->icon_shown = false;
      PostQuitMessage(0);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Runs `f` on the main loop's thread (inline when this is it) and gives its answer; once the
// loop has ended, or the window is gone, it fails as the Linux form does.
template <typename F>
auto on_main(TrayShell::State& state, F f) -> decltype(f()) {
  using R = decltype(f());
  if (state.loop_ended.load()) return R(std::unexpected(std::string(kLoopGone)));
  std::optional<R> answer;
  std::function<void()> call = [&] { answer.emplace(f()); };
  SendMessageW(state.window, kCallMessage, 0, reinterpret_cast<LPARAM>(&call));
  if (!answer) return R(std::unexpected(std::string(kLoopGone)));
  return std::move(*answer);
}

// Reads the panel's output until it ends, handing each line to the main loop, then marks the
// panel gone.
void read_panel(TrayShell::State* state, HANDLE output, HANDLE process) {
  PanelOutput pending;
  char chunk[4096];
  DWORD n = 0;
  while (ReadFile(output, chunk, sizeof chunk, &n, nullptr) != 0 && n > 0) {
    for (std::string& line : take_panel_lines(pending, std::string_view(chunk, n))) {
      auto* posted = new std::string(std::move(line));
      if (PostMessageW(state->window, kPanelLineMessage, 0, reinterpret_cast<LPARAM>(posted)) == 0) delete posted;
    }
  }
  CloseHandle(output);
  PostMessageW(state->window, kPanelLineMessage, 0, 0);
  WaitForSingleObject(process, INFINITE);
  std::shared_ptr<PanelFeed> feed;
  HANDLE in = nullptr;
  {
    std::lock_guard lock(state->panel_mutex);
    if (state->panel_process == process) {
      feed = std::move(state->panel_feed);
      in = state->panel_in;
      state->panel_in = nullptr;
      state->panel_process = nullptr;
      state->panel_alive = false;
    }
  }
  // The writer's pipe broke with the panel's end, so the feed's thread is done or soon done.
  if (feed) feed->close();
  if (in != nullptr) CloseHandle(in);
  CloseHandle(process);
  log_line("the panel has ended");
}

}  // namespace

TrayShell::TrayShell(std::unique_ptr<State> state) : state_(std::move(state)) {}

TrayShell::~TrayShell() {
  if (state_ && state_->menu != nullptr) DestroyMenu(state_->menu);
  if (state_) {
    for (HICON picture : state_->pictures) {
      if (picture != nullptr) DestroyIcon(picture);
    }
  }
}

std::expected<std::unique_ptr<TrayShell>, std::string> TrayShell::create(
    const std::filesystem::path&, const std::expected<std::filesystem::path, std::string>&, const std::filesystem::path& program,
    const std::filesystem::path&, const std::vector<TrayMenuItem>& menu, TrayShellEvents events) {
  auto state = std::make_unique<State>();
  state->program = program;
  state->events = std::move(events);
  // A hidden top-level window, not a message-only one: only those hear that Explorer restarted.
  state->window = make_hidden_window(kWindowClass, L"Tavrel", on_message, WS_OVERLAPPED);
  if (state->window == nullptr) return std::unexpected("the tray's window could not be made: " + error_text(GetLastError()));
  SetWindowLongPtrW(state->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
  state->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  for (const TrayLevel level : {TrayLevel::kGood, TrayLevel::kAttention, TrayLevel::kTrouble, TrayLevel::kUnknown}) {
    state->pictures[static_cast<std::size_t>(level)] = picture_icon(level);
  }
  NOTIFYICONDATAW& icon = state->icon;
  icon.cbSize = sizeof icon;
  icon.hWnd = state->window;
  icon.uID = kIconId;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  icon.uCallbackMessage = kIconMessage;
  icon.hIcon = state->pictures[static_cast<std::size_t>(TrayLevel::kUnknown)];
  copy_field(icon.szTip, L"Tavrel");
  state->add_icon();
  // At sign-in the notification area may come later: the icon is added when Explorer says so.
  if (!state->icon_shown) log_line("the notification area did not take the icon yet");
  g_window = state->window;
  SetConsoleCtrlHandler(on_console_signal, TRUE);
  std::unique_ptr<TrayShell> shell(new TrayShell(std::move(state)));
  if (auto set = shell->set_menu(menu); !set) return std::unexpected(set.error());
  return shell;
}

TrayIcon* TrayShell::find_icon(std::string_view id) { return id == "main" ? this : nullptr; }

std::expected<bool, std::string> TrayShell::autostart_on() { return autostart_on_at({}); }

// The login entry is the user's Run value here, not a file.
std::expected<bool, std::string> TrayShell::autostart_on_at(const std::expected<std::filesystem::path, std::string>&) {
  const LSTATUS found = RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr, nullptr);
  if (found == ERROR_SUCCESS) return true;
  if (found == ERROR_FILE_NOT_FOUND) return false;
  return std::unexpected(error_text(static_cast<DWORD>(found)));
}

bool TrayShell::set_picture(TrayLevel level) {
  return on_main(*state_, [&]() -> std::expected<bool, std::string> {
           State& s = *state_;
           s.icon.uFlags = NIF_ICON;
           s.icon.hIcon = s.pictures[static_cast<std::size_t>(level)];
           return s.icon_shown && Shell_NotifyIconW(NIM_MODIFY, &s.icon) != 0;
         })
      .value_or(false);
}

bool TrayShell::set_tooltip(const std::string& text) {
  return on_main(*state_, [&]() -> std::expected<bool, std::string> {
           State& s = *state_;
           s.icon.uFlags = NIF_TIP | NIF_SHOWTIP;
           copy_field(s.icon.szTip, widen(tray_safe_line(text)));
           return s.icon_shown && Shell_NotifyIconW(NIM_MODIFY, &s.icon) != 0;
         })
      .value_or(false);
}

std::expected<void, std::string> TrayShell::set_menu(const std::vector<TrayMenuItem>& menu) {
  return on_main(*state_, [&]() -> std::expected<void, std::string> {
    State& s = *state_;
    std::vector<std::string> old_ids = std::move(s.ids);
    s.ids.clear();
    HMENU made = CreatePopupMenu();
    bool ok = made != nullptr;
    for (std::size_t i = 0; ok && i < menu.size(); ++i) ok = s.append(made, menu[i]);
    if (!ok) {
      if (made != nullptr) DestroyMenu(made);
      s.ids = std::move(old_ids);
      return std::unexpected("the menu could not be made: " + error_text(GetLastError()));
    }
    if (s.menu != nullptr) DestroyMenu(s.menu);
    s.menu = made;
    return {};
  });
}

std::expected<void, std::string> TrayShell::set_autostart(bool on) {
  LSTATUS done = ERROR_SUCCESS;
  if (on) {
    const auto made = windows_command_line(state_->program, {});
    if (!made) return std::unexpected(made.error());
    const std::wstring& command = *made;
    done = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command.c_str(),
                           static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    done = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    if (done == ERROR_FILE_NOT_FOUND) done = ERROR_SUCCESS;
  }
  if (done != ERROR_SUCCESS) return std::unexpected(error_text(static_cast<DWORD>(done)));
  return {};
}

std::expected<void, std::string> TrayShell::show_notice(const TrayNotice& notice) {
  return on_main(*state_, [&]() -> std::expected<void, std::string> {
    State& s = *state_;
    if (!s.icon_shown) return std::unexpected("the notification area has no icon of this program");
    s.icon.uFlags = NIF_INFO;
    copy_field(s.icon.szInfoTitle, widen(tray_safe_line(notice.title)));
    copy_field(s.icon.szInfo, widen(tray_safe_body(notice.body, false)));
    s.icon.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    s.icon.hBalloonIcon = s.pictures[static_cast<std::size_t>(TrayLevel::kGood)];
    s.notice_action = notice.button ? std::optional<std::string>(notice.button->action) : std::nullopt;
    if (Shell_NotifyIconW(NIM_MODIFY, &s.icon) == 0) return std::unexpected("the notice could not be shown");
    return {};
  });
}

std::expected<bool, std::string> TrayShell::open_panel(const std::filesystem::path& program, const std::string& section,
                                                       const std::vector<std::pair<std::string, std::string>>& env) {
  std::lock_guard lock(state_->panel_mutex);
  if (state_->panel_alive) {
    // The open panel shows itself; a panel that is just ending is seen gone by its reader.
    if (state_->panel_feed) state_->panel_feed->send("show " + section);
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (CreatePipe(&in_read, &in_write, &inherit, 0) == 0) return std::unexpected(error_text(GetLastError()));
  if (CreatePipe(&out_read, &out_write, &inherit, 0) == 0) {
    const DWORD code = GetLastError();
    CloseHandle(in_read);
    CloseHandle(in_write);
    return std::unexpected(error_text(code));
  }
  // The tray's ends stay its own.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in_read;
  start.hStdOutput = out_write;
  start.hStdError = null_err;
  PROCESS_INFORMATION started{};
  auto made = windows_command_line(program, {"--panel", section});
  if (!made) {
    CloseHandle(in_read);
    CloseHandle(in_write);
    CloseHandle(out_read);
    CloseHandle(out_write);
    if (null_err != INVALID_HANDLE_VALUE) CloseHandle(null_err);
    return std::unexpected(made.error());
  }
  std::wstring line = std::move(*made);
  std::wstring environment = environment_block(env);
  // child-start-ok: the panel, ended by `end_panel` as its input closes
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                 environment.data(), nullptr, &start, &started);
  const DWORD code = GetLastError();
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (null_err != INVALID_HANDLE_VALUE) CloseHandle(null_err);
  if (ok == 0) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    return std::unexpected(error_text(code));
  }
  CloseHandle(started.hThread);
  state_->panel_process = started.hProcess;
  state_->panel_in = in_write;
  state_->panel_alive = true;
  state_->panel_feed = std::make_shared<PanelFeed>([in_write](std::string_view text, const std::atomic<bool>&) {
    DWORD written = 0;
    return WriteFile(in_write, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
           written == text.size();
  });
  detach_guarded_thread("the reader of the panel's lines", [state = state_.get(), out_read, process = started.hProcess] { read_panel(state, out_read, process); });
  return true;
}

void TrayShell::send_panel_line(const std::string& line) {
  std::shared_ptr<PanelFeed> feed;
  {
    std::lock_guard lock(state_->panel_mutex);
    if (state_->panel_alive) feed = state_->panel_feed;
  }
  if (feed) feed->send(line);
}

void TrayShell::end_panel() {
  // A write to a panel that does not read cannot be called off here: the panel is ended, which
  // breaks its pipe and ends the feed with it.
  std::lock_guard lock(state_->panel_mutex);
  if (state_->panel_alive && state_->panel_process != nullptr) TerminateProcess(state_->panel_process, 0);
}

bool TrayShell::panel_running() {
  std::lock_guard lock(state_->panel_mutex);
  return state_->panel_alive;
}

void TrayShell::run() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  state_->loop_ended = true;
}

void TrayShell::quit() { PostMessageW(state_->window, WM_CLOSE, 0, 0); }

}  // namespace tavrel::desktop
