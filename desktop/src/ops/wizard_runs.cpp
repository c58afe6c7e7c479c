/*
 * Runs the wizard's two long jobs, the setup and the dev site, and turns their reports into JSON
 * outcomes. start_wizard_setup and wizard_site share a frame: start_run sets the flags and takes
 * the lock, a hold is asked for when the wizard does the work itself, and end_run records the end.
 * The site is made either by exchanging files with the running tray or by `vm up` run here, when
 * there is no tray or it does not take the request. Two shorter queries read the disk space and
 * the finished summary.
 */
#include "desktop/src/ops/wizard_runs.hpp"

#include <cmath>
#include <utility>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/ops/site_vm.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "desktop/src/ops/wizard_plan.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

// The error of an unfinished task when its record gives no better text; site_task_outcome chooses.
constexpr std::string_view kTrayEnded = "the Tavrel tray ended before the dev site was ready";
// Counted from the start of the following, for a resumed task too; past it, an untaken request is
// withdrawn.
constexpr std::chrono::seconds kTrayTakes{10};
// Also the longest a stop waits, roughly, before the loop sees it.
constexpr std::chrono::milliseconds kPoll{500};

// The member of an answer, null when it has none.
const Json& field(const Json& v, std::string_view key) { return records::member_or_null(v, key); }

// Strict on purpose of type: a missing member, null, 1 or "true" all count as false, and
// get<bool>, which throws on another type, is not reached for them.
bool says_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::int64_t> non_negative(const Json& v) { return whole_from_zero(v); }

// Reduces an answer to the one word end_run acts on. A runner error and an answer without a text
// outcome both count as "failed".
std::string outcome_word(const std::expected<Json, std::string>& answer) {
  if (!answer) return "failed";
  const Json& word = field(*answer, "outcome");
  return word.is_string() ? word.get<std::string>() : "failed";
}

// The run's end, whatever it was: the flags, the memory, and the notice when the window was
// closed while the run went on.
void end_run(WizardRuns& runs, const std::expected<Json, std::string>& answer) {
  if (runs.state) runs.state->running = false;
  const std::string word = outcome_word(answer);
  // "done" sets just the last flag, a needed restart or sign-out just the first; "failed" and
  // "cancelled" set neither.
  if (word == "done") {
    record_wizard_outcome(runs.settings, false, true);
  } else if (word == "reboot" || word == "sign_out") {
    record_wizard_outcome(runs.settings, true, false);
  } else {
    record_wizard_outcome(runs.settings, false, false);
  }
  if (runs.state && runs.state->closed_during_run && runs.notify) runs.notify(word);
}

// The flags and the lock of a run's start; the lock, when it was free, lives as long as the run.
std::optional<SessionLock> start_run(WizardRuns& runs) {
  // Cleared before anything is run, or a stop left from an earlier run would cancel this one at
  // once.
  if (runs.cli.cancel) runs.cli.cancel->store(false);
  if (runs.state) runs.state->running = true;
  // Stays empty without a runtime folder or when the lock is not obtained, and the run goes on all
  // the same. The caller keeps the returned value in a local until its end is recorded.
  std::optional<SessionLock> lock;
  if (!runs.runtime.empty()) lock = take_session_lock(runs.runtime, kSetupLock);
  mark_run_started(runs.settings);
  return lock;
}

// Read afresh at each call, as the flag may be set while a run is under way.
bool stopping(const WizardRuns& runs) { return runs.cli.cancel && runs.cli.cancel->load(); }


// The one shape of a failed site, for both ways of making it. `code` is empty for a tray task,
// whose record gives no exit code here, and becomes null.
Json failed_site(std::optional<int> code, const std::string& cause, const Json& error, const Json& next, Json memory) {
  return Json{{"outcome", "failed"}, {"code", code ? Json(*code) : Json(nullptr)},
              {"step", "vm_up"},     {"group", "site"},
              {"cause", cause},      {"error", error},
              {"next", next},        {"memory", std::move(memory)}};
}

}  // namespace

