/*
 * Turns the JSON lines a running task reports into what the task shows: log text, progress, and an
 * ordered list of steps. apply_task_line drives this: it logs the message, settles the progress,
 * picks a step key, then has find_or_insert_step give an index that make_current moves the run to.
 * Missing members read as null through one shared value, so a malformed line mostly falls through
 * the checks instead of throwing. Apart from that flow, task_result_summary cuts a task's answer
 * down to the members listed for its kind.
 */
#include "desktop/src/tray/task_lines.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <string>

#include "desktop/src/core/checks.hpp"
#include "desktop/src/tray/dev_events.hpp"

namespace tavrel::desktop {
namespace {

// A single long-lived null, so that member() can return a reference and LineMembers can hold
// pointers even when nothing was found.
const nlohmann::json kNull;

// The result refers into `object` or to kNull, so `object` must outlive it. A non-object gives
// null too, which lets calls be nested without checking each level.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::uint64_t> whole(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built from a signed C++ integer is not stored as unsigned even when it is 0 or more,
  // so it needs this second test. -1, 2.0 and "2" all give nullopt.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// What a step of the record may hold: the record goes to the page and its file after every line,
// so a key is a short word of the program's own ("vm.site_users"), its args are small, and a run
// has no more steps than a task shows; a line past them changes no step.
constexpr std::size_t kMaxStepKeyBytes = 64;
constexpr std::size_t kMaxStepArgsBytes = 4096;
constexpr std::size_t kMaxSteps = 128;

// Plain ASCII ranges keep the answer independent of the locale. "vm.site_users" passes; an empty
// key, or one with a space or a slash, does not.
bool is_step_key(std::string_view key) {
  return !key.empty() && key.size() <= kMaxStepKeyBytes && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
         });
}

bool small_step_args(const nlohmann::json& args) {
  // Measures the compact JSON text. The default error handler would throw on invalid UTF-8, so bad
  // bytes are replaced and the size is counted after that.
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <= kMaxStepArgsBytes;
}

bool is_paced(TaskKind kind) {
  return kind == TaskKind::kVmStart || kind == TaskKind::kVmCreate || kind == TaskKind::kVmApply ||
         kind == TaskKind::kVmRecreate;
}

// The renewal's page, shown by the page before the run ends; an address that is not https is
// never kept.
void keep_renew_page(Task& task, const nlohmann::json& line) {
  if (task.kind != TaskKind::kRenew || member(line, "type") != "action") return;
  const nlohmann::json& data = member(line, "data");
  if (member(data, "kind") != "browser" || !member(data, "url").is_string()) return;
  if (auto url = check_https_address(member(data, "url").get_ref<const std::string&>())) {
    // The address kept is the one the check returned, not the raw text. A later accepted line
    // replaces the whole result, while a refused one leaves the earlier result in place.
    task.result = {{"needs_browser", true}, {"url", *url}};
  }
}

// `at` must be a valid index into task.steps, as it is used unchecked.
void make_current(Task& task, std::size_t at, const nlohmann::json& args, const TaskClock& clock) {
  Step& step = task.steps[at];
  // Repeated lines for the step already running skip this block, so `since` keeps the time of the
  // first one.
  if (step.state != StepState::kNow) {
    const std::uint64_t now = clock();
    for (Step& other : task.steps) {
      if (other.state != StepState::kNow) continue;
      // The clock may step back, and unsigned subtraction would then wrap to a huge number. Since
      // 100 and now 130 give 30; now 90 gives 0.
      if (other.since) other.took = now >= *other.since ? now - *other.since : 0;
      break;
    }
    step.since = now;
  }
  // A planned step that no line ever named becomes done here as well, once the run has moved past
  // it.
  for (std::size_t i = 0; i < at; ++i) task.steps[i].state = StepState::kDone;
  step.state = StepState::kNow;
  // A line without args leaves those from an earlier line in place.
  if (args.is_object() && !args.empty()) step.args = args;
}

// Returns the index of the step for this key, adding one if needed, or npos when the list is full.
// An insertion shifts the steps behind it, so indexes and references taken before the call may no
// longer fit.
std::size_t find_or_insert_step(Task& task, std::string_view key, const nlohmann::json& args) {
  for (std::size_t i = 0; i < task.steps.size(); ++i) {
    const Step& step = task.steps[i];
    if (step.key != key) continue;
    // Component steps share one key and are told apart by the id in their args: ids "a" and "b"
    // make two steps. This relies on make_current having stored the args of the earlier line.
    if (key == "component" && member(step.args, "id") != member(args, "id")) continue;
    return i;
  }
  // Checked only after the search, so a full list still lets its existing steps be updated.
  if (task.steps.size() >= kMaxSteps) return std::string_view::npos;
  std::size_t at = task.steps.size();
  for (std::size_t i = 0; i < task.steps.size(); ++i) {
    if (task.steps[i].state == StepState::kTodo) {
      at = i;
      break;
    }
  }
  Step step{.key = std::string(key)};
  if (is_paced(task.kind)) {
    // The phase is the key's own if it has one, else that of the step just before, so an unknown
    // step stays grouped with its neighbour. "prepare" is the last resort.
    if (const auto own = step_phase(key)) {
      step.phase = std::string(*own);
    } else if (at > 0 && task.steps[at - 1].phase) {
      step.phase = task.steps[at - 1].phase;
    } else {
      step.phase = "prepare";
    }
    if (task.pace) step.estimate = estimate_step_seconds(*task.pace, task.kind, key);
  }
  task.steps.insert(task.steps.begin() + static_cast<std::ptrdiff_t>(at), std::move(step));
  return at;
}

