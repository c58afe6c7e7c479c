#pragma once
// What the guest's SQL Server said of the staged backups, and the proposal made from it: each
// backup's target, whether it replaces or creates a database, and why it is refused. Also the
// pieces of the restore job's input and of the result that come from one proposal item.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/vm/restore/restore_mapping.hpp"

namespace tavrel::vm_restore {

/// The guest folder of staged backups.
inline constexpr std::string_view kStageDir = "C:\\ProgramData\\tavrel\\restore";
/// The guest folder of the restore points and of the restore record.
inline constexpr std::string_view kPointsDir = "C:\\ProgramData\\tavrel\\restore-points";
inline constexpr std::string_view kRecordPath = "C:\\ProgramData\\tavrel\\restore-points\\restored.json";

/// The guest's SQL Server.
struct Server {
  std::int32_t major = 0;
  GuestText version;
  std::int32_t engine = 0;
  std::int64_t free_bytes = 0;
};

/// A user database of the guest.
struct Existing {
  GuestText name;
  std::int64_t bytes = 0;
};

/// One inspected backup.
struct Header {
  GuestText file;
  std::optional<GuestText> database;
  std::optional<std::int32_t> position;
  std::optional<std::int32_t> version_major;
  std::optional<GuestText> version;
  std::optional<GuestText> finished;
  std::optional<GuestText> server;
  bool compressed = false;
  std::optional<std::int64_t> bytes;
  std::optional<GuestText> error;
  std::optional<GuestText> message;
};

/// The answer of the inspection script.
struct Inspected {
  Server server;
  std::vector<Existing> databases;
  std::vector<Header> items;
};

/// Where one backup lies in the guest.
struct StagedRecord {
  std::string copy;
  std::string bak;
  /// The copy was already complete before this run.
  bool complete = false;
};

struct Refusal {
  std::string code;
  std::string message;
};

struct ProposalItem {
  Header header;
  MappedBackup backup;
  StagedRecord staged;
  /// Empty when no target was found.
  std::string database;
  bool replace = false;
  std::optional<std::int64_t> replaced_bytes;
  std::optional<Refusal> refused;
};

struct RestoreProposal {
  std::string name;
  Server server;
  std::vector<ProposalItem> items;
  std::vector<Existing> existing;
  std::vector<std::string> services;
  std::vector<std::string> health_urls;
};

/// The staged name of a source: "<size>-<modified>-<last component>", every character but ASCII
/// letters, digits, ".", "_" and "-" made "_"; "backup" without a usable last component.
std::string staged_file_name(const BackupSource& source);
/// The copy's guest path and the guest path of the .bak to read.
StagedRecord staged_copy_paths(const BackupSource& source);
/// The source of a mapped backup.
BackupSource backup_source_of(const MappedBackup& backup);

/// The first line that, trimmed, begins with `marker`, parsed as the inspection answer; none
/// when there is no such line or it does not read (later lines are not tried).
std::optional<Inspected> read_guest_answer(const GuestAnswer& output, std::string_view marker);

/// A header's database name made plain: the first 120 characters, every one but ASCII letters,
/// digits, "-" and "_" made "_", "DB_" in front of a leading digit or "-"; none when nothing but
/// "_" is left.
std::optional<std::string> clean_database_name(const GuestText& text);
/// The backup's (major, version) that SQL Server's refusal names after "running version ".
std::optional<std::pair<std::uint32_t, std::string>> parse_running_version(const GuestText& message);

/// The release year of a SQL Server major version ("2008" ... "2025"), none for others.
std::optional<std::string> sql_server_year(std::optional<std::int32_t> major);

/// The proposal: each backup (with its staged record, in mapping order) read against the guest.
RestoreProposal build_restore_proposal(const RestoreMapping& mapping, const std::vector<StagedRecord>& staged,
                                       const Inspected& inspected, Catalogue catalogue);

nlohmann::json proposal_item_json(const ProposalItem& item);
/// The answer of --plan and the data of a blocked --yes.
nlohmann::json proposal_json(const RestoreProposal& proposal);
/// The refusal of --yes while a backup is refused (exit 5).
CommandError refuse_blocked_restore(const RestoreProposal& proposal);
/// One target of the restore job's input.
nlohmann::json job_target_json(const ProposalItem& item);
/// One element of `restored` in the result.
nlohmann::json restored_entry_json(const ProposalItem& item);

}  // namespace tavrel::vm_restore
