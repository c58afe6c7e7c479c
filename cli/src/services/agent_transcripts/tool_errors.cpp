#include "cli/src/services/agent_transcripts/tool_errors.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/agent_transcripts/transcript_files.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transcripts::member_at;

struct Transcript {
  std::string agent;
  std::uint64_t modified = 0;
  AgentFile file;
};

struct Failure {
  std::string id, tool, error;
};

std::string text_of(const json* value) { return value != nullptr && value->is_string() ? value->get<std::string>() : ""; }

std::vector<Transcript> recent_transcripts(const Env& env, std::uint64_t since, const AgentLineSkipped& passed) {
  std::vector<Transcript> found;
  // Every run's HOME as well as the loop's: an author or a reviewer writes under its own.
  const TranscriptPlaces places = TranscriptPlaces::of_every_run(env);
  for (const TranscriptPlace& claude : places.claude_places())
    for (AgentFile& file : claude.every_claude_transcript(passed))
      found.push_back({"claude", file.written_at().value_or(0), std::move(file)});
  for (AgentFile& file : places.codex_rollouts(passed)) found.push_back({"codex", file.written_at().value_or(0), std::move(file)});
  std::erase_if(found, [&](const Transcript& t) { return t.modified < since; });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  if (found.size() > kToolErrorFiles) found.erase(found.begin() + kToolErrorFiles, found.end());
  return found;
}

std::optional<Failure> claude_failure(const json& element, std::map<std::string, std::string>& calls) {
  const json* type = member_at(element, {"type"});
  if (type == nullptr) return std::nullopt;
  if (*type == "tool_use") {
    const json* id = member_at(element, {"id"});
    const json* name = member_at(element, {"name"});
    if (id != nullptr && id->is_string() && name != nullptr && name->is_string()) calls[id->get<std::string>()] = name->get<std::string>();
    return std::nullopt;
  }
  if (*type != "tool_result") return std::nullopt;
  const json* is_error = member_at(element, {"is_error"});
  if (is_error == nullptr || *is_error != true) return std::nullopt;
  Failure failure;
  failure.id = text_of(member_at(element, {"tool_use_id"}));
  if (const json* content = member_at(element, {"content"}); content != nullptr && content->is_string()) {
    failure.error = content->get<std::string>();
  } else if (content != nullptr && content->is_array()) {
    for (const json& piece : *content)
      if (const json* text = member_at(piece, {"text"}); text != nullptr && text->is_string())
        failure.error += (failure.error.empty() ? "" : " ") + text->get<std::string>();
  }
  if (auto name = calls.find(failure.id); name != calls.end()) failure.tool = name->second;
  return failure;
}

std::optional<Failure> codex_failure(const json& record, std::map<std::string, std::string>& calls) {
  const json* payload = member_at(record, {"payload"});
  if (payload == nullptr) return std::nullopt;
  const std::string id = text_of(member_at(*payload, {"call_id"}));
  const json* type = member_at(*payload, {"type"});
  if (type != nullptr && *type == "function_call") {
    if (const json* name = member_at(*payload, {"name"}); name != nullptr && name->is_string()) calls[id] = name->get<std::string>();
    return std::nullopt;
  }
  if (type == nullptr || *type != "function_call_output") return std::nullopt;
  const std::string output = text_of(member_at(*payload, {"output"}));
  Failure failure{id, "", ""};
  // The output is the agent's text too: its values within the same budget as the line's.
  if (const auto parsed = agent_line_json(output)) {
    const json* code = member_at(*parsed, {"metadata", "exit_code"});
    if (code == nullptr || !code->is_number_integer() || code->get<std::int64_t>() == 0) return std::nullopt;
    failure.error = text_of(member_at(*parsed, {"output"}));
  } else {
    std::string lowered = output;
    for (char& c : lowered) c = ascii_lower(c);
    if (!lowered.starts_with("unsupported call") && !lowered.starts_with("failed to parse function arguments"))
      return std::nullopt;
    failure.error = output;
  }
  if (auto name = calls.find(id); name != calls.end()) failure.tool = name->second;
  return failure;
}

