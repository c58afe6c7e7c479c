#include "desktop/src/tray/task.hpp"

#include <algorithm>
#include <array>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/core/mask.hpp"

namespace tavrel::desktop {
namespace {

constexpr TaskClasses kShared{};
constexpr TaskClasses kSiteVm{.site_vm = true};
constexpr TaskClasses kVpnClient{.vpn_client = true};
constexpr TaskClasses kElevated{.elevated = true};
constexpr TaskClasses kSiteVmElevated{.site_vm = true, .elevated = true};
constexpr TaskClasses kVpnClientElevated{.vpn_client = true, .elevated = true};

// Every kind in the order of its declaration, each beside the command it runs: what that command
// drives is the kind's class. Nothing else names a kind's class or flags.
constexpr std::array<TaskKindRow, kTaskKindCount> kKinds = {{
    {TaskKind::kVpnOn, "vpn_on", kVpnClient},                       // vpn up
    {TaskKind::kVpnOff, "vpn_off", kVpnClient},                     // vpn down
    {TaskKind::kRepair, "repair", kVpnClientElevated},              // connect (the client's repair), doctor --fix
    {TaskKind::kSignIn, "sign_in", kShared},                        // login (reads the client's state only)
    {TaskKind::kRenew, "renew", kVpnClient},                        // netbird renew
    {TaskKind::kSetup, "setup", kVpnClientElevated},                // setup (installs and brings up the client)
    {TaskKind::kUpdate, "update", kShared},                         // update
    {TaskKind::kVmStart, "vm_start", kSiteVm, false, true},         // vm start
    {TaskKind::kVmStop, "vm_stop", kSiteVm},                        // vm stop
    {TaskKind::kVmCreate, "vm_create", kSiteVmElevated, false, true},  // vm up
    {TaskKind::kVmApply, "vm_apply", kSiteVm},                      // vm apply
    {TaskKind::kComponentsUpdate, "components_update", kVpnClientElevated},  // components update (the client among them)
    {TaskKind::kWsStart, "ws_start", kShared, false, true},         // ws start
    {TaskKind::kWsOpen, "ws_open", kVpnClient},                     // connect --workspace (renews the client's login when due), an editor
    {TaskKind::kSiteCopy, "site_copy", kShared, true},              // vm users, the clipboard
    {TaskKind::kDbOpen, "db_open", kShared, true},                  // db open
    {TaskKind::kVmRdp, "vm_rdp", kShared, true},                    // vm connect --rdp
    {TaskKind::kVmPowershell, "vm_powershell", kShared, true},      // vm connect --powershell, a terminal
    {TaskKind::kVmUpdate, "vm_update", kSiteVm},                    // vm update
    {TaskKind::kVmRollback, "vm_rollback", kSiteVm},                // vm rollback
    {TaskKind::kSiteRepair, "site_repair", kSiteVmElevated},        // vm repair
    {TaskKind::kSupportOpen, "support_open", kElevated},            // support open
    {TaskKind::kSupportClose, "support_close", kElevated},          // support close
    {TaskKind::kVmRestore, "vm_restore", kSiteVm},                  // vm restore --yes
    {TaskKind::kSiteDev, "site_dev", kSiteVm, false, true},         // dev --run
    {TaskKind::kDevFix, "dev_fix", kElevated},                      // dev fix
    {TaskKind::kDevDefender, "dev_defender", kElevated},            // setup defender-checkout
    {TaskKind::kVmRecreate, "vm_recreate", kSiteVm},                // vm recreate
    {TaskKind::kSiteDbCopy, "site_db_copy", kShared, true},         // vm db show, the clipboard
    {TaskKind::kSiteDbOpen, "site_db_open", kShared, true},         // vm db show, a database tool
    {TaskKind::kSiteDbRepair, "site_db_repair", kShared},           // vm db repair
    {TaskKind::kSiteDbAccess, "site_db_access", kShared, true},     // vm db connect or close
    {TaskKind::kVmRestoreRead, "vm_restore_read", kSiteVm, false, true},  // vm restore --plan
    {TaskKind::kVmRestoreUndo, "vm_restore_undo", kSiteVm},         // vm restore --undo
    {TaskKind::kVmRemove, "vm_remove", kSiteVm},                    // vm remove
}};

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i || kKinds[i].name.empty()) return false;
  }
  return true;
}
static_assert(rows_in_order(), "every kind has its row, in the order of the kinds");
static_assert(static_cast<std::size_t>(TaskKind::kVmRemove) + 1 == kTaskKindCount, "the last kind closes the table");

