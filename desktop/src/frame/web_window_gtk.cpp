// The panel's and the wizard's web view, built as the module libtavrel_desktop_web.so: the only
// code of the program that touches WebKit (see web_window.hpp).

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "desktop/src/frame/web_window.hpp"

namespace tavrel::desktop {
namespace {

// The bridge every page gets before its own scripts: `invoke` of the program's commands and
// `listen` to its events, nothing else. The base prototype is frozen so that no page script can
// change what every object inherits.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.tavrel;
  const listeners = new Map();
  let pending = 0;
  const internals = {
    get pending() { return pending; },
    emit(event, payload) {
      for (const h of listeners.get(event) || []) h({ event, payload });
    },
  };
  const bridge = Object.freeze({
    invoke(cmd, args = {}) {
      pending += 1;
      return handler.postMessage({ cmd, args }).finally(() => { pending -= 1; });
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return Promise.resolve(() => listeners.get(event).delete(fn));
    },
  });
  Object.defineProperty(window, '__TAVREL__', { value: bridge });
  Object.defineProperty(window, '__TAVREL_INTERNALS__', { value: Object.freeze(internals) });
  Object.freeze(Object.prototype);
})();)JS";

// In the test mode, before the bridge: every page error, refused load and console error is kept,
// for the settle script to report.
constexpr const char* kTestWatchScript = R"JS((() => {
  const seen = [];
  Object.defineProperty(window, '__TAVREL_SEEN__', { value: seen });
  window.addEventListener('error', (e) => seen.push('error: ' + (e.message || (e.target && (e.target.src || e.target.href)) || 'load failed')), true);
  window.addEventListener('unhandledrejection', (e) => seen.push('rejection: ' + e.reason));
  document.addEventListener('securitypolicyviolation', (e) => seen.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));
  for (const level of ['error', 'warn']) {
    const original = console[level];
    console[level] = (...args) => { seen.push(level + ': ' + args.join(' ')); original.apply(console, args); };
  }
})();)JS";

// In the test mode: once every command the page asked is answered and nothing on the page is
// marked busy (the panel's section is, until its start-up has an answer), whether the page may
// fetch (it may not), what the page kept and its text. A page that never settles is reported
// as it is after 30 seconds.
constexpr const char* kSettleScript =
    "if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r));"
    "for (let i = 0; i < 3000 && (window.__TAVREL_INTERNALS__.pending > 0 ||"
    " document.querySelector('[aria-busy=\"true\"]')); i += 1) await new Promise((r) => setTimeout(r, 10));"
    "for (let f = 0; f < 2; f += 1) await new Promise((r) => requestAnimationFrame(r));"
    "const seen = window.__TAVREL_SEEN__.map((line) => 'console: ' + line + '\\n').join('');"
    "let probe = 'allowed'; try { await fetch('style.css'); } catch (e) { probe = 'refused'; }"
    "return seen + 'policy probe: fetch ' + probe + '\\n' +"
    " 'page lang: ' + document.documentElement.lang + '\\n' + 'page size: ' + window.innerWidth + 'x' +"
    " window.innerHeight + '\\n' + 'page text: ' + document.body.innerText;";

struct FrameState {
  const WebWindowHooks* hooks;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int frames_drawn = 0;
  /// The test mode's held page: the window's close is on its way.
  bool closing_held = false;
  /// A close turned into hiding is being watched (window's thread only).
  bool watching_hidden_close = false;
  /// A drag is over the view (window's thread only).
  bool drag_inside = false;
  /// How often the page's web process has ended under it (window's thread only).
  int web_process_ends = 0;
  /// The page the window opens, and whether a load of it has been committed (window's thread
  /// only): the engine reloads only a page that has one.
  std::string start_uri;
  bool committed = false;
  /// Read and cleared on the window's thread only: a control queued after the window's end
  /// finds it cleared.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// One control call, carried to the window's thread.
struct ControlCall {
  FrameState* state;
  std::shared_ptr<bool> alive;
  std::function<void(FrameState&)> run;
};

gboolean run_control(gpointer data) {
  std::unique_ptr<ControlCall> call(static_cast<ControlCall*>(data));
  if (*call->alive) call->run(*call->state);
  return G_SOURCE_REMOVE;
}

void post_control(FrameState* state, std::shared_ptr<bool> alive, std::function<void(FrameState&)> run) {
  g_idle_add(run_control, new ControlCall{state, std::move(alive), std::move(run)});
}

// The page's web process ended under it (the kernel's memory killer, a crash): the window would
// keep its last frame and answer no click. The page is loaded again once; a second end closes the
// window, and the window's runs end with it.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "was ended"
                                                                       : "ended";
  (void)view;
  // Acted on once the engine has finished telling of the end, not inside its signal.
  if (++state->web_process_ends == 1) {
    state->hooks->log(std::string("the page's web process ") + why + ": the page is loaded again");
    // Ended before the first load was committed, the page has nothing the engine would reload: it
    // would start a web process and show nothing. The page is loaded anew then.
    post_control(state, state->alive, [](FrameState& f) {
      if (f.committed) {
        webkit_web_view_reload(f.view);
      } else {
        webkit_web_view_load_uri(f.view, f.start_uri.c_str());
      }
    });
    return;
  }
  state->hooks->log(std::string("the page's web process ") + why + " again: the window closes");
  post_control(state, state->alive, [](FrameState& f) { gtk_widget_destroy(f.window); });
}

