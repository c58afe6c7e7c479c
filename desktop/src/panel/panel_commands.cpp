// The command table: each page command's name, whether it answers at once or runs on a thread
// of its own, the arguments it reads (checked before anything runs) and its work.

#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/panel/panel.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/platform/session_end.hpp"
#include "desktop/src/panel/panel_values.hpp"

namespace tavrel::desktop {
namespace {

// The JSON shapes a page argument can be held to. `has_type` decides whether a value fits and
// `expected_text` words the refusal, so a new kind needs a case in both; without one it would
// refuse each value with "expected a value".
enum class ArgType { kBool, kUnsigned, kText, kTexts, kList, kObject, kAny };

// One argument of a command. The table fills it by position, as {key, type, optional, shape}, so
// the order of the fields is part of how each entry reads.
struct ArgRule {
  std::string_view key;
  ArgType type;
  /// Absent or null counts as not given.
  bool optional = false;
  /// Why a value of the right type still cannot be the argument (a structured one); none when it can.
  std::optional<std::string> (*shape)(const nlohmann::json&) = nullptr;
};

using Work = std::function<PanelResult(const std::shared_ptr<Panel>&, const PanelArgs&)>;

// One row of the table, also filled by position. The boolean after the name is `immediate`, while
// a boolean inside a braced argument is that argument's `optional`: {"context", false,
// {{"refresh", ArgType::kBool, false}}, ...} runs on a thread and requires `refresh`.
struct PanelCommand {
  std::string_view name;
  /// Answers on the calling thread; never runs the command-line program.
  bool immediate;
  // Checked in this order, and the first one that fails is the one named in the refusal.
  // Reordering them changes which error the page sees when two are wrong.
  std::vector<ArgRule> args;
  Work work;
};

// The noun that follows "expected " in the refusal made by `bind_args`. The page receives this
// text, and the tests compare it letter for letter.
std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::kBool: return "a boolean";
    case ArgType::kUnsigned: return "a whole number";
    case ArgType::kText: return "a text";
    case ArgType::kTexts: return "a list of texts";
    case ArgType::kList: return "a list";
    case ArgType::kObject: return "an object";
    case ArgType::kAny: break;
  }
  return "a value";
}

// Checks only the JSON type, with no conversion: "8" is no number and "true" no boolean. What a
// structured value must look like inside is left to the rule's `shape`.
bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::kBool: return value.is_boolean();
    // A count or a size: below zero is no such number.
    case ArgType::kUnsigned: return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case ArgType::kText: return value.is_string();
    case ArgType::kTexts: return holds_list(value, Members::texts());
    case ArgType::kList: return holds_list(value, Members::values());
    case ArgType::kObject: return value.is_object();
    // Null passes too, so a required kAny argument must be present but may be null; its command
    // has to deal with whatever JSON arrives.
    case ArgType::kAny: return true;
  }
  return false;
}

// Holds the page's arguments against the command's rules, in the table's order, and stops at the
// first refusal. Keys that no rule names are ignored, not refused. It only checks: the values are
// read later, by the command's work, from the same JSON.
std::expected<void, std::string> bind_args(const PanelCommand& command, const nlohmann::json& args) {
  // Gives each refusal the same opening. A missing `refresh` becomes "invalid args `refresh` for
  // command `context`: command context missing required key refresh".
  const auto refuse = [&](std::string_view key, const std::string& reason) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command.name) +
                           "`: " + reason);
  };
  for (const ArgRule& arg : command.args) {
    // Arguments that are not an object count as having no keys, so [] for `cached` is refused for
    // its missing `name`, while a command without required arguments accepts it.
    const auto it = args.is_object() ? args.find(arg.key) : args.end();
    if (it == args.end() || (arg.optional && it->is_null())) {
      if (arg.optional) continue;
      // A null for a required argument is a value of the wrong type, as the page's JSON has it.
      if (it == args.end()) {
        return refuse(arg.key, "command " + std::string(command.name) + " missing required key " + std::string(arg.key));
      }
    }
    // The type comes before the shape, so a shape function is handed only a value of its rule's
    // type: `choices_shape_error` can count on a list.
    if (!has_type(*it, arg.type)) return refuse(arg.key, "expected " + std::string(expected_text(arg.type)));
    if (arg.shape && !(arg.optional && it->is_null())) {
      if (auto error = arg.shape(*it)) return refuse(arg.key, *error);
    }
  }
  return {};
}

// The system takes it from here: the answer goes at once, whatever the restart or sign-out does.
PanelResult run_system_reboot(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  if (auto started = system_reboot(panel->env); !started) return std::unexpected(started.error());
  return nlohmann::json{{"rebooting", true}};
}