// The first match wins, so the order is the rule: code 7 with "cancelled by the user" in the error
// is "unreachable", not "admin_refused".
std::string failure_cause(const std::optional<std::string>& step, int code, std::string_view error) {
  switch (code) {
    case 4: return "signin_expired";
    case 7: return "unreachable";
    case 9: return "ca_changed";
    case 10: return "vpn_down";
    default: break;
  }
  for (std::string_view phrase :
       {"dismissed", "exit 126", "not authorized", "cancelled by the user", "canceled by the user"}) {
    if (error.find(phrase) != std::string_view::npos) return "admin_refused";
  }
  // An empty `step` equals neither name and falls through to "step"; the netbird test has to check
  // for a value before it dereferences.
  if (step == "os") return "os_unsupported";
  if (step == "lab_network") return "lab_network";
  if (step && step->starts_with("netbird")) return "vpn";
  return "step";
}

// A stop is returned as a value, not as an error, so that end_run sees "cancelled" and the page
// gets an outcome instead of an error text.
std::expected<Json, std::string> settle_cli_run(const CliRunError& error) {
  if (error.kind == CliRunError::Kind::kStopped) return Json{{"outcome", "cancelled"}};
  return std::unexpected(describe_cli_error(error));
}

// Tries success first, then a restart or sign-out, and treats the rest as a failure whose step,
// group and cause are worked out from the lists.
Json setup_outcome(const ResultEnvelope& answer, const Json& step_events) {
  const Json& data = answer.data;
  if (answer.ok) return Json{{"outcome", "done"}, {"admin", field(data, "admin")}};
  // The two flags count under code 12 alone; with both set, "reboot" wins. Code 12 without either
  // goes on to the failure below.
  if (answer.code == 12 && (says_true(field(data, "reboot")) || says_true(field(data, "sign_out")))) {
    return Json{{"outcome", says_true(field(data, "reboot")) ? "reboot" : "sign_out"},
                {"commands", field(data, "commands")},
                {"resume", field(data, "resume")}};
  }
  // The run failed whatever its lists hold: one it cannot read names no step.
  const Json* failed = nullptr;
  // There is no break, so of several failed steps the last one is named.
  if (const auto steps = read_list(field(data, "steps"), Members::objects())) {
    for (const Json& s : *steps) {
      if (field(s, "state") == "fail") failed = &s;
    }
  }
  // The events seen during the run are consulted when the answer's own list names no failed step.
  if (const auto events = read_list(step_events, Members::objects()); !failed && events) {
    for (const Json& s : *events) {
      if (field(s, "state") == "fail") failed = &s;
    }
    // With no event marked failed, the last one stands in: it is the furthest step the run
    // reported.
    if (!failed && !events->empty()) failed = &events->back();
  }
  std::optional<std::string> step;
  if (failed && field(*failed, "name").is_string()) step = field(*failed, "name").get<std::string>();
  const std::optional<std::string> group = step ? step_group(*step) : std::nullopt;
  const std::string error = answer.error.value_or("");
  std::string cause = failure_cause(step, answer.code, error);
  // Code 12 refines the two general causes and leaves the specific ones, such as "os_unsupported",
  // alone. An admin item with "done": false makes it "admin_refused"; if each is done, or lacks
  // the member, it is "commands".
  if (answer.code == 12 && (cause == "vpn" || cause == "step")) {
    bool pending = false;
    if (const auto admin = read_list(field(data, "admin"), Members::objects())) {
      for (const Json& item : *admin) pending = pending || field(item, "done") == false;
    }
    cause = pending ? "admin_refused" : "commands";
  }
  return Json{{"outcome", "failed"},         {"code", answer.code},
              {"step", text_or_null(step)},  {"group", text_or_null(group)},
              {"cause", cause},              {"error", error},
              {"next", text_or_null(answer.next)}, {"commands", field(data, "commands")},
              {"admin", field(data, "admin")}};
}