constexpr std::array<std::string_view, 5> kStateNames = {"running", "done", "needs_you", "failed", "stopped"};
constexpr std::array<std::string_view, 4> kStepStateNames = {"todo", "now", "done", "failed"};

// What the pages read of a record's arguments; every other argument (a password, a file, a
// command's own words) stays with the runner. A development fix is told apart by its application
// and action, an antivirus exclusion by its folder.
constexpr std::array<std::string_view, 10> kKeptArgs = {"name", "login", "database", "how",    "ids",
                                                        "apps", "resumed", "app",     "action", "dir"};

constexpr std::size_t kDetailLimit = 300;
constexpr std::size_t kHistoryDetailLimit = 40;
constexpr std::size_t kHistoryLimit = 20;
constexpr std::size_t kRecordLimit = 30;

bool is_paced_kind(TaskKind kind) {
  return kind == TaskKind::kVmStart || kind == TaskKind::kVmCreate || kind == TaskKind::kVmApply ||
         kind == TaskKind::kVmRecreate;
}

bool is_true(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

const std::vector<std::string_view> kApplyPlan = {
    "vm.removing",      "vm.turning_off", "vm.creating",    "vm.waiting_guest",  "vm.rotating_admin",
    "vm.hostonly_address", "vm.site_users", "vm.wait_address", "vm.eph_identity", "vm.eph_enrolling",
    "vm.renaming",      "vm.eph_registering", "vm.eph_install"};

std::vector<std::string_view> step_plan(TaskKind kind, const nlohmann::json& args) {
  switch (kind) {
    case TaskKind::kVmStart:
      return {"vm.starting", "vm.waiting_guest", "vm.hostonly_address", "vm.wait_address"};
    case TaskKind::kVmCreate:
      return {"vm.pulling",      "vm.creating",     "vm.waiting_guest",   "vm.rotating_admin",
              "vm.hostonly_address", "vm.site_users", "vm.wait_address", "vm.eph_identity",
              "vm.eph_enrolling", "vm.renaming",    "vm.eph_registering", "vm.eph_install"};
    case TaskKind::kVmApply:
      return kApplyPlan;
    case TaskKind::kVmRecreate: {
      std::vector<std::string_view> plan = {"vm.pulling"};
      plan.insert(plan.end(), kApplyPlan.begin(), kApplyPlan.end());
      return plan;
    }
    case TaskKind::kVmUpdate:
      return {"vm.update_checkpoint", "vm.update_request", "vm.update_agent", "vm.update_check"};
    case TaskKind::kVmRollback:
      return {"vm.rollback_restore", "vm.rollback_request", "vm.rollback_start", "vm.rollback_check"};
    case TaskKind::kVmRestore:
      return {"vm.restore_copy", "vm.restore_read", "vm.restore_point", "vm.restore_sql", "vm.restore_reanchor",
              "vm.restore_check"};
    case TaskKind::kVmRestoreRead:
      return {"vm.restore_copy", "vm.restore_read"};
    case TaskKind::kVmRestoreUndo:
      return {"vm.restore_undo", "vm.restore_reanchor", "vm.restore_check"};
    case TaskKind::kVmRemove:
      if (is_true(args, "image")) return {"vm.remove_vm", "vm.free_image"};
      return {"vm.remove_vm"};
    default:
      return {};
  }
}

// One builder for both written forms: the JSON value sorts its keys, the direct form keeps these.
template <typename Json>
Json step_json(const Step& step) {
  Json out;
  out["key"] = step.key;
  out["args"] = step.args;
  out["state"] = kStepStateNames[static_cast<std::size_t>(step.state)];
  if (step.phase) out["phase"] = *step.phase;
  if (step.estimate) out["estimate"] = *step.estimate;
  if (step.since) out["since"] = *step.since;
  return out;
}

// A result as a record shows it: every text in it, at any depth, is the program's words (why it
// failed, what to do next, a doctor's check summaries, each component's outcome, a restore's
// warnings), masked as its detail lines are when they are taken. Only numbers, flags and the
// members' names pass as they are. An address (a `url`, which the page opens again) keeps its
// path and query whole: only its user-info is hidden.
void mask_texts(nlohmann::json& value) {
  if (value.is_string()) {
    value = mask_secret_values(value.get_ref<const std::string&>());
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "url" && member.is_string()) member = mask_address(member.get_ref<const std::string&>());
      else mask_texts(member);
    }
  } else if (value.is_structured()) {
    // The items of a list, each masked as it is.
    for (auto& member : value) mask_texts(member);
  }
}

