#include "cli/src/services/hypervisor/guest_agent.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "cli/src/services/hypervisor/script_guard.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/powershell/fleet_agent.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

constexpr int kExecStarts = 5;
constexpr int kExecPolls = 150;

std::optional<nlohmann::json> parse_answer(std::string_view text) {
  auto value = records::parse_json_value(trim_ascii_space(text));
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An unsigned number is an integer too: it is looked at first, so that one past the signed
// range is none instead of wrapping to a negative value.
std::optional<std::int64_t> signed_whole(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::vector<std::string> guest_powershell_args(std::string_view script) {
  return encode_powershell_command(powershell::invoke_native_function() + std::string(script));
}

std::string exec_message(const std::vector<std::string>& args,
                         const std::optional<std::string>& input) {
  nlohmann::json arguments = {{"path", "powershell.exe"}, {"arg", args}, {"capture-output", true}};
  if (input) arguments["input-data"] = base64_encode(*input);
  return dump({{"execute", "guest-exec"}, {"arguments", arguments}});
}

}  // namespace

std::optional<nlohmann::json> guest_agent_command(VmRunner& runner, std::string_view name,
                                                  std::string_view message) {
  auto run = run_virsh(runner, {"qemu-agent-command", std::string(name), std::string(message)});
  if (!run || !run->success) return std::nullopt;
  return parse_answer(run->stdout_text);
}

std::optional<nlohmann::json> guest_agent_command_via_stdin(VmRunner& runner,
                                                            std::string_view name,
                                                            std::string_view message) {
  const std::string line =
      "qemu-agent-command " + std::string(name) + " '" + std::string(message) + "'\n";
  auto run = run_virsh_with_input(runner, {}, line);
  if (!run || !run->success) return std::nullopt;
  for (auto text : text_lines(run->stdout_text)) {
    const auto trimmed = trim_ascii_space(text);
    if (trimmed.starts_with("{")) return parse_answer(trimmed);
  }
  return std::nullopt;
}

VmDone wait_for_guest_agent(VmRunner& runner, std::string_view name, std::uint32_t minutes) {
  const std::uint64_t pings = std::max<std::uint64_t>(1, (std::uint64_t{minutes} * 60 + 9) / 10);
  for (std::uint64_t i = 0; i < pings; ++i) {
    if (i > 0) runner.sleep(10s);
    if (guest_agent_command(runner, name, R"({"execute":"guest-ping"})")) return {};
  }
  const std::string n(name);
  return fail(with_next_hint(
      new_command_error(exit_code::kUnexpected, "the guest agent of " + n + " did not answer in " +
                                                    std::to_string(minutes) + " minutes"),
      "virt-manager or virsh -c qemu:///session console " + n +
          " shows the console; run tavrel vm up --name " + n + " again"));
}

std::string guest_exec_message(std::string_view script, const std::optional<std::string>& input) {
  return exec_message(guest_powershell_args(script), input);
}

std::string decode_guest_output(const nlohmann::json& object, std::string_view name) {
  const auto* value = member(object, name);
  if (!value || !value->is_string()) return {};
  auto bytes = base64_decode(value->get<std::string>());
  if (!bytes) return {};
  return powershell::parse_clixml(utf8_lossy(*bytes));
}

std::optional<GuestExecStatus> parse_guest_exec_status(const nlohmann::json& answer) {
  const auto* ret = member(answer, "return");
  if (!ret) return std::nullopt;
  const auto* exited = member(*ret, "exited");
  if (!exited || !exited->is_boolean() || !exited->get<bool>()) return std::nullopt;
  GuestExecStatus status;
  if (const auto* code = member(*ret, "exitcode")) status.exit_code = signed_whole(*code).value_or(-1);
  status.out = decode_guest_output(*ret, "out-data");
  status.err = decode_guest_output(*ret, "err-data");
  return status;
}

namespace {

// One answer to guest-exec-status: nothing yet (no answer, or the script still runs), the
// finished script's status, or why the wait ends at once.
struct ExecPoll {
  std::optional<GuestExecStatus> status;
  std::optional<std::string> stop;
};

ExecPoll poll_exec_status(VmRunner& runner, std::string_view name, const std::string& message) {
  const std::string about = "the guest agent of " + std::string(name);
  auto run = run_virsh(runner, {"qemu-agent-command", std::string(name), message});
  if (!run) return {};
  if (!run->success) {
    // virsh's words for an agent that answered with an error, rather than not at all.
    if (run->stderr_text.find("unable to execute QEMU agent command") != std::string::npos)
      return {std::nullopt, with_guest_text(about + " refused guest-exec-status", run->stderr_text, 4)};
    return {};
  }
  auto answer = parse_answer(run->stdout_text);
  if (!answer) return {std::nullopt, with_guest_text(about + " answered guest-exec-status with no JSON", run->stdout_text, 4)};
  if (const auto* error = member(*answer, "error")) {
    const auto* desc = member(*error, "desc");
    return {std::nullopt, with_guest_text(about + " refused guest-exec-status",
                                          desc && desc->is_string() ? desc->get<std::string>() : dump(*error), 4)};
  }
  const auto* ret = member(*answer, "return");
  const auto* exited = ret ? member(*ret, "exited") : nullptr;
  if (!exited || !exited->is_boolean()) {
    std::string shown = dump(*answer);
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    return {std::nullopt, with_guest_text(about + " answered guest-exec-status without a true or false \"exited\"", shown)};
  }
  if (!exited->get<bool>()) return {};
  return {parse_guest_exec_status(*answer), std::nullopt};
}

}  // namespace

std::expected<std::string, CommandError> run_guest_exec(VmRunner& runner, std::string_view name,
                                                        std::string_view script,
                                                        const std::optional<std::string>& input) {
  const auto args = guest_powershell_args(script);
  // The agent hands the arguments to powershell.exe as one command line, which Windows cuts.
  if (auto refused = refuse_long_powershell("a guest script",
                                            powershell_command_line("powershell.exe", args)))
    return std::unexpected(std::move(*refused));
  const std::string message = exec_message(args, input);
  const std::string n(name);
  std::optional<std::int64_t> pid;
  for (int attempt = 0; attempt < kExecStarts && !pid; ++attempt) {
    if (attempt > 0) runner.sleep(2s);
    auto answer = input ? guest_agent_command_via_stdin(runner, name, message)
                        : guest_agent_command(runner, name, message);
    if (!answer) continue;
    const auto* ret = member(*answer, "return");
    const auto* value = ret ? member(*ret, "pid") : nullptr;
    if (value) {
      auto number = signed_whole(*value);
      if (number && *number >= 0) pid = number;
    }
  }
  if (!pid) return fail(exit_code::kUnexpected, "guest-exec failed in " + n);
  const std::string poll =
      R"({"execute":"guest-exec-status","arguments":{"pid":)" + std::to_string(*pid) + "}}";
  for (int i = 0; i < kExecPolls; ++i) {
    if (i > 0) runner.sleep(2s);
    auto polled = poll_exec_status(runner, name, poll);
    if (polled.stop) return fail(exit_code::kUnexpected, *polled.stop);
    auto& status = polled.status;
    if (!status) continue;
    if (status->exit_code == 0) return status->out;
    return fail(exit_code::kUnexpected,
                with_guest_text("the script failed in " + n + " (exit " + std::to_string(status->exit_code) + ")",
                                status->err + "\n" + status->out));
  }
  return fail(exit_code::kUnexpected, "the script did not finish in " + n);
}

namespace {

// A guest-file message as it travels between single quotes on virsh's shell line.
std::string file_message(std::string_view command, const nlohmann::json& args) {
  std::string message = dump({{"execute", "guest-file-" + std::string(command)}, {"arguments", args}});
  std::string escaped;
  for (char c : message) {
    if (c == '\'') escaped += "\\u0027";
    else escaped.push_back(c);
  }
  return escaped;
}

std::expected<nlohmann::json, CommandError> file_answer(const std::optional<nlohmann::json>& answer,
                                                        std::string_view name, std::string_view command) {
  if (answer) {
    if (const auto* ret = member(*answer, "return")) return *ret;
  }
  return fail(exit_code::kUnexpected, "guest-file-" + std::string(command) + " failed in " + std::string(name));
}

// A prompt virsh's shell may put before a line of its output.
std::string_view without_prompts(std::string_view line) {
  for (;;) {
    line = trim_ascii_space(line);
    if (line.starts_with("virsh #")) line.remove_prefix(7);
    else if (line.starts_with("virsh >")) line.remove_prefix(7);
    else return line;
  }
}

// The longest output line of virsh's shell that is read: an agent's answer to a file command is
// a few dozen bytes, but a shell that echoes what it reads repeats a whole write, its block's
// base64 and all.
constexpr std::size_t kShellLineBytes = kAgentWriteBytes / 3 * 4 + (1 << 20);

// virsh's shell held open for the agent messages of one operation: each message is followed by
// an echo of a numbered mark, so a command that failed (its error goes to standard error) still
// ends its answer. Once the shell is gone (it ended, or hung past the runner's limit on a wait)
// every message has no answer until `start_again`.
class AgentShell {
 public:
  AgentShell(VmRunner& runner, std::string_view name)
      : runner_(runner), dialogue_(start_virsh_shell(runner)), name_(name) {}

  // A fresh shell in place of one that is gone.
  void start_again() {
    if (!dialogue_) dialogue_ = start_virsh_shell(runner_);
  }

  std::optional<nlohmann::json> send(std::string_view message) {
    return send([&](std::string& line) { line += message; });
  }

  // Sends the message that `compose` appends to the shell's line, and reads its answer.
  std::optional<nlohmann::json> send(const std::function<void(std::string& line)>& compose) {
    this->compose(compose);
    if (!post()) return std::nullopt;
    return answer();
  }

  // Builds the next message's line while the one posted before may still be on its way. The
  // line is one buffer for every message, so that a copy's blocks cost no fresh memory each.
  void compose(const std::function<void(std::string& line)>& compose) {
    line_.assign("qemu-agent-command ").append(name_).append(" '");
    compose(line_);
    line_.append("'\necho ").append(mark(sent_ + 1)).append("\n");
  }

  // Sends the composed line; its answer is read by `answer`. An answer still owed is read (and
  // dropped) first, so that every answer is matched to its own message.
  bool post() {
    if (owed_) (void)answer();
    if (!dialogue_) return false;
    ++sent_;
    if (!dialogue_->send(line_)) return gone(), false;
    owed_ = true;
    return true;
  }

  // The answer to the message posted last.
  std::optional<nlohmann::json> answer() {
    if (!owed_ || !dialogue_) return std::nullopt;
    owed_ = false;
    const std::string awaited = mark(sent_);
    std::optional<nlohmann::json> answer;
    for (;;) {
      auto line = dialogue_->read_line(kShellLineBytes);
      if (!line) return gone();
      const std::string_view text = without_prompts(*line);
      if (text == awaited) return answer;
      // The first answer counts; a shell that echoes what it reads shows the command first,
      // which does not begin with a brace.
      if (!answer && text.starts_with("{")) answer = parse_answer(text);
    }
  }

 private:
  static std::string mark(std::uint64_t n) { return "tavrel-answered-" + std::to_string(n); }

  std::optional<nlohmann::json> gone() {
    dialogue_.reset();
    owed_ = false;
    return std::nullopt;
  }

  VmRunner& runner_;
  std::unique_ptr<ChildDialogue> dialogue_;
  std::string name_;
  std::uint64_t sent_ = 0;
  bool owed_ = false;
  std::string line_;
};

std::expected<nlohmann::json, CommandError> shell_file_call(AgentShell& shell, std::string_view name,
                                                            std::string_view command, const nlohmann::json& args) {
  return file_answer(shell.send(file_message(command, args)), name, command);
}

// Composes a write's message, as `file_message` would make it but without building and escaping
// a JSON value around the block: base64 holds no quote, and the keys stand in their sorted order.
void compose_write(AgentShell& shell, std::uint64_t handle, std::string_view block) {
  shell.compose([&](std::string& line) {
    line += R"({"arguments":{"buf-b64":")";
    append_base64(line, block);
    line += R"(","handle":)" + std::to_string(handle) + R"(},"execute":"guest-file-write"})";
  });
}

}  // namespace