std::expected<Json, std::string> run_wizard_setup(const Cli& cli, const UrlOpener& open, bool vm,
                                                  const std::optional<std::string>& from, const WizardEmit& emit) {
  // Lives in this frame because the line callback holds it by reference; the run must have ended
  // before it goes.
  SetupLineContext context;
  context.open = open;
  context.emit = emit;
  auto run = run_cli_with_lines(cli, setup_args(false, vm, from), RunLimit::task(), [&](const Json& line) { on_setup_line(context, line); });
  if (!run) return settle_cli_run(run.error());
  // setup_outcome reads the collected steps by reference, so the lock is held until the outcome is
  // built.
  std::lock_guard lock(context.mutex);
  return setup_outcome(*run, context.steps);
}

// Needs the free, needed and margin figures together; if one is missing or unusable there is no
// memory answer, and the callers look for another cause.
std::optional<Json> memory_refusal(const Json& data) {
  if (field(data, "reason") != "memory") return std::nullopt;
  const auto free_mib = non_negative(field(data, "free_mib"));
  const auto need_mib = non_negative(field(data, "need_mib"));
  const auto margin_mib = non_negative(field(data, "margin_mib"));
  if (!free_mib || !need_mib || !margin_mib) return std::nullopt;
  // Without a minimum the need itself is the minimum, which makes a smaller size impossible below
  // and leaves less_gib null.
  const std::int64_t min_mib = non_negative(field(data, "min_mib")).value_or(*need_mib);
  // At least 1 MiB, so a refusal shows 0.1 or more even when the figures say that enough is free.
  // Need 4096, margin 512 and free 4000 give 608 missing, shown as 0.6.
  const std::int64_t missing = std::max<std::int64_t>(1, *need_mib + *margin_mib - *free_mib);
  // Tenths of a GiB, rounded up, in whole numbers so that 3216 MiB is 3.2 and never 3.1999.
  const std::int64_t tenths = (missing * 10 + 1023) / 1024;
  // What is left after the margin, cut down to whole GiB: free 4000 less margin 512 is 3488, so
  // 3072 fits. With a minimum of 2048 and a need of 4096, less_gib is 3.
  const std::int64_t spare = std::max<std::int64_t>(0, *free_mib - *margin_mib);
  const std::int64_t whole = spare / 1024 * 1024;
  Json less = nullptr;
  if (whole >= min_mib && whole < *need_mib) less = spare / 1024;
  return Json{{"missing_gb", static_cast<double>(tenths) / 10.0}, {"less_gib", less}};
}

Json site_outcome(const ResultEnvelope& answer) {
  const Json& data = answer.data;
  if (answer.ok) {
    const Json& site = field(data, "site");
    const Json& enrolled = field(site, "enrolled");
    // `enrolled` is taken from the site and, when null there, from the answer itself.
    return Json{{"outcome", "done"},
                {"name", field(data, "name")},
                {"url", field(site, "url")},
                {"sign_in", field(site, "sign_in")},
                {"resolves", field(site, "resolves")},
                {"warning", field(site, "warning")},
                {"trusted", field(site, "trusted")},
                {"enrolled", enrolled.is_null() ? field(data, "enrolled") : enrolled}};
  }
  // Tested before the reboot, so data asking for both gives "sign_out", where setup_outcome
  // prefers "reboot". No exit code is required here.
  if (field(data, "state") == "added_sign_out" || says_true(field(data, "sign_out"))) return Json{{"outcome", "sign_out"}};
  if (says_true(field(data, "reboot"))) return Json{{"outcome", "reboot"}};
  const std::string error = answer.error.value_or("");
  auto memory = memory_refusal(data);
  std::string cause;
  // The data's own reasons come before the guess from exit code and error text: memory first, then
  // the two states, whose words serve as the cause.
  if (memory) {
    cause = "memory";
  } else if (field(data, "state") == "not_member" || field(data, "state") == "no_network") {
    cause = field(data, "state").get<std::string>();
  } else {
    cause = failure_cause("vm_up", answer.code, error);
  }
  return failed_site(answer.code, cause, error, text_or_null(answer.next), memory ? *memory : Json(nullptr));
}