gboolean close_held_window(gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  gtk_widget_destroy(state->window);
  return G_SOURCE_REMOVE;
}

void reveal_window(FrameState& state, const std::string& cause) {
  if (state.hooks->test_mode) {
    std::printf("window shown: %s\n", cause.c_str());
    std::fflush(stdout);
  }
  gtk_widget_show_all(state.window);
  gtk_window_deiconify(GTK_WINDOW(state.window));
  gtk_window_present(GTK_WINDOW(state.window));
  // A held page never settles: once shown, the window has told the test all it can.
  if (state.hooks->hold_page && !state.closing_held) {
    state.closing_held = true;
    g_timeout_add(200, close_held_window, &state);
  }
}

// The payload travels as text and is read by the page's own JSON reader: no program text is
// ever run as script.
void emit_to_page(FrameState& state, const std::string& event, const std::string& payload) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(payload.c_str()));
  webkit_web_view_call_async_javascript_function(state.view, "window.__TAVREL_INTERNALS__.emit(e, JSON.parse(p));",
                                                 -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

// Files dragged on the view: the handlers run before WebKit's own and end each signal there, so
// the engine never opens a dropped file itself; the page hears of the drag as "file-drop".
// GTK 3 sends drag-leave just before drag-drop, so the page takes a leave as the end of the
// hover, never as a cancel of the drop that follows.
void tell_drop(FrameState& state, const char* type, std::string_view uri_list) {
  emit_to_page(state, "file-drop", state.hooks->file_drop(type, uri_list));
}

gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  if (!state->drag_inside) {
    state->drag_inside = true;
    tell_drop(*state, "enter", {});
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(view, "drag-motion");
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  if (state->drag_inside) {
    state->drag_inside = false;
    tell_drop(*state, "leave", {});
  }
  g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  g_signal_stop_emission_by_name(view, "drag-drop");
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool offered = false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) offered = true;
  }
  if (!offered) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(view, context, uri_list, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
  g_signal_stop_emission_by_name(view, "drag-data-received");
  auto* state = static_cast<FrameState*>(user);
  gint length = 0;
  const guchar* bytes = data != nullptr ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
  const std::string_view text = bytes != nullptr && length > 0
                                    ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))
                                    : std::string_view{};
  state->drag_inside = false;
  tell_drop(*state, "drop", text);
  gtk_drag_finish(context, bytes != nullptr, FALSE, time);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  const auto* hooks = static_cast<const WebWindowHooks*>(data);
  if (hooks->on_focus) hooks->on_focus(true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  const auto* hooks = static_cast<const WebWindowHooks*>(data);
  if (hooks->on_focus) hooks->on_focus(false);
  return FALSE;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::expected<std::string, std::string> answer;
};

