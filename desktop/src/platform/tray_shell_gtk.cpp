#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/core/display_end_gtk.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/icons.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/platform/main_loop_gtk.hpp"
#include "desktop/src/platform/panel_feed.hpp"
#include "desktop/src/platform/tray_shell.hpp"

namespace tavrel::desktop {

namespace {

using main_loop::kAppId;
using main_loop::on_main;
using main_loop::server_has;

const char* level_icon(TrayLevel level) {
  switch (level) {
    case TrayLevel::kGood: return "tavrel-good";
    case TrayLevel::kAttention: return "tavrel-attention";
    case TrayLevel::kTrouble: return "tavrel-trouble";
    case TrayLevel::kUnknown: break;
  }
  return "tavrel-unknown";
}

}  // namespace

struct TrayShell::State {
  AppIndicator* indicator = nullptr;
  // The handler that sees the indicator's failed proxy, the asking of the host for it that this
  // starts (from any thread that sees it, once), and its look at the bus (0: none).
  guint gio_handler = 0;
  std::atomic<bool> host_asked{false};
  std::atomic<guint> host_source{0};
  int host_looks = 0;
  GMainLoop* loop = nullptr;
  std::expected<std::filesystem::path, std::string> autostart_file;
  std::filesystem::path program;
  std::filesystem::path notice_image;
  TrayShellEvents events;
  // The ids the current and the previous menu's signals carry.
  std::vector<std::unique_ptr<std::pair<State*, std::string>>> bindings;
  std::vector<std::unique_ptr<std::pair<State*, std::string>>> old_bindings;

  std::mutex panel_mutex;
  GPid panel_pid = 0;
  int panel_in = -1;
  bool panel_alive = false;
  PanelOutput panel_output;
  // Writes the lines to the panel's input; the input is closed once it is closed.
  std::shared_ptr<PanelFeed> panel_feed;

  // The notices waiting for the notification server, shown by a thread of their own: the server
  // answers each call when it can, and may itself be asking the tray for its menu meanwhile (one
  // desktop program is often both), so the main loop never waits for it.
  std::mutex notices_mutex;
  std::condition_variable notices_added;
  std::deque<TrayNotice> notices;
  bool notices_started = false;
};

namespace {

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<std::pair<TrayShell::State*, std::string>*>(data);
  if (binding->first->events.menu_action) binding->first->events.menu_action(binding->second);
}

std::expected<GtkWidget*, std::string> make_item(TrayShell::State& state, const TrayMenuItem& item) {
  GtkWidget* widget = nullptr;
  // Names and versions from outside are in the labels: each shows as one line of its own text.
  const std::string label = tray_safe_line(item.text);
  switch (item.kind) {
    case TrayMenuItem::Kind::kSeparator:
      return gtk_separator_menu_item_new();
    case TrayMenuItem::Kind::kSubmenu: {
      GtkWidget* menu = gtk_menu_new();
      for (const TrayMenuItem& entry : item.entries) {
        auto child = make_item(state, entry);
        if (!child) {
          gtk_widget_destroy(menu);
          return child;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), *child);
      }
      widget = gtk_menu_item_new_with_label(label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
      return widget;
    }
    case TrayMenuItem::Kind::kLabel:
      widget = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(widget, FALSE);
      return widget;
    case TrayMenuItem::Kind::kCheck:
      widget = gtk_check_menu_item_new_with_label(label.c_str());
      // Set before the handler is connected: setting the state emits "activate".
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case TrayMenuItem::Kind::kAction:
      widget = gtk_menu_item_new_with_label(label.c_str());
      break;
  }
  if (!widget) return std::unexpected("the menu item could not be made");
  gtk_widget_set_sensitive(widget, item.enabled);
  gtk_widget_set_name(widget, item.id.c_str());
  auto binding = std::make_unique<std::pair<TrayShell::State*, std::string>>(&state, item.id);
  g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), binding.get());
  state.bindings.push_back(std::move(binding));
  return widget;
}

