#pragma once
// What the window's system offers the program besides the window: opening an address with the
// person's default handler, and the clipboard for secrets that are taken off it again. Both run
// on the window's thread. desktop_services_gtk.cpp is the GTK form; desktop_services_win.cpp the
// Windows one (the shell's opener and folder dialog, the clipboard, PowerShell's choosers).

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::desktop {

/// Opens `text` with the default handler after the address policy (`address_to_open`): the
/// policy's refusal, or the handler's failure text.
std::expected<void, std::string> open_address(std::string_view text);

/// Puts `text` on the clipboard as long as this process runs (no clipboard manager is asked to
/// keep it; on Windows, clipboard history and the cloud clipboard are told to leave it). The failure text when the clipboard cannot take it.
std::expected<void, std::string> copy_text_to_clipboard(std::string_view text);

/// Copies `text` and takes it off the clipboard after `delay` unless something else has been
/// copied since. While a clearing is due, `pending_clipboard_clears` counts it. Called off the
/// window's thread, the copy is made there (`on_window_thread`) and waited for.
std::expected<void, std::string> copy_and_clear_later(std::string_view text, std::chrono::milliseconds delay);

/// Runs `work` on the window's thread and waits for its end: the window system's calls (the
/// clipboard, the opener) are made there only. Called on that thread, it runs `work` at once.
std::expected<void, std::string> on_window_thread(const std::function<std::expected<void, std::string>()>& work);

/// Opens a folder in the person's file browser; the handler's failure text.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

/// What the system's chooser asks the person for: backups (several files, "*.bak;*.zip" or all
/// files) or one folder.
enum class PickKind { kBackupFiles, kFolder };

/// Shows the system's chooser and waits for the person (call it on the window's thread): the
/// chosen paths in the chooser's order, none when cancelled; the error when no chooser can be
/// shown.
std::expected<std::vector<std::string>, std::string> pick_paths(PickKind kind);

/// Clearings that are scheduled and not yet done; the window's process does not end above 0.
std::atomic<int>& pending_clipboard_clears();

}  // namespace tavrel::desktop
