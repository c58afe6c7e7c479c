// The JSON-RPC loop of `tavrel mcp`: one request per input line, one answer per output line, and
// each tool call carried out in this process by the entry's `run`.

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <istream>
#include <string>

#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/records/json_line.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/tool_paths.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/mcp/mcp.hpp"
#include "cli/src/services/errors/error_reports.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kProtocolVersion = "2025-06-18";

json rpc_error(json id, int code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

json rpc_result(json id, json result) {
  return {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

bool is_blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

// One answer as its line: compact, keys sorted, a numeric id written as the request wrote it.
std::string answer_text(const json& answer, const std::optional<std::string>& id_text) {
  if (!id_text) return dump_record(answer);
  std::string text = "{";
  if (auto error = answer.find("error"); error != answer.end()) text += "\"error\":" + dump_record(*error) + ",";
  text += "\"id\":" + *id_text + ",\"jsonrpc\":\"2.0\"";
  if (auto result = answer.find("result"); result != answer.end()) text += ",\"result\":" + dump_record(*result);
  return text + "}";
}

enum class LineRead { kLine, kBlank, kTooLong, kEnd };

// The next line without its "\n" (and a "\r" before it), at most `bound` bytes; the rest of a
// longer one is read past without being held. A line that is not UTF-8 ends the input.
LineRead read_request_line(std::istream& in, records::JsonLine& request, std::size_t bound) {
  std::string line;
  bool too_long = false;
  char piece[64 * 1024];
  LineRead read = LineRead::kLine;
  while (true) {
    in.getline(piece, sizeof piece);
    auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return LineRead::kEnd;
    const bool ended = !in.fail() && !in.eof();  // the "\n" was taken (and counted)
    if (ended) --got;
    if (!too_long && line.size() + got > bound) {
      too_long = true;
      std::string().swap(line);
    }
    if (!too_long) line.append(piece, got);
    if (ended) {
      read = too_long ? LineRead::kTooLong : LineRead::kLine;
      break;
    }
    if (in.eof()) {
      if (too_long) return LineRead::kTooLong;
      if (line.empty()) return LineRead::kEnd;
      break;  // a last line without "\n" counts
    }
    in.clear();  // the piece was full: the line goes on
  }
  if (read == LineRead::kTooLong) return read;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return LineRead::kEnd;
  if (is_blank(line)) return LineRead::kBlank;
  request = records::JsonLine(std::move(line));
  return LineRead::kLine;
}

// The running executable and its time when the session started; a different time later means
// that a newer copy was installed under the running one.
class ExecutableWatch {
 public:
  explicit ExecutableWatch(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
    if (path_) started_ = modified();
  }

  // The warning text when the executable changed since the start, else none.
  std::optional<std::string> message() const {
    if (!path_ || !started_) return std::nullopt;
    auto now = modified();
    if (!now || *now == *started_) return std::nullopt;
    return "a newer tavrel was installed at " + path_->string() + " after this MCP server started (it still runs " +
           std::string(build_identity().version) +
           "): restart the tavrel MCP server to use it (Claude Code: /mcp, then Reconnect)";
  }

  bool warned = false;

 private:
  std::optional<std::filesystem::file_time_type> modified() const {
    std::error_code ec;
    auto time = std::filesystem::last_write_time(*path_, ec);
    if (ec) return std::nullopt;
    return time;
  }

  std::optional<std::filesystem::path> path_;
  std::optional<std::filesystem::file_time_type> started_;
};

json initialize_result(McpProfile profile) {
  return {{"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"instructions", mcp_instructions(profile)},
          {"protocolVersion", kProtocolVersion},
          {"serverInfo", {{"name", "tavrel"}, {"version", build_identity().version}}}};
}

json tools_list_result(McpProfile profile) {
  json tools = json::array();
  for (const auto& tool : profile_tool_list(profile)) tools.push_back(tool_list_entry(tool));
  return {{"tools", std::move(tools)}};
}

std::string call_request_id(const Env& env) {
  if (auto id = env.get("TAVREL_REQUEST_ID"); id && is_acceptable_request_id(*id)) return std::string(*id);
  return new_request_id();
}

// Runs the command line and takes its result record; a throw inside the command is the server's
// failure record, so that the session goes on.
json run_tool_command(McpSession& session, const std::vector<std::string>& line) {
  StringWriter out;
  StringWriter err;
  int code = 1;
  try {
    RequestScope scope(call_request_id(session.env));
    code = session.run(line, out, err);
  } catch (const std::exception& e) {
    capture_crash(std::current_exception());
    return tool_failure_record(1, std::string("internal error: ") + e.what(), "tavrel describe --json");
  }
  if (auto record = find_result_line(utf8_lossy(out.text()))) return std::move(*record);
  return tool_failure_record(code == 0 ? 1 : code, "the command printed no result", "tavrel describe --json");
}

// The path arguments of a call and the program's folders they were judged against.
struct JudgedPaths {
  std::vector<NamedToolPath> named;
  std::vector<ResolvedPlace> folders;
};

// The call's path arguments, or the refusal of the first that lies in the program's own folders:
// a tool call reaches none of the program's files (the session among them). The folders are
// looked up (their links resolved) only for a call that names a path: one that names none has
// nothing to judge, now or when the command opens a file.
std::expected<JudgedPaths, CommandError> tool_paths_of(const McpSession& session, const ToolDefinition& tool,
                                                       const json& arguments) {
  JudgedPaths judged;
  auto given = tool_call_paths(tool, arguments);
  if (given.empty()) return judged;
  judged.folders = program_folders(session.env);
  for (auto& [argument, value] : given) {
    NamedToolPath path{std::move(argument), std::move(value)};
    if (auto refused = tool_path_refusal(tool.name, path, judged.folders)) return std::unexpected(std::move(*refused));
    judged.named.push_back(std::move(path));
  }
  return judged;
}

// The answer of a `tools/call` request.
json tools_call(McpSession& session, const json& id, const json& request) {
  const json* params = records::member_at(request, "params");
  const json* name = params != nullptr ? records::member_at(*params, "name") : nullptr;
  if (name == nullptr || !name->is_string()) return rpc_error(id, -32602, "params.name is required");
  // The arguments are read where the request holds them: a copy would cost as much again.
  static const json kNoArguments = json::object();
  const json* given = records::member_at(*params, "arguments");
  if (given == nullptr || given->is_null()) given = &kNoArguments;
  if (!given->is_object()) return rpc_error(id, -32602, "params.arguments must be an object");
  const json& arguments = *given;
  const std::string tool_name = name->get<std::string>();
  const auto started = std::chrono::steady_clock::now();

  const std::optional<ToolDefinition> tool = find_tool(tool_name);

  json record;
  bool refused = true;
  if (!tool) {
    record = tool_failure_record(2, "", "");
  } else if (!tool_in_profile(session.config.profile, tool_name)) {
    record = profile_refusal(tool_name, session.config.profile);
  } else if (auto line = tool_call_arguments(*tool, arguments); !line) {
    record = tool_failure_record(2, line.error(), "tools/list gives each tool's inputSchema");
  } else if (auto paths = tool_paths_of(session, *tool, arguments); !paths) {
    record = tool_failure_record(2, paths.error().message, paths.error().next.value_or(""));
  } else {
    refused = false;
    // The command's own opening of each named file is judged again, where it opens it.
    const ToolCallPaths running(tool_name, std::move(paths->folders), std::move(paths->named));
    record = run_tool_command(session, *line);
    redact_tool_result(tool_name, arguments, record);
  }

  if (session.config.trace_path) {
    const auto now = session.now_unix ? session.now_unix() : 0;
    append_mcp_trace(*session.config.trace_path,
                     mcp_trace_line(session.config.profile, tool_name, arguments,
                                    std::chrono::steady_clock::now() - started, record, now, refused,
                                    tool.has_value()));
  }
  if (!tool) return rpc_error(id, -32602, "unknown tool " + tool_name);
  const bool ok = record.is_object() && record.contains("ok") && record["ok"] == true;
  return rpc_result(id, {{"content", json::array({{{"text", dump_record(record)}, {"type", "text"}}})},
                         {"isError", !ok}});
}

// The answer to one line, or none when the line asks for none.
std::optional<json> answer_line(McpSession& session, const records::JsonLine& line) {
  // A key given twice is refused: the agent's host may show the person one of its values and
  // the call would run with the other.
  auto parsed = records::read_json_line(line, kMcpMaxRequestValues, records::KeyGivenTwice::kRefused);
  if (!parsed && parsed.error().kind == records::JsonLineError::Kind::kTooManyValues)
    return rpc_error(nullptr, -32600,
                     "the request holds more than " + std::to_string(kMcpMaxRequestValues) + " JSON values");
  if (!parsed) return rpc_error(nullptr, -32700, "parse error: " + parsed.error().detail.placed());
  const json& request = *parsed;
  if (request.is_array()) return rpc_error(nullptr, -32600, "batches are not supported");
  // Only an object can carry an id; without one the message is a notification: nothing is done.
  if (!request.is_object() || !request.contains("id")) return std::nullopt;
  const json& id = request["id"];
  const json* method = records::member_at(request, "method");
  if (method == nullptr || !method->is_string()) return rpc_error(id, -32600, "invalid request");
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "ping") return rpc_result(id, json::object());
  if (name == "initialize") return rpc_result(id, initialize_result(session.config.profile));
  if (name == "tools/list") return rpc_result(id, tools_list_result(session.config.profile));
  if (name == "tools/call") return tools_call(session, id, request);
  return rpc_error(id, -32601, "method not found: " + name);
}

}  // namespace

void redact_tool_result(std::string_view tool, const json& arguments, json& record) {
  if (!record.is_object()) return;
  auto data = record.find("data");
  const bool ok = record.contains("ok") && record["ok"] == true;
  if (tool == "admin_invite") {
    if (data == record.end() || !data->is_object()) return;
    static const char* const kKept[] = {"dry_run", "expires_at", "failures", "groups", "invite_sent", "next",
                                        "operation", "project", "result", "role", "would"};
    static const char* const kKeptOnFailure[] = {"code", "next"};
    json kept = json::object();
    auto keep = [&](const char* key) {
      if (auto it = data->find(key); it != data->end()) kept[key] = *it;
    };
    if (ok)
      for (auto key : kKept) keep(key);
    else
      for (auto key : kKeptOnFailure) keep(key);
    *data = std::move(kept);
  } else if (tool == "admin_users_create" || tool == "admin_users_reset_password") {
    if (data != record.end() && data->is_object()) data->erase("temporary_password");
  } else if (tool == "try_remove") {
    const json* id = records::member_at(arguments, "id");
    if (ok && id != nullptr && id->is_string()) record["data"] = {{"id", *id}, {"removed", true}};
  }
}

void run_mcp_server(McpSession& session) {
  ExecutableWatch watch(session.executable);
  records::JsonLine line;
  while (true) {
    const LineRead read = read_request_line(session.in, line, kMcpMaxLineBytes);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kBlank) continue;
    std::optional<json> answer;
    if (read == LineRead::kTooLong) {
      answer = rpc_error(nullptr, -32600, "the request line is longer than 16 MiB");
    } else {
      answer = answer_line(session, line);
    }
    if (!answer) continue;
    std::optional<std::string> id_text;
    if (auto id = answer->find("id"); id != answer->end() && id->is_number_float() && read == LineRead::kLine)
      id_text = records::written_float_member(line, "id");
    if (auto message = watch.message()) {
      if (!watch.warned) {
        watch.warned = true;
        session.err.write("tavrel mcp: " + *message + "\n");
        session.err.flush();
      }
      if (auto result = answer->find("result"); result != answer->end() && result->is_object()) {
        if (auto content = result->find("content"); content != result->end() && content->is_array())
          content->push_back({{"text", "warning: " + *message}, {"type", "text"}});
      }
    }
    session.out.write(answer_text(*answer, id_text) + "\n");
    session.out.flush();
    // Nobody reads the answers any more: the requests still queued are not carried out.
    if (session.out.failed()) break;
  }
}

}  // namespace tavrel
