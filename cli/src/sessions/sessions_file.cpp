#include "cli/src/sessions/sessions.hpp"

#include <fstream>
#include <system_error>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/read_file.hpp"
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
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(exit_code::kUnexpected, "writing " + path.string() + ": " + ec.message());
  // The person may edit this file by hand; it is rewritten in place, as its owner expects.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << listed.dump(2) << "\n";
  file.close();
  if (!file) return fail(exit_code::kUnexpected, "writing " + path.string() + ": the file could not be written");
  return {};
}

std::expected<bool, CommandError> upsert_session(const fs::path& path, const SessionEntry& entry) {
  auto entries = TAVREL_TRY(load_sessions(path));
  auto it = std::find_if(entries.begin(), entries.end(), [&](const SessionEntry& e) { return e.name == entry.name; });
  if (it != entries.end()) {
    if (*it == entry) return false;
    *it = entry;
  } else {
    entries.push_back(entry);
  }
  TAVREL_TRY_VOID(save_sessions(path, entries));
  return true;
}

}  // namespace tavrel
