#include "desktop/src/frame/desktop_services.hpp"

#include <windows.h>

#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {
namespace {

// The system's file dialog in a single-threaded apartment, several files allowed, backups or all
// files; one chosen path a line, in UTF-8. A cancelled dialog prints nothing.
constexpr std::string_view kBackupChooserScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Add-Type -AssemblyName System.Windows.Forms; "
    "$d = New-Object System.Windows.Forms.OpenFileDialog; "
    "$d.Filter = 'SQL Server backups (*.bak;*.zip)|*.bak;*.zip|All files (*.*)|*.*'; $d.Multiselect = $true; "
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { $d.FileNames | ForEach-Object { "
    "[Console]::Out.WriteLine($_) } }";

// The dialog runs in its own PowerShell process (without a console window), taken from the
// system's folder rather than searched for; this thread waits for its end.
std::expected<std::vector<std::string>, std::string> pick_backup_files() {
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::unexpected(std::string("the system folder is not known"));
  const std::filesystem::path powershell =
      std::filesystem::path(system_folder) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  auto started = CountedChild::start(Cli{}, powershell,
                                     {"-NoProfile", "-NonInteractive", "-STA", "-Command", std::string(kBackupChooserScript)});
  if (!started) return std::unexpected(started.error());
  std::string output;
  while ((*started)->read_into(output, std::chrono::milliseconds(200))) {
  }
  if ((*started)->wait() != 0) return std::vector<std::string>{};
  return backup_paths_from_output(output);
}

}  // namespace

// The Windows forms (the shell's opener, the system clipboard, the folder chooser) come with the
// Windows window, which is not part of this build.
std::expected<void, std::string> open_address(std::string_view text) {
  auto address = address_to_open(text);
  if (!address) return std::unexpected(address.error());
  return std::unexpected("no opener in this build");
}

std::expected<void, std::string> copy_text_to_clipboard(std::string_view) {
  return std::unexpected("The native clipboard is not accessible.");
}

std::expected<void, std::string> copy_and_clear_later(std::string_view text, std::chrono::milliseconds) {
  return copy_text_to_clipboard(text);
}

std::expected<void, std::string> on_window_thread(const std::function<std::expected<void, std::string>()>& work) {
  return work();
}

std::expected<void, std::string> open_folder(const std::filesystem::path&) {
  return std::unexpected("no opener in this build");
}

std::expected<std::vector<std::string>, std::string> pick_paths(PickKind kind) {
  if (kind == PickKind::kBackupFiles) return pick_backup_files();
  return std::unexpected("no chooser in this build");
}

}  // namespace tavrel::desktop