// Answered on the calling thread like the restart, so the reply is given before the session's end
// can take the panel with it.
PanelResult run_system_sign_out(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  if (auto started = system_sign_out(panel->env); !started) return std::unexpected(started.error());
  return nlohmann::json{{"signed_out", true}};
}

// A command that changes a site's VM: its run holds the VM in the session's task door, as a task
// of the VM does (`changes` tells whether this call changes it; none: every call). Beside a task
// that holds the VM, in whichever process, it runs nothing and answers the door's refusal,
// {"ok": false, "busy": {"kind", "args"}}.
Work holding_site_vm(SiteCommand command, Work work, bool (*changes)(const PanelArgs&) = nullptr) {
  // The wrapper is itself a Work, so the table and `run_guarded` treat it like any other. It owns
  // `work`, which is moved in, while `command` and `changes` are plain copies.
  return [command, work = std::move(work), changes](const std::shared_ptr<Panel>& panel, const PanelArgs& args) -> PanelResult {
    // A call that changes nothing goes past the door, so it is answered even while a task holds
    // the VM: `site_dev_regenerate` with `confirm` false is such a call.
    if (changes && !changes(args)) return work(panel, args);
    nlohmann::json named = nlohmann::json::object();
    // A name that fails the check is not refused here; it is only left out of what the door is
    // told. The work still gets the arguments as they came.
    if (auto vm = check_name_arg(args.text("vm"))) named["name"] = *vm;
    // Must stay a named local until the work has returned, since the claim lives inside it.
    // Entering the door and dropping the answer would let another task take the VM in the middle
    // of the run.
    DoorAnswer answer = panel->door.enter_command(command, named);
    if (answer.outcome == DoorAnswer::Outcome::kRefused) {
      log_line("refusing " + std::string(site_command_name(command)) + ": the site is busy with another task");
      return nlohmann::json{{"ok", false}, {"busy", answer.busy}};
    }
    // Neither refused nor claimed: the door itself failed. That is a failure text, unlike the busy
    // answer above, which is a successful reply with "ok" false.
    if (!answer.claim) return std::unexpected(answer.error);
    // Held until the run has ended.
    return work(panel, args);
  };
}

// Together with `confirmed`, the `changes` tests given to `holding_site_vm`: they pick out the
// calls that must hold the VM from those that may run beside a task.
bool runs_a_project(const PanelArgs& args) { return args.flag("project"); }
bool confirmed(const PanelArgs& args) { return args.flag("confirm"); }

// Short forms for the two rules the table uses most: a text that must be there, and one that may
// be absent or null. Neither has a shape check.
constexpr ArgRule text(std::string_view key) { return {key, ArgType::kText, false}; }
constexpr ArgRule maybe_text(std::string_view key) { return {key, ArgType::kText, true}; }

