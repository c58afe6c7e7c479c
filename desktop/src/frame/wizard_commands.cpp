/*
 * Answers the wizard page's commands: a name is looked up in one fixed table, its arguments are
 * checked against that entry, and the entry's work runs on the calling thread or on a detached
 * one. A standard exception thrown by the work becomes a failure text, so the page still gets its
 * reply. Work that starts a run goes through a bundle of hooks leading back to the page, the
 * notice and the task door. Closing and showing the window share the `closed_during_run` flag with
 * the end of a run, which is how that end knows whether to tell the person.
 */
#include "desktop/src/frame/wizard_commands.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "desktop/src/core/answer_lists.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/error_reports.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/frame/router.hpp"
#include "desktop/src/ops/wizard_plan.hpp"
#include "desktop/src/panel/panel.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/tray/task_door.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;
using Answer = std::expected<Json, std::string>;

// The JSON shapes an argument may have. A new one needs a case in both switches below: without it,
// the check refuses every value and the failure text says only "a value".
enum class Kind { kBool, kInt, kText, kTexts };

struct Arg {
  std::string_view key;
  Kind kind;
  /// Absent or null counts as not given.
  bool optional = false;
};

// Completes the sentence "expected ..." in the failure text of `check_args`; the page gets these
// words as they stand.
std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::kBool: return "a boolean";
    case Kind::kInt: return "a whole number";
    case Kind::kText: return "a text";
    case Kind::kTexts: return "a list of texts";
  }
  return "a value";
}

// The match is strict and converts nothing: the text "6" and the fraction 6.0 both fail as kInt,
// while -6 passes, so a command that needs a lower bound has to check it itself.
bool has_kind(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::kBool: return v.is_boolean();
    case Kind::kInt: return v.is_number_integer();
    case Kind::kText: return v.is_string();
    case Kind::kTexts: return holds_list(v, Members::texts());
  }
  return false;
}

using Work = std::function<Answer(WizardApp&, const Json&)>;

struct Command {
  std::string_view name;
  /// Answers on the calling thread without running the program.
  bool at_once;
  // Checked in this order, and the first one that fails is the one reported. Keys the page sends
  // beyond these are ignored.
  std::vector<Arg> args;
  Work work;
};

// Lets a command's work read its required arguments without checking them again. For
// `wizard_start` with {"vm": "yes"} the text is "invalid args `vm` for command `wizard_start`:
// expected a boolean"; a missing `vm` gives the same text.
std::expected<void, std::string> check_args(const Command& command, const Json& args) {
  for (const Arg& arg : command.args) {
    const auto it = args.is_object() ? args.find(arg.key) : args.end();
    // Null is skipped only for an optional argument. A required one that is null counts as given
    // and then fails on its kind.
    const bool given = it != args.end() && !(arg.optional && it->is_null());
    if (!given && arg.optional) continue;
    if (!given || !has_kind(*it, arg.kind)) {
      return std::unexpected("invalid args `" + std::string(arg.key) + "` for command `" + std::string(command.name) +
                             "`: expected " + std::string(expected_text(arg.kind)));
    }
  }
  return {};
}