std::expected<GtkWidget*, std::string> make_menu(TrayShell::State& state, const std::vector<TrayMenuItem>& items) {
  state.old_bindings = std::move(state.bindings);
  state.bindings.clear();
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuItem& item : items) {
    auto widget = make_item(state, item);
    if (!widget) {
      gtk_widget_destroy(menu);
      return widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), *widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void on_notice_action(NotifyNotification*, char* action, gpointer data) {
  auto* state = static_cast<TrayShell::State*>(data);
  if (state->events.notice_action) state->events.notice_action(action);
}

// Shows one notice; the system's reason when the server cannot take it.
std::expected<void, std::string> show_one_notice(TrayShell::State& state, const TrayNotice& notice) {
  NotifyNotification* shown = main_loop::new_notice(notice.title, notice.body);
  if (!state.notice_image.empty()) {
    notify_notification_set_hint(shown, "image-path", g_variant_new_string(state.notice_image.c_str()));
  }
  if (notice.button && server_has("actions")) {
    notify_notification_add_action(shown, notice.button->action.c_str(), tray_safe_line(notice.button->label).c_str(),
                                   NOTIFY_ACTION_CALLBACK(on_notice_action), &state, nullptr);
  }
  return main_loop::show_kept(shown);
}

void show_notices(TrayShell::State* state) {
  for (;;) {
    TrayNotice notice;
    {
      std::unique_lock lock(state->notices_mutex);
      state->notices_added.wait(lock, [&] { return !state->notices.empty(); });
      notice = std::move(state->notices.front());
      state->notices.pop_front();
    }
    if (auto shown = show_one_notice(*state, notice); !shown) log_line("notification failed: " + shown.error());
  }
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean on_end_signal(gpointer data) {
  static_cast<TrayShell::State*>(data)->events.end_signal();
  return G_SOURCE_CONTINUE;
}

// Writes all of `text` to the non-blocking `fd`, waiting for room a fifth of a second at a time
// so that a raised `closing` is seen.
bool write_to_panel(int fd, std::string_view text, const std::atomic<bool>& closing) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd room{fd, POLLOUT, 0};
    while (!closing.load()) {
      const int ready = ::poll(&room, 1, 200);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return false;
    }
    if (closing.load()) return false;
    if ((room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

// Ends the feed of the panel child and closes its input, which tells a reading panel that the
// tray is gone.
void close_panel_input(TrayShell::State& state) {
  std::shared_ptr<PanelFeed> feed;
  int in = -1;
  {
    std::lock_guard lock(state.panel_mutex);
    feed = std::move(state.panel_feed);
    in = std::exchange(state.panel_in, -1);
  }
  if (feed) feed->close();
  if (in >= 0) ::close(in);
}

void on_panel_exit(GPid pid, gint, gpointer data) {
  auto* state = static_cast<TrayShell::State*>(data);
  bool ours = false;
  {
    std::lock_guard lock(state->panel_mutex);
    ours = state->panel_pid == pid;
    if (ours) state->panel_alive = false;
  }
  if (ours) close_panel_input(*state);
  g_spawn_close_pid(pid);
}

// In the panel child before it runs: it ends with the tray, however the tray ends.
void end_with_the_tray(gpointer tray) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // process-end-ok: the panel child before it runs anything, its tray already gone
  if (::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(tray))) ::_exit(0);
}

gboolean on_panel_output(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* state = static_cast<TrayShell::State*>(data);
  if (condition & G_IO_IN) {
    char buffer[4096];
    const ssize_t n = ::read(g_io_channel_unix_get_fd(channel), buffer, sizeof buffer);
    if (n > 0) {
      for (const std::string& line :
           take_panel_lines(state->panel_output, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        if (state->events.panel_line) state->events.panel_line(line);
      }
      return G_SOURCE_CONTINUE;
    }
    if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
  }
  state->panel_output = PanelOutput{};
  g_io_channel_shutdown(channel, FALSE, nullptr);
  g_io_channel_unref(channel);
  if (state->events.panel_ended) state->events.panel_ended();
  return G_SOURCE_REMOVE;
}

// Where the indicator shows the icon on the session bus, from the application's id.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/ov_tavrel_desktop";

// Whether the indicator has shown its icon at `path` on `bus`: an interface a path holds already
// refuses to be registered there again. An empty one stands in for the moment of the look, on the
// loop's thread, which answers the bus's calls only once the look is over.
bool shown_at(GDBusConnection* bus, const char* path) {
  static const GDBusInterfaceVTable none{};
  static GDBusInterfaceInfo probe{-1, const_cast<gchar*>("org.kde.StatusNotifierItem"), nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  const guint id = g_dbus_connection_register_object(bus, path, &probe, &none, nullptr, nullptr, &error);
  if (id != 0) {
    g_dbus_connection_unregister_object(bus, id);
    return false;
  }
  const bool held = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
  g_error_free(error);
  return held;
}

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (answer) {
    g_variant_unref(answer);
    log_line("the tray's icon is registered with the tray host by the tray");
    return;
  }
  log_line(std::string("the tray host did not take the tray's icon: ") + (error ? error->message : "no answer"));
  if (error) g_error_free(error);
}

// Once the indicator's own connection has come and its icon is shown on the bus, the tray asks
// the host's watcher to take it, as the indicator would have. The connection comes a moment
// after the name: the bus is looked at every 50 ms, for 30 s at most.
gboolean ask_host_for_icon(gpointer data) {
  auto* state = static_cast<TrayShell::State*>(data);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr || !shown_at(bus, kItemPath)) {
    if (bus) g_object_unref(bus);
    if (++state->host_looks < 600) return G_SOURCE_CONTINUE;
    log_line("the tray's icon was never shown on the session bus: the tray host does not show it");
    state->host_source = 0;
    return G_SOURCE_REMOVE;
  }
  state->host_source = 0;
  g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, on_host_answer, nullptr);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

// The indicator makes its proxy to the tray host's watcher when it sees the watcher's name on the
// session bus, with the bus connection it asked for on its own. On a loaded machine that
// connection can come after the name, and the proxy is then asked for with none: GIO refuses it
// with this message, and the indicator, which makes that proxy only when the name appears, would
// never register the icon with the host (no icon, no menu). The message is the one sign of it:
// the tray then registers the icon itself. Every message is still written as GLib writes it.
void on_gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  g_log_default_handler(domain, level, message, nullptr);
  if (message == nullptr || std::strstr(message, "g_dbus_proxy_new") == nullptr ||
      std::strstr(message, "G_IS_DBUS_CONNECTION") == nullptr) {
    return;
  }
  auto* state = static_cast<TrayShell::State*>(data);
  if (state->host_asked.exchange(true)) return;
  log_line("the tray's icon found no session bus connection when the tray host was seen: the tray registers it");
  state->host_source = g_timeout_add(50, ask_host_for_icon, state);
}

}  // namespace

