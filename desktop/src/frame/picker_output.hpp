#pragma once
// The Windows choosers that run in PowerShell (the files dialog, and the folder browser when
// the shell's own folder dialog cannot be shown): their scripts, the arguments that start them,
// and the reading of what they print. Nothing here needs Windows, so it is tested everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::desktop {

/// Shows the system's files dialog (backups or all files, several at once) and prints one
/// chosen path per line in UTF-8; a cancelled dialog prints nothing.
inline constexpr std::string_view kBackupFilesPickerScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Add-Type -AssemblyName System.Windows.Forms; "
    "$d = New-Object System.Windows.Forms.OpenFileDialog; "
    "$d.Filter = 'SQL Server backups (*.bak;*.zip)|*.bak;*.zip|All files (*.*)|*.*'; $d.Multiselect = $true; "
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) "
    "{ $d.FileNames | ForEach-Object { [Console]::Out.WriteLine($_) } }";

/// Shows the folder browser (no new-folder button) and prints the chosen folder in UTF-8.
inline constexpr std::string_view kFolderPickerScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Add-Type -AssemblyName System.Windows.Forms; "
    "$d = New-Object System.Windows.Forms.FolderBrowserDialog; $d.ShowNewFolderButton = $false; "
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { [Console]::Out.WriteLine($d.SelectedPath) }";

/// PowerShell's arguments for running `script` in a single-threaded apartment, without the
/// person's profile and without asking anything.
std::vector<std::string> powershell_chooser_args(std::string_view script);

/// The paths a chooser printed: its output read as UTF-8 (invalid bytes replaced), one path per
/// line, each trimmed, blank lines and repeats dropped, in the order printed.
std::vector<std::string> picked_paths(std::string_view output);

/// The folder the folder browser printed: its first line that is not blank, trimmed; none when
/// it printed only blank lines or nothing.
std::optional<std::string> picked_folder(std::string_view output);

}  // namespace tavrel::desktop