nlohmann::json shown_result(const nlohmann::json& result) {
  nlohmann::json shown = result;
  mask_texts(shown);
  return shown;
}

// Every form of a record (its file, the page's line, the Activity's history) is made here.
template <typename Json>
Json task_json(const Task& task, bool with_dev = true) {
  Json out;
  out["id"] = task.id;
  out["kind"] = task_kind_name(task.kind);
  out["args"] = task.args.is_object() ? task.args : nlohmann::json::object();
  out["long"] = task.long_;
  out["can_stop"] = task.can_stop;
  out["state"] = task_state_name(task.state);
  out["partial"] = task.partial;
  Json steps = Json::array();
  for (const Step& step : task.steps) steps.push_back(step_json<Json>(step));
  out["steps"] = std::move(steps);
  if (task.progress) {
    Json progress;
    progress["done"] = task.progress->done;
    progress["total"] = task.progress->total;
    if (task.progress->rate) progress["rate"] = *task.progress->rate;
    if (task.progress->bytes) progress["bytes"] = *task.progress->bytes;
    out["progress"] = std::move(progress);
  } else {
    out["progress"] = nullptr;
  }
  out["detail"] = task.detail;
  if (task.dev && with_dev) {
    Json dev;
    dev["events"] = task.dev->events;
    dev["logs"] = task.dev->logs;
    out["dev"] = std::move(dev);
  }
  if (task.waits_for) out["waits_for"] = *task.waits_for;
  out["result"] = shown_result(task.result);
  out["started"] = task.started;
  if (task.ended) {
    out["ended"] = *task.ended;
  } else {
    out["ended"] = nullptr;
  }
  return out;
}

void write_history(const TaskRegistry::History& history) {
  std::string text = "[]";
  try {
    text = nlohmann::json(history.entries).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
  }
  if (auto made = make_private_dirs(history.file.parent_path()); !made) {
    log_line("the Activity's history was not kept: " + made.error());
    return;
  }
  if (auto written = write_file_atomically(history.file, text, Durability::kSynced); !written) {
    log_line("the Activity's history was not kept: " + written.error());
  }
}

}  // namespace

