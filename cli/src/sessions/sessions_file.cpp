#include "cli/src/sessions/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using records::Node;
using records::ObjectReader;

std::optional<SessionEntry> read_entry(const Node& node) {
  ObjectReader r(node, "Entry");
  SessionEntry entry;
  entry.name = r.required<std::string>("name");
  entry.herdr_session = r.required<std::string>("herdr_session");
  entry.cwd = r.required<std::string>("cwd");
  entry.prompt = r.optional<std::string>("prompt").value_or("");
  entry.agent = r.optional<std::string>("agent").value_or("");
  return r.finish(std::move(entry));
}

std::optional<std::vector<SessionEntry>> read_listed(const Node& node) {
  ObjectReader r(node, "Listed");
  auto sessions = r.optional("sessions", [](const Node& n) { return records::decode_sequence(n, read_entry); });
  return r.finish(sessions.value_or(std::vector<SessionEntry>{}));
}

CommandError invalid(const fs::path& path, const std::string& why) {
  return with_next_hint(new_command_error(exit_code::kIncomplete, path.string() + " is not valid: " + why),
                        "fix the file, or take it away and run `tavrel sessions set` again");
}

// "writing <path>: <error>" for a failure of the write of `path`, whichever file of its folder
// (the folder itself, its lock, a temporary file) the step that failed names: the cause is what
// follows that name.
CommandError writing_failure(const fs::path& path, const CommandError& error) {
  std::string cause = error.message;
  const std::string folder = path.parent_path().string();
  if (!folder.empty() && cause.starts_with(folder)) {
    if (auto colon = cause.find(": ", folder.size()); colon != std::string::npos) cause.erase(0, colon + 2);
  }
  return new_command_error(exit_code::kUnexpected, "writing " + path.string() + ": " + cause);
}

// The list's writers take turns on this lock, each reading the list after it holds it, so that
// no change is lost to another run's write. Taking it makes the folder, so its failures are
// those of the write.
std::expected<LockFile, CommandError> lock_sessions(const fs::path& path) {
  auto lock = wait_lock_file(path.parent_path() / "sessions.lock", std::chrono::seconds(10),
                             with_next_hint(new_command_error(exit_code::kUnavailable,
                                                              "another tavrel run is changing " + path.string()),
                                            "run the command again"));
  if (!lock && lock.error().code != exit_code::kUnavailable) return std::unexpected(writing_failure(path, lock.error()));
  return lock;
}

// A text the file cannot hold (JSON is UTF-8) is refused before anything is made or written.
std::expected<void, CommandError> check_storable(const SessionEntry& entry) {
  for (const auto& [field, text] : {std::pair{"name", &entry.name}, std::pair{"herdr session", &entry.herdr_session},
                                    std::pair{"folder", &entry.cwd}, std::pair{"prompt", &entry.prompt},
                                    std::pair{"agent", &entry.agent}}) {
    if (!is_valid_utf8(*text))
      return fail(exit_code::kUsage, std::string("the session's ") + field + " " + tavrel::quoted(*text) +
                                         " is not UTF-8 text, which the sessions file cannot hold");
  }
  return {};
}

// Applies `change` to the list and writes it back when it changed it. A change that finds
// nothing to do on the list as it is makes and takes nothing.
template <class Change>
std::expected<bool, CommandError> change_sessions(const fs::path& path, Change&& change) {
  if (auto preview = TAVREL_TRY(load_sessions(path)); !change(preview)) return false;
  const LockFile lock = TAVREL_TRY(lock_sessions(path));
  auto entries = TAVREL_TRY(load_sessions(path));
  if (!change(entries)) return false;
  TAVREL_TRY_VOID(save_sessions(path, entries));
  return true;
}

}  // namespace

nlohmann::ordered_json session_entry_json(const SessionEntry& entry) {
  nlohmann::ordered_json value;
  value["name"] = entry.name;
  value["herdr_session"] = entry.herdr_session;
  value["cwd"] = entry.cwd;
  value["prompt"] = entry.prompt;
  if (!entry.agent.empty()) value["agent"] = entry.agent;
  return value;
}

std::expected<std::vector<SessionEntry>, CommandError> load_sessions(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) {
    if (text.error().missing()) return std::vector<SessionEntry>{};
    return fail(exit_code::kUnexpected, "reading " + text.error().message);
  }
  if (!is_valid_utf8(*text)) return fail(exit_code::kUnexpected, "reading " + path.string() + ": stream did not contain valid UTF-8");
  auto value = records::parse_json_strict(*text);
  if (!value) return fail(invalid(path, value.error().placed()));
  auto listed = records::read_record(*value, read_listed);
  if (!listed) return fail(invalid(path, listed.error().placed()));
  return std::move(*listed);
}

std::expected<void, CommandError> save_sessions(const fs::path& path, const std::vector<SessionEntry>& entries) {
  nlohmann::ordered_json listed;
  listed["sessions"] = nlohmann::ordered_json::array();
  for (const auto& entry : entries) listed["sessions"].push_back(session_entry_json(entry));
  // Replaced whole, so that a reader never sees half a list; a linked file keeps its link and
  // the person's own file behind it gets the list.
  auto written = replace_person_file(path, listed.dump(2) + "\n");
  if (!written) return std::unexpected(writing_failure(path, written.error()));
  return {};
}

std::expected<bool, CommandError> upsert_session(const fs::path& path, const SessionEntry& entry) {
  TAVREL_TRY_VOID(check_storable(entry));
  return change_sessions(path, [&](std::vector<SessionEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& e) { return e.name == entry.name; });
    if (it == entries.end()) {
      entries.push_back(entry);
      return true;
    }
    if (*it == entry) return false;
    *it = entry;
    return true;
  });
}

std::expected<bool, CommandError> remove_session(const fs::path& path, std::string_view name) {
  return change_sessions(path, [&](std::vector<SessionEntry>& entries) {
    return std::erase_if(entries, [&](const SessionEntry& e) { return e.name == name; }) > 0;
  });
}

}  // namespace tavrel
