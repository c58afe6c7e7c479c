#pragma once
// The guest half of `vm restore`: staging the backups in the guest (resumable), reading them
// with the guest's SQL Server, the restore job that runs detached in the guest behind restore
// points (one per guest) and is followed to its end, the SQL logins after it, the site checks,
// the undo, and the restore record that ties them together.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/restore/restore_mapping.hpp"
#include "cli/src/vm/restore/restore_proposal.hpp"

namespace tavrel::vm_restore {

/// What every guest command of a restore needs for one running VM; `runner` runs curl on this
/// PC for the site checks, `clock` times the copy's rate (steady time).
struct GuestAccess {
  Hypervisor& hypervisor;
  std::filesystem::path root;
  std::string name;
  GuestCredential credential;
  std::uint32_t minutes = 20;
  VmRunner* runner = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now;
};

/// The job's state as its state file says it.
struct JobState {
  GuestText phase;
  std::optional<GuestText> database;
  std::uint64_t percent = 0;
  std::vector<GuestText> warnings;
  std::optional<GuestText> error;
  bool finished = false;
};

/// The progress step a state stands for.
struct JobStep {
  std::string key;
  std::uint64_t done = 0;
  std::string message;
};
using StepTable = std::function<std::optional<JobStep>(const JobState&)>;

/// The guest scripts, as texts (the SQL prelude comes before the job and the inspection).
std::string sql_prelude();
std::string inspect_script();
std::string job_script();
std::string job_start_script();
std::string job_state_script();
std::string stage_script(const std::vector<std::string>& copies, std::string_view copy);
std::string restored_record_script();
std::string service_status_script(const std::vector<std::string>& services);

/// The alive flag and the state of the state reader's output; none when it does not read.
std::optional<std::pair<bool, JobState>> read_job_state(const GuestAnswer& output);
std::optional<JobStep> restore_step(const JobState& state);
std::optional<JobStep> undo_step(const JobState& state);
/// Starts the job (refusing while one runs) and follows it every 3 seconds to its end; its warnings.
std::expected<std::vector<GuestText>, CommandError> run_restore_job(Output& out, GuestAccess& guest,
                                                                      const nlohmann::json& input, std::uint64_t total,
                                                                      const StepTable& steps);

/// Stages every source in the guest (a complete copy is kept, a shorter one continued); the
/// staged record of each, in order.
std::expected<std::vector<StagedRecord>, CommandError> copy_backup_files(Output& out, GuestAccess& guest,
                                                                         const std::vector<BackupSource>& sources);
/// The staged size (-1: none) and the free bytes of the stage script's answer.
std::optional<std::pair<std::int64_t, std::uint64_t>> parse_stage_answer(const GuestAnswer& output);
/// "45 s", "2 min" (rounded up), "2 h 05".
std::string format_time_left(std::uint64_t seconds);
/// The progress record of one copy, with its rate and time left when known.
void restore_copy_progress(Output& out, std::string_view vm, std::string_view file, std::uint64_t done,
                           std::uint64_t total, std::optional<double> rate);
std::expected<Inspected, CommandError> read_backups_in_guest(GuestAccess& guest, const RestoreMapping& mapping,
                                                             const std::vector<StagedRecord>& staged);
/// Steps 1 and 2 of 6: the copy and the read, giving the proposal.
std::expected<RestoreProposal, CommandError> copy_backups_into_vm(Output& out, GuestAccess& guest,
                                                                  const RestoreMapping& mapping, Catalogue catalogue);

/// The checks of the services and health paths after a restore or an undo.
struct SiteChecks {
  nlohmann::json checks;
  bool ok = true;
};
nlohmann::json service_check_rows(const std::vector<std::string>& names, const std::map<std::string, std::string>& reported);
nlohmann::json url_check_json(std::string_view path, int status);
std::expected<SiteChecks, CommandError> run_site_checks(Output& out, GuestAccess& guest, std::uint64_t phase,
                                                        std::uint64_t total, const std::vector<std::string>& services,
                                                        const std::vector<std::string>& health_urls);

/// The restored databases given to the person's and the dev configuration's logins: {person, dev}.
nlohmann::json grant_sql_logins_after_restore(Output& out, GuestAccess& guest, const std::vector<GuestText>& databases);

/// The confirmed restore after the copy and the read.
std::expected<nlohmann::json, CommandError> run_vm_restore(Output& out, GuestAccess& guest, const RestoreProposal& proposal);

/// One database of the restore record.
struct Restored {
  std::optional<GuestText> file;
  std::optional<GuestText> at;
  std::optional<GuestText> point;
  std::optional<GuestText> header_database;
  bool done = false;
  bool created = false;
};
/// Keyed by the database's name as the guest's record holds it.
using RestoredRecord = std::map<GuestText, Restored>;
std::optional<RestoredRecord> parse_restored_answer(const GuestAnswer& output);
std::expected<RestoredRecord, CommandError> read_restored_record(GuestAccess& guest);
/// `vm restore --undo`: the plan without --yes (exit 5), else the guest job in mode undo.
std::expected<nlohmann::json, CommandError> undo_vm_restore(Output& out, GuestAccess& guest, Catalogue catalogue,
                                                            const std::vector<std::string>& databases, bool yes);

}  // namespace tavrel::vm_restore