// The members of a line (or of its `data`) its reading looks at, each read in place (null where
// missing), found in one walk over the object: a long run's record takes every line, and a lookup
// by name for each member cost more than the rest of the line's reading.
struct LineMembers {
  const nlohmann::json* message = &kNull;
  const nlohmann::json* type = &kNull;
  const nlohmann::json* key = &kNull;
  const nlohmann::json* args = &kNull;
  const nlohmann::json* data = &kNull;
  const nlohmann::json* id = &kNull;
  const nlohmann::json* phase = &kNull;
  const nlohmann::json* done = &kNull;
  const nlohmann::json* total = &kNull;
  const nlohmann::json* rate = &kNull;

  // Whether these are a progress line's: a text "id" and a text "phase".
  bool progress() const { return id->is_string() && phase->is_string(); }
};

// The pointers refer into `object`, so it must outlive the result and must not be changed
// meanwhile; a temporary would leave them dangling.
LineMembers line_members(const nlohmann::json& object) {
  LineMembers found;
  if (!object.is_object()) return found;
  // Binding by reference matters: `&value` must be the address of the member itself, not of a loop
  // copy.
  for (const auto& [name, value] : object.get_ref<const nlohmann::json::object_t&>()) {
    const std::string_view n = name;
    const nlohmann::json** slot = n == "message" ? &found.message
                                  : n == "type"  ? &found.type
                                  : n == "key"   ? &found.key
                                  : n == "args"  ? &found.args
                                  : n == "data"  ? &found.data
                                  : n == "id"    ? &found.id
                                  : n == "phase" ? &found.phase
                                  : n == "done"  ? &found.done
                                  : n == "total" ? &found.total
                                  : n == "rate"  ? &found.rate
                                                 : nullptr;
    if (slot) *slot = &value;
  }
  return found;
}

}  // namespace