// Built on the first call and unchanged after that. The language guards this first construction
// between threads, and the entries stay at their addresses until the process ends; `find_command`
// hands out pointers that a running thread keeps using, so the table must not become a local or
// something that grows.
const std::vector<PanelCommand>& command_table() {
  static const std::vector<PanelCommand> table = {
      {"about", true, {}, run_about},
      {"cached", true, {text("name")}, run_cached_command},
      {"components_list", false, {{"check", ArgType::kBool, true}}, run_components_command},
      {"context", false, {{"refresh", ArgType::kBool, false}}, run_context_command},
      {"copy_text", false, {text("text")}, copy_page_text},
      {"diagnostic_preview", false, {}, preview_diagnostic},
      {"diagnostic_send", false, {text("title"), text("body"), text("via")}, send_diagnostic},
      {"error_reports_get", false, {}, read_error_reports},
      {"error_reports_set", false, {{"on", ArgType::kBool, false}}, run_error_reports_set},
      {"fleet_adopt", false, {text("host"), text("env"), text("site"), text("role"), text("fingerprint")}, adopt_fleet_host},
      {"fleet_calendar", false, {text("env"), maybe_text("from"), maybe_text("to")}, read_fleet_calendar},
      {"fleet_change_decide", false, {text("env"), text("id"), text("decision"), maybe_text("reason")}, decide_fleet_change},
      {"fleet_change_follow", false, {text("env"), text("id")}, watch_fleet_change},
      {"fleet_change_move", false, {text("env"), text("id"), {"when", ArgType::kAny, false}}, run_fleet_change_move},
      {"fleet_change_request", false, {{"ask", ArgType::kObject, false, ask_shape_error}}, run_fleet_change_request},
      {"fleet_change_show", false, {text("env"), text("id")}, show_fleet_change},
      {"fleet_change_unfollow", true, {}, run_fleet_change_unfollow},
      {"fleet_enroll_command", false, {text("env")}, get_enrolment_line},
      {"fleet_env", false, {text("env")}, read_fleet_env},
      {"fleet_envs", false, {}, list_fleet_envs},
      {"fleet_freeze", false, {text("env"), maybe_text("id"), maybe_text("from"), maybe_text("to"), maybe_text("reason")},
       set_fleet_freeze},
      {"fleet_place", false, {text("id")}, read_fleet_place},
      {"fleet_place_set", false, {text("id"), {"fields", ArgType::kObject, false, fields_shape_error}}, set_fleet_place},
      {"fleet_places", false, {}, list_fleet_places},
      {"fleet_plan", false, {{"ask", ArgType::kObject, false, ask_shape_error}}, run_fleet_plan},
      {"fleet_roles", false, {text("env")}, list_fleet_roles},
      {"fleet_versions", false, {text("env"), text("application")}, list_fleet_versions},
      {"fleet_windows_set", false, {text("env"), maybe_text("timeZone"), {"windows", ArgType::kList, false, windows_shape_error}}, run_fleet_windows_set},
      {"gitlab_connect", false, {}, connect_gitlab_account},
      {"gitlab_disconnect", false, {}, disconnect_gitlab_account},
      {"open_logs", true, {}, run_open_logs},
      {"open_setup", true, {{"site", ArgType::kBool, true}}, run_open_setup},
      {"open_url", false, {text("url")}, run_open_url},
      {"panel_tab", true, {text("tab")}, run_panel_tab},
      {"profile_connection", false, {text("which")}, read_profile_connection},
      {"profile_person", false, {}, read_profile_person},
      {"profile_sessions", false, {}, list_profile_sessions},
      {"quick_actions", false, {}, list_quick_actions},
      {"report_ui_error", true, {text("kind"), text("message"), maybe_text("stack")}, run_report_ui_error},
      {"session_revoke", false, {text("id")}, revoke_profile_session},
      {"settings_get", true, {}, run_settings_get},
      {"settings_set", true, {{"changes", ArgType::kAny, false}}, run_settings_set},
      {"setup_plan", false, {}, run_setup_plan},
      {"sign_out", false, {}, sign_out_here},
      {"sign_out_everywhere", false, {}, end_all_sessions},
      {"site_check", false, {}, run_site_check},
      {"site_db_list", false, {text("vm")}, list_site_databases},
      {"site_db_login", false, {text("vm"), text("database")}, prepare_database_login},
      {"site_db_rows", false, {text("vm"), text("database"), text("table"), {"page", ArgType::kAny, false}}, read_table_rows},
      {"site_db_tables", false, {text("vm"), text("database")}, list_database_tables},
      {"site_dev_agents", false, {maybe_text("dir")}, list_dev_agents},
      {"site_dev_agents_unlink", false, {text("kind")}, unlink_dev_agent},
      {"site_dev_branch", false, {text("branch")}, prepare_branch_checkout},
      {"site_dev_default_dir", false, {text("product")}, find_default_dev_folder},
      {"site_dev_doctor", false, {text("app")}, read_dev_doctor},
      {"site_dev_export", false, {text("vm"), text("app")}, holding_site_vm(SiteCommand::kDevExport, export_dev_changes)},
      {"site_dev_iis", false, {text("vm"), text("app"), text("action")}, holding_site_vm(SiteCommand::kDevIis, run_iis_action)},
      {"site_dev_migrations", false, {text("vm"), text("app"), text("dir")}, read_service_migrations},
      {"site_dev_pick_dir", false, {}, run_site_dev_pick_dir},
      {"site_dev_regenerate", false, {text("vm"), {"confirm", ArgType::kBool, false}}, holding_site_vm(SiteCommand::kDevRegenerate, regenerate_dev_site, confirmed)},
      {"site_dev_release", false, {text("vm"), text("app")}, holding_site_vm(SiteCommand::kDevRelease, release_dev_service)},
      {"site_dev_reveal_password", false, {text("vm"), text("login")}, reveal_test_user_password},
      {"site_dev_start", false, {text("vm"), text("app"), maybe_text("dir"), {"project", ArgType::kBool, true}}, holding_site_vm(SiteCommand::kDevStart, start_dev_session, runs_a_project)},
      {"site_dev_targets", false, {maybe_text("dir"), maybe_text("vm")}, list_session_targets},
      {"site_dev_task", false, {text("vm"), text("app"), text("dir"), text("task"), {"params", ArgType::kAny, true, params_shape_error}, {"no_restore_point", ArgType::kBool, true}}, holding_site_vm(SiteCommand::kDevTask, run_dev_task)},
      {"site_dev_task_undo", false, {text("vm"), text("app"), text("dir"), maybe_text("restore_point")}, holding_site_vm(SiteCommand::kDevTaskUndo, undo_dev_task)},
      {"site_dev_terminal", false, {maybe_text("dir"), maybe_text("vm"), maybe_text("user"), text("kind")}, open_agent_session},
      {"site_lines", false, {text("name")}, read_site_lines},
      {"site_pick_baks", false, {}, run_site_pick_baks},
      {"site_plan", false, {text("name"), {"choices", ArgType::kList, false, choices_shape_error}}, plan_site},
      {"site_state", false, {}, run_site_state},
      {"sites_map", false, {}, read_sites_map},
      {"status", false, {}, run_status_command},
      {"strings", true, {{"languages", ArgType::kTexts, false}}, run_strings},
      {"support_status", false, {}, run_support_status},
      {"system_reboot", true, {}, run_system_reboot},
      {"system_sign_out", true, {}, run_system_sign_out},
      {"task_refusals", false, {}, run_task_refusals},
      {"task_start", true, {text("kind"), {"args", ArgType::kAny, false}}, run_task_start},
      {"task_stop", true, {text("id")}, run_task_stop},
      {"tasks", true, {}, run_tasks},
      {"tools_list", false, {}, run_tools_list},
      {"vm_defaults", false, {}, read_vm_defaults},
      {"vm_defaults_set", false,
       {{"memoryGib", ArgType::kUnsigned, true}, {"cpus", ArgType::kUnsigned, true}, maybe_text("variant")},
       set_vm_defaults},
      {"vm_image_discard", false, {}, holding_site_vm(SiteCommand::kImageDiscard, discard_vm_image)},
      {"vpn_status", false, {}, run_vpn_status},
      {"whats_new", false, {}, run_whats_new},
      {"whats_new_notice", false, {}, run_whats_new_notice},
      {"ws_list", false, {}, read_ws_list},
  };
  return table;
}

