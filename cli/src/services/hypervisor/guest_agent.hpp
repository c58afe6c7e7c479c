#pragma once
// The QEMU guest agent of a libvirt domain: pings, PowerShell scripts through guest-exec and
// addresses with "virsh qemu-agent-command" on the session, file writes through libvirt's library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel {

/// The longest agent message sent through libvirt. libvirt hands a message to QEMU's agent
/// socket in one write and, after a partial write, writes it again from its start, so a message
/// longer than one write takes (about 182,700 bytes with the usual 212,992-byte send buffer)
/// never arrives; 176 KiB stays under that and admits a full block's write.
inline constexpr std::size_t kAgentMessageBytes = 180224;
/// Bytes of the PC file per agent write: 128 KiB travels as a message of about 174,900 bytes
/// (base64 and the JSON around it), so a 1 MiB piece costs eight writes.
inline constexpr std::uint64_t kAgentWriteBytes = 131072;
static_assert((kAgentWriteBytes + 2) / 3 * 4 + 128 < kAgentMessageBytes, "a write's message fits one socket write");
/// How long one agent message through libvirt's library waits for its answer: a write of one
/// block takes tens of milliseconds, so a silent agent is told from a slow one long before.
inline constexpr std::chrono::seconds kAgentAnswerWait{30};

/// A finished guest process.
struct GuestExecStatus {
  std::int64_t exit_code = -1;
  std::string out;
  std::string err;
  /// Whether the agent kept all the process printed: false when it says it cut a stream at its
  /// bound ("out-truncated" or "err-truncated" anything but false), or when the two come to more
  /// than `kGuestAnswerBytes`. What a cut answer holds is never taken as the process's answer.
  bool whole = true;
};

/// The message on virsh's command line; the trimmed output as JSON, or none.
std::optional<nlohmann::json> guest_agent_command(VmRunner& runner, std::string_view name,
                                                  std::string_view message);
/// The message on virsh's standard input (for long messages); the first output line that begins
/// with "{" as JSON, or none.
std::optional<nlohmann::json> guest_agent_command_via_stdin(VmRunner& runner,
                                                            std::string_view name,
                                                            std::string_view message);
/// Pings the agent once every 10 seconds, minutes times 6 pings and at least one.
VmDone wait_for_guest_agent(VmRunner& runner, std::string_view name, std::uint32_t minutes);
/// The guest-exec message: Invoke-Native and the script as an encoded PowerShell command, with
/// the input as "input-data" when given.
std::string guest_exec_message(std::string_view script, const std::optional<std::string>& input);
/// The exit code and decoded outputs of a finished process, and whether they are whole; none
/// while it runs.
std::optional<GuestExecStatus> parse_guest_exec_status(const nlohmann::json& answer);
/// The member decoded from base64 as UTF-8 (invalid bytes replaced) and cleaned of CLIXML;
/// empty when missing or not base64.
std::string decode_guest_output(const nlohmann::json& object, std::string_view member);
/// Starts the script (5 attempts) and polls it (150 polls), 2 seconds apart; its output.
std::expected<std::string, CommandError> run_guest_exec(VmRunner& runner, std::string_view name,
                                                        std::string_view script,
                                                        const std::optional<std::string>& input);
/// Sends "guest-file-<command>" with the arguments through libvirt's library; the answer's
/// "return" member, or "guest-file-<command> failed in <name>" (with libvirt's reason when the
/// agent did not answer).
std::expected<nlohmann::json, CommandError> guest_file_call(VmRunner& runner,
                                                            std::string_view name,
                                                            std::string_view command,
                                                            const nlohmann::json& args);
/// The "ip-address" texts of the ipv4 entries of a guest-network-get-interfaces answer.
std::vector<std::string> guest_ipv4_addresses(const nlohmann::json& answer);
/// Copies [offset, offset + length) of a PC file into the guest file in `kAgentWriteBytes`
/// writes, all through one connection of libvirt's library, telling `progress` the bytes of the
/// range written after each.
VmDone copy_into_guest_file(VmRunner& runner, std::string_view name,
                            const std::filesystem::path& pc_path, std::string_view guest_path,
                            std::uint64_t offset, std::uint64_t length, const CopyProgress& progress = {});

}  // namespace tavrel
