// The immediate commands: they answer on the calling thread from the panel's state, the
// settings file and the tray's lines, and never run the command-line program.

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/error_reports.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/panel/panel_settings.hpp"
#include "desktop/src/tray/task_helpers.hpp"
#include "desktop/src/words/words.hpp"

namespace tavrel::desktop {
namespace {

// The kinds that work on this computer's own files or windows: the tray could not do them for
// the panel's window.
bool runs_in_panel(TaskKind kind) {
  return kind == TaskKind::kSiteCopy || kind == TaskKind::kSiteDbCopy || kind == TaskKind::kSiteDbOpen;
}

std::uint64_t process_id() {
#ifdef _WIN32
  return static_cast<std::uint64_t>(::_getpid());
#else
  return static_cast<std::uint64_t>(::getpid());
#endif
}

std::uint64_t started_of(const nlohmann::json& record) {
  const auto it = record.find("started");
  if (it == record.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// How often a waiting task looks whether its turn came.
constexpr std::chrono::milliseconds kTurnLooks{500};
// How long an update that asked for a new start waits for the running tray to end.
constexpr std::chrono::seconds kTrayEndsWithin{30};

// The update this panel ran replaced the programs and asks for a new start: the running tray
// ends as it would after its own update, the sessions written down left to the next one. The
// update's claim is held until the tray is gone, so that the tray starts none of them meanwhile.
void restart_the_tray(const std::filesystem::path& runtime) {
  if (runtime.empty() || !session_lock_held(runtime, kTrayLock)) return;
  if (auto asked = ask_tray(runtime, "restart", "restart\n"); !asked) {
    log_line("cannot ask the tray to start again: " + asked.error());
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kTrayEndsWithin;
  while (session_lock_held(runtime, kTrayLock)) {
    if (std::chrono::steady_clock::now() >= until) {
      log_line("the tray did not end for the update's new start");
      return;
    }
    std::this_thread::sleep_for(kTurnLooks);
  }
}

void run_local_task(const std::shared_ptr<Panel>& panel, const TaskRequest& request,
                    const std::shared_ptr<std::atomic<bool>>& stop, const std::optional<std::string>& portal,
                    std::optional<TaskClaim>& claim, Task record) {
  // Every change of the task, and its end, reaches the page's task list as a "task" event.
  const PageEventSender to_page = [&](std::string_view, const nlohmann::json& value) { emit_task_event(*panel, value); };
  const PublishTask publish = [&](const Task& task) { send_task_to_page(to_page, task); };
  // Behind another elevated task, of this process or another: its turn comes when that ends.
  while (claim->waiting()) {
    std::optional<nlohmann::json> waits = panel->door.turn(*claim);
    if (!waits) {
      log_line(fmt::format("{} starts: what it waited for ended", task_kind_name(request.kind)));
      break;
    }
    if (record.waits_for != waits) {
      record.waits_for = std::move(waits);
      publish(record);
    }
    std::this_thread::sleep_for(kTurnLooks);
  }
  if (updates_programs(request)) (void)stop_tasks_for_update(panel->door, request.id, kTasksEndLimit, unix_now_secs());
  Task final = panel->hooks.run_task ? panel->hooks.run_task(request, stop, publish, portal)
                                     : run_unavailable_task(request, unix_now_secs(), publish);
  send_task_to_page(to_page, final);
  if (updates_programs(request) && restart_requested(final)) restart_the_tray(panel->door.runtime());
  {
    std::lock_guard lock(panel->stop_mutex);
    panel->stop_flags.erase(request.id);
  }
  // Its programs have ended: what it held is free for the next.
  claim.reset();
}

// The wizard reopens on its site step: its small memory file beside the settings.
// The wizard, once open, makes the site: its memory says so, under the settings lock as every
// change of it.
void remember_wizard_site(const Env& env) {
  change_wizard_state(settings_path(env), [](WizardMemory& m) {
    m.vm = true;
    m.resume = true;
  });
}

}  // namespace

std::string PanelArgs::text(std::string_view key) const {
  const auto it = values.find(key);
  return it != values.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> PanelArgs::maybe_text(std::string_view key) const {
  const auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool PanelArgs::flag(std::string_view key) const {
  const auto it = values.find(key);
  return it != values.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json PanelArgs::value(std::string_view key) const {
  const auto it = values.find(key);
  return it == values.end() ? nlohmann::json() : *it;
}

const nlohmann::json& member_of(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<Context> current_context(Panel& panel) {
  std::lock_guard lock(panel.context_mutex);
  return panel.context;
}

PanelResult run_cached_command(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  return cached_answer(*panel, args.text("name"));
}

PanelResult run_strings(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  std::vector<std::string> languages;
  for (const auto& l : args.value("languages")) languages.push_back(l.get<std::string>());
  const Settings settings = parse_settings(settings_path(panel->env));
  const PageStrings s = load_strings(settings.language, languages);
  return nlohmann::json{{"lang", s.lang}, {"ftl", s.ftl}, {"fallback", s.fallback}};
}

PanelResult run_settings_get(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return settings_answer(panel->env);
}

PanelResult run_settings_set(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto answer = apply_settings_changes(panel->env, args.value("changes"));
  if (!answer) return answer;
  // Whoever started the panel: the tray reads its settings again at once.
  write_panel_line(*panel, "settings");
  return answer;
}

PanelResult run_about(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return nlohmann::json{{"cli", panel->cli.path.string()},
                        {"logs", logs_dir(panel->env).string()},
                        {"settings", settings_path(panel->env).string()}};
}

PanelResult run_open_logs(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  const auto dir = logs_dir(panel->env);
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());
  if (!panel->hooks.open_folder) return std::unexpected(std::string(kNotAvailableYet));
  if (auto opened = panel->hooks.open_folder(dir); !opened) return std::unexpected(opened.error());
  return nlohmann::json{{"opened", true}};
}

PanelResult run_open_setup(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  if (args.flag("site")) remember_wizard_site(panel->env);
  if (panel->hooks.open_setup_wizard) {
    panel->hooks.open_setup_wizard();
  } else {
    open_setup_wizard(find_cli(panel->env).path);
  }
  return nullptr;
}

PanelResult run_fleet_change_unfollow(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(panel->follow_mutex);
    flag = std::move(panel->follow_slot);
    panel->follow_slot.reset();
  }
  if (flag) flag->store(true);
  return nullptr;
}

PanelResult run_panel_tab(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  if (auto tab = normalize_panel_tab(args.text("tab"))) tell_tray(*panel, "tab " + *tab);
  return nullptr;
}

PanelResult run_report_ui_error(const std::shared_ptr<Panel>&, const PanelArgs& args) {
  const std::string kind = args.text("kind");
  const std::string message = args.text("message");
  const std::string stack = args.maybe_text("stack").value_or("");
  catch_page_errors(kind, message, stack);
  return nullptr;
}

PanelResult run_task_start(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const std::string id = "panel-" + std::to_string(process_id()) + "-" + std::to_string(unix_now_secs()) + "-" +
                         std::to_string(panel->task_counter.fetch_add(1));
  nlohmann::json given = args.value("args");
  if (!given.is_object()) given = nlohmann::json::object();
  const nlohmann::json asked = {{"id", id}, {"kind", args.text("kind")}, {"args", given}};
  std::string error;
  auto request = read_task_request(asked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), &error);
  if (!request) return std::unexpected(error);

  if (!panel->tray_child || runs_in_panel(request->kind)) {
    // The session's rules hold here as in the tray: the door decides against every process's tasks.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    DoorAnswer answer = panel->door.enter(*request, false, stop);
    std::optional<Task> record = door_record(*request, answer, unix_now_secs());
    log_door_refusal(*request, answer);
    if (answer.outcome == DoorAnswer::Outcome::kRepeated) return std::unexpected("a task with the id " + id + " runs already");
    if (record && answer.outcome != DoorAnswer::Outcome::kRuns) emit_task_event(*panel, task_to_json(*record));
    if (!answer.claim) return nlohmann::json{{"id", id}};
    {
      std::lock_guard lock(panel->stop_mutex);
      panel->stop_flags.insert_or_assign(id, stop);
    }
    // The address the context reports is kept; the kept one is the task's portal.
    std::optional<std::string> reported;
    if (auto context = current_context(*panel)) reported = context->person.portal;
    const std::optional<std::string> portal = remember_portal_address(settings_path(panel->env), reported);
    auto held = std::make_shared<std::optional<TaskClaim>>(std::move(answer.claim));
    try {
      detach_guarded_thread("a panel's task", [panel, request = *request, stop, portal, held, record = std::move(*record)] {
        run_local_task(panel, request, stop, portal, *held, record);
        held->reset();
      });
    } catch (const std::system_error&) {
      std::lock_guard lock(panel->stop_mutex);
      panel->stop_flags.erase(id);
      held->reset();
      return std::unexpected(std::string("failed to spawn thread"));
    }
    return nlohmann::json{{"id", id}};
  }
  // The tray would refuse the whole line; the page must hear why, before a record shows.
  if (contains_password_key(request->args)) {
    return std::unexpected(std::string("task arguments may not hold a password"));
  }
  emit_task_event(*panel, task_to_json(start_task(id, request->kind, request->args, unix_now_secs())));
  tell_tray(*panel, "run " + task_request_json(*request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return nlohmann::json{{"id", id}};
}

PanelResult run_task_refusals(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto refusals = panel->door.refusals();
  if (!refusals) return std::unexpected(std::string("the session's task door is busy"));
  return std::move(*refusals);
}

void watch_refusals(const std::shared_ptr<Panel>& panel) {
  // What the tick reads with, apart from the panel, whose door's end waits for the tick.
  struct Watch {
    explicit Watch(const std::filesystem::path& runtime) : door(runtime) {}
    TaskDoor door;
    nlohmann::json told = nlohmann::json::object();
    std::function<void(std::string_view, const nlohmann::json&)> emit;
  };
  auto watch = std::make_shared<Watch>(runtime_dir(panel->env).value_or(std::filesystem::path()));
  watch->emit = panel->hooks.emit;
  panel->door.on_tick([watch] {
    std::optional<nlohmann::json> asked = watch->door.refusals();
    if (!asked || *asked == watch->told) return;
    nlohmann::json now = std::move(*asked);
    watch->told = now;
    if (watch->emit) watch->emit("refusals", now);
  });
}

Panel::Panel(Cli cli_handle, Env environment)
    : cli(std::move(cli_handle)), env(std::move(environment)), door(runtime_dir(env).value_or(std::filesystem::path())) {}

PanelResult run_task_stop(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto id = check_name_arg(args.text("id"));
  if (!id) return std::unexpected(id.error());
  if (panel->tray_child) {
    tell_tray(*panel, "stop " + *id);
    return nlohmann::json{{"asked", true}};
  }
  bool can_stop = false;
  {
    std::lock_guard lock(panel->tasks_mutex);
    const auto it = panel->tasks.find(*id);
    can_stop = it != panel->tasks.end() && it->is_object() && it->value("can_stop", nlohmann::json()) == true;
  }
  if (can_stop) {
    std::lock_guard lock(panel->stop_mutex);
    if (auto flag = panel->stop_flags.find(*id); flag != panel->stop_flags.end()) flag->second->store(true);
  }
  return nlohmann::json{{"asked", can_stop}};
}

PanelResult run_tasks(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  std::vector<nlohmann::json> records;
  {
    std::lock_guard lock(panel->tasks_mutex);
    for (const auto& [id, record] : panel->tasks.items()) records.push_back(record);
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return started_of(a) < started_of(b); });
  return nlohmann::json(records);
}

}  // namespace tavrel::desktop