std::expected<nlohmann::json, CommandError> guest_file_call(VmRunner& runner,
                                                            std::string_view name,
                                                            std::string_view command,
                                                            const nlohmann::json& args) {
  return file_answer(guest_agent_command_via_stdin(runner, name, file_message(command, args)), name, command);
}

std::vector<std::string> guest_ipv4_addresses(const nlohmann::json& answer) {
  std::vector<std::string> out;
  const auto* ret = member(answer, "return");
  if (!ret || !ret->is_array()) return out;
  for (const auto& interface : *ret) {
    const auto* addresses = member(interface, "ip-addresses");
    if (!addresses || !addresses->is_array()) continue;
    for (const auto& entry : *addresses) {
      const auto* type = member(entry, "ip-address-type");
      const auto* address = member(entry, "ip-address");
      if (type && type->is_string() && *type == "ipv4" && address && address->is_string())
        out.push_back(address->get<std::string>());
    }
  }
  return out;
}

namespace {

CommandError local_read_error(std::string why) {
  return new_command_error(exit_code::kUnexpected, "cannot read the local backup: " + why);
}

// Writes the range through an open guest handle, each block's count checked before the next
// is sent, so the guest file never holds a byte past one that failed; the caller closes it in
// every case. The next block is read and encoded while the guest takes the one before.
VmDone write_range(AgentShell& shell, std::string_view name, std::ifstream& file, std::uint64_t handle,
                   std::uint64_t offset, std::uint64_t length, const CopyProgress& progress) {
  if (offset != 0) {
    auto seek = TAVREL_TRY(shell_file_call(shell, name, "seek", {{"handle", handle}, {"offset", 0}, {"whence", 2}}));
    const auto* position = member(seek, "position");
    const auto at = position ? signed_whole(*position) : std::nullopt;
    if (!at || *at < 0 || static_cast<std::uint64_t>(*at) != offset)
      return fail(exit_code::kUnexpected, "the backup's size in the VM changed during the copy");
  }
  std::string block;
  std::uint64_t unsent = length;
  std::uint64_t in_flight = 0;  // the bytes of the block the guest has not answered yet
  while (unsent > 0 || in_flight > 0) {
    const auto size = std::min(unsent, kAgentWriteBytes);
    std::optional<CommandError> unread;
    if (size > 0) {
      block.resize(size);
      errno = 0;
      file.read(block.data(), static_cast<std::streamsize>(size));
      if (static_cast<std::uint64_t>(file.gcount()) != size)
        unread = local_read_error(errno != 0 ? std::strerror(errno) : "the file ended before the piece did");
      else
        compose_write(shell, handle, block);
    }
    if (in_flight > 0) {
      auto written = TAVREL_TRY(file_answer(shell.answer(), name, "write"));
      const auto* count = member(written, "count");
      const auto n = count ? signed_whole(*count) : std::nullopt;
      if (!n || *n < 0 || static_cast<std::uint64_t>(*n) != in_flight)
        return fail(exit_code::kUnexpected, "incomplete backup write in the VM");
      in_flight = 0;
      if (progress) progress(length - unsent);
    }
    if (unread) return fail(std::move(*unread));
    if (size == 0) continue;
    if (!shell.post()) return fail(file_answer(std::nullopt, name, "write").error());
    in_flight = size;
    unsent -= size;
  }
  return {};
}

}  // namespace