// Goes from the most specific reason to the least: what the result says is needed or refused comes
// before the task's own state, so a recorded refusal wins over "stopped".
Json site_task_outcome(const Json& task, bool ended) {
  const Json& result = field(task, "result");
  if (auto memory = memory_refusal(field(result, "memory"))) {
    return failed_site(std::nullopt, "memory", field(result, "error"), nullptr, *memory);
  }
  const Json& state = field(result, "state");
  if (state == "added_sign_out" || says_true(field(result, "sign_out"))) return Json{{"outcome", "sign_out"}};
  if (says_true(field(result, "reboot"))) return Json{{"outcome", "reboot"}};
  if (state == "not_member" || state == "no_network") {
    Json out = failed_site(std::nullopt, state.get<std::string>(), field(result, "error"), nullptr, nullptr);
    // Of the task outcomes just a memory refusal carries this member; failed_site adds it to each.
    out.erase("memory");
    return out;
  }
  if (field(task, "state") == "stopped") return Json{{"outcome", "cancelled"}};
  if (field(task, "state") == "done") {
    const Json& site = field(result, "site");
    Json out{{"outcome", "done"}, {"name", field(result, "name")}};
    for (std::string_view key : {"url", "sign_in", "resolves", "enrolled", "warning"}) out[key] = field(site, key);
    return out;
  }
  // The default stands unless a better text is found: first the busy task, then, for an ended
  // task, its last detail line. A task cut short keeps the default even with detail lines, since
  // they tell of progress and not of the end.
  std::string error(kTrayEnded);
  if (const Json& busy = field(result, "busy"); busy.is_object()) {
    // Refused beside another task: the record carries no detail, only the busy one.
    const Json& kind = field(busy, "kind");
    error = site_busy_text(kind.is_string() ? kind.get<std::string>() : std::string());
  } else if (const auto detail = read_list(field(task, "detail"), Members::values()); ended && detail && !detail->empty()) {
    error = detail->back().is_string() ? detail->back().get<std::string>() : std::string();
  }
  // Code 0 matches no exit code case, so the cause comes from the phrases in the error, else it is
  // "step".
  Json out = failed_site(std::nullopt, failure_cause("vm_up", 0, error), error, nullptr, nullptr);
  out.erase("memory");
  return out;
}

namespace {

// The site task the wizard's memory beside `settings` names.
std::optional<std::string> remembered_site_task(const std::filesystem::path& settings) {
  return read_wizard_state(wizard_state_path(settings)).site_task;
}

// The memory names `id` no more.
void forget_site_task(const std::filesystem::path& settings, const std::string& id) {
  // Skips the change when another task, or none, is named. The id is compared again inside the
  // change because the memory may have moved on in between.
  if (remembered_site_task(settings) != id) return;
  change_wizard_state(settings, [&](WizardMemory& m) {
    if (m.site_task == id) m.site_task.reset();
  });
}

// Success with a null pointer means that nothing needed holding; an error means that the run must
// not start. The hold lasts as long as the returned value.
std::expected<std::shared_ptr<void>, std::string> held_for(WizardRuns& runs, std::string_view kind) {
  if (!runs.hold_task) return nullptr;
  return runs.hold_task(kind);
}

}  // namespace

std::expected<Json, std::string> start_wizard_setup(WizardRuns& runs, bool vm, const std::optional<std::string>& from) {
  // The person's choice of the dev site is kept first: a run cut short by a restart goes on with it.
  change_wizard_state(runs.settings, [vm](WizardMemory& m) { m.vm = vm; });
  const std::optional<std::string> address = from ? from : kept_portal_address(runs.settings);
  auto lock = start_run(runs);
  // The setup drives what other tasks of the session drive (the VPN client, administrator rights).
  const auto held = held_for(runs, "setup");
  // A refused hold becomes the answer without running anything, and still passes through end_run
  // so that the running flag is cleared. `held` lives to the return, covering the second run too.
  std::expected<Json, std::string> answer =
      held ? run_wizard_setup(runs.cli, runs.open, vm, std::nullopt, runs.emit) : std::unexpected(held.error());
  // The first run gets no address even when the caller gave one; code 2 is what leads to a second
  // run with it. An outcome other than a failure has no code and cannot match.
  if (answer && field(*answer, "code") == 2 && address && check_https_address(*address)) {
    answer = run_wizard_setup(runs.cli, runs.open, vm, address, runs.emit);
  }
  end_run(runs, answer);
  return answer;
}