std::string origin_prefix() { return std::string(kPageOrigin) + "/"; }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* hooks = static_cast<const WebWindowHooks*>(data);
  if (hooks->hold_page) {
    // Never answered: kept until the process ends, so the load never finishes.
    g_object_ref(request);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  PageAnswer answer;
  if (uri != nullptr && std::string_view(uri).starts_with(origin_prefix())) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    answer = hooks->answer_page(path != nullptr ? path : "");
  } else {
    answer.content_type = "text/plain";
    answer.body = "not found";
  }
  const gsize size = answer.body.size();
  void* bytes = g_memdup2(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer.policy) soup_message_headers_append(headers, "Content-Security-Policy", answer.policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  if (pending->answer) {
    JSCValue* value = jsc_value_new_from_json(pending->context, pending->answer->c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, pending->answer.error().c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  char* json = jsc_value_to_json(message, 0);
  std::string text = json != nullptr ? json : "null";
  g_free(json);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), std::string()};
  // The command keeps its own copy of the hook: it may outlive the window.
  const bool started = state->hooks->start_apart([answer = state->hooks->answer_message, text = std::move(text), pending] {
    pending->answer = answer(text);
    g_idle_add(deliver_reply, pending);
  });
  if (!started) {
    // The page is answered all the same, so its promise never waits for a thread that never came.
    pending->answer = std::unexpected(std::string("no thread could be had for the command"));
    g_idle_add(deliver_reply, pending);
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const auto* hooks = static_cast<const WebWindowHooks*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      std::string_view(uri).starts_with(origin_prefix())) {
    webkit_policy_decision_use(decision);
  } else {
    hooks->log(std::string("a page's navigation away from the program was refused: ") + (uri != nullptr ? uri : ""));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// In the test mode with a shot file: a picture of the screen for a reviewer, taken with
// ImageMagick's `import` once the window has drawn two frames, then the window closes.
gboolean shoot_after_frames(GtkWidget* window, GdkFrameClock*, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  if (++state->frames_drawn < 2) return G_SOURCE_CONTINUE;
  const gchar* argv[] = {"import", "-window", "root", state->hooks->shot_file.c_str(), nullptr};
  GError* error = nullptr;
  gint status = 0;
  // child-start-ok: the test mode's screenshot, waited for before the window closes
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                    &status, &error)) {
    std::printf("screenshot failed: %s\n", error != nullptr ? error->message : "");
    std::fflush(stdout);
    g_clear_error(&error);
  }
  gtk_widget_destroy(window);
  return G_SOURCE_REMOVE;
}

void on_settled(GObject* view, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  GtkRequisition least{};
  gtk_widget_get_preferred_size(state->window, &least, nullptr);
  std::printf("window least: %dx%d\n", least.width, least.height);
  if (value != nullptr) {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text != nullptr ? text : "");
    g_free(text);
    g_object_unref(value);
  } else {
    std::printf("page text unavailable: %s\n", error != nullptr ? error->message : "");
    g_clear_error(&error);
  }
  std::fflush(stdout);
  if (!state->hooks->shot_file.empty()) {
    // The page has drawn its last frame; the window shows it from its next frame on.
    gtk_widget_add_tick_callback(state->window, shoot_after_frames, state, nullptr);
    return;
  }
  gtk_widget_destroy(state->window);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) state->committed = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (state->hooks->hidden_until_loaded) reveal_window(*state, "the page loaded");
  if (state->hooks->on_loaded) state->hooks->on_loaded();
  if (!state->hooks->test_mode) return;
  webkit_web_view_call_async_javascript_function(view, kSettleScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_settled, state);
}

// The window is gone; the process ends once no copied secret is still due to be taken off the
// clipboard (on X11 the text lives only while this process runs, so it is never left behind).
gboolean quit_when_clipboard_done(gpointer data) {
  const auto* hooks = static_cast<const WebWindowHooks*>(data);
  if (hooks->pending_clears->load() > 0) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  if (quit_when_clipboard_done(data) == G_SOURCE_CONTINUE) g_timeout_add_seconds(1, quit_when_clipboard_done, data);
}

// A window closed while a copied secret is still due to be cleared is only hidden: the tray can
// still show it again, and the process ends once the last clear has run. Looked at on the
// window's own thread, where GTK may be asked.
gboolean watch_hidden_close(gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  if (gtk_widget_get_visible(state->window)) {
    state->watching_hidden_close = false;
    return G_SOURCE_REMOVE;
  }
  if (state->hooks->pending_clears->load() > 0) return G_SOURCE_CONTINUE;
  state->watching_hidden_close = false;
  gtk_widget_destroy(state->window);
  return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  if (state->hooks->keep_on_close && state->hooks->keep_on_close()) return TRUE;
  if (state->hooks->pending_clears == nullptr || state->hooks->pending_clears->load() <= 0) return FALSE;
  gtk_widget_hide(window);
  if (!state->watching_hidden_close) {
    state->watching_hidden_close = true;
    g_timeout_add_seconds(1, watch_hidden_close, state);
  }
  return TRUE;
}

