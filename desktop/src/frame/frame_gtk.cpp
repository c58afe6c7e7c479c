#include "desktop/src/frame/frame.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>
#include <future>
#include <memory>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "desktop/src/core/display_end_gtk.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/main_thread_gtk.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/frame/desktop_services.hpp"
#include "desktop/src/frame/file_drop.hpp"
#include "desktop/src/frame/router.hpp"
#include "desktop/src/frame/web_window.hpp"
#include "desktop/src/words/words.hpp"

// The web view module, carried inside the program (web_module_blob.S).
extern "C" const unsigned char tavrel_desktop_web_module[];
extern "C" const unsigned char tavrel_desktop_web_module_end[];

namespace tavrel::desktop {
namespace {

// Opens the carried module from an anonymous memory file and gives its window entry, or none
// with the reason. The module is always of this very build: nothing beside the program is read.
WebWindowFn open_web_module(std::string& error) {
  const int fd = ::memfd_create("tavrel-desktop-web", MFD_CLOEXEC);
  if (fd < 0) {
    error = std::string("no memory file for it: ") + std::strerror(errno);
    return nullptr;
  }
  const unsigned char* next = tavrel_desktop_web_module;
  while (next < tavrel_desktop_web_module_end) {
    const ssize_t n = ::write(fd, next, static_cast<size_t>(tavrel_desktop_web_module_end - next));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("it cannot be written to memory: ") + std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return nullptr;
    }
    next += n;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps what it needs
  if (module == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : "it cannot be loaded";
    return nullptr;
  }
  auto* run = reinterpret_cast<WebWindowFn>(::dlsym(module, kWebWindowEntry));
  if (run == nullptr) error = "it has no window entry";
  return run;
}

// The page's own languages (navigator.languages) are the person's, as the tray's are.
std::string web_language(const Env& env) {
  const std::string tag = system_language_tag(env);
  if (tag.empty()) return {};
  std::string web_tag = tag.substr(0, tag.find_first_of(".@"));
  for (char& c : web_tag) c = c == '_' ? '-' : c;
  return web_tag;
}

// The window's close, once it is built: a signal to end closes the window as the person's close
// does (a wizard's hiding aside), so that the loop ends and the runs end with it.
struct WindowEnd {
  std::function<void()> close;
  bool signalled = false;
};

gboolean on_end_signal(gpointer data) {
  auto* end = static_cast<WindowEnd*>(data);
  log_line(end->signalled ? "a signal to end: the window is closing already" : "a signal to end: the window closes");
  end->signalled = true;
  if (end->close) {
    end->close();
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

using CommandAnswer = std::expected<nlohmann::json, std::string>;

// The caller is the bridge's own thread for this one call: it may wait for the answer.
CommandAnswer dispatched(const WindowRequest& request, const std::string& name, const nlohmann::json& args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  const bool handled = request.dispatch(name, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
  if (!handled) return std::unexpected("no command " + name);
  return answer.get();
}

std::expected<std::string, std::string> answer_message(const WindowRequest& request, std::string_view message) {
  auto parsed = records::parse_json_value(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    return std::unexpected(std::string("a command is an object with cmd and args"));
  }
  const std::string name = (*parsed)["cmd"].get<std::string>();
  const nlohmann::json args = parsed->value("args", nlohmann::json::object());
  auto answer = request.dispatch ? dispatched(request, name, args)
                                 : dispatch_page_command(RouterContext{request.cli, request.env}, name, args);
  if (!answer) return std::unexpected(answer.error());
  return answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Set in a window's process started again because its page's web process ended as it started.
constexpr const char* kWebRestarted = "TAVREL_DESKTOP_WEB_RESTARTED";

// The runs a window's process stops before the engine ends it.
Cli*& engine_end_runs() {
  static Cli* cli = nullptr;
  return cli;
}

// The engine ends the whole process from inside (a fatal log message of its launcher) when the
// web process it starts dies before saying who it is: the memory killer or a kill at that moment.
// Nothing of the engine may run on, so the first such end starts this process again as it was
// started (its runs stopped first), which loads the page again with its pipes to the tray kept;
// an end after that closes the window and its runs, as two ends of a started page do.
void on_fatal_engine_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message == nullptr || std::strstr(message, "auxiliary process crashed") == nullptr) {
    g_log_default_handler(domain, level, message, nullptr);
    return;
  }
  const bool again = std::getenv(kWebRestarted) != nullptr;
  log_line(again ? "the page's web process ended as it started, again: the window closes"
                 : "the page's web process ended as it started: the window starts again");
  if (Cli* cli = engine_end_runs()) (void)end_process_runs(*cli);
  if (!again) {
    const auto program = program_to_start();
    std::string words;
    if (auto read = read_whole_file("/proc/self/cmdline")) words = std::move(*read);
    // The words as this process was started, each ended by a zero byte.
    std::vector<char*> argv;
    for (std::size_t at = 0; at < words.size();) {
      argv.push_back(words.data() + at);
      const std::size_t end = words.find('\0', at);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (program && !argv.empty()) {
      argv.push_back(nullptr);
      ::setenv(kWebRestarted, "1", 1);
      ::execv(program->c_str(), argv.data());  // child-start-ok: this process itself, its runs ended above
      log_line(std::string("the window could not start again: ") + std::strerror(errno));
    }
  }
  close_log_file();
  std::fflush(nullptr);
  std::_Exit(again ? 0 : 1);  // process-end-ok: the runs were stopped just above
}

}  // namespace

int run_window(const WindowRequest& request) {
  const char* what = request.kind == WindowKind::kWizard ? "the wizard builds" : "the panels build";
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tavrel-desktop: %s: no display can be opened\n", what);
    log_line(std::string(what) + ": no display can be opened");
    return 101;
  }
  end_runs_with_the_display([cli = request.cli] { (void)end_process_runs(cli); });
  engine_end_runs() = new Cli(request.cli);
  g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    on_fatal_engine_message, nullptr);
  // The web engine is opened here, in the windows' modes only: the tray never maps it.
  std::string error;
  WebWindowFn run = open_web_module(error);
  if (run == nullptr) {
    std::fprintf(stderr, "tavrel-desktop: %s: the web view cannot be loaded: %s\n", what, error.c_str());
    log_line(std::string(what) + ": the web view cannot be loaded: " + error);
    return 1;
  }
  WebWindowHooks hooks;
  hooks.wizard = request.kind == WindowKind::kWizard;
  hooks.web_process_ended_before = request.env.get(kWebRestarted).has_value();
  hooks.test_mode = request.env.get("TAVREL_DESKTOP_TEST_CONSOLE") == std::optional<std::string_view>("1");
  hooks.shot_file = std::string(request.env.get_nonempty("TAVREL_DESKTOP_TEST_SHOT").value_or(""));
  hooks.hold_page =
      hooks.test_mode && request.env.get("TAVREL_DESKTOP_TEST_HOLD_PAGE") == std::optional<std::string_view>("1");
  hooks.language = web_language(request.env);
  hooks.answer_page = [](std::string_view path) { return answer_page_request(path); };
  // Owned by the hook: a command's thread keeps its own copy, even past the window's end.
  // A command that threw is answered all the same, so the page never waits for it.
  hooks.answer_message = [request](std::string_view message) {
    std::expected<std::string, std::string> answer = std::unexpected(std::string("the command failed"));
    (void)run_guarded_unit("a page's command", [&] { answer = answer_message(request, message); });
    return answer;
  };
  hooks.start_apart = [](std::function<void()> work) { return try_detach_guarded_thread("a page's command", std::move(work)); };
  hooks.hidden_until_loaded = request.hidden_until_loaded;
  auto end = std::make_shared<WindowEnd>();
  hooks.on_built = [end, built = request.on_built](const WebWindowControl& control) {
    end->close = control.close;
    if (built) built(control);
  };
  std::vector<guint> signal_sources;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) signal_sources.push_back(g_unix_signal_add(signal, on_end_signal, end.get()));
  hooks.on_loaded = request.on_loaded;
  hooks.on_focus = request.on_focus;
  hooks.keep_on_close = request.keep_on_close;
  hooks.on_wizard_request = request.on_wizard_request;
  hooks.log = [](const std::string& line) { log_line(line); };
  if (hooks.wizard && !request.runtime.empty()) {
    hooks.take_wizard_request = [file = request.runtime / kWizardShowFile]() -> std::optional<std::string> {
      auto text = read_own_file(file);
      if (!text) return std::nullopt;
      std::error_code ec;
      std::filesystem::remove(file, ec);
      return std::string(trim_ascii_space(*text));
    };
  }
  if (!hooks.wizard) {
    hooks.file_drop = [](std::string_view type, std::string_view uri_list) {
      return file_drop_event(type, uri_list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
  }
  hooks.pending_clears = &pending_clipboard_clears();
  const int code = main_thread::hold_loop([&] { return run(&hooks); });
  for (const guint source : signal_sources) g_source_remove(source);
  // However the window ended (closed by the person or a window manager, a signal, the tray
  // gone), every run of this process ends with it: questions, follows, tasks.
  (void)end_process_runs(request.cli);
  return code;
}

}  // namespace tavrel::desktop
