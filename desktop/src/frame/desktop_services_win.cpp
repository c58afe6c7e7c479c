#include "desktop/src/frame/desktop_services.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <chrono>
#include <cwchar>
#include <optional>
#include <system_error>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/wide_text.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/frame/clipboard_text_win.hpp"
#include "desktop/src/frame/picker_output.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::string_view kClipboardHeld = "The native clipboard is not accessible due to being held by another party.";
constexpr std::string_view kClipboardUnknown = "Unknown error while interacting with the clipboard: ";

std::string system_error_text(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// Wide text as UTF-8; none when it is not valid UTF-16 (a lone surrogate), where `narrow`
// would put a replacement in.
std::optional<std::string> utf8_of(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// COM for this thread while it lives, given back only when it was taken.
class ComApartment {
 public:
  explicit ComApartment(DWORD how) : result_(CoInitializeEx(nullptr, how)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  bool ready() const { return SUCCEEDED(result_); }

 private:
  HRESULT result_;
};

// The shell's opener: "open" gives an address to its default handler; "explore" shows a folder
// in the file browser and never starts a program that the path might name.
std::expected<void, std::string> shell_open(const wchar_t* verb, const std::wstring& target,
                                           std::string_view failed) {
  // Some handlers are COM objects; the shell asks for an apartment without old DDE.
  ComApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SetLastError(0);
  // child-start-ok: the shell's handler, the person's own program, which outlives the panel
  const HINSTANCE opened = ShellExecuteW(nullptr, verb, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(opened) > 32) return {};
  const DWORD error = GetLastError();
  return std::unexpected(error != 0 ? system_error_text(error) : std::string(failed));
}

// Another program may hold the clipboard for a moment: six tries, 5 ms apart.
bool open_clipboard() {
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) Sleep(5);
    if (OpenClipboard(nullptr) != 0) return true;
  }
  return false;
}

// With the clipboard open: whether it holds exactly `text` as Unicode text (read up to its
// first zero character). Text that cannot be read or is not valid UTF-16 is not ours.
bool clipboard_holds(std::string_view text) {
  if (IsClipboardFormatAvailable(CF_UNICODETEXT) == 0) return false;
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (data == nullptr) return false;
  const auto* wide = static_cast<const wchar_t*>(GlobalLock(data));
  if (wide == nullptr) return false;
  const std::size_t room = GlobalSize(data) / sizeof(wchar_t);
  const auto read = utf8_of(std::wstring_view(wide, wcsnlen(wide, room)));
  GlobalUnlock(data);
  return read && *read == text;
}

// Takes `text` off the clipboard unless something else has been copied since.
void clear_clipboard_if_unchanged(const std::string& text) {
  if (!open_clipboard()) return;
  const bool ours = clipboard_holds(text);
  CloseClipboard();
  if (!ours) return;
  if (!open_clipboard()) {
    log_line("the clipboard was not cleared: " + std::string(kClipboardHeld));
    return;
  }
  // A copy made between the two openings is the person's, not ours to take.
  if (clipboard_holds(text) && EmptyClipboard() == 0) {
    log_line("the clipboard was not cleared: " + std::string(kClipboardUnknown) + "failed to clear clipboard");
  }
  CloseClipboard();
}

// What a PowerShell chooser printed; none when it ended with a code other than 0 (no choice);
// the system's reason when it could not be started.
std::expected<std::optional<std::string>, std::string> run_powershell_chooser(std::string_view script) {
  // PowerShell from the system's own folder, never one found first in the current folder.
  std::filesystem::path program = L"powershell.exe";
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    program = std::filesystem::path(system_folder) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  }
  // The chooser is none of the command-line program's runs: it is counted on its own, and its
  // end (the person's choice) is waited for without a limit. It starts without a console window.
  Cli chooser;
  chooser.path = program;
  auto started = CountedChild::start(chooser, program, powershell_chooser_args(script));
  if (!started) return std::unexpected(std::move(started.error()));
  std::string printed;
  while (started->child().read_into(printed, std::chrono::seconds(1))) {
  }
  if (started->child().wait() != 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(printed));
}

