/*
 * Drives Hyper-V by composing PowerShell scripts and running them through a borrowed runner. A
 * script is encoded, measured against the command-line limit, run, and both its output streams are
 * turned from CLIXML into text before anything judges it. Host operations then take one of two
 * paths: `checked` keeps the failure as an error with a context, while `answered` reduces it to no
 * value for probes that can live without an answer. Work inside a guest goes through
 * `run_powershell_direct`, which also caps the output and quotes what the guest said. Passwords
 * and file contents travel on standard input, and a credential's password line has to come before
 * any other data there.
 */
#include "cli/src/services/hypervisor/hyperv.hpp"

#include <algorithm>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/hyperv_scripts.hpp"
#include "cli/src/services/hypervisor/script_guard.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kPowerShell = "powershell.exe";

// Shared by the two ways a guest run can fail, so the message starts the same whether the session
// reported an error or powershell.exe never started.
std::string guest_context(std::string_view name) {
  return "cannot run in " + std::string(name) + " (PowerShell Direct)";
}

// The standard input of a guest script: the password line of a credential read from it first.
StandardInput credential_input(const GuestCredential& credential) {
  // For the other credential kinds nothing is written here, so the first bytes of the input are
  // then the caller's own data. Callers append to this result; putting data ahead of it would make
  // the script read that data as the password.
  StandardInput input;
  if (credential.kind == GuestCredential::Kind::kStdin) input.secret_line(credential.password);
  return input;
}

}  // namespace

HostPowerShellRun run_host_powershell(VmRunner& runner, std::string_view script,
                                      const std::optional<StandardInput>& input, std::size_t max_output) {
  const auto args = encode_powershell_command(script);
  // The check measures the encoded form, which is far longer than the script: an encoded command
  // is UTF-16 in Base64, so 3,000 ASCII characters become 6,000 bytes and then 8,000 characters. A
  // script over the limit is refused before any process starts, and this is the sole source of the
  // error side of the result.
  if (auto refused = refuse_long_powershell("a host PowerShell script",
                                            powershell_command_line(kPowerShell, args)))
    return std::unexpected(std::move(*refused));
  auto run = runner.run(kPowerShell, args, input ? std::optional<std::string>(input->bytes()) : std::nullopt,
                        max_output);
  // An empty `run` means powershell.exe did not start and is passed on as it is. Both streams are
  // cleaned even when the script failed, because the error messages are built from them later.
  if (run) {
    run->stdout_text = powershell::parse_clixml(run->stdout_text);
    run->stderr_text = powershell::parse_clixml(run->stderr_text);
  }
  return run;
}

std::expected<std::string, CommandError> judge_host_powershell(const HostPowerShellRun& run,
                                                               std::string_view context) {
  // Only the too-long refusal is handled here; a missing process, a failed exit and a success are
  // all told apart by `describe_command_failure`, which gets the optional whole.
  if (!run) return std::unexpected(run.error());
  return describe_command_failure(*run, kPowerShell, context);
}

namespace {

// What a failed PowerShell Direct session says of itself: its errors (else its output), without
// the position and category lines PowerShell adds to every error record.
std::string guest_failure_text(const CapturedOutput& run) {
  // Errors that are nothing but white space count as none, so a session that failed with a blank
  // error stream is still described by its output.
  const std::string& said = trim_unicode_space(run.stderr_text).empty() ? run.stdout_text : run.stderr_text;
  std::string kept;
  for (auto line : text_lines(said)) {
    const std::string_view bare = trim_unicode_space(line);
    // The test runs on the trimmed line because PowerShell indents these lines: "    +
    // CategoryInfo : ..." is caught by its "+ " and "At line:1 char:5" by its start. The line kept
    // below is the untrimmed one.
    if (bare.starts_with("At line:") || bare.starts_with("+ ") || bare.starts_with("CategoryInfo") ||
        bare.starts_with("FullyQualifiedErrorId"))
      continue;
    kept.append(line).push_back('\n');
  }
  return kept;
}

}  // namespace

