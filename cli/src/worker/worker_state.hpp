#pragma once
// The worker's two records in the configuration folder (`worker.json`, the runner id;
// `worker-pause.json`, why the runner is paused), the lock that serialises every change of the
// pause record, and the portal's worker API.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// Why this computer's runner is paused.
enum class PauseReason { kManual, kBattery, kLoad };

/// "manual", "battery" or "load".
std::string_view pause_reason_text(PauseReason reason);

/// `worker.json` in `config_dir`.
std::filesystem::path worker_state_path(const std::filesystem::path& config_dir);
/// `worker-pause.json` in `config_dir`.
std::filesystem::path pause_record_path(const std::filesystem::path& config_dir);

/// What `worker.json` says of this machine's runner.
struct WorkerRecord {
  std::uint64_t runner_id = 0;
  /// While the runner's registration here is not seen through (a `worker on` stopped between
  /// the portal's answer and the runner's record as lent), the project the portal made it for;
  /// none for a lent machine.
  std::optional<std::string> registering;
};

/// The record of `worker.json`: {"runner_id":N} (a lent machine, other members ignored), or
/// {"project":P,"runner_id":N,"state":"registering"}. None for a missing or unreadable file,
/// text that is not JSON, a record without a non-negative integer `runner_id`, and one whose
/// `state` is anything else or whose registering record names no project.
std::optional<WorkerRecord> read_worker_record(const std::filesystem::path& config_dir);
/// The runner id of a lent machine; none without a record, and for a registering one.
std::optional<std::uint64_t> read_worker_state(const std::filesystem::path& config_dir);
/// The compact text of `worker.json` of a lent machine: {"runner_id":N}.
std::string serialize_worker_state(std::uint64_t runner_id);
/// The compact text of `worker.json` while the runner made for `project` registers.
std::string serialize_registering_state(std::uint64_t runner_id, std::string_view project);

/// `worker.json` held for a change: `worker.lock` beside it, held by one `worker on` or `worker
/// off` from its read of the record until its change of the record (and of the portal's runner)
/// is done. A second one begun meanwhile is refused before it asks the portal for anything: it
/// would take a registration under way for one left by a killed run and undo it, or make a second
/// runner whose record takes the first one's place. Made only by `hold_worker_record`; the
/// record is written and removed only through it. The system lets go of a killed run's lock.
class WorkerRecordHold {
 public:
  /// The record as `read_worker_record` reads it.
  std::optional<WorkerRecord> read() const;
  /// Replaces the record (owner-only), failing as `write_state_file` does.
  std::expected<void, CommandError> write(std::string_view text) const;
  /// Deletes the record; a missing one is no failure.
  std::expected<void, CommandError> remove() const;

 private:
  friend std::expected<WorkerRecordHold, CommandError> hold_worker_record(const std::filesystem::path& config_dir);
  WorkerRecordHold(LockFile lock, std::filesystem::path config_dir)
      : lock_(std::move(lock)), config_dir_(std::move(config_dir)) {}

  LockFile lock_;
  std::filesystem::path config_dir_;
};

/// Takes `worker.lock` in `config_dir` without waiting (the other run may wait minutes on a
/// download or the runner's registration): fails with exit 5, "another `tavrel worker on` or
/// `off` is at work on this machine", next "tavrel worker status", while another run holds it.
std::expected<WorkerRecordHold, CommandError> hold_worker_record(const std::filesystem::path& config_dir);

/// The reason `worker-pause.json` records; none on any problem or an unknown word.
std::optional<PauseReason> read_pause_reason(const std::filesystem::path& config_dir);
/// With a reason, replaces `worker-pause.json` (owner-only) and fails as `write_state_file`
/// does; without one, deletes it and never fails.
std::expected<void, CommandError> write_pause_reason(const std::filesystem::path& config_dir,
                                                     std::optional<PauseReason> reason);