// Hands over by files: an empty task file, then a request in the ask file, then polling until the
// task file holds a record that has ended. Returning none lets wizard_site make the site itself.
std::optional<std::expected<Json, std::string>> run_site_through_tray(WizardRuns& runs,
                                                                     std::optional<std::int64_t> memory_gib) {
  // A task asked for by a wizard that ended before its end (killed, say) is followed, not asked
  // for again: the tray would refuse a second one beside it.
  const auto there = [](const std::filesystem::path& file) {
    std::error_code ec;
    // Anything but a plain "not found" counts as there, so a status that cannot be read does not
    // drop a task that may be running.
    return link_status(file, ec).type() != std::filesystem::file_type::not_found;
  };
  std::optional<std::string> resumed = runs.settings.empty() ? std::nullopt : remembered_site_task(runs.settings);
  // Dropped when both files are gone; either one alone means that the task is still asked for or
  // recorded.
  if (resumed && !there(task_file_name(runs.runtime, *resumed)) && !there(ask_file_name(runs.runtime, *resumed))) {
    forget_site_task(runs.settings, *resumed);
    resumed.reset();
  }
  std::string id;
  if (resumed) {
    id = *resumed;
    log_line("wizard: following the site task " + id + " asked for before");
  } else {
    const auto unix_now = runs.clock.unix_seconds
                              ? runs.clock.unix_seconds()
                              : std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
    // Seconds since the epoch make the id: a clock at 1000 gives "wizard-1000". The same id names
    // the task file, the ask file and the stop request.
    id = "wizard-" + std::to_string(unix_now);
  }
  const auto task_file = task_file_name(runs.runtime, id);
  const auto ask_file = ask_file_name(runs.runtime, id);
  if (!resumed) {
    const Json request{{"id", id}, {"kind", "vm_create"},
                       {"args", {{"memory_gib", memory_gib ? Json(*memory_gib) : Json(nullptr)}}}};
    // Empty text does not parse as an object, so the loop below reads this file as "not taken yet"
    // until a record replaces it.
    if (!write_file_atomically(task_file, "", Durability::kVolatile)) return std::nullopt;
    // Remembered before it is asked: a wizard ended at any step after it finds its task.
    if (!runs.settings.empty()) change_wizard_state(runs.settings, [&](WizardMemory& m) { m.site_task = id; });
    // A request that could not be written is undone in full, file and memory, or the next wizard
    // would follow a task nobody was asked for.
    if (!write_file_atomically(ask_file, "run " + request.dump() + "\n", Durability::kVolatile)) {
      std::error_code ec;
      std::filesystem::remove(task_file, ec);
      forget_site_task(runs.settings, id);
      return std::nullopt;
    }
  }
  // However the following ends, the task is no more the wizard's to follow.
  struct Forget {
    const WizardRuns& runs;
    const std::string& id;
    // Runs on each return below. A killed process does not get here, which is what leaves the id
    // for the next wizard to resume. `id` and `runs` are held by reference and must outlive this
    // object.
    ~Forget() {
      if (!runs.settings.empty()) forget_site_task(runs.settings, id);
    }
  } forget{runs, id};
  // True means that there is nothing to ask: the task is new, or no task_claimed was given. The
  // call further down relies on this to not invoke an empty function.
  bool claim_seen = !resumed || !runs.task_claimed;
  const auto tray_runs = [&] { return runs.tray_running ? runs.tray_running() : session_lock_held(runs.runtime, kTrayLock); };
  const auto started = runs.clock.now();
  bool stop_written = false;
  std::optional<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> sample;
  std::int64_t rate = 0;
  Json last_event;
  for (;;) {
    std::optional<Json> task;
    if (auto text = read_own_file(task_file)) {
      auto parsed = records::parse_json_value(*text);
      if (parsed && parsed->is_object()) task = std::move(*parsed);
    }
    const bool late = runs.clock.now() - started > kTrayTakes;
    if (!task) {
      // remove returns true when it deleted the file itself, so the request is withdrawn only
      // while it still lies there. Once it is gone, the loop keeps waiting for the record, even
      // after a stop.
      if (late || stopping(runs)) {
        std::error_code ec;
        if (std::filesystem::remove(ask_file, ec)) {
          std::filesystem::remove(task_file, ec);
          if (stopping(runs)) return Json{{"outcome", "cancelled"}};
          return std::nullopt;
        }
      }
      // The request is gone, no record came and the tray has ended, so the caller takes over. With
      // the tray alive the wait goes on past the ten seconds.
      if (late && !tray_runs()) {
        std::error_code ec;
        std::filesystem::remove(task_file, ec);
        return std::nullopt;
      }
      runs.clock.sleep(kPoll);
      continue;
    }
    // A taken task is stopped by a second request; the loop then goes on until the record shows
    // the end. The flag is set by a successful write, so a failed one is tried again at the next
    // poll.
    if (stopping(runs) && !stop_written) {
      stop_written = write_file_atomically(ask_file_name(runs.runtime, id + "-stop"), "stop " + id + "\n",
                                           Durability::kVolatile).has_value();
    }
    const Json* now_step = nullptr;
    if (const auto steps = read_list(field(*task, "steps"), Members::objects())) {
      for (const Json& s : *steps) {
        if (field(s, "state") == "now" && field(s, "key").is_string()) {
          now_step = &s;
          break;
        }
      }
    }
    if (now_step) {
      const auto detail = read_list(field(*task, "detail"), Members::texts());
      const Json message = detail && !detail->empty() ? detail->back() : Json(nullptr);
      Json event;
      if (field(*now_step, "key") == "vm.pulling") {
        const Json& progress = field(*task, "progress");
        const auto done = non_negative(field(progress, "done"));
        if (done) {
          const auto at = runs.clock.now();
          if (!sample) {
            sample = {*done, at};
          } else if (*done != sample->first) {
            // The rate spans the time since `done` last changed: 1000 to 4000 in 1.5 seconds is
            // 2000 per second. An unchanged reading leaves the sample alone, so a stall lowers the
            // next rate; a falling one restarts the sample and keeps the old rate.
            const double seconds = std::chrono::duration<double>(at - sample->second).count();
            if (*done > sample->first && seconds > 0) {
              rate = static_cast<std::int64_t>(static_cast<double>(*done - sample->first) / seconds);
            }
            sample = {*done, at};
          }
        }
        event = Json{{"kind", "progress"}, {"phase", "downloading"}, {"done", done ? Json(*done) : Json(nullptr)},
                     {"total", field(progress, "total")}, {"rate", rate}, {"message", message}};
      } else {
        event = Json{{"kind", "progress"}, {"key", field(*now_step, "key")}, {"message", message}};
      }
      // The record is read at each poll, but the page hears of it just when the event differs from
      // the last one sent.
      if (event != last_event) {
        if (runs.emit) runs.emit(wizard_event_text(event));
        last_event = std::move(event);
      }
    }
    // The order of the tests matters: the exchange is reached on the first "running" reading and
    // turns the flag, so the claim is asked about once.
    if (field(*task, "state") == "running" && !std::exchange(claim_seen, true) && !runs.task_claimed(id)) {
      // A record a tray left running as it ended, which no process holds any more (read once
      // more: the task may have ended meanwhile).
      if (auto text = read_own_file(task_file)) {
        if (auto parsed = records::parse_json_value(*text); parsed && parsed->is_object()) task = std::move(*parsed);
      }
      // If the second reading shows an end, control falls through to the normal end below.
      if (field(*task, "state") == "running") {
        std::error_code ec;
        std::filesystem::remove(task_file, ec);
        return site_task_outcome(*task, false);
      }
    }
    if (field(*task, "state") == "running") {
      // A "running" record means little without a tray to move it on, so each poll checks that one
      // is still there.
      if (tray_runs()) {
        runs.clock.sleep(kPoll);
        continue;
      }
      std::error_code ec;
      std::filesystem::remove(task_file, ec);
      return site_task_outcome(*task, false);
    }
    // Any state but "running" counts as the end. The outcome is built from the copy already read,
    // so the file can go first.
    std::error_code ec;
    std::filesystem::remove(task_file, ec);
    return site_task_outcome(*task, true);
  }
}