std::expected<std::string, CommandError> run_powershell_direct(
    VmRunner& runner, std::string_view name, std::string_view script,
    const std::optional<StandardInput>& input) {
  auto run = run_host_powershell(runner, script, input, kGuestAnswerBytes);
  // Tested before success or failure, since a run stopped at the cap holds a truncated answer that
  // must not be parsed as a whole one. Returning here also leaves out the hint to start the VM
  // again, which would not make the answer shorter.
  if (run && *run && (*run)->output_over_cap) return fail(exit_code::kUnexpected, guest_answer_too_long(name, GuestAnswerCut::kStopped));
  // The session's own words come from inside the guest: quoted under the message, never joined to it.
  std::expected<std::string, CommandError> out =
      run && *run && !(*run)->success
          ? std::unexpected(new_command_error(exit_code::kUnexpected,
                                              with_guest_text(guest_context(name), guest_failure_text(**run), 8)))
          : judge_host_powershell(run, guest_context(name));
  if (!out)
    return fail(with_next_hint(std::move(out.error()),
                               shown_command({"tavrel", "vm", "up", "--name", name}) +
                                   " again once the VM has booted; Hyper-V Manager shows its "
                                   "console"));
  return out;
}

std::expected<std::string, CommandError> HyperVHypervisor::checked(
    std::string_view script, std::string_view context, const std::optional<StandardInput>& input) {
  return judge_host_powershell(run_host_powershell(runner_, script, input), context);
}

std::optional<std::string> HyperVHypervisor::answered(std::string_view script) {
  // A refused script, a process that did not start and a failed exit all become no value here, so
  // callers cannot tell them apart and lose the error text.
  auto run = run_host_powershell(runner_, script, std::nullopt);
  if (!run || !*run || !(*run)->success) return std::nullopt;
  return (*run)->stdout_text;
}

VmDone HyperVHypervisor::check_ready() {
  // Readiness takes two steps: a failed run is an error at once, while a successful one may still
  // report that Hyper-V is not usable, which the interpretation of its output decides.
  auto out = checked(hyperv::readiness_probe_script(), "cannot ask Windows about Hyper-V");
  if (!out) return fail(std::move(out.error()));
  return hyperv::interpret_hyperv_readiness(*out);
}

std::expected<std::uint64_t, std::string> HyperVHypervisor::available_memory() {
  auto out = answered(hyperv::available_memory_script());
  if (!out) return std::unexpected("Win32_OperatingSystem did not answer");
  return hyperv::parse_free_memory(*out);
}

VmDone HyperVHypervisor::write_secret(const std::filesystem::path& path, const StandardInput& bytes) {
  // The secret goes in on standard input, not in the script, so it does not show in the process's
  // command line. Base64 keeps arbitrary bytes, line breaks included, intact on the way through
  // PowerShell's text input.
  auto out = checked(hyperv::write_secret_script(path), "cannot write " + path.string(),
                     StandardInput().data(base64_encode(bytes.bytes())));
  if (!out) return fail(std::move(out.error()));
  return {};
}

std::expected<std::string, CommandError> HyperVHypervisor::read_secret(
    const std::filesystem::path& path) {
  auto out = checked(hyperv::read_secret_script(path), "cannot read " + path.string());
  if (!out) return out;
  return hyperv::decode_kept_secret(*out, path);
}

std::expected<InputSecret, CommandError> HyperVHypervisor::read_password_file(
    const std::filesystem::path& path) {
  auto out = checked(hyperv::read_password_file_script(path), "cannot read " + path.string());
  if (!out) return std::unexpected(std::move(out.error()));
  // Decodes as `read_secret` does but hands the result over as an `InputSecret` instead of a plain
  // string; a decoding failure returns from here as the error.
  return InputSecret(TAVREL_TRY(hyperv::decode_kept_secret(*out, path)));
}

// The script's output is dropped on success: as in the other operations returning `VmDone` this
// way, the exit of the run alone decides the result.
VmDone HyperVHypervisor::create_vm(const VmSpec& wanted) {
  auto out = checked(hyperv::create_vm_script(wanted), "Hyper-V could not create " + wanted.name);
  if (!out) return fail(std::move(out.error()));
  return {};
}

VmDone HyperVHypervisor::disable_autostart(std::string_view name) {
  auto out = checked(hyperv::disable_autostart_script(name), "cannot turn autostart off");
  if (!out) return fail(std::move(out.error()));
  return {};
}