const TaskKindRow& task_kind_row(TaskKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

std::string_view task_kind_name(TaskKind kind) { return task_kind_row(kind).name; }

std::optional<TaskKind> task_kind_from_name(std::string_view name) {
  for (const TaskKindRow& row : kKinds) {
    if (row.name == name) return row.kind;
  }
  return std::nullopt;
}

TaskClasses task_classes(const TaskRequest& request) {
  TaskClasses classes = task_kind_row(request.kind).classes;
  if (request.kind == TaskKind::kComponentsUpdate && request.args.is_object()) {
    // An update named component by component touches the client only when it is named.
    if (const auto ids = request.args.find("ids"); ids != request.args.end()) {
      if (const auto listed = read_list(*ids, Members::texts())) {
        classes.vpn_client = std::any_of(listed->begin(), listed->end(),
                                         [](const nlohmann::json& id) { return id.get<std::string>() == "netbird"; });
      }
    }
  }
  return classes;
}

std::string_view task_state_name(TaskState state) { return kStateNames[static_cast<std::size_t>(state)]; }

nlohmann::json task_to_json(const Task& task) { return task_json<nlohmann::json>(task); }

std::string task_direct_text(const Task& task) { return direct_text(task, ""); }

std::string direct_text(const Task& task, std::string_view prefix) {
  std::string out;
  direct_text_into(task, prefix, out);
  return out;
}

void direct_text_into(const Task& task, std::string_view prefix, std::string& out) {
  // Written piece by piece in the record's order: the development lists, which may hold
  // hundreds of entries rewritten on every line, are dumped where they stand, never copied.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  auto dump = [&](const auto& value) { return value.dump(-1, ' ', false, kReplace); };
  auto append_list = [&](const std::vector<nlohmann::json>& values, const std::vector<std::string>& texts) {
    const bool cached = texts.size() == values.size();
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      if (cached) {
        out += texts[i];
      } else {
        out += dump(values[i]);
      }
    }
    out += ']';
  };
  const nlohmann::ordered_json rest = task_json<nlohmann::ordered_json>(task, false);
  out.assign(prefix);
  // A buffer kept from the last call has its room already.
  if (task.dev && out.capacity() < 65536) {
    std::size_t size = 4096 + prefix.size();
    for (const std::string& text : task.dev->event_texts) size += text.size() + 1;
    for (const std::string& text : task.dev->log_texts) size += text.size() + 1;
    out.reserve(size);
  }
  out += "{";
  bool first = true;
  bool dev_written = !task.dev;
  for (const auto& item : rest.items()) {
    const std::string& key = item.key();
    if (!dev_written && (key == "waits_for" || key == "result")) {
      out += R"(,"dev":{"events":)";
      append_list(task.dev->events, task.dev->event_texts);
      out += R"(,"logs":)";
      append_list(task.dev->logs, task.dev->log_texts);
      out += '}';
      dev_written = true;
    }
    out += first ? "\"" : ",\"";
    out += key;
    out += "\":";
    out += dump(item.value());
    first = false;
  }
  out += '}';
}

nlohmann::json task_request_json(const TaskRequest& request) {
  return {{"id", request.id}, {"kind", task_kind_name(request.kind)}, {"args", request.args}};
}

std::optional<TaskRequest> read_task_request(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<TaskRequest> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  auto parsed = records::parse_json_value(text);
  if (!parsed) return fail(parsed.error().placed());
  const nlohmann::json value = std::move(*parsed);
  const auto text_member = [&](const char* key) {
    if (!value.is_object()) return std::string();
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto id = check_name_arg(text_member("id"));
  if (!id) return fail(id.error());
  const std::string kind = text_member("kind");
  const auto known = task_kind_from_name(kind);
  if (!known) return fail("no task " + kind);
  TaskRequest request;
  request.id = std::move(*id);
  request.kind = *known;
  if (const auto args = value.find("args"); args != value.end() && args->is_object()) request.args = *args;
  return request;
}

namespace {

void push_bounded(std::vector<nlohmann::json>& values, std::vector<std::string>& texts, nlohmann::json value,
                  std::size_t limit) {
  const bool cached = texts.size() == values.size();
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  values.push_back(std::move(value));
  if (cached) {
    texts.push_back(std::move(text));
  } else {
    texts.clear();
  }
  if (values.size() > limit) {
    values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(limit));
    if (!texts.empty()) texts.erase(texts.begin(), texts.end() - static_cast<std::ptrdiff_t>(limit));
  }
}

}  // namespace

void push_dev_event(Task& task, nlohmann::json event) {
  if (task.dev) push_bounded(task.dev->events, task.dev->event_texts, std::move(event), kDevEventLimit);
}

void push_dev_log(Task& task, nlohmann::json entry) {
  if (!task.dev) return;
  task.dev->log_counts.clear();
  task.dev->log_counted = 0;
  push_bounded(task.dev->logs, task.dev->log_texts, std::move(entry), kDevLogLimit);
}

void push_task_log(Task& task, std::string_view line) {
  if (task.detail.size() >= kDetailLimit) task.detail.erase(task.detail.begin());
  // Masked whole, then cut: the record goes to the page and its file after every line, so a
  // program's message of many megabytes is not kept (and written again) 300 times over.
  std::string masked = mask_secret_values(line);
  if (const std::string_view kept = first_utf8_chars(masked, kMaxTaskLogChars); kept.size() < masked.size()) {
    masked.resize(kept.size());
  }
  task.detail.push_back(std::move(masked));
}

