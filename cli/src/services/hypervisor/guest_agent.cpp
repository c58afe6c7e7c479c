#include "cli/src/services/hypervisor/guest_agent.hpp"

#include <cerrno>
#include <cstring>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "cli/src/services/hypervisor/script_guard.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/person_file.hpp"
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
          " shows the console; run " + shown_command({"tavrel", "vm", "up", "--name", n}) + " again"));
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
  // The agent keeps so much of each stream and flags the rest as dropped: a stream is whole only
  // where its flag is missing or the plain false.
  const auto kept_all = [&ret](std::string_view flag) {
    const auto* cut = member(*ret, flag);
    return !cut || (cut->is_boolean() && !cut->get<bool>());
  };
  // guest-text-ok: the sizes alone, no word of what the guest printed
  status.whole = kept_all("out-truncated") && kept_all("err-truncated") &&
                 status.out.size() + status.err.size() <= kGuestAnswerBytes;
  return status;
}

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
  // libvirt hands a message to the agent in one write; a longer one never arrives.
  if (message.size() > kAgentMessageBytes)
    return fail(exit_code::kUnexpected, "a guest script's input is too long for the guest agent of " + n + ": " +
                                            std::to_string(message.size()) + " bytes, at most " +
                                            std::to_string(kAgentMessageBytes));
  std::optional<std::int64_t> pid;
  for (int attempt = 0; attempt < kExecStarts && !pid; ++attempt) {
    if (attempt > 0) runner.sleep(2s);
    auto answer = input ? guest_agent_command_via_stdin(runner, name, message)
                        : guest_agent_command(runner, name, message);
    if (!answer) continue;
    const auto* ret = member(*answer, "return");
    const auto* value = ret ? member(*ret, "pid") : nullptr;
    // Any whole number the agent gives is its process: starting again would run the script twice.
    if (value) pid = signed_whole(*value);
  }
  if (!pid) return fail(exit_code::kUnexpected, "guest-exec failed in " + n);
  const std::string poll =
      R"({"execute":"guest-exec-status","arguments":{"pid":)" + std::to_string(*pid) + "}}";
  for (int i = 0; i < kExecPolls; ++i) {
    if (i > 0) runner.sleep(2s);
    // No answer, an answer that does not read, or one whose "exited" is not the flag true: the
    // script is not known to have ended, so it is asked again until the last poll.
    auto answer = guest_agent_command(runner, name, poll);
    if (!answer) continue;
    auto status = parse_guest_exec_status(*answer);
    if (!status) continue;
    // The script has ended and nothing was stopped, but an answer the agent cut is no answer.
    if (!status->whole) return fail(exit_code::kUnexpected, guest_answer_too_long(n, GuestAnswerCut::kAfterItEnded));
    if (status->exit_code == 0) return status->out;
    return fail(exit_code::kUnexpected,
                with_guest_text("the script failed in " + n + " (exit " + std::to_string(status->exit_code) + ")",
                                status->err + "\n" + status->out));
  }
  return fail(exit_code::kUnexpected, "the script did not finish in " + n);
}

namespace {

// A guest-file message, its single quotes written as JSON escapes: it once travelled between
// single quotes on virsh's shell line, and a quote still reaches the agent as the same text.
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

// One domain's guest agent through libvirt's library, for the messages of one operation. A
// message over `kAgentMessageBytes` is refused before it is sent; one without an answer within
// `kAgentAnswerWait` is libvirt's reason, which the caller words with the VM's name.
class LinkedAgent {
 public:
  LinkedAgent(VmRunner& runner, std::string_view name) {
    auto opened = runner.open_guest_agent(kLibvirtSession, name);
    if (opened) link_ = std::move(*opened);
    else reason_ = std::move(opened.error());
  }

  // The answer as JSON, or the reason there is none.
  std::expected<nlohmann::json, std::string> send(std::string_view message) {
    if (!link_) return std::unexpected(reason_);
    if (message.size() > kAgentMessageBytes)
      return std::unexpected("a message of " + std::to_string(message.size()) + " bytes is over the " +
                             std::to_string(kAgentMessageBytes) + " one write to the agent takes");
    auto text = link_->command(message, kAgentAnswerWait);
    if (!text) return std::unexpected(std::move(text.error()));
    auto answer = parse_answer(*text);
    if (!answer) return std::unexpected("the agent's answer is not JSON");
    return std::move(*answer);
  }