VmDone HyperVHypervisor::start_vm(std::string_view name) {
  auto out = checked(hyperv::start_vm_script(name), "cannot start " + std::string(name));
  if (!out) return fail(std::move(out.error()));
  return {};
}

std::expected<GuestAnswer, CommandError> HyperVHypervisor::run_in_guest(
    std::string_view name, std::string_view script, const GuestCredential& credential,
    std::uint32_t minutes, const std::optional<StandardInput>& input) {
  // The credential line is built first, so a credential it refuses ends the call before a session
  // is opened.
  auto cred = TAVREL_TRY(hyperv::admin_credential_line(credential));
  // The input carries the password line, if the credential has one, and then the caller's bytes.
  // Without caller input an empty string is appended, so the script still gets a standard input.
  return GuestAnswer(TAVREL_TRY(run_powershell_direct(runner_, name, hyperv::run_in_guest_script(name, cred, script, minutes),
                                                      credential_input(credential).data(input ? input->bytes() : ""))));
}

// The same constant cuts the pieces in `copy_file_into_guest`, so a request of at most this length
// is done in one session.
std::uint64_t HyperVHypervisor::copy_chunk_bytes() const { return hyperv::kCopyChunkBytes; }

VmDone HyperVHypervisor::copy_file_into_guest(std::string_view name,
                                              const GuestCredential& credential,
                                              const std::filesystem::path& pc_path,
                                              std::string_view guest_path, std::uint64_t offset,
                                              std::uint64_t length, const CopyProgress& progress) {
  auto cred = TAVREL_TRY(hyperv::admin_credential_line(credential));
  std::optional<StandardInput> input;
  // Built once and sent again with every piece, because each piece is a new session that has to
  // log in anew.
  if (credential.kind == GuestCredential::Kind::kStdin) input = credential_input(credential);
  // One PowerShell Direct session per piece: a piece cut short is set back to its start by the
  // next one, and the pieces are large enough that their starts cost little.
  std::uint64_t copied = 0;
  // The body runs before the test, so a length of 0 still makes one run with an empty piece. For a
  // length of two and a half chunks there are three runs, at `offset`, `offset` plus one chunk and
  // `offset` plus two, the last one half a chunk long.
  do {
    const std::uint64_t piece = std::min(length - copied, hyperv::kCopyChunkBytes);
    auto out = run_powershell_direct(
        runner_, name, hyperv::copy_chunk_script(name, cred, pc_path, guest_path, offset + copied, piece), input);
    if (!out) return fail(std::move(out.error()));
    copied += piece;
    // The callback gets the bytes done in this call, without `offset`, and only after the piece
    // succeeded. When a piece fails, the earlier ones stay in the guest and the last value
    // reported tells how far the copy got.
    if (progress) progress(copied);
  } while (copied < length);
  return {};
}

VmDone HyperVHypervisor::set_admin_password(std::string_view name,
                                            const GuestCredential& credential,
                                            const InputSecret& new_password,
                                            const std::filesystem::path& password_file,
                                            std::uint32_t minutes) {
  auto cred = TAVREL_TRY(hyperv::admin_credential_line(credential));
  // The new password is sent as one line after the credential's own, so a line break inside it
  // would end it early and set a shortened password. It is refused before the guest is reached.
  if (new_password.holds_line_break()) return fail(exit_code::kUnexpected, hyperv::one_line_refusal("the new"));
  auto out = run_powershell_direct(
      runner_, name, hyperv::set_admin_password_script(name, cred, password_file, minutes),
      credential_input(credential).secret_line(new_password));
  if (!out) return fail(std::move(out.error()));
  return {};
}

std::optional<VmStatus> HyperVHypervisor::status(std::string_view name) {
  // A VM that does not exist prints nothing; a run that failed says nothing callers may trust.
  auto out = answered(hyperv::status_script(name));
  if (!out) return std::nullopt;
  return hyperv::parse_hyperv_status(*out);
}

VmDone HyperVHypervisor::shutdown(std::string_view name) {
  auto out = checked(hyperv::shutdown_script(name), "cannot stop " + std::string(name));
  if (!out) return fail(std::move(out.error()));
  return {};
}

