// `worker off`, `status`, `pause` and `resume`, and the dispatch of every subcommand.

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/worker/worker.hpp"
#include "cli/src/worker/worker_flows.hpp"
#include "cli/src/worker/worker_local.hpp"
#include "cli/src/worker/worker_state.hpp"

namespace tavrel {

namespace {

// Carries out the worker subcommands, with run_worker choosing the flow by the command's type.
// Status joins the portal's list with what this machine knows of its own runner. Pause and resume
// change the portal and the local pause reason under one lock, in opposite orders, so that a
// refused request leaves the earlier reason in place. Off holds the local record throughout,
// disables projects at the portal and removes the local runner only once it has a NoProjectLeft
// value.
std::string member_text(const nlohmann::json& entry, std::string_view key) {
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string("-");
}

// Gives the value as JSON text, so the number 12 prints as 12 and a string keeps its quotes.
// Invalid UTF-8 is replaced, where a plain dump would throw.
std::string json_text(const nlohmann::json& entry, std::string_view key) {
  if (!entry.is_object()) return "null";
  auto found = entry.find(key);
  return found == entry.end() ? std::string("null") : found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json optional_reason(std::optional<PauseReason> reason) {
  return reason ? nlohmann::json(pause_reason_text(*reason)) : nlohmann::json(nullptr);
}

// The portal is asked first: if that fails, the command ends with the error and prints no local
// part.
Outcome run_status(RunContext& ctx) {
  auto client = TAVREL_TRY(worker_client(ctx));
  const nlohmann::json answer = TAVREL_TRY(worker_read(client, "/api/workers"));
  const auto runner_id = read_worker_state(ctx.config_dir);
  // The full record is looked at only when no lent runner is found, to tell an unfinished
  // registration from a machine that has none.
  const auto record = runner_id ? std::nullopt : read_worker_record(ctx.config_dir);
  // "none" stays for a machine that is not lent and on Windows; "unknown" means that systemctl
  // could not be run or printed nothing. Otherwise this is systemctl's own word.
  std::string service = "none";
  if (runner_id && !worker_os_is_windows(ctx.env)) {
    auto active = systemctl_user(ctx.services.runner, ctx.env, {"is-active", std::string(kRunnerUnit)});
    service = active ? std::string(trim_ascii_space(active->stdout_text)) : std::string();
    if (service.empty()) service = "unknown";
  }
  // Three states: null when the portal shows no entry or no boolean for this runner, else true or
  // false. The local reason is read only for true, so a leftover reason is not shown for a running
  // machine.
  nlohmann::json paused = nullptr;
  std::optional<PauseReason> reason;
  const nlohmann::json* mine = runner_id ? find_worker_entry(answer, *runner_id) : nullptr;
  if (mine) {
    auto flag = mine->find("paused");
    if (flag != mine->end() && flag->is_boolean()) {
      paused = *flag;
      if (flag->get<bool>()) reason = read_pause_reason(ctx.config_dir);
    }
  }
  std::string text;
  if (answer.is_array()) {
    for (const auto& entry : answer) {
      // An entry that is not an object is read as an empty one and still gets its line, beginning
      // "runner null on - (-)". The reference keeps the temporary alive for the whole pass.
      const nlohmann::json& object = entry.is_object() ? entry : nlohmann::json::object();
      std::string suffix;
      auto flag = object.find("paused");
      if (flag != object.end() && flag->is_boolean() && flag->get<bool>()) {
        // Every entry of this machine's runner id shows the local reason, not only the first.
        const bool this_machine = runner_id && entry_runner_id(object) == runner_id;
        // The local reason belongs to this machine's runner alone; other paused runners get the
        // bare word.
        suffix = this_machine && reason ? ", paused: " + std::string(pause_reason_text(*reason)) : ", paused";
      }
      text += fmt::format("runner {} on {} ({}): {} [{}{}], {}\n", json_text(object, "runner_id"),
                          member_text(object, "host"), member_text(object, "os"),
                          join_texts(runner_projects(object), ", "), member_text(object, "status"), suffix,
                          format_job_counters(entry));
    }
  }
  if (text.empty()) text = "no worker is registered for you\n";
  nlohmann::json registering = nullptr;
  if (runner_id) {
    text += fmt::format("this machine: runner {}, service {}\n", *runner_id, service);
  } else if (record && record->registering) {
    // Not lent: a `worker on` stopped while the runner registered, which `worker off` undoes.
    registering = {{"project", *record->registering}, {"runner_id", record->runner_id}};
    text += fmt::format("this machine: not lent; runner {} for {} did not finish registering: tavrel worker off\n",
                        record->runner_id, *record->registering);
  } else {
    text += "this machine: not lent\n";
  }
  // All five keys are present in every answer, with null where nothing is known, so a reader of
  // the JSON need not test for missing ones.
  const nlohmann::json local{{"pause_reason", optional_reason(reason)},
                             {"paused", paused},
                             {"registering", registering},
                             {"runner_id", runner_id ? nlohmann::json(*runner_id) : nlohmann::json(nullptr)},
                             {"service", service}};
  return ctx.out.emit_result(nlohmann::json{{"local", local}, {"workers", answer}}, text);
}

Outcome run_pause(RunContext& ctx) {
  const auto runner_id = read_worker_state(ctx.config_dir);
  if (!runner_id) return fail(not_lent_error());
  auto client = TAVREL_TRY(worker_client(ctx));
  // Held until the portal has answered: a guard that decided before this pause waits, and
  // reads "manual" when it gets the lock.
  auto lock = TAVREL_TRY(lock_pause_record(ctx.config_dir));
  // Kept for the way back: the runner may already be paused for another reason, or for none.
  const auto previous = read_pause_reason(ctx.config_dir);
  // Written before the portal is asked, so the reason is on disk by the time the runner is paused.
  TAVREL_TRY_VOID(write_pause_reason(ctx.config_dir, PauseReason::kManual));
  auto paused = set_runner_paused(client, *runner_id, PauseReason::kManual);
  if (!paused) {
    // Puts the earlier reason back, or clears it if there was none. If this write fails too, its
    // error is returned in place of the portal's.
    TAVREL_TRY_VOID(write_pause_reason(ctx.config_dir, previous));
    return fail(std::move(paused.error()));
  }
  return ctx.out.emit_result(nlohmann::json{{"paused", true}, {"reason", "manual"}, {"runner_id", *runner_id}},
                             "this machine takes no new CI jobs; resume with `tavrel worker resume`\n");
}

Outcome run_resume(RunContext& ctx) {
  const auto runner_id = read_worker_state(ctx.config_dir);
  if (!runner_id) return fail(not_lent_error());
  auto client = TAVREL_TRY(worker_client(ctx));
  auto lock = TAVREL_TRY(lock_pause_record(ctx.config_dir));
  // The portal goes first here: if it refuses, the function returns and the stored reason still
  // explains the pause.
  TAVREL_TRY_VOID(set_runner_paused(client, *runner_id, std::nullopt));
  (void)write_pause_reason(ctx.config_dir, std::nullopt);
  return ctx.out.emit_result(nlohmann::json{{"paused", false}, {"runner_id", *runner_id}},
                             "this machine takes CI jobs again\n");
}

Outcome run_off(const WorkerOff& off, RunContext& ctx) {
  const WorkerPaths paths = TAVREL_TRY(worker_paths(ctx.env, ctx.config_dir));
  // Held from the look at the record until this run's change of it is done.
  const WorkerRecordHold hold = TAVREL_TRY(hold_worker_record(ctx.config_dir));
  const auto record = hold.read();
  // Not being lent is a normal result and not an error, so a repeated `worker off` succeeds, and
  // no portal client is needed for it.
  if (!record) {
    return ctx.out.emit_result(
        nlohmann::json{{"deleted", false}, {"projects", nlohmann::json::array()}, {"runner_id", nullptr}},
        "this machine is not lent to any project\n");
  }
  const std::optional<std::uint64_t> runner_id = record->runner_id;
  auto client = TAVREL_TRY(worker_client(ctx));
  if (record->registering) {
    // A registration that did not finish lends the runner for its one project: taking it back
    // is the whole of `off`, whichever projects were named.
    TAVREL_TRY_VOID(undo_registration(ctx, client, paths, hold, *record));
    return ctx.out.emit_result(
        nlohmann::json{{"deleted", true}, {"projects", nlohmann::json::array()}, {"runner_id", *runner_id}},
        fmt::format("runner {} did not finish registering and is taken back; this machine is not lent\n", *runner_id));
  }
  // Given projects are disabled one by one, the portal saying when the runner went with the
  // last; without any, the portal's list of this runner's projects, read by its shape.
  ListedProjects listed;
  if (!off.projects.empty()) {
    listed.projects = TAVREL_TRY(normalize_given_projects(off.projects));
  } else {
    constexpr std::string_view kWorkers = "/api/workers";
    listed = TAVREL_TRY(ListedProjects::read(TAVREL_TRY(worker_read(client, kWorkers)), *runner_id, kWorkers));
  }
  // May already be set by the portal's list, in which case the local removal needs no disabling
  // answer to permit it.
  std::optional<NoProjectLeft> none_left = std::move(listed.none_left);
  std::vector<std::string> remaining;
  for (const std::string& project : listed.projects) {
    ctx.out.emit_step("disabling " + project);
    // A failure returns at once: projects disabled so far stay disabled, and the local runner and
    // its record stay for another `worker off`.
    const ChangeAnswer answer = TAVREL_TRY(disable_runner_project(client, project, *runner_id));
    if (auto deleted = runner_deleted(answer)) none_left = std::move(deleted);
    // Overwritten on each pass, so the last answer counts: with a, b and c served, `off` for a and
    // b leaves b, c and then c. The list is wrapped in an object because runner_projects looks for
    // it under "projects".
    remaining = runner_projects(nlohmann::json{{"projects", answer.other("projects")}});
  }
  std::string text;
  if (none_left) {
    remove_runner(ctx, paths, hold, *none_left);
    text = "this machine no longer runs CI jobs; the local runner is removed\n";
  } else {
    text = "still serving " + join_texts(remaining, ", ") + "\n";
  }
  return ctx.out.emit_result(
      nlohmann::json{{"deleted", none_left.has_value()}, {"projects", remaining}, {"runner_id", *runner_id}}, text);
}

}  // namespace

Outcome run_worker(const WorkerCommand& command, RunContext& ctx) {
  if (const auto* on = std::get_if<WorkerOn>(&command)) return install_runner(*on, ctx);
  if (const auto* off = std::get_if<WorkerOff>(&command)) return run_off(*off, ctx);
  if (std::holds_alternative<WorkerStatus>(command)) return run_status(ctx);
  if (std::holds_alternative<WorkerPause>(command)) return run_pause(ctx);
  if (std::holds_alternative<WorkerResume>(command)) return run_resume(ctx);
  // std::get throws if the command holds another type, so a new kind of command needs its own
  // branch above this line.
  return run_guard(std::get<WorkerGuard>(command), ctx);
}

}  // namespace tavrel