// Compares whole names, capitals and spaces included, so "Status" and "status " find nothing. The
// first match wins: a second entry of the same name could not be reached.
const PanelCommand* find_command(std::string_view name) {
  const auto& table = command_table();
  const auto it = std::find_if(table.begin(), table.end(), [&](const PanelCommand& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// No command's fault takes the process down: it becomes the call's failure text.
PanelResult run_guarded(const PanelCommand& command, const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  try {
    // A failure the work returns goes through untouched; only a thrown one is turned into text
    // here.
    return command.work(panel, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    // A thrown value that is no std::exception has no text of its own, so the command's name is
    // the only hint the page gets.
    return std::unexpected("the command " + std::string(command.name) + " failed");
  }
}

}  // namespace

// In the table's order and with repeats kept, which lets a caller notice a name listed twice. The
// views point at string literals and stay valid.
std::vector<std::string_view> panel_command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : command_table()) names.push_back(c.name);
  return names;
}

// Returns whether the name is a command, not whether it succeeded. False means `reply` was not
// called and the caller has to answer; true means the outcome, a refusal or failure included, goes
// through `reply`. For commands that are not immediate the reply comes from another thread,
// possibly after this function has returned.
bool dispatch_panel_command(const std::shared_ptr<Panel>& panel, std::string_view name, const nlohmann::json& args,
                            PanelReply reply) {
  const PanelCommand* command = find_command(name);
  if (command == nullptr) return false;
  // Checked on the calling thread before any work or thread starts, so a refusal is answered at
  // once even for a slow command.
  if (auto bound = bind_args(*command, args); !bound) {
    reply(std::unexpected(bound.error()));
    return true;
  }
  // The work can count on an object. Something else gets this far only when no argument is
  // required: null for `tasks` becomes {}.
  PanelArgs bound_args{args.is_object() ? args : nlohmann::json::object()};
  // The caller is held for as long as the work takes, so an entry marked immediate must not wait
  // on a program or the network.
  if (command->immediate) {
    reply(run_guarded(*command, panel, bound_args));
    return true;
  }
  try {
    // The thread may outlive this call, so it takes what it needs with it: a share of the panel,
    // the arguments moved in, and a pointer into the lasting table. `reply` is copied, not moved,
    // because the handler below needs it when no thread could be started.
    detach_guarded_thread("a panel's command", [command, panel, bound_args = std::move(bound_args), reply]() mutable {
      reply(run_guarded(*command, panel, bound_args));
    });
  } catch (const std::system_error&) {
    // The command has not run at this point; the page still gets an answer, where it would
    // otherwise wait for one that cannot come.
    reply(std::unexpected(std::string("failed to spawn thread")));
  }
  return true;
}

}  // namespace tavrel::desktop