std::expected<Json, std::string> wizard_site(WizardRuns& runs, std::optional<std::int64_t> memory_gib) {
  auto lock = start_run(runs);
  // Empty means that nobody has made the site yet; an error inside it is an answer and keeps the
  // `vm up` below from running.
  std::optional<std::expected<Json, std::string>> answer;
  const bool tray = !runs.runtime.empty() &&
                    (runs.tray_running ? runs.tray_running() : session_lock_held(runs.runtime, kTrayLock));
  if (tray) answer = run_site_through_tray(runs, memory_gib);
  // Made here, the site is a task of the session's as the tray's would be.
  const auto held = answer ? std::expected<std::shared_ptr<void>, std::string>() : held_for(runs, "vm_create");
  if (!held) answer = std::unexpected(held.error());
  if (!answer) {
    std::vector<std::string> args{"vm", "up"};
    if (memory_gib) {
      args.emplace_back("--memory");
      args.push_back(std::to_string(*memory_gib));
    }
    auto run = run_cli_with_lines(runs.cli, args, RunLimit::task(), [&](const Json& line) { on_site_line(runs.emit, line); });
    answer = run ? std::expected<Json, std::string>(site_outcome(*run)) : settle_cli_run(run.error());
  }
  end_run(runs, *answer);
  return *answer;
}