TrayShell::TrayShell(std::unique_ptr<State> state) : state_(std::move(state)) {}

TrayShell::~TrayShell() {
  g_log_remove_handler("GLib-GIO", state_->gio_handler);
  if (state_->host_source != 0) g_source_remove(state_->host_source);
  if (state_->indicator) g_object_unref(state_->indicator);
  if (state_->loop) g_main_loop_unref(state_->loop);
}

std::expected<std::unique_ptr<TrayShell>, std::string> TrayShell::create(
    const std::filesystem::path& icon_dir, const std::expected<std::filesystem::path, std::string>& autostart_file,
    const std::filesystem::path& program, const std::filesystem::path& notice_image,
    const std::vector<TrayMenuItem>& menu, TrayShellEvents events) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("no display");
  end_runs_with_the_display(events.display_lost);
  // A panel that has ended must not end the tray when a line is written to it.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto made = make_private_dirs(icon_dir); !made) return std::unexpected(made.error());
  for (const TrayLevel level : {TrayLevel::kGood, TrayLevel::kAttention, TrayLevel::kTrouble, TrayLevel::kUnknown}) {
    const auto file = icon_dir / (std::string(level_icon(level)) + ".png");
    if (auto written = write_file_atomically(file, tray_picture_png(tray_level_colour(level)), Durability::kVolatile);
        !written) {
      return std::unexpected(written.error());
    }
  }
  auto state = std::make_unique<State>();
  state->autostart_file = autostart_file;
  state->program = program;
  state->notice_image = notice_image;
  state->events = std::move(events);
  state->loop = g_main_loop_new(nullptr, FALSE);
  notify_init("Tavrel");
  // Set before the indicator asks for its connection.
  state->gio_handler = g_log_set_handler("GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                         on_gio_critical, state.get());
  state->indicator = app_indicator_new_with_path(kAppId, level_icon(TrayLevel::kUnknown),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto shell = std::unique_ptr<TrayShell>(new TrayShell(std::move(state)));
  app_indicator_set_title(shell->state_->indicator, "Tavrel");
  if (auto set = shell->set_menu(menu); !set) return std::unexpected(set.error());
  return shell;
}

TrayIcon* TrayShell::find_icon(std::string_view id) { return id == "main" ? this : nullptr; }

std::expected<bool, std::string> TrayShell::autostart_on() { return autostart_on_at(state_->autostart_file); }

std::expected<bool, std::string> TrayShell::autostart_on_at(
    const std::expected<std::filesystem::path, std::string>& autostart_file) {
  if (!autostart_file) return std::unexpected(autostart_file.error());
  return autostart_entry_present(*autostart_file);
}

std::expected<void, std::string> TrayShell::set_autostart(bool on) {
  if (!state_->autostart_file) return std::unexpected(state_->autostart_file.error());
  return set_autostart_entry(*state_->autostart_file, state_->program, on);
}

bool TrayShell::set_picture(TrayLevel level) {
  return on_main([&]() -> std::expected<bool, std::string> {
           app_indicator_set_icon_full(state_->indicator, level_icon(level), "Tavrel");
           return true;
         })
      .value_or(false);
}

bool TrayShell::set_tooltip(const std::string& text) {
  return on_main([&]() -> std::expected<bool, std::string> {
           app_indicator_set_title(state_->indicator, tray_safe_line(text).c_str());
           return true;
         })
      .value_or(false);
}

std::expected<void, std::string> TrayShell::set_menu(const std::vector<TrayMenuItem>& items) {
  return on_main([&]() -> std::expected<void, std::string> {
    auto menu = make_menu(*state_, items);
    if (!menu) return std::unexpected(menu.error());
    app_indicator_set_menu(state_->indicator, GTK_MENU(*menu));
    return {};
  });
}

std::expected<void, std::string> TrayShell::show_notice(const TrayNotice& notice) {
  {
    std::lock_guard lock(state_->notices_mutex);
    state_->notices.push_back(notice);
    if (!std::exchange(state_->notices_started, true)) {
      // Lives as long as the process: the shell is never destroyed before the process ends.
      if (!try_detach_guarded_thread("the tray's notices", [state = state_.get()] { show_notices(state); })) {
        state_->notices.pop_back();
        state_->notices_started = false;
        return std::unexpected(std::string("no thread could be started to show the notice"));
      }
    }
  }
  state_->notices_added.notify_one();
  return {};
}

std::expected<bool, std::string> TrayShell::open_panel(const std::filesystem::path& program, const std::string& section,
                                                       const std::vector<std::pair<std::string, std::string>>& env) {
  {
    std::shared_ptr<PanelFeed> feed;
    {
      std::lock_guard lock(state_->panel_mutex);
      if (state_->panel_alive) feed = state_->panel_feed;
    }
    if (feed && !feed->ended()) {
      feed->send("show " + section);
      return false;
    }
  }
  return on_main([&]() -> std::expected<bool, std::string> {
    std::lock_guard lock(state_->panel_mutex);
    if (state_->panel_alive) return false;
    gchar** envp = g_get_environ();
    for (const auto& [name, value] : env) envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    std::string program_text = program.string();
    std::vector<gchar*> argv = {program_text.data(), const_cast<gchar*>("--panel"), const_cast<gchar*>(section.c_str()),
                                nullptr};
    GPid pid = 0;
    gint in = -1, out = -1;
    GError* error = nullptr;
    // child-start-ok: the panel, watched by the main loop, ended by `end_panel` and by its death signal
    const gboolean started = g_spawn_async_with_pipes(
        nullptr, argv.data(), envp, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
        end_with_the_tray, GINT_TO_POINTER(::getpid()), &pid, &in, &out, nullptr, &error);
    g_strfreev(envp);
    if (!started) {
      std::string why = error ? error->message : "the panel could not be started";
      if (error) g_error_free(error);
      return std::unexpected(why);
    }
    state_->panel_pid = pid;
    state_->panel_in = in;
    state_->panel_alive = true;
    (void)::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    state_->panel_feed = std::make_shared<PanelFeed>(
        [in](std::string_view text, const std::atomic<bool>& closing) { return write_to_panel(in, text, closing); });
    state_->panel_output = PanelOutput{};
    g_child_watch_add(pid, on_panel_exit, state_.get());
    GIOChannel* channel = g_io_channel_unix_new(out);
    g_io_channel_set_close_on_unref(channel, TRUE);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_panel_output, state_.get());
    return true;
  });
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
  GPid pid = 0;
  {
    std::lock_guard lock(state_->panel_mutex);
    if (state_->panel_alive) pid = state_->panel_pid;
  }
  if (pid == 0) return;
  close_panel_input(*state_);
  // A panel that reads its input ends on its own when it closes; one that does not is told to.
  for (int i = 0; i < 20 && panel_running(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (panel_running()) g_usleep(50 * 1000);
  }
  if (!panel_running()) return;
  log_line("the panel did not end with the tray: ending it");
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);
}

bool TrayShell::panel_running() {
  std::lock_guard lock(state_->panel_mutex);
  return state_->panel_alive;
}

void TrayShell::run() {
  // The signals a session's end or `kill` sends are the tray's to handle: it stops what it
  // started before the loop ends.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (state_->events.end_signal) {
      g_unix_signal_add(signal, on_end_signal, state_.get());
    } else {
      g_unix_signal_add(signal, quit_loop, state_->loop);
    }
  }
  main_thread::hold_loop([&] { g_main_loop_run(state_->loop); });
}

void TrayShell::quit() {
  // A quit given before the loop runs ends it as soon as it runs.
  main_thread::post([loop = state_->loop] { g_main_loop_quit(loop); });
}

}  // namespace tavrel::desktop