std::optional<std::string_view> step_phase(std::string_view key) {
  struct Row {
    std::string_view key;
    std::string_view phase;
  };
  static constexpr std::array<Row, 26> kPhases = {{
      {"vm.uac", "prepare"}, {"vm.removing", "prepare"}, {"vm.creating", "prepare"}, {"vm.starting", "prepare"},
      {"vm.turning_off", "prepare"}, {"vm.hostonly_adapter", "prepare"}, {"vm.pulling", "download"},
      {"vm.traefik", "install"}, {"vm.site_data", "install"}, {"vm.site_cert", "install"},
      {"vm.agent_busy", "install"}, {"vm.eph_install", "install"}, {"vm.site_services", "install"},
      {"vm.agent_started", "install"}, {"vm.site_cert_wait", "install"}, {"vm.agent_restarted", "install"},
      {"vm.guest_ns", "windows"}, {"vm.site_users", "windows"}, {"vm.wait_address", "windows"},
      {"vm.waiting_guest", "windows"}, {"vm.rotating_admin", "windows"}, {"vm.hostonly_address", "windows"},
      {"vm.renaming", "fleet"}, {"vm.eph_identity", "fleet"}, {"vm.eph_enrolling", "fleet"},
      {"vm.eph_registering", "fleet"},
  }};
  for (const Row& row : kPhases) {
    if (row.key == key) return row.phase;
  }
  return std::nullopt;
}

std::uint64_t estimate_step_seconds(const StepTimes& times, TaskKind kind, std::string_view key) {
  if (const auto of_kind = times.find(task_kind_name(kind)); of_kind != times.end()) {
    if (const auto of_key = of_kind->second.find(std::string(key)); of_key != of_kind->second.end() &&
                                                                     !of_key->second.empty()) {
      std::vector<std::uint64_t> sorted = of_key->second;
      std::sort(sorted.begin(), sorted.end());
      const std::size_t mid = sorted.size() / 2;
      if (sorted.size() % 2 == 1) return sorted[mid];
      return (sorted[mid - 1] + sorted[mid]) / 2;
    }
  }
  struct Row {
    std::string_view key;
    std::uint64_t seconds;
  };
  static constexpr std::array<Row, 14> kDefaults = {{
      {"vm.pulling", 0}, {"vm.eph_identity", 10}, {"vm.hostonly_adapter", 10}, {"vm.starting", 20},
      {"vm.site_data", 20}, {"vm.turning_off", 20}, {"vm.hostonly_address", 20}, {"vm.site_services", 60},
      {"vm.site_cert_wait", 60}, {"vm.agent_busy", 120}, {"vm.renaming", 150}, {"vm.waiting_guest", 180},
      {"vm.eph_install", 240}, {"vm.eph_registering", 300},
  }};
  for (const Row& row : kDefaults) {
    if (row.key == key) return row.seconds;
  }
  return 30;
}

Task apply_pace(Task task, std::optional<StepTimes> times) {
  if (!is_paced_kind(task.kind)) return task;
  std::string phase = "prepare";
  for (Step& step : task.steps) {
    if (const auto own = step_phase(step.key)) phase = *own;
    step.phase = phase;
    if (times) {
      step.estimate = estimate_step_seconds(*times, task.kind, step.key);
    } else {
      step.estimate.reset();
    }
  }
  task.pace = std::move(times);
  return task;
}

Task start_task(std::string id, TaskKind kind, const nlohmann::json& args, std::uint64_t now) {
  Task task;
  task.id = std::move(id);
  task.kind = kind;
  task.args = nlohmann::json::object();
  if (args.is_object()) {
    for (const std::string_view key : kKeptArgs) {
      if (const auto it = args.find(key); it != args.end() && !it->is_null()) task.args[std::string(key)] = *it;
    }
  }
  task.long_ = !task_kind_row(kind).quick;
  task.can_stop = task_kind_row(kind).can_stop;
  task.confirmed = kind == TaskKind::kComponentsUpdate && (is_true(args, "auto_update") || is_true(args, "confirmed"));
  for (const std::string_view key : step_plan(kind, args)) task.steps.push_back(Step{.key = std::string(key)});
  if (kind == TaskKind::kSiteDev) task.dev = DevEvents{};
  task.started = now;
  return apply_pace(std::move(task), std::nullopt);
}

