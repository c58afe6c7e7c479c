// The worker's records, the pause record's lock and the portal's worker API.

#include "cli/src/worker/worker_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/records/error_object.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

namespace {

// Turns two small JSON files and the portal's worker answers into checked values, and carries
// changes the other way. A file read goes from text to parsed JSON to checked members, and
// whatever does not fit becomes nullopt. Changes are meant to run under a lock: WorkerRecordHold
// owns the one for worker.json, and lock_pause_record hands the caller the one for the pause
// record. Portal requests share worker_refusal, which rewords their failures. Answers that may
// lead to removing the runner are read strictly: ListedProjects::read and runner_deleted hand out
// NoProjectLeft, and doubt there yields an error or nothing.
constexpr std::chrono::minutes kPauseLockWait{2};
constexpr std::string_view kRegistering = "registering";

// A failed read and a failed parse end in the same nullopt, so callers cannot tell a missing
// record from a damaged one and treat both as no record.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto text = read_file_text(path, 1u << 20);
  if (!text) return std::nullopt;
  auto parsed = records::parse_json_value(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The parser stores 12 as unsigned and -3 as signed, while JSON built in code from a signed
// integer stays signed even when positive, hence the two tests. 42.0 is a float and "12" a string,
// so both give nullopt.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// An indent of -1 puts the text on one line. The replace handler writes U+FFFD for invalid UTF-8,
// where the default handler would throw out of dump, for example on a project name with broken
// bytes.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view pause_reason_text(PauseReason reason) {
  switch (reason) {
    case PauseReason::kManual: return "manual";
    case PauseReason::kBattery: return "battery";
    case PauseReason::kLoad: return "load";
  }
  // Reached only with a value outside the enumerators. The switch has no default, so a compiler
  // can warn when a new reason lacks its word.
  return "manual";
}

std::filesystem::path worker_state_path(const std::filesystem::path& config_dir) { return config_dir / "worker.json"; }

std::filesystem::path pause_record_path(const std::filesystem::path& config_dir) {
  return config_dir / "worker-pause.json";
}

std::optional<WorkerRecord> read_worker_record(const std::filesystem::path& config_dir) {
  auto record = read_json_file(worker_state_path(config_dir));
  if (!record || !record->is_object()) return std::nullopt;
  auto found = record->find("runner_id");
  if (found == record->end()) return std::nullopt;
  const auto runner_id = non_negative_integer(*found);
  if (!runner_id) return std::nullopt;
  // A record without a state is a lent machine, as every record was before registrations were
  // recorded.
  const nlohmann::json* state = records::member_at(*record, "state");
  if (!state) return WorkerRecord{*runner_id, std::nullopt};
  const nlohmann::json& project = records::member_or_null(*record, "project");
  // The state is compared as a JSON value, so a number or null is merely unequal. The order of the
  // tests matters: get_ref throws on a value that is not a string, so is_string has to come first.
  if (*state != nlohmann::json(kRegistering) || !project.is_string() || project.get_ref<const std::string&>().empty())
    return std::nullopt;
  return WorkerRecord{*runner_id, project.get<std::string>()};
}

std::optional<WorkerRecord> WorkerRecordHold::read() const { return read_worker_record(config_dir_); }

std::expected<void, CommandError> WorkerRecordHold::write(std::string_view text) const {
  return write_state_file(worker_state_path(config_dir_), text, StateFileMode::kOwnerOnly);
}

std::expected<void, CommandError> WorkerRecordHold::remove() const {
  std::error_code ec;
  // This overload leaves ec clear when the file does not exist, so removing twice succeeds, while
  // a real failure such as a denied permission is reported with the path.
  std::filesystem::remove(worker_state_path(config_dir_), ec);
  if (ec) return fail(exit_code::kUnexpected, worker_state_path(config_dir_).string() + ": " + ec.message());
  return {};
}

std::expected<WorkerRecordHold, CommandError> hold_worker_record(const std::filesystem::path& config_dir) {
  auto lock = wait_lock_file(
      config_dir / "worker.lock", std::chrono::milliseconds(0),
      with_next_hint(new_command_error(exit_code::kRefused, "another `tavrel worker on` or `off` is at work on this machine"),
                     "tavrel worker status"),
      StateFileMode::kOwnerOnly);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The lock moves into the hold and lasts as long as that object, so the caller must keep it
  // until both the portal call and the change of the record are done.
  return WorkerRecordHold(std::move(*lock), config_dir);
}

std::optional<std::uint64_t> read_worker_state(const std::filesystem::path& config_dir) {
  auto record = read_worker_record(config_dir);
  // A registering record does carry an id, but it is held back here; code that has to see it calls
  // read_worker_record instead.
  if (!record || record->registering) return std::nullopt;
  return record->runner_id;
}

std::string serialize_worker_state(std::uint64_t runner_id) { return compact(nlohmann::json{{"runner_id", runner_id}}); }

std::string serialize_registering_state(std::uint64_t runner_id, std::string_view project) {
  // The JSON library keeps object members sorted by key, so the text is the same whatever order
  // they are listed in here.
  return compact(nlohmann::json{{"project", project}, {"runner_id", runner_id}, {"state", kRegistering}});
}

std::optional<PauseReason> read_pause_reason(const std::filesystem::path& config_dir) {
  auto record = read_json_file(pause_record_path(config_dir));
  if (!record || !record->is_object()) return std::nullopt;
  auto found = record->find("reason");
  if (found == record->end() || !found->is_string()) return std::nullopt;
  const auto& word = found->get_ref<const std::string&>();
  // Matches against the words that write_pause_reason stores. A new enumerator must be added to
  // this list as well as to the switch, or it would be written and then read back as no reason.
  for (PauseReason reason : {PauseReason::kManual, PauseReason::kBattery, PauseReason::kLoad}) {
    if (word == pause_reason_text(reason)) return reason;
  }
  return std::nullopt;
}

std::expected<void, CommandError> write_pause_reason(const std::filesystem::path& config_dir,
                                                     std::optional<PauseReason> reason) {
  if (!reason) {
    std::error_code ec;
    // The error_code overload keeps a file-system error from being thrown, and ec is not looked
    // at, which is how the deletion reports success in either case.
    std::filesystem::remove(pause_record_path(config_dir), ec);
    return {};
  }
  return write_state_file(pause_record_path(config_dir),
                          compact(nlohmann::json{{"reason", pause_reason_text(*reason)}}), StateFileMode::kOwnerOnly);
}

std::expected<LockFile, CommandError> lock_pause_record(const std::filesystem::path& config_dir) {
  // Contention is waited out here, unlike the zero wait of hold_worker_record. The error is built
  // beforehand and is what the caller gets when the time runs out.
  return wait_lock_file(config_dir / "worker-pause.lock", kPauseLockWait,
                        new_command_error(exit_code::kUnavailable,
                                          "another worker command or the guard holds worker-pause.json: try again"),
                        StateFileMode::kOwnerOnly);
}

std::expected<PortalClient, CommandError> worker_client(RunContext& ctx) {
  return portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
}

CommandError not_lent_error() {
  return with_next_hint(new_command_error(exit_code::kSetupInTerminal, "this machine is not lent to any project"),
                        "tavrel worker on");
}

CommandError worker_refusal(CommandError failure) {
  if (failure.code == exit_code::kRefused && failure.data && failure.data->is_object()) {
    auto error = failure.data->find("error");
    // Only the message changes; code and data stay as they were. An `error` that is an object,
    // such as one with a `message` inside, is no string and leaves the original message standing.
    if (error != failure.data->end() && error->is_string()) failure.message = one_line(error->get_ref<const std::string&>());
  }
  return failure;
}

std::expected<nlohmann::json, CommandError> worker_read(PortalClient& client, std::string_view path) {
  return send_portal_read(client, PortalRead::get(std::string(path)), worker_refusal);
}

std::expected<void, CommandError> set_runner_paused(PortalClient& client, std::uint64_t runner_id,
                                                    std::optional<PauseReason> reason) {
  // Nothing of either answer is read.
  if (reason) {
    // The pause carries its reason and id in a JSON body, while the resume below sends no body and
    // so names the runner in the query.
    return send_portal_change_unread(client, {ChangeMethod::kPost, "/api/workers/pause",
                                              nlohmann::json{{"reason", pause_reason_text(*reason)}, {"runner_id", runner_id}},
                                              worker_refusal});
  }
  const std::string path = fmt::format("/api/workers/pause?runner_id={}", runner_id);
  return send_portal_change_unread(client, {ChangeMethod::kDelete, path, std::nullopt, worker_refusal});
}

std::expected<ChangeAnswer, CommandError> disable_runner_project(PortalClient& client, std::string_view project,
                                                                 std::uint64_t runner_id) {
  // Whether the portal deleted the runner says the project was disabled.
  const std::string path =
      fmt::format("/api/workers/projects?project={}&runner_id={}", percent_encode(project), runner_id);
  // The project is percent-encoded because a raw `&` or `#` would end the query value early: g/one
  // is sent as g%2Fone. Requiring a boolean `deleted` makes an answer without one a failure, so
  // runner_deleted need not guess.
  return send_portal_change(client, {ChangeMethod::kDelete, path, std::nullopt, worker_refusal}, {{"deleted"}, SaidKind::kBoolean});
}

std::expected<ListedProjects, CommandError> ListedProjects::read(const nlohmann::json& answer, std::uint64_t runner_id,
                                                                std::string_view path) {
  if (!answer.is_array()) {
    const nlohmann::json& error = records::member_or_null(answer, "error");
    // Only a non-empty text is passed on: {"error":"forbidden"} fails with that word, while {} or
    // null falls through to the general error below.
    if (error.is_string() && !error.get_ref<const std::string&>().empty())
      return std::unexpected(new_command_error(exit_code::kUnexpected, error.get<std::string>()));
    return std::unexpected(unexpected_answer_error(path, "no list of workers"));
  }
  // "No such entry" counts only in a list of worker records: one entry of another shape (null,
  // an error object, an id that is no whole number) may be this runner, so nothing is decided.
  for (const nlohmann::json& entry : answer) {
    if (!entry_runner_id(entry) || records::is_error_object(entry))
      return std::unexpected(unexpected_answer_error(path, "an entry that is no worker record"));
  }
  // The loop has shown that each entry has a readable id, so a null pointer here means the runner
  // is truly not listed.
  const nlohmann::json* mine = find_worker_entry(answer, runner_id);
  ListedProjects listed;
  if (mine) {
    const nlohmann::json* projects = records::member_at(*mine, "projects");
    // Accepts the same item shapes that runner_projects collects. Without this test [7] would be
    // skipped there, leaving an empty list that looks like a runner with no project left.
    const auto readable = [](const nlohmann::json& item) {
      return item.is_string() || records::member_or_null(item, "path").is_string();
    };
    if (!projects || !projects->is_array() || !std::all_of(projects->begin(), projects->end(), readable))
      return std::unexpected(unexpected_answer_error(path, fmt::format("runner {} has no list of projects", runner_id)));
    listed.projects = runner_projects(*mine);
  }
  // Covers both ways to have none: no entry for the runner, or an entry whose list is empty.
  if (listed.projects.empty()) listed.none_left = NoProjectLeft();
  return listed;
}

std::optional<NoProjectLeft> runner_deleted(const ChangeAnswer& disabled) {
  // Compared as JSON values, so only a literal true yields the token; nothing is converted to a
  // bool.
  if (disabled.said() != nlohmann::json(true)) return std::nullopt;
  return NoProjectLeft();
}

// Lenient where ListedProjects::read is strict: an empty result can also mean a missing or
// malformed list, so it proves nothing about what the runner still serves.
std::vector<std::string> runner_projects(const nlohmann::json& entry) {
  std::vector<std::string> projects;
  if (!entry.is_object()) return projects;
  auto listed = entry.find("projects");
  if (listed == entry.end() || !listed->is_array()) return projects;
  for (const auto& item : *listed) {
    if (item.is_string()) {
      projects.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      auto path = item.find("path");
      if (path != item.end() && path->is_string()) projects.push_back(path->get<std::string>());
    }
  }
  return projects;
}

std::string format_job_counters(const nlohmann::json& entry) {
  if (!entry.is_object()) return "jobs unknown";
  auto jobs = entry.find("jobs_7d");
  auto seconds = entry.find("job_seconds_7d");
  if (jobs == entry.end() || seconds == entry.end() || !seconds->is_number()) return "jobs unknown";
  auto count = non_negative_integer(*jobs);
  if (!count) return "jobs unknown";
  // Rounds to the nearest minute with halves away from zero: 89.9 s is 1.498 and gives 1, 30 s is
  // 0.5 and gives 1, and 3900 s is 65, printed as 1h 05m.
  const double rounded = std::round(seconds->get<double>() / 60.0);
  // Casting a negative double to an unsigned type is undefined, so it is cut off first: -50 s
  // rounds to -1 and becomes 0.
  const std::uint64_t minutes = rounded > 0 ? static_cast<std::uint64_t>(rounded) : 0;
  return fmt::format("{} jobs, {}h {:02}m in the last 7 days", *count, minutes / 60, minutes % 60);
}

std::optional<std::uint64_t> entry_runner_id(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("runner_id");
  if (id == entry.end()) return std::nullopt;
  return non_negative_integer(*id);
}

// The pointer leads into `answer`, so it is valid only while the caller keeps that value alive and
// unchanged.
const nlohmann::json* find_worker_entry(const nlohmann::json& answer, std::uint64_t runner_id) {
  if (!answer.is_array()) return nullptr;
  for (const auto& entry : answer) {
    // An empty optional equals no number, so an entry with an unreadable id is passed over even
    // when the id sought is 0.
    if (entry_runner_id(entry) == runner_id) return &entry;
  }
  return nullptr;
}

}  // namespace tavrel