VmDone copy_into_guest_file(VmRunner& runner, std::string_view name,
                            const std::filesystem::path& pc_path, std::string_view guest_path,
                            std::uint64_t offset, std::uint64_t length, const CopyProgress& progress) {
  errno = 0;
  std::ifstream file(pc_path, std::ios::binary);
  if (!file) return fail(local_read_error(errno != 0 ? std::strerror(errno) : "cannot open it"));
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file) return fail(local_read_error("cannot move to byte " + std::to_string(offset)));
  // One shell for the whole range: a program start per message cost far more than its bytes.
  AgentShell shell(runner, name);
  auto opened = TAVREL_TRY(shell_file_call(
      shell, name, "open", {{"path", std::string(guest_path)}, {"mode", offset == 0 ? "wb" : "r+b"}}));
  const auto handle = opened.is_number_unsigned() || (opened.is_number_integer() && opened.get<std::int64_t>() >= 0)
                          ? std::optional<std::uint64_t>(opened.get<std::uint64_t>())
                          : std::nullopt;
  if (!handle) return fail(exit_code::kUnexpected, "invalid guest file handle");
  auto copied = write_range(shell, name, file, *handle, offset, length, progress);
  // A handle left open in the agent can keep the file from the next copy that resumes it.
  shell.start_again();
  auto closed = shell_file_call(shell, name, "close", {{"handle", *handle}});
  if (!copied) return copied;
  if (!closed) return fail(std::move(closed.error()));
  return {};
}

}  // namespace tavrel
