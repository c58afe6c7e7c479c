#pragma once
// The PowerShell scripts through which the Hyper-V host works, and the readers of what they
// print. Pure text in, text out: every value is inserted as a single-quoted literal and no
// secret ever stands in a script (secrets travel on standard input).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel::hyperv {

/// The MAC address of the host-only adapter as Hyper-V writes it.
inline constexpr std::string_view kHostonlyMac = "00155D524E10";
/// Seconds `remove_vm` waits for a turn-off before it stops the worker process, and again after.
inline constexpr int kRemoveTimeoutSeconds = 15;
/// Bytes of the PC file per PowerShell Direct session of a copy into the guest.
inline constexpr std::uint64_t kCopyChunkBytes = 134217728;
/// Bytes per PowerShell Direct call of a copy.
inline constexpr std::uint64_t kCopyPieceBytes = 4194304;

/// "<whose> admin password holds a line break: PowerShell Direct reads it as one line": the
/// scripts read a password on one line of their input, so one holding a line break is refused.
std::string one_line_refusal(std::string_view whose);

/// The "$cred = ..." line for the credential; "PowerShell Direct needs the VM's admin password"
/// (exit code 6) for none; a password read from the input that holds a line break is refused
/// (exit code 1).
std::expected<std::string, CommandError> admin_credential_line(const GuestCredential& credential);

/// The loop that repeats a PowerShell Direct `call` until the guest answers, at most `minutes`.
std::string guest_wait_block(std::string_view call, std::uint32_t minutes);

/// The fixed readiness probe (seven key=True/False lines).
std::string readiness_probe_script();
/// True when some trimmed line equals "<key>=True", letter case ignored.
bool has_true_line(std::string_view output, std::string_view key);
/// The readiness decision of the probe's output: nothing (ready) or the error with its exit code
/// (6, 12 or 5), next hint and data.
VmDone interpret_hyperv_readiness(std::string_view output);

/// The free physical memory query.
std::string available_memory_script();
/// MiB from the KiB the query printed; "FreePhysicalMemory is not a number" otherwise.
std::expected<std::uint64_t, std::string> parse_free_memory(std::string_view output);

/// Keeps standard input (base64 of the secret) protected with the user's key in `file`.
std::string write_secret_script(const std::filesystem::path& file);
/// Prints the protected text of `file` (the base64 `write_secret` kept).
std::string read_secret_script(const std::filesystem::path& file);
/// Prints the base64 of the UTF-8 bytes of the password kept in `file`.
std::string read_password_file_script(const std::filesystem::path& file);
/// The kept text from a reader's output: trimmed, base64-decoded, UTF-8; else "<file>: not what
/// tavrel kept" (exit code 1).
std::expected<std::string, CommandError> decode_kept_secret(std::string_view output,
                                                            const std::filesystem::path& file);

/// The creation script: differencing disk, VM, fixed memory, processors, firmware, notes,
/// host-only adapter, start.
std::string create_vm_script(const VmSpec& wanted);
/// "Start-VM -Name '<name>'".
std::string start_vm_script(std::string_view name);
/// Set-VM with -AutomaticStartAction Nothing: the VM does not start with this computer.
std::string disable_autostart_script(std::string_view name);
/// The guest script: credential, `$stdin`, and the wait block around Invoke-Command.
std::string run_in_guest_script(std::string_view name, std::string_view credential_line,
                                std::string_view guest_script, std::uint32_t minutes);
/// The piece copy through one PowerShell Direct session.
std::string copy_chunk_script(std::string_view name, std::string_view credential_line,
                              const std::filesystem::path& pc_path, std::string_view guest_path,
                              std::uint64_t offset, std::uint64_t length);
/// The password rotation: the new password (second line of input) kept as "<file>.new", set in
/// the guest, then moved over `file`.
std::string set_admin_password_script(std::string_view name, std::string_view credential_line,
                                      const std::filesystem::path& file, std::uint32_t minutes);
/// The status script (heartbeat first, then Get-VM).
std::string status_script(std::string_view name);
/// The status from the script's output; none when it is not an object with a string "state".
std::optional<VmStatus> parse_hyperv_status(std::string_view output);
/// Shut down, or turn off when the heartbeat is lost.
std::string shutdown_script(std::string_view name);
/// Turn off (killing a hung worker after the time-out) and remove.
std::string remove_vm_script(std::string_view name);
/// Adds the host-only adapter when missing and prints "added".
std::string add_hostonly_adapter_script(std::string_view name);
/// Prints True or False: the VM has the host-only adapter.
std::string hostonly_adapter_probe_script(std::string_view name);
/// Prints True or False: the older hosts mechanism is still there.
std::string hosts_marker_probe_script();
/// "True" yes, "False" no (first line of the trimmed output, exact); anything else unknown.
Tristate parse_true_false(std::string_view output);
/// The statistics script of the VM and its folder.
std::string vm_stats_script(std::string_view name, const std::filesystem::path& vm_folder);
/// The statistics; none unless the output is JSON with a flag "running".
std::optional<VmStats> parse_vm_stats(std::string_view output);

/// Prints the VM's checkpoint names, one a line.
std::string list_checkpoints_script(std::string_view name);
/// Production checkpoint, else standard, then deletes the older names ("kind|", "deleted|",
/// "kept|" lines).
std::string take_checkpoint_script(std::string_view name, std::string_view checkpoint,
                                   const std::vector<std::string>& older);
/// The kind from the last "kind|" line and the "kept|" names, lines under 5 characters skipped.
CheckpointOutcome parse_checkpoint_output(std::string_view output);
/// Removes the checkpoint when it exists.
std::string delete_checkpoint_script(std::string_view name, std::string_view checkpoint);
/// Looks the checkpoint up, turns the VM off and applies it.
std::string restore_checkpoint_script(std::string_view name, std::string_view checkpoint);

/// The probe of the three registry markers of a pending restart.
std::string restart_probe_script();
/// The reason ids of the probe's JSON (a list, or one string); none for anything else.
std::optional<std::vector<std::string>> parse_restart_reasons(std::string_view output);

}  // namespace tavrel::hyperv