VmDone HyperVHypervisor::remove_vm(std::string_view name) {
  auto out = checked(hyperv::remove_vm_script(name), "cannot remove " + std::string(name));
  if (!out) return fail(std::move(out.error()));
  return {};
}

std::expected<bool, CommandError> HyperVHypervisor::add_hostonly_adapter(std::string_view name) {
  auto out = TAVREL_TRY(checked(hyperv::add_hostonly_adapter_script(name),
                                "cannot give " + std::string(name) + " the host-only adapter"));
  // The whole trimmed line has to be "added": "  added " gives true, "already added" does not. A
  // successful run without such a line means false, not an error.
  for (auto line : text_lines(out))
    if (trim_ascii_space(line) == "added") return true;
  return false;
}

Tristate HyperVHypervisor::has_hostonly_adapter(std::string_view name) {
  auto out = answered(hyperv::hostonly_adapter_probe_script(name));
  return out ? hyperv::parse_true_false(*out) : Tristate::kUnknown;
}

bool HyperVHypervisor::hosts_block_present() {
  auto out = answered(hyperv::hosts_marker_probe_script());
  // An unanswered probe and an unclear answer both count as absent here, unlike in
  // `has_hostonly_adapter`, which reports them as unknown.
  return out && hyperv::parse_true_false(*out) == Tristate::kYes;
}

std::optional<std::vector<std::string>> HyperVHypervisor::list_checkpoints(
    std::string_view name, const std::filesystem::path&) {
  // No value means the question failed, an empty list that the VM has no checkpoints to show;
  // callers must keep the two apart. Blank lines in the output are skipped so that they do not
  // become checkpoints with empty names.
  auto out = answered(hyperv::list_checkpoints_script(name));
  if (!out) return std::nullopt;
  std::vector<std::string> names;
  for (auto line : text_lines(*out))
    if (auto trimmed = trim_ascii_space(line); !trimmed.empty()) names.emplace_back(trimmed);
  return names;
}

std::expected<CheckpointOutcome, CommandError> HyperVHypervisor::take_checkpoint(
    std::string_view name, const std::filesystem::path&, std::string_view checkpoint,
    const std::vector<std::string>& older) {
  // The older checkpoints' names go into the same script as the new one, so a single run covers
  // both, and its output is parsed into the outcome. The overlay path is not used on Hyper-V.
  auto out = TAVREL_TRY(checked(hyperv::take_checkpoint_script(name, checkpoint, older),
                                "Hyper-V could not take a checkpoint of " + std::string(name)));
  return hyperv::parse_checkpoint_output(out);
}

VmDone HyperVHypervisor::restore_checkpoint(std::string_view name, const std::filesystem::path&,
                                            std::string_view checkpoint) {
  auto out = checked(hyperv::restore_checkpoint_script(name, checkpoint),
                     "Hyper-V could not restore the checkpoint " + std::string(checkpoint) +
                         " of " + std::string(name));
  if (!out) return fail(std::move(out.error()));
  return {};
}

VmDone HyperVHypervisor::delete_checkpoint(std::string_view name, const std::filesystem::path&,
                                           std::string_view checkpoint) {
  auto out = checked(hyperv::delete_checkpoint_script(name, checkpoint),
                     "Hyper-V could not delete the checkpoint " + std::string(checkpoint) +
                         " of " + std::string(name));
  if (!out) return fail(std::move(out.error()));
  return {};
}

std::optional<VmStats> HyperVHypervisor::vm_stats(std::string_view name,
                                                  const std::filesystem::path& vm_folder) {
  auto out = answered(hyperv::vm_stats_script(name, vm_folder));
  if (!out) return std::nullopt;
  return hyperv::parse_vm_stats(*out);
}

std::optional<std::vector<std::string>> HyperVHypervisor::host_restart_pending() {
  // As with the checkpoints, a probe that failed gives no value and is not to be read as an empty
  // list of reasons.
  auto out = answered(hyperv::restart_probe_script());
  if (!out) return std::nullopt;
  return hyperv::parse_restart_reasons(*out);
}

}  // namespace tavrel
