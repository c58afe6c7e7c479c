/*
 * Gives the clipboard, the chooser and the default handlers their GTK and GLib form, with failures
 * returned as text. A copy that is to be cleared goes through `on_window_thread`; there the text
 * is checked, put on the clipboard, counted in `pending_clipboard_clears` and handed to a one-shot
 * timer. The timer's callback compares the clipboard with its own copy of the text and lowers the
 * count whether or not it cleared anything. The main loop must therefore keep turning until the
 * count is back at 0.
 */
#include "desktop/src/frame/desktop_services.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/main_thread_gtk.hpp"

namespace tavrel::desktop {
namespace {

// Made by `copy_and_clear_later` and freed by the timer's callback; it owns its text because the
// caller's view may be gone by then.
struct PendingClear {
  std::string text;
};

// With "one" copied and then "two", the first timer finds "two", leaves it and only lowers the
// count; the second timer takes it off.
gboolean clear_if_unchanged(gpointer data) {
  std::unique_ptr<PendingClear> pending(static_cast<PendingClear*>(data));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // This wait turns the main loop, so other sources may run meanwhile; null means that there is no
  // text to compare.
  gchar* now = gtk_clipboard_wait_for_text(clipboard);
  if (now != nullptr && pending->text == now) {
    // Ours and unchanged: taken off, not left for a clipboard manager.
    gtk_clipboard_set_text(clipboard, "", 0);
    // Clearing is meant for a clipboard that this process owns, which setting the empty text has
    // just made it.
    gtk_clipboard_clear(clipboard);
  }
  g_free(now);
  // Lowered last: whoever waits for 0 before ending the process must not see it while the text is
  // still there.
  pending_clipboard_clears().fetch_sub(1);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<void, std::string> on_window_thread(const std::function<std::expected<void, std::string>()>& work) {
  return main_thread::run([&]() -> std::expected<void, std::string> {
    try {
      return work();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
}

std::expected<std::vector<std::string>, std::string> pick_paths(PickKind kind) {
  const bool folder = kind == PickKind::kFolder;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      folder ? "Choose a folder" : "Choose backup files", nullptr,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  if (chooser == nullptr) return std::unexpected(std::string("the chooser could not be made"));
  if (!folder) {
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    GtkFileFilter* backups = gtk_file_filter_new();
    gtk_file_filter_set_name(backups, "SQL Server backups (*.bak;*.zip)");
    gtk_file_filter_add_pattern(backups, "*.bak");
    gtk_file_filter_add_pattern(backups, "*.zip");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), backups);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files (*.*)");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
  }
  std::vector<std::string> chosen;
  // The dialog runs a main loop of its own, so due clearings go on behind it. Any response but
  // accept leaves `chosen` empty, which is a success without paths.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* item = names; item != nullptr; item = item->next) chosen.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(names, g_free);
  }
  g_object_unref(chooser);
  return chosen;
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GError* error = nullptr;
  // Only an absolute path has a URI; a relative one ends here with GLib's message.
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string reason = error != nullptr ? error->message : "the folder has no address";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
  // child-start-ok: the file browser, the person's own program, which outlives the panel
  const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) {
    std::string reason = error != nullptr ? error->message : "the folder could not be opened";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
  return {};
}

std::expected<void, std::string> open_address(std::string_view text) {
  auto address = address_to_open(text);
  if (!address) return std::unexpected(address.error());
  GError* error = nullptr;
  // child-start-ok: the browser, the person's own program, which outlives the panel
  if (!g_app_info_launch_default_for_uri(address->c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "the address could not be opened";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
  return {};
}

std::expected<void, std::string> copy_text_to_clipboard(std::string_view text) {
  // Every copy of the program passes here: the clipboard takes only a text that shows whole.
  if (auto shown = check_shown_text(text); !shown) return shown;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return std::unexpected("The native clipboard is not accessible.");
  // The length is passed because a string_view need not end in a zero; GTK keeps its own copy.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

std::expected<void, std::string> copy_and_clear_later(std::string_view text, std::chrono::milliseconds delay) {
  // GTK is not to be touched off its thread: a task's thread (the tray's copies of secrets)
  // hands the copy over and waits for it.
  return on_window_thread([&]() -> std::expected<void, std::string> {
    if (auto copied = copy_text_to_clipboard(text); !copied) return copied;
    // Raised only after a copy that succeeded, so a refused text leaves the count alone and each
    // callback has one raise to undo.
    pending_clipboard_clears().fetch_add(1);
    g_timeout_add(static_cast<guint>(delay.count()), clear_if_unchanged, new PendingClear{std::string(text)});
    return {};
  });
}

}  // namespace tavrel::desktop