// Absent, null and not a text all give nothing. It also reads the program's own answers, where the
// value may not even be an object: `find` then gives `end()`.
std::optional<std::string> maybe_text(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only for keys the command lists as required texts: `at` throws on an absent key, and
// `check_args` has ruled that out before the work runs.
std::string text(const Json& args, std::string_view key) { return args.at(key).get<std::string>(); }

// An optional switch left out, or sent as null, reads as false.
bool flag(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// A run of the wizard's own held in the session's task door as a task of `kind`, while the answer
// lives. Its id names this process, so that a run of another wizard is never taken for it.
std::expected<std::shared_ptr<void>, std::string> hold_wizard_task(const std::filesystem::path& runtime, TaskKind kind) {
  // Shared by all commands of the process and atomic, since they run on threads of their own. It
  // tells apart two runs begun within the same second: their ids end in, say, -1 and -2.
  static std::atomic<std::uint64_t> counter{0};
  const std::string id = fmt::format("wizard-run-{}-{}-{}", current_process_id(), unix_now_secs(), ++counter);
  return hold_task_classes(runtime, TaskRequest{id, nlohmann::json::object(), kind});
}

// Gathers what a run needs from the app. Paths and most hooks are copied, but `state` and `notify`
// point back into the app, so the result must not outlive it; `dispatch_wizard_command` sees to
// that by giving the command's thread a share of the app.
WizardRuns runs_of(WizardApp& app) {
  WizardRuns runs;
  runs.cli = app.cli;
  runs.settings = app.settings;
  runs.runtime = app.runtime;
  runs.state = &app.state;
  // The page gets one event name, "wizard", for everything a run reports; what happened is told by
  // the payload, which is passed on as the run wrote it.
  runs.emit = [emit = app.host.emit](std::string_view event) {
    if (!emit) return;
    try {
      emit("wizard", std::string(event));
    } catch (const std::exception&) {
      // The page may be gone; the run goes on.
    }
  };
  runs.open = app.host.open;
  // The hooks are read from the host when the outcome is told, not when the run starts.
  runs.notify = [&app](std::string_view outcome) {
    WizardNoticeHooks hooks;
    hooks.settings = app.settings;
    hooks.system_language = app.host.system_language;
    hooks.show = app.host.show_notice;
    hooks.exit_app = app.host.exit_app;
    hooks.wait = app.host.quiet_wait;
    hooks.run_apart = app.host.run_apart;
    notify_task_outcome(hooks, app.state, outcome);
  };
  // A task another wizard asked for is followed only while a process holds it; while the door
  // cannot be had, it is taken to be held.
  runs.task_claimed = [runtime = app.runtime](std::string_view id) {
    TaskDoor door(runtime);
    const auto claimed = door.claimed();
    return !claimed || std::any_of(claimed->begin(), claimed->end(), [&](const ClaimedTask& t) { return t.id == id; });
  };
  // Its own runs are the session's tasks as the tray's are: one of each class at a time.
  runs.hold_task = [runtime = app.runtime](std::string_view kind) -> std::expected<std::shared_ptr<void>, std::string> {
    // A name that is no task kind is refused before the door is touched.
    const auto known = task_kind_from_name(kind);
    if (!known) return std::unexpected("no task " + std::string(kind));
    return hold_wizard_task(runtime, *known);
  };
  return runs;
}

// Joins a step that gives no value with the answer to send when it worked; on failure the prepared
// answer is dropped and the step's text goes out.
Answer failed_start(const std::expected<void, std::string>& started, Json answer) {
  if (!started) return std::unexpected(started.error());
  return answer;
}

// The tab is matched against the known list before it is used, because it becomes either a line of
// the tray's request ("open site\n") or an argument after --panel. A tab such as "--panel" ends
// here with "no tab --panel".
Answer wizard_panel(WizardApp& app, const Json& args) {
  const std::string tab = text(args, "tab");
  bool known = false;
  for (std::string_view t : panel_tabs()) known = known || t == tab;
  if (!known) return std::unexpected("no tab " + tab);
  if (session_lock_held(app.runtime, kTrayLock)) {
    // One panel, whose tasks are the tray's: a panel of the wizard's own would run them apart.
    if (auto asked = ask_tray(app.runtime, "wizard", "open " + tab + "\n"); !asked) return std::unexpected(asked.error());
  } else {
    if (!app.host.spawn) return std::unexpected(std::string("the panel cannot be started"));
    if (auto started = app.host.spawn({"--panel", tab}); !started) return std::unexpected(started.error());
  }
  // Reached only once the tab was asked for or the panel started, so a failure leaves the wizard
  // open to show its text.
  if (flag(args, "close") && app.host.exit_app) app.host.exit_app();
  return Json{{"opened", tab}};
}

// Hands the setup over to a terminal: with `vm` true the line is the program, "setup", "--vm". The
// wizard ends only after the terminal has opened; if that fails it stays and answers with the
// reason.
Answer wizard_terminal(WizardApp& app, const Json& args) {
  std::vector<std::string> line{app.cli.path.string(), "setup"};
  if (flag(args, "vm")) line.emplace_back("--vm");
  if (!app.host.terminal) return std::unexpected(std::string("no terminal program found"));
  if (auto opened = app.host.terminal(line); !opened) return std::unexpected(opened.error());
  if (app.host.exit_app) app.host.exit_app();
  return Json{{"opened", "terminal"}};
}

Answer wizard_act(WizardApp& app, const Json& args) {
  const std::string what = text(args, "what");
  const std::string name = text(args, "name");
  if (what == "site") {
    const std::string no_address = "the site has no address yet";
    // The name becomes an argument of the program, so one like "-rf" is refused before anything
    // runs, with the same text as a site that has no address.
    if (!check_name_arg(name)) return std::unexpected(no_address);
    const Json users = read_site_users(app.cli, name, true);
    const auto url = maybe_text(users, "url");
    if (!url || !check_https_address(*url)) return std::unexpected(no_address);
    if (auto opened = app.host.open(*url); !opened) return std::unexpected(opened.error());
    return Json{{"opened", *url}};
  }
  if (what == "workspace") {
    if (!app.host.workspace) return std::unexpected(std::string("cannot open in vscode"));
    // The workspace task's work: its connect drives the VPN client, held while it opens.
    const auto held = hold_wizard_task(app.runtime, TaskKind::kWsOpen);
    if (!held) return std::unexpected(held.error());
    return app.host.workspace(name, "vscode");
  }
  return std::unexpected("no action " + what);
}

// For steps a system may lack: an empty hook gives a failure text instead of a call that would
// throw.
Answer system_step(const std::function<std::expected<void, std::string>()>& step, Json answer) {
  if (!step) return std::unexpected(std::string("not available on this system"));
  return failed_start(step(), std::move(answer));
}

// Built on the first call and never changed or moved afterwards. Detached threads keep references
// to its entries, so it has to stay static and constant.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"wizard_plan", false, {{"from", Kind::kText, true}},
       [](WizardApp& app, const Json& args) { return build_wizard_plan(app.cli, app.settings, maybe_text(args, "from")); }},
      {"wizard_start", false, {{"vm", Kind::kBool}, {"from", Kind::kText, true}},
       [](WizardApp& app, const Json& args) {
         WizardRuns runs = runs_of(app);
         return start_wizard_setup(runs, flag(args, "vm"), maybe_text(args, "from"));
       }},
      {"wizard_site", false, {{"memoryGib", Kind::kInt, true}},
       [](WizardApp& app, const Json& args) -> Answer {
         std::optional<std::int64_t> gib;
         // Left out or null, the size stays empty and the run is started without one.
         if (const auto it = args.find("memoryGib"); it != args.end() && it->is_number_integer()) {
           gib = it->get<std::int64_t>();
           // A negative number is of the wrong kind; any other size is for `vm up` to judge.
           if (*gib < 0) return std::unexpected(std::string("invalid args `memoryGib` for command `wizard_site`: expected a whole number"));
         }
         WizardRuns runs = runs_of(app);
         return wizard_site(runs, gib);
       }},
      {"wizard_disk", false, {}, [](WizardApp& app, const Json&) { return read_disk_space(app.cli); }},
      {"wizard_finished", false, {}, [](WizardApp& app, const Json&) -> Answer { return build_finish_summary(app.cli); }},
      {"wizard_act", false, {{"what", Kind::kText}, {"name", Kind::kText}}, wizard_act},
      {"wizard_open", true, {{"url", Kind::kText}},
       [](WizardApp& app, const Json& args) -> Answer {
         if (auto opened = app.host.open(text(args, "url")); !opened) return std::unexpected(opened.error());
         return Json{{"opened", true}};
       }},
      {"wizard_copy", false, {{"text", Kind::kText}},
       [](WizardApp& app, const Json& args) -> Answer {
         // What the page showed of it is what is copied, or nothing.
         if (auto shown = check_shown_text(text(args, "text")); !shown) return std::unexpected(shown.error());
         // Comes after the check of the text, so a refused text gives its own reason even where
         // there is no clipboard.
         if (!app.host.copy) return std::unexpected(std::string("the clipboard cannot be reached"));
         return failed_start(app.host.copy(text(args, "text")), Json{{"copied", true}});
       }},
      {"wizard_panel", true, {{"tab", Kind::kText}, {"close", Kind::kBool, true}}, wizard_panel},
      {"wizard_close", true, {},
       [](WizardApp& app, const Json&) -> Answer {
         // Answers null whether the window was hidden or the process is about to end.
         close_main_window(app);
         return nullptr;
       }},
      {"wizard_cancel", true, {},
       [](WizardApp& app, const Json&) -> Answer {
         // Only raises the flag and answers; the run being stopped gives its own answer, with the
         // outcome "cancelled", on its own thread.
         if (app.cli.cancel) app.cli.cancel->store(true);
         return nullptr;
       }},
      {"wizard_terminal", true, {{"vm", Kind::kBool, true}}, wizard_terminal},
      {"wizard_strings", true, {{"languages", Kind::kTexts}},
       [](WizardApp& app, const Json& args) { return dispatch_page_command(RouterContext{app.cli, app.env}, "wizard_strings", args); }},
      {"report_ui_error", true, {{"kind", Kind::kText}, {"message", Kind::kText}, {"stack", Kind::kText, true}},
       [](WizardApp&, const Json& args) -> Answer {
         catch_page_errors(text(args, "kind"), text(args, "message"), maybe_text(args, "stack").value_or(""));
         return nullptr;
       }},
      {"system_reboot", true, {},
       [](WizardApp& app, const Json&) { return system_step(app.host.reboot, Json{{"rebooting", true}}); }},
      {"system_sign_out", true, {},
       [](WizardApp& app, const Json&) { return system_step(app.host.sign_out, Json{{"signed_out", true}}); }},
  };
  return table;
}