 private:
  std::unique_ptr<GuestAgentLink> link_;
  std::string reason_;
};

std::expected<nlohmann::json, CommandError> linked_file_call(LinkedAgent& agent, std::string_view name,
                                                             std::string_view command, const nlohmann::json& args) {
  auto answer = agent.send(file_message(command, args));
  if (answer) return file_answer(*answer, name, command);
  // libvirt's reason carries the agent's own words (a guest path it echoes among them).
  return fail(exit_code::kUnexpected,
              with_guest_text("guest-file-" + std::string(command) + " failed in " + std::string(name), answer.error()));
}

// A write's message, as `linked_file_call` would make it but without building a JSON value around
// the block: base64 holds nothing JSON escapes, and the keys stand in their sorted order.
void compose_write(std::string& message, std::uint64_t handle, std::string_view block) {
  message.assign(R"({"arguments":{"buf-b64":")");
  append_base64(message, block);
  message += R"(","handle":)" + std::to_string(handle) + R"(},"execute":"guest-file-write"})";
}

}  // namespace

std::expected<nlohmann::json, CommandError> guest_file_call(VmRunner& runner,
                                                            std::string_view name,
                                                            std::string_view command,
                                                            const nlohmann::json& args) {
  LinkedAgent agent(runner, name);
  return linked_file_call(agent, name, command, args);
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


// Writes the range through an open guest handle, each block's count checked before the next
// is sent, so the guest file never holds a byte past one that failed; the caller closes it in
// every case.
VmDone write_range(LinkedAgent& agent, std::string_view name, const ReadOnlyFile& file, std::uint64_t handle,
                   std::uint64_t offset, std::uint64_t length, const CopyProgress& progress) {
  if (offset != 0) {
    auto seek = TAVREL_TRY(linked_file_call(agent, name, "seek", {{"handle", handle}, {"offset", 0}, {"whence", 2}}));
    const auto* position = member(seek, "position");
    const auto at = position ? signed_whole(*position) : std::nullopt;
    if (!at || *at < 0 || static_cast<std::uint64_t>(*at) != offset)
      return fail(exit_code::kUnexpected, "the backup's size in the VM changed during the copy");
  }
  std::string block;
  std::string message;
  for (std::uint64_t done = 0; done < length;) {
    const auto size = std::min(length - done, kAgentWriteBytes);
    block.resize(size);
    errno = 0;
    if (!file.read_at(offset + done, size, block.data()))
      return fail(make_backup_read_error(errno != 0 ? std::strerror(errno) : "failed to fill whole buffer"));
    compose_write(message, handle, block);
    auto answer = agent.send(message);
    if (!answer)
      return fail(exit_code::kUnexpected, with_guest_text("guest-file-write failed in " + std::string(name), answer.error()));
    auto written = TAVREL_TRY(file_answer(*answer, name, "write"));
    const auto* count = member(written, "count");
    const auto n = count ? signed_whole(*count) : std::nullopt;
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) != size)
      return fail(exit_code::kUnexpected, "incomplete backup write in the VM");
    done += size;
    if (progress) progress(done);
  }
  return {};
}

}  // namespace

VmDone copy_into_guest_file(VmRunner& runner, std::string_view name,
                            const std::filesystem::path& pc_path, std::string_view guest_path,
                            std::uint64_t offset, std::uint64_t length, const CopyProgress& progress) {
  // The person's backup: a FIFO or a device in its place is refused before anything waits on it.
  auto local = open_person_file(pc_path);
  if (!local) return fail(make_backup_read_error(local.error().message));
  const ReadOnlyFile& file = *local;
  if (offset > file.size()) return fail(make_backup_read_error("cannot move to byte " + std::to_string(offset)));
  // One connection for the whole range: libvirt's library, not a program per message.
  LinkedAgent agent(runner, name);
  auto opened = TAVREL_TRY(linked_file_call(
      agent, name, "open", {{"path", std::string(guest_path)}, {"mode", offset == 0 ? "wb" : "r+b"}}));
  const auto handle = opened.is_number_unsigned() || (opened.is_number_integer() && opened.get<std::int64_t>() >= 0)
                          ? std::optional<std::uint64_t>(opened.get<std::uint64_t>())
                          : std::nullopt;
  if (!handle) return fail(exit_code::kUnexpected, "invalid guest file handle");
  auto copied = write_range(agent, name, file, *handle, offset, length, progress);
  // A handle left open in the agent can keep the file from the next copy that resumes it.
  auto closed = linked_file_call(agent, name, "close", {{"handle", *handle}});
  if (!copied) return copied;
  if (!closed) return fail(std::move(closed.error()));
  return {};
}

}  // namespace tavrel