// The wizard's request, looked at once a second: "quit" closes the wizard, any other word
// brings its window forward.
gboolean on_wizard_request_tick(gpointer data) {
  auto* state = static_cast<FrameState*>(data);
  auto word = state->hooks->take_wizard_request();
  if (!word) return G_SOURCE_CONTINUE;
  if (state->hooks->on_wizard_request) {
    state->hooks->on_wizard_request(*word);
    return G_SOURCE_CONTINUE;
  }
  if (*word == "quit") {
    state->hooks->log("the tray quits: closing the wizard");
    gtk_widget_destroy(state->window);
    return G_SOURCE_REMOVE;
  }
  gtk_window_present(GTK_WINDOW(state->window));
  return G_SOURCE_CONTINUE;
}

int run_web_window(const WebWindowHooks& hooks) {
  FrameState state{&hooks};
  WebKitWebContext* context = webkit_web_context_new();
  // The page's own languages (navigator.languages) are the person's, as the tray's are.
  if (!hooks.language.empty()) {
    const gchar* languages[] = {hooks.language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
  }
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, const_cast<WebWindowHooks*>(&hooks),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  if (hooks.test_mode) {
    WebKitUserScript* watch = webkit_user_script_new(kTestWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);
  }
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavrel", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tavrel", G_CALLBACK(on_message), &state);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, hooks.test_mode ? TRUE : FALSE);

  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<WebWindowHooks*>(&hooks));
  g_signal_connect(state.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), &state);
  if (hooks.web_process_ended_before) state.web_process_ends = 1;
  g_signal_connect(state.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &state);
  if (hooks.file_drop) {
    g_signal_connect(state.view, "drag-motion", G_CALLBACK(on_drag_motion), &state);
    g_signal_connect(state.view, "drag-leave", G_CALLBACK(on_drag_leave), &state);
    g_signal_connect(state.view, "drag-drop", G_CALLBACK(on_drag_drop), &state);
    g_signal_connect(state.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &state);
  }

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state.window), "Tavrel");
  // The pages are laid out for these sizes: smaller, the wizard's steps and the panel's cards no
  // longer fit side by side.
  gtk_window_set_default_size(GTK_WINDOW(state.window), hooks.wizard ? 1100 : 1040, hooks.wizard ? 760 : 720);
  gtk_widget_set_size_request(GTK_WIDGET(state.view), hooks.wizard ? 720 : 640, hooks.wizard ? 520 : 480);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  g_signal_connect(state.window, "delete-event", G_CALLBACK(on_delete_event), &state);
  g_signal_connect(state.window, "destroy", G_CALLBACK(on_window_destroyed), const_cast<WebWindowHooks*>(&hooks));
  g_signal_connect(state.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     *static_cast<FrameState*>(data)->alive = false;
                   }), &state);
  g_signal_connect(state.window, "focus-in-event", G_CALLBACK(on_focus_in), const_cast<WebWindowHooks*>(&hooks));
  g_signal_connect(state.window, "focus-out-event", G_CALLBACK(on_focus_out), const_cast<WebWindowHooks*>(&hooks));
  if (hooks.hidden_until_loaded) {
    gtk_widget_show_all(GTK_WIDGET(state.view));
  } else {
    gtk_widget_show_all(state.window);
  }
  if (hooks.on_built) {
    FrameState* s = &state;
    const std::shared_ptr<bool> alive = state.alive;
    WebWindowControl control;
    control.emit = [s, alive](std::string event, std::string payload) {
      post_control(s, alive, [event = std::move(event), payload = std::move(payload)](FrameState& f) {
        emit_to_page(f, event, payload);
      });
    };
    control.reveal = [s, alive](std::string cause) {
      post_control(s, alive, [cause = std::move(cause)](FrameState& f) { reveal_window(f, cause); });
    };
    control.hide = [s, alive] { post_control(s, alive, [](FrameState& f) { gtk_widget_hide(f.window); }); };
    control.close = [s, alive] { post_control(s, alive, [](FrameState& f) { gtk_widget_destroy(f.window); }); };
    hooks.on_built(control);
  }

  const std::string page = hooks.wizard ? "wizard.html" : "index.html";
  state.start_uri = origin_prefix() + page;
  webkit_web_view_load_uri(state.view, state.start_uri.c_str());
  if (hooks.wizard && hooks.take_wizard_request) g_timeout_add_seconds(1, on_wizard_request_tick, &state);
  gtk_main();
  *state.alive = false;
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}

}  // namespace
}  // namespace tavrel::desktop

extern "C" __attribute__((visibility("default"))) int tavrel_desktop_web_window(
    const tavrel::desktop::WebWindowHooks* hooks) {
  return tavrel::desktop::run_web_window(*hooks);
}