std::expected<Json, std::string> read_disk_space(const Cli& cli) {
  auto data = run_cli_json(cli, {"components"});
  if (!data) return std::unexpected(data.error());
  // An answer without components is not an error and gives the null sizes at the end.
  if (!field(*data, "components").is_null()) {
    const auto list = answer_list(*data, "components", "id");
    if (!list) return std::unexpected(list.error());
    for (const Json& item : *list) {
      const Json& id = field(item, "id");
      // The first component whose id begins so is the one reported.
      if (id.get<std::string>().starts_with("vm-image")) {
        return Json{{"free_bytes", field(item, "free_bytes")},
                    {"size_bytes", field(item, "size_bytes")},
                    {"state", field(item, "state")}};
      }
    }
  }
  return Json{{"free_bytes", nullptr}, {"size_bytes", nullptr}};
}

// Each half is asked for on its own and turns null when its question fails, so one failure does
// not cost the page the other half.
Json build_finish_summary(const Cli& cli) {
  Json site = nullptr;
  // The first test is for a question that failed, the second for no VM found; both leave the site
  // null.
  if (auto vm = find_site_vm(cli, std::nullopt); vm && *vm) {
    site = Json{{"name", (*vm)->name}, {"running", (*vm)->running}, {"url", text_or_null((*vm)->site_address)}};
  }
  Json workspace = nullptr;
  if (auto data = run_cli_json(cli, {"ws", "list"})) {
    if (const auto list = read_list(field(*data, "workspaces"), Members::objects()); list && !list->empty()) {
      // The first workspace stands in unless one is named "main".
      const Json* chosen = &list->front();
      for (const Json& w : *list) {
        if (field(w, "name") == "main") {
          chosen = &w;
          break;
        }
      }
      workspace = Json{{"name", field(*chosen, "name")}, {"state", field(*chosen, "state")}};
    }
  }
  return Json{{"site", std::move(site)}, {"workspace", std::move(workspace)}};
}

}  // namespace tavrel::desktop