std::optional<std::string_view> step_key_for_message(std::string_view message) {
  struct Row {
    std::string_view start;
    std::string_view inner;
    std::string_view key;
  };
  // The first matching row wins, so longer starts stand before the shorter ones they begin with:
  // "creating the workspace" would otherwise give "vm.creating". The size must equal the number of
  // rows, since an unfilled row has an empty start, which matches any message.
  static constexpr std::array<Row, 12> kRows = {{
      {"pulling ", "", "vm.pulling"},
      {"creating the workspace", "", "ws.creating"},
      {"creating ", "", "vm.creating"},
      {"starting ", "", "vm.starting"},
      {"waiting for the VM's address", "", "vm.wait_address"},
      {"waiting for ", "to answer", "vm.waiting_guest"},
      {"rotating ", "", "vm.rotating_admin"},
      {"giving the site's users", "", "vm.site_users"},
      {"giving ", "host-only", "vm.hostonly_address"},
      {"removing ", "to make it again", "vm.removing"},
      {"disconnecting the Tavrel VPN", "", "vpn.down"},
      {"downloading ", "", "update.downloading"},
  }};
  for (const Row& row : kRows) {
    if (!message.starts_with(row.start)) continue;
    // A row whose inner text is absent is passed over, not final. "waiting for web to answer"
    // gives "vm.waiting_guest", while "waiting for web" matches no row.
    if (!row.inner.empty() && message.find(row.inner) == std::string_view::npos) continue;
    return row.key;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> component_progress(const nlohmann::json& line) {
  // The line itself is tried before its `data`. The first with a text id and phase is copied out
  // with all five members, null where one is missing.
  for (const nlohmann::json* candidate : {&line, &member(line, "data")}) {
    if (!member(*candidate, "id").is_string() || !member(*candidate, "phase").is_string()) continue;
    nlohmann::json out = nlohmann::json::object();
    for (const char* key : {"done", "id", "phase", "rate", "total"}) out[key] = member(*candidate, key);
    return out;
  }
  return std::nullopt;
}

void apply_task_line(Task& task, const nlohmann::json& line, const TaskClock& now) {
  if (task.dev) {
    apply_dev_line(task, line);
    return;
  }
  if (!line.is_object()) return;
  const LineMembers top = line_members(line);
  // Logged before any of the returns below, so a message reaches the log even if its line changes
  // no step.
  if (top.message->is_string()) push_task_log(task, top.message->get_ref<const std::string&>());
  keep_renew_page(task, line);

  // The progress members are the line's own, else its `data`'s.
  LineMembers inner;
  const LineMembers* fields = nullptr;
  if (top.progress()) {
    fields = &top;
  } else if (inner = line_members(*top.data); inner.progress()) {
    fields = &inner;
  }
  bool set_progress = false;
  if (fields) {
    const auto done = whole(*fields->done);
    const auto total = whole(*fields->total);
    // A missing or zero total gives no progress, so the stored total is never 0. Done 5 of 20 is
    // kept; 5 of 0 is not.
    if (done && total && *total != 0) {
      const std::string& phase = fields->phase->get_ref<const std::string&>();
      Progress progress{.done = *done, .total = *total, .rate = whole(*fields->rate)};
      if (phase == "downloading" || phase == "decoding") progress.bytes = phase;
      task.progress = std::move(progress);
      set_progress = true;
    }
  }

  // A view into `line` or into constant text, both of which last for the whole call. An explicit
  // key comes first, then the progress phase, then the wording of a "step" message.
  std::string_view key;
  const nlohmann::json* args = nullptr;
  nlohmann::json component_args;
  if (top.key->is_string()) {
    key = top.key->get_ref<const std::string&>();
    if (top.args->is_object()) args = top.args;
  } else if (fields) {
    const std::string& phase = fields->phase->get_ref<const std::string&>();
    if (phase.size() >= 3 && phase.starts_with("vm.")) {
      key = phase;
    } else if (phase == "downloading" || phase == "decoding") {
      // The same key that "pulling " messages give, so both kinds of line land on one step.
      key = "vm.pulling";
    } else {
      key = "component";
      component_args = {{"id", *fields->id}};
      args = &component_args;
    }
  } else if (top.message->is_string() && *top.type == "step") {
    const auto found = step_key_for_message(top.message->get_ref<const std::string&>());
    if (!found) return;
    key = *found;
  } else {
    return;
  }
  if (!is_step_key(key) || (args && !small_step_args(*args))) return;

  // Progress belongs to the running step. A line without usable numbers keeps it only if it names
  // that step's key; otherwise the old figures would show under the new step.
  if (!set_progress) {
    const Step* current = nullptr;
    for (const Step& step : task.steps) {
      if (step.state == StepState::kNow) {
        current = &step;
        break;
      }
    }
    if (!current || current->key != key) task.progress.reset();
  }
  const std::size_t at = find_or_insert_step(task, key, args ? *args : kNull);
  // npos must not reach make_current, which would index with it.
  if (at == std::string_view::npos) return;
  make_current(task, at, args ? *args : kNull, now);
}

// Returns the whole answer for three kinds, null for kinds not listed, and otherwise an object of
// fixed shape.
nlohmann::json task_result_summary(TaskKind kind, const nlohmann::json& answer) {
  std::vector<const char*> keys;
  switch (kind) {
    case TaskKind::kSupportOpen: case TaskKind::kSupportClose: case TaskKind::kVmRestoreRead:
      return answer;
    case TaskKind::kRepair: keys = {"ok", "next", "steps"}; break;
    case TaskKind::kSetup: keys = {"ok", "error", "next", "admin", "commands"}; break;
    case TaskKind::kVmStart: keys = {"name", "site", "error", "state", "sign_out", "reboot", "reboot_pending"}; break;
    case TaskKind::kVmCreate:
      keys = {"name", "site", "error", "memory", "state", "sign_out", "reboot", "reboot_pending"};
      break;
    case TaskKind::kVmApply: keys = {"applied"}; break;
    case TaskKind::kComponentsUpdate: keys = {"results", "sign_out", "reboot"}; break;
    case TaskKind::kDbOpen: keys = {"code"}; break;
    case TaskKind::kDevFix: keys = {"doctor"}; break;
    case TaskKind::kVmUpdate: case TaskKind::kVmRollback:
      keys = {"ok", "error", "apps", "failed", "next", "hint", "site"};
      break;
    case TaskKind::kVmRestore:
      // The restore page reads the refusal's words too.
      keys = {"ok", "name", "restored", "services", "checks", "warnings", "undo", "refused", "plan", "error", "hint"};
      break;
    case TaskKind::kVmRecreate: keys = {"name", "recreated", "site"}; break;
    case TaskKind::kVmRestoreUndo: keys = {"ok", "name", "undone", "checks", "warnings", "error"}; break;
    case TaskKind::kVmRemove: keys = {"name", "removed", "freed_bytes"}; break;
    default:
      return nullptr;
  }
  nlohmann::json out = nlohmann::json::object();
  // Absent members are written as null, so the set of names depends on the kind alone. For
  // kVmApply, {"applied": true, "x": 1} becomes {"applied": true}, and an answer that is no object
  // becomes {"applied": null}.
  for (const char* key : keys) out[key] = member(answer, key);
  return out;
}

}  // namespace tavrel::desktop