// The shell's own folder dialog: the chosen folder, none when the person cancelled; nothing
// at all when the dialog cannot be used (the PowerShell browser is shown then).
std::optional<std::optional<std::string>> pick_folder_in_shell() {
  ComApartment com(COINIT_APARTMENTTHREADED);
  if (!com.ready()) return std::nullopt;
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    return std::nullopt;
  }
  std::optional<std::optional<std::string>> answer;
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(dialog->GetOptions(&options)) &&
      SUCCEEDED(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM))) {
    const HRESULT shown = dialog->Show(nullptr);
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      answer.emplace();
    } else if (SUCCEEDED(shown)) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(dialog->GetResult(&item))) {
        PWSTR name = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
          if (auto path = utf8_of(name)) answer.emplace(std::move(*path));
          CoTaskMemFree(name);
        }
        item->Release();
      }
    }
  }
  dialog->Release();
  return answer;
}

// Keeps the count of due clearings true however the clearing's thread ends.
struct ClearingCounted {
  ClearingCounted() = default;
  ClearingCounted(const ClearingCounted&) = delete;
  ClearingCounted& operator=(const ClearingCounted&) = delete;
  ~ClearingCounted() { pending_clipboard_clears().fetch_sub(1); }
};

}  // namespace

// There is no window of Windows' own in this build, so the work runs on the caller's thread.
// Nothing here is bound to a thread: the clipboard is opened without an owner window, and the
// opener and the dialogs take a COM apartment of their own for the call.
std::expected<void, std::string> on_window_thread(const std::function<std::expected<void, std::string>()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> open_address(std::string_view text) {
  auto address = address_to_open(text);
  if (!address) return std::unexpected(address.error());
  return shell_open(L"open", widen(*address), "the address could not be opened");
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  return shell_open(L"explore", folder.wstring(), "the folder could not be opened");
}

std::expected<void, std::string> copy_text_to_clipboard(std::string_view text) {
  // Every copy of the program passes here: the clipboard takes only a text that shows whole.
  if (auto shown = check_shown_text(text); !shown) return shown;
  if (!open_clipboard()) return std::unexpected(std::string(kClipboardHeld));
  // Whatever was there goes; an emptying that fails leaves it to the new text to replace.
  (void)EmptyClipboard();
  // Clipboard history (Win+V) and the cloud clipboard would keep a copied password beyond its
  // clearing: a copy that cannot be kept out of them is not made.
  const bool placed = place_text_out_of_history(widen(text));
  if (!placed) (void)EmptyClipboard();
  CloseClipboard();
  if (!placed) {
    return std::unexpected(std::string(kClipboardUnknown) + "Could not place the specified text to the clipboard");
  }
  return {};
}

std::expected<void, std::string> copy_and_clear_later(std::string_view text, std::chrono::milliseconds delay) {
  if (auto copied = copy_text_to_clipboard(text); !copied) return copied;
  pending_clipboard_clears().fetch_add(1);
  // Each clearing keeps its own copy of the text, so an older one never takes a newer secret.
  const bool started = try_detach_guarded_thread("a clipboard clearing", [copy = std::string(text), delay] {
    const ClearingCounted counted;
    std::this_thread::sleep_for(delay);
    clear_clipboard_if_unchanged(copy);
  });
  if (!started) {
    pending_clipboard_clears().fetch_sub(1);
    log_line("the clipboard will not be cleared: no thread could be started");
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> pick_paths(PickKind kind) {
  if (kind == PickKind::kFolder) {
    if (auto shell = pick_folder_in_shell()) {
      if (!*shell) return std::vector<std::string>{};
      return std::vector<std::string>{std::move(**shell)};
    }
  }
  auto printed =
      run_powershell_chooser(kind == PickKind::kFolder ? kFolderPickerScript : kBackupFilesPickerScript);
  if (!printed) return std::unexpected(std::move(printed.error()));
  std::vector<std::string> chosen;
  if (!*printed) return chosen;
  if (kind == PickKind::kBackupFiles) return picked_paths(**printed);
  if (auto folder = picked_folder(**printed)) chosen.push_back(std::move(*folder));
  return chosen;
}

}  // namespace tavrel::desktop