/// Takes the exclusive lock over the pause record (waiting while another worker command or the
/// guard decides and asks the portal). Everything that reads the record to change it holds this
/// lock from the read to its own write, the portal call included, so that a person's pause is
/// never replaced or removed by a guard that decided before it. Fails with exit 7 when the lock
/// stays held for two minutes.
std::expected<LockFile, CommandError> lock_pause_record(const std::filesystem::path& config_dir);

/// The person's portal client of this run (the stored session, else a workspace credential).
std::expected<PortalClient, CommandError> worker_client(RunContext& ctx);

/// The failure of pause, resume and guard on a machine that is not lent (exit 12).
CommandError not_lent_error();

/// A refusal of the worker API as the person reads it: a refusal (exit 5) whose body holds an
/// `error` text carries that text as its message; every other error is returned unchanged.
CommandError worker_refusal(CommandError failure);

/// A read of the worker API (GET `path`), its refusal worded by `worker_refusal`. Its changes go
/// through the change road with the same rewording.
std::expected<nlohmann::json, CommandError> worker_read(PortalClient& client, std::string_view path);
/// Pauses (POST /api/workers/pause) or, without a reason, resumes the runner.
std::expected<void, CommandError> set_runner_paused(PortalClient& client, std::uint64_t runner_id,
                                                    std::optional<PauseReason> reason);
/// DELETE /api/workers/projects for one project; the answer holds `deleted` and `projects`, and
/// one without the boolean `deleted` fails as an unexpected answer (exit 1).
std::expected<ChangeAnswer, CommandError> disable_runner_project(PortalClient& client, std::string_view project,
                                                                 std::uint64_t runner_id);

/// The portal's word that this machine's runner serves no project any more, the one key to the
/// local removal (`remove_runner`): made only by `listed_runner_projects`, from a list of
/// workers that lends the runner nothing, and by `runner_deleted`, from a disabled project's
/// answer that says the portal deleted the runner.
class NoProjectLeft {
 private:
  NoProjectLeft() = default;
  friend struct ListedProjects;
  friend std::optional<NoProjectLeft> runner_deleted(const ChangeAnswer& disabled);
};

/// The projects the portal lists for this machine's runner, with its word when there are none.
struct ListedProjects {
  std::vector<std::string> projects;
  std::optional<NoProjectLeft> none_left;

  /// The projects of `runner_id`'s entry in a GET /api/workers answer (`path`): none, and the
  /// word that none is left, when the list has no entry for it or its `projects` is empty. An
  /// answer that is no list of worker records (objects with a non-negative whole `runner_id`,
  /// none of them an error object), and an entry of this runner whose `projects` is not a list
  /// of strings and objects with a `path` string, fail as an unexpected answer (exit 1; an
  /// `error` text as its words): nothing may be disabled or removed on what cannot be read.
  static std::expected<ListedProjects, CommandError> read(const nlohmann::json& answer, std::uint64_t runner_id,
                                                          std::string_view path);
};

/// The word that none is left when a disabled project's answer says the runner was deleted
/// (`deleted` true); none otherwise.
std::optional<NoProjectLeft> runner_deleted(const ChangeAnswer& disabled);

/// The projects of a worker entry (or of a project answer): its `projects` strings and the
/// `path` strings of its objects, in order; anything else is skipped.
std::vector<std::string> runner_projects(const nlohmann::json& entry);
/// "N jobs, Hh MMm in the last 7 days", or "jobs unknown".
std::string format_job_counters(const nlohmann::json& entry);
/// The non-negative integer `runner_id` of a worker entry; none for anything else.
std::optional<std::uint64_t> entry_runner_id(const nlohmann::json& entry);
/// The first object of a GET /api/workers answer whose integer `runner_id` is `runner_id`.
const nlohmann::json* find_worker_entry(const nlohmann::json& answer, std::uint64_t runner_id);

}  // namespace tavrel