// A tool name is kept only when it cannot carry a secret or a stray text.
std::string tool_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return "unknown";
  std::string piece;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '_';
    if (c == '_' || c == '.' || c == ':' || c == '-') {
      if (looks_like_secret(piece)) return "unknown";
      piece.clear();
    } else if (is_ascii_alnum(c)) {
      piece += c;
    } else {
      return "unknown";
    }
  }
  return name;
}

struct Tally {
  std::string excerpt;
  std::uint64_t count = 0;
};

// The file's first kToolErrorFileBytes bytes, within what the run may read in all: one endless
// line costs no more than that.
void read_transcript(const Transcript& file, std::map<std::tuple<std::string, std::string, std::string>, Tally>& table,
                     TranscriptBudget& budget, const AgentLineSkipped& skipped) {
  AgentFileLines lines(file.file, skipped, AgentFileSpan::within(budget));
  if (!lines.is_open()) return;
  std::map<std::string, std::string> calls;
  std::set<std::string> seen;
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    if (!is_valid_utf8(line)) return;
    if (line.find("tool_use") == std::string_view::npos && line.find("tool_result") == std::string_view::npos &&
        line.find("function_call") == std::string_view::npos)
      continue;
    const auto parsed = agent_line_json(line);
    if (!parsed) continue;
    const json& record = *parsed;
    std::vector<Failure> failures;
    if (file.agent == "claude") {
      if (const json* content = member_at(record, {"message", "content"}); content != nullptr && content->is_array())
        for (const json& element : *content)
          if (element.is_object())
            if (auto failure = claude_failure(element, calls)) failures.push_back(std::move(*failure));
    } else if (auto failure = codex_failure(record, calls)) {
      failures.push_back(std::move(*failure));
    }
    for (Failure& failure : failures) {
      const std::string id = failure.id.empty() ? "line:" + sha256_hex(line) : "id:" + failure.id;
      if (!seen.insert(id).second) continue;
      const std::string tool = tool_name(failure.tool);
      const std::string excerpt = mask_secret_arguments(failure.error);
      if (excerpt.empty()) continue;
      const std::string signature = sha256_hex(file.agent + "\n" + tool + "\n" + excerpt).substr(0, 16);
      const auto key = std::make_tuple(tool, file.agent, signature);
      if (auto it = table.find(key); it != table.end()) {
        ++it->second.count;
      } else if (table.size() < kToolErrorSignatures) {
        table.emplace(key, Tally{excerpt, 1});
      }
    }
  }
}

}  // namespace

std::vector<json> collect_tool_errors(const Env& env, std::uint64_t window_seconds, std::uint64_t now,
                                      const AgentLineSkipped& skipped) {
  std::map<std::tuple<std::string, std::string, std::string>, Tally> table;
  TranscriptBudget budget(kAgentPassBytes, kToolErrorFileBytes);
  for (const Transcript& file : recent_transcripts(env, now > window_seconds ? now - window_seconds : 0, skipped))
    read_transcript(file, table, budget, skipped);
  std::vector<json> events;
  for (const auto& [key, tally] : table)
    events.push_back({{"kind", "tool_error"}, {"agent", std::get<1>(key)}, {"tool", std::get<0>(key)},
                      {"signature", std::get<2>(key)}, {"excerpt", tally.excerpt}, {"count", tally.count}});
  std::stable_sort(events.begin(), events.end(), [](const json& a, const json& b) {
    if (a["count"] != b["count"]) return a["count"].get<std::uint64_t>() > b["count"].get<std::uint64_t>();
    return std::tie(a["agent"].get_ref<const std::string&>(), a["tool"].get_ref<const std::string&>(),
                    a["signature"].get_ref<const std::string&>()) <
           std::tie(b["agent"].get_ref<const std::string&>(), b["tool"].get_ref<const std::string&>(),
                    b["signature"].get_ref<const std::string&>());
  });
  if (events.size() > kToolErrorEvents) events.resize(kToolErrorEvents);
  return events;
}

}  // namespace tavrel