Task refused_task_record(const TaskRequest& request, const Task& busy, std::uint64_t now) {
  Task task = start_task(request.id, request.kind, request.args, now);
  task.long_ = false;
  task.can_stop = false;
  task.steps.clear();
  task.state = TaskState::kFailed;
  task.ended = now;
  task.result = {{"busy", {{"kind", task_kind_name(busy.kind)}, {"args", busy.args}}}};
  return task;
}

const Task* find_busy_task(const std::vector<Task>& tasks, std::string_view id) {
  for (const Task& task : tasks) {
    if (task.state == TaskState::kRunning && task.id != id && task.kind != TaskKind::kSiteDev) return &task;
  }
  return nullptr;
}

std::shared_ptr<std::atomic<bool>> stop_flag_for(TaskRegistry& registry, std::string_view id) {
  auto it = registry.stop_flags.find(id);
  if (it == registry.stop_flags.end()) {
    it = registry.stop_flags.emplace(std::string(id), std::make_shared<std::atomic<bool>>(false)).first;
  }
  return it->second;
}

bool stop_task(TaskRegistry& registry, std::string_view id) {
  const auto task = std::find_if(registry.tasks.begin(), registry.tasks.end(),
                                 [&](const Task& t) { return t.id == id; });
  if (task == registry.tasks.end() || !task->can_stop || task->state != TaskState::kRunning) return false;
  const auto flag = registry.stop_flags.find(id);
  if (flag == registry.stop_flags.end()) return false;
  flag->second->store(true);
  return true;
}

void record_task(TaskRegistry& registry, const Task& task) {
  const auto same = std::find_if(registry.tasks.begin(), registry.tasks.end(),
                                 [&](const Task& t) { return t.id == task.id; });
  if (same != registry.tasks.end()) {
    *same = task;
  } else {
    registry.tasks.push_back(task);
  }
  if (task.state != TaskState::kRunning) {
    if (const auto flag = registry.stop_flags.find(task.id); flag != registry.stop_flags.end()) {
      registry.stop_flags.erase(flag);
    }
    if (registry.history) {
      auto& entries = registry.history->entries;
      std::erase_if(entries, [&](const nlohmann::json& entry) {
        if (!entry.is_object()) return false;
        const auto id = entry.find("id");
        return id != entry.end() && id->is_string() && id->get<std::string>() == task.id;
      });
      nlohmann::json entry = task_to_json(task);
      if (auto& detail = entry["detail"]; holds_list(detail, Members::values()) && detail.size() > kHistoryDetailLimit) {
        detail.erase(detail.begin(), detail.end() - static_cast<std::ptrdiff_t>(kHistoryDetailLimit));
      }
      entries.push_back(std::move(entry));
      while (entries.size() > kHistoryLimit) entries.erase(entries.begin());
      write_history(*registry.history);
    }
  }
  while (registry.tasks.size() > kRecordLimit) {
    const auto ended = std::find_if(registry.tasks.begin(), registry.tasks.end(),
                                    [](const Task& t) { return t.state != TaskState::kRunning; });
    if (ended == registry.tasks.end()) break;
    registry.tasks.erase(ended);
  }
}

std::vector<nlohmann::json> load_activity_history(const std::filesystem::path& file) {
  const auto text = read_own_file(file);
  if (!text) return {};
  const nlohmann::json value = read_file_value(*text);
  // A history it cannot read is none; a record left by a tray that ended is passed over.
  const auto entries = read_list(value, Members::values());
  if (!entries) return {};
  std::vector<nlohmann::json> kept;
  for (const nlohmann::json& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    const auto state = entry.find("state");
    if (id == entry.end() || !id->is_string() || state == entry.end() || !state->is_string() ||
        state->get<std::string>() == "running") {
      continue;
    }
    kept.push_back(entry);
  }
  if (kept.size() > kHistoryLimit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
  return kept;
}

}  // namespace tavrel::desktop