// Turns a thrown exception into a failure text. Without it an at-once command would throw into the
// caller and a threaded one would end with the page still waiting.
Answer guarded(const Command& command, WizardApp& app, const Json& args) {
  try {
    return command.work(app, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void close_main_window(WizardApp& app) {
  if (!app.state.running) {
    if (app.host.exit_app) app.host.exit_app();
    return;
  }
  // Set before the window is hidden, so a run that ends in between already finds the window
  // counted as closed.
  app.state.closed_during_run = true;
  if (app.host.hide_window) app.host.hide_window();
}

void show_main_window(WizardApp& app) {
  // Also calls off a quiet exit that is already waiting: with the flag cleared, it leaves the
  // wizard running.
  app.state.closed_during_run = false;
  if (app.host.show_window) app.host.show_window();
}

void arm_wizard_notice(WizardApp& app) {
  std::lock_guard lock(app.state.handler_mutex);
  // The handler lives inside the app's own state, so it holds a plain pointer rather than a share
  // of the app; the app must outlive it.
  app.state.notice_handler = [app_ptr = &app] { show_main_window(*app_ptr); };
}

bool dispatch_wizard_command(const std::shared_ptr<WizardApp>& app, std::string_view name, const Json& args,
                             WizardReply reply) {
  const auto& table = commands();
  const auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  // The reply is not called for an unknown name, so the caller is still free to answer it in
  // another way.
  if (it == table.end()) return false;
  const Command& command = *it;
  // Null or any other value that is no object becomes {}, so commands without arguments accept it
  // and the others fail on their first required key.
  const Json given = args.is_object() ? args : Json::object();
  if (auto checked = check_args(command, given); !checked) {
    reply(std::unexpected(checked.error()));
    return true;
  }
  if (command.at_once) {
    reply(guarded(command, *app, given));
    return true;
  }
  try {
    // The thread may outlast this call, so it takes its own share of the app and copies of the
    // arguments and the reply; only the entry is held by reference.
    detach_guarded_thread("a wizard's command", [&command, app, given, reply] { reply(guarded(command, *app, given)); });
  } catch (const std::system_error&) {
    // The thread got a copy of `reply`, so this one is still usable when no thread could be
    // started, and the page is answered here.
    reply(std::unexpected(std::string("failed to spawn thread")));
  }
  return true;
}

}  // namespace tavrel::desktop
