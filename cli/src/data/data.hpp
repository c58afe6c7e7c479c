#pragma once
// `data`: the portal's synthetic data packs put into the person's lab environments, and the
// learners' clean room: its status, its backups (the room's and the person's own), the room's
// operations (up, down, describe, learn, push) and the upload of backup files into its volume.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel::data {

// --- The texts of the packs (pure; none prints or asks the portal) ---

/// Null "-", a string itself, an array its items' texts joined by "," (flattened), anything
/// else compact JSON.
std::string value_text(const nlohmann::json& value);
/// The packs table of `data ls`, or "no data packs for that selection".
std::string describe_data_pack(const nlohmann::json& answer);
/// "<env>: <pack> <version> (<state>)", or the hint to put a pack in `env`.
std::string render_current_pack(const nlohmann::json& state, std::string_view env);
/// The state text, else the step text, else "done".
std::string preparation_state(const nlohmann::json& state);
/// A refusal (exit 5) in the portal's own words, with its next step or the packs hint.
CommandError explain_data_api_refusal(CommandError error);
/// Letters, digits, "_", "." and "-", starting with a letter, digit or "_".
bool is_valid_pack_id(std::string_view id);
/// A pack load that is not available yet: its plan as exit 7; other failures unchanged.
CommandError plan_pack_load(CommandError error, std::string_view pack);

// --- The texts of the clean room ---

/// One line per field of the room's status, and the not-running line unless it runs.
std::string render_room_status(const nlohmann::json& status);
/// The backup names in the room, or why there are none.
std::string render_room_backups(const nlohmann::json& status);
/// The person's own backups: name, size and date per line.
std::string list_room_backups(const nlohmann::json& answer);
/// A refused own-backups request in the portal's words, with the right hint.
CommandError explain_own_backup_refusal(CommandError error);
/// At least 5 bytes, ending in ".bak", letters, digits, "_", "." and "-" from an ASCII letter,
/// digit or "_" on.
bool is_valid_backup_name(std::string_view name);
/// The last component's extension is "bak" in any case (after a dot that does not start it).
bool has_bak_extension(const std::filesystem::path& path);
/// The workspace file (TAVREL_WORKSPACE_DIR, else /etc/tavrel, "workspace.env") exists.
bool running_in_workspace(const Env& env);
/// The failure of a refused upload of `name`, with the answer as its data.
CommandError explain_data_refusal(std::uint16_t status, const nlohmann::json& body, std::string_view name, bool mine);
/// The report of a finished describe or learn: its first line, counts and gates.
std::string render_learn_report(const nlohmann::json& result);
/// Writes the report a failed run still carries as step lines; returns the error unchanged.
CommandError emit_report_steps(Output& out, CommandError error);
/// The arguments that are given, as an object of texts.
nlohmann::json room_operation_args(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

// --- The command line ---

struct LsArgs {
  std::optional<std::string> app, scale;
};
struct UseArgs {
  std::string pack;
  std::optional<std::string> version, env;
  std::uint64_t timeout = 900;
};
struct CurrentArgs {
  std::optional<std::string> env;
};
struct RoomStatus {};
struct RoomUp {
  std::string learner;
};
struct RoomDown {};
using RoomCommand = std::variant<RoomStatus, RoomUp, RoomDown>;
struct BackupsArgs {
  bool mine = false;
};
struct RemoveArgs {
  std::string name;
  bool mine = false;
};
struct DescribeArgs {
  std::string backup;
  std::optional<std::string> database;
};
struct LearnArgs {
  std::string backup, rules;
  std::optional<std::string> database, revision;
};
struct PushArgs {
  std::string backup;
};
struct LoadArgs {
  std::vector<std::string> targets;
  std::optional<std::string> env;
  bool mine = false;
  bool i_know = false;
};
/// The parsed `data` subcommand.
using DataCommand = std::variant<LsArgs, UseArgs, CurrentArgs, RoomCommand, BackupsArgs, RemoveArgs, DescribeArgs,
                                 LearnArgs, PushArgs, LoadArgs>;

/// The ten subcommands and their arguments.
void add_data_grammar(grammar::Command& data);
/// The chosen subcommand; a missing word or required value is a usage error (exit 2).
std::expected<DataCommand, CommandError> parse_data_command(const grammar::Matches& matches);

// --- The room's operations ---

/// Starts the catalogue operation `op` with `body` ({"args": {...}}) and follows its run to the
/// end, printing its steps; the finished run's result, or the failure (whose data holds the
/// run's `result` as far as it went). The operations' run path serves it.
using FollowOpsRun =
    std::function<std::expected<nlohmann::json, CommandError>(PortalClient&, Output&, std::string_view op,
                                                               const nlohmann::json& body)>;

// --- The upload of backup files ---

/// The progress lines of one upload: the percentage sent, printed each time it passes the next
/// multiple of 5 (at most once a tick).
class UploadProgress {
 public:
  explicit UploadProgress(std::uint64_t size) : size_(size) {}
  /// The line due with `sent` bytes gone, if any.
  std::optional<std::string> at(std::string_view name, std::uint64_t sent);

 private:
  std::uint64_t size_;
  std::uint64_t threshold_ = 5;
};

/// Waits for the next progress tick (200 ms in a real upload); false once the answer came.
using UploadTick = std::function<bool()>;

/// At each tick until the answer comes, the progress line due for `sent`.
void follow_upload(const UploadTick& tick, const std::atomic<std::uint64_t>& sent, std::string_view name,
                   std::uint64_t size, Output& out);

/// What a test may do between the two readings of a file (rewrite it, to see the portal refuse
/// bytes that differ from the digest sent).
using BetweenPasses = std::function<void(const std::filesystem::path&)>;

/// The size of one read of a backup file, for its digest and its body.
inline constexpr std::size_t kBackupReadBytes = 1u << 20;

/// Uploads the backup files one after the other into the room's volume (`mine`: the person's
/// own backups); the stored answers, or the failure with {"loaded", "error"} as its data.
Outcome upload_backups(PortalClient& client, RunContext& ctx, const std::vector<std::string>& targets, bool mine,
                       const BetweenPasses& between = {});

/// The handler; `follow` runs the room's operations (without one they answer exit 7).
Outcome run_data_command(const grammar::Matches& matches, RunContext& ctx, const FollowOpsRun& follow,
                         const BetweenPasses& between = {});

}  // namespace tavrel::data
