// The state-held Hypervisor of the sequence tests.

#include "testing/vm_fake/fake_hypervisor.hpp"

#include <algorithm>
#include <fstream>

#include "testing/fake_runner/powershell_capture.hpp"

namespace tavrel::testing {

namespace {

// Plays a hypervisor from memory: virtual machines, checkpoints and scripted answers are plain
// members that a test sets up and inspects. Most operations first add a line to the log, then
// return a scripted error if there is one, and only then change the state, so a failed operation
// is logged but leaves the machines as they were. Scripts for the guest are matched against rules
// by a marker text. Secrets and password files are the exception to the in-memory state: they are
// really written to disk and read back.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

CommandError guest_error(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

FakeHypervisor::FakeHypervisor(std::string kind) : kind_(std::move(kind)) {}

// The callback runs after the lock is released, so it may read the log or call further operations
// without a deadlock, and it finds its own operation already logged.
void FakeHypervisor::note(std::string operation) {
  {
    std::lock_guard lock(*log_mutex);
    log.push_back(operation);
  }
  if (on_operation) on_operation(operation);
}

// Rules are tried in the order they were added. Without `times` a rule never runs out and hides
// later rules that match the same scripts.
FakeHypervisor& FakeHypervisor::on_guest(std::string marker, ScriptedAnswer answer, std::optional<int> times) {
  rules_.push_back({std::move(marker), std::move(answer), times});
  return *this;
}

// Goes ahead of the standing rules but behind earlier calls of this method: with rules A and B,
// adding X and then Y gives X, Y, A, B. Each answers one run.
FakeHypervisor& FakeHypervisor::on_guest_next(std::string marker, ScriptedAnswer answer) {
  // Spent one-time answers before the insertion point are skipped anyway; keep the order given.
  rules_.insert(rules_.begin() + static_cast<std::ptrdiff_t>(next_rules_), Rule{std::move(marker), std::move(answer), 1});
  ++next_rules_;
  return *this;
}

// Includes runs that were answered with an error, since a run is recorded before its answer is
// chosen.
std::vector<GuestRun> FakeHypervisor::runs_with(std::string_view marker) const {
  std::vector<GuestRun> out;
  for (const auto& run : guest_runs)
    if (run.script.find(marker) != std::string::npos) out.push_back(run);
  return out;
}

VmDone FakeHypervisor::check_ready() {
  note("check_ready");
  if (ready_error) return std::unexpected(*ready_error);
  return {};
}

std::expected<std::uint64_t, std::string> FakeHypervisor::available_memory() {
  if (memory_error) return std::unexpected(*memory_error);
  return available_mib;
}

std::expected<std::uint64_t, std::string> FakeHypervisor::vm_memory_growth() { return growth_mib; }

// A scripted error returns before the folder or file is touched, so an older file keeps its
// content.
VmDone FakeHypervisor::write_secret(const std::filesystem::path& path, const StandardInput& input) {
  const std::string& bytes = input.bytes();
  note("write_secret " + path.filename().string());
  if (secret_write_error) return std::unexpected(*secret_write_error);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return {};
}

std::expected<std::string, CommandError> FakeHypervisor::read_secret(const std::filesystem::path& path) {
  note("read_secret " + path.filename().string());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(guest_error("cannot read " + path.string()));
  return read_all(path);
}

// Reads through read_secret, so the log shows "read_secret" for it and a missing file gives the
// same error.
std::expected<InputSecret, CommandError> FakeHypervisor::read_password_file(const std::filesystem::path& path) {
  auto text = read_secret(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return InputSecret(std::move(*text));
}

// No time really passes; the wait is only added up, so tests of long timeouts finish at once.
void FakeHypervisor::sleep(std::chrono::milliseconds duration) {
  note("sleep " + std::to_string(duration.count()));
  slept_ms += duration.count();
}

VmDone FakeHypervisor::create_vm(const VmSpec& wanted) {
  note("create_vm " + wanted.name);
  if (create_error) return std::unexpected(*create_error);
  // A new machine is running and responding, has its host-only adapter, and has no address yet. An
  // existing machine of the same name is replaced.
  vms[wanted.name] = Vm{true, std::nullopt, true, Tristate::kYes};
  return {};
}

VmDone FakeHypervisor::disable_autostart(std::string_view name) {
  note("disable_autostart " + std::string(name));
  return {};
}

VmDone FakeHypervisor::start_vm(std::string_view name) {
  note("start_vm " + std::string(name));
  if (start_error) return std::unexpected(*start_error);
  // An unknown name is added to the map here rather than refused; shutdown and restore_checkpoint
  // do the same.
  vms[std::string(name)].running = true;
  return {};
}

std::expected<GuestAnswer, CommandError> FakeHypervisor::run_in_guest(std::string_view name, std::string_view script,
                                                                      const GuestCredential& credential,
                                                                      std::uint32_t minutes,
                                                                      const std::optional<StandardInput>& given) {
  // The test reads what the guest would have read.
  const std::optional<std::string> input = given ? std::optional(given->bytes()) : std::nullopt;
  capture_powershell(script);
  capture_embedded_powershell(input);
  guest_runs.push_back({std::string(name), std::string(script), credential, minutes, input});
  // The first matching rule with uses left answers. With an error rule limited to 2 uses followed
  // by an unlimited success for the same marker, two runs fail and the later ones succeed.
  for (auto& rule : rules_) {
    if (script.find(rule.marker) == std::string_view::npos) continue;
    if (rule.remaining && *rule.remaining <= 0) continue;
    if (rule.remaining) --*rule.remaining;
    note("run_in_guest " + rule.marker);
    if (!rule.answer) return std::unexpected(rule.answer.error());
    return GuestAnswer(*rule.answer);
  }
  // A script that no rule matches succeeds with a default answer, so a test only has to script the
  // runs it cares about.
  note("run_in_guest (any)");
  return GuestAnswer();
}

VmDone FakeHypervisor::copy_file_into_guest(std::string_view name, const GuestCredential&, const std::filesystem::path& pc_path,
                                            std::string_view guest_path, std::uint64_t offset, std::uint64_t length,
                                            const CopyProgress& progress) {
  note("copy_file_into_guest " + std::string(name) + " " + std::string(guest_path));
  // Records the whole request once; the pieces below reach only the callbacks.
  copies.push_back({std::string(guest_path), offset, length});
  // At least 1, because a piece of 0 bytes would keep the loop from ever ending.
  const std::uint64_t piece = std::max<std::uint64_t>(1, chunk_bytes);
  // With a length of 10 and pieces of 4, on_copy sees sizes 4, 4 and 2 at offset + 0, + 4 and + 8,
  // and progress reports 4, 8 and 10. An error from on_copy ends the copy before that piece is
  // reported. A length of 0 calls neither.
  for (std::uint64_t copied = 0; copied < length;) {
    const std::uint64_t size = std::min(piece, length - copied);
    if (on_copy)
      if (auto done = on_copy(pc_path, Copy{std::string(guest_path), offset + copied, size}); !done) return done;
    copied += size;
    if (progress) progress(copied);
  }
  return {};
}

VmDone FakeHypervisor::set_admin_password(std::string_view name, const GuestCredential&, const InputSecret& new_password,
                                          const std::filesystem::path& password_file, std::uint32_t) {
  note("set_admin_password " + std::string(name));
  if (admin_error) return std::unexpected(*admin_error);
  std::filesystem::create_directories(password_file.parent_path());
  // The file gets the new password only on success; after a scripted error it stays as it was.
  std::ofstream(password_file, std::ios::binary | std::ios::trunc) << StandardInput().secret(new_password).bytes();
  return {};
}

std::optional<VmStatus> FakeHypervisor::status(std::string_view name) {
  note("status " + std::string(name));
  auto it = vms.find(std::string(name));
  if (it == vms.end()) return std::nullopt;
  VmStatus status;
  status.running = it->second.running;
  // The wording of the state depends on the kind: "Running" and "Off" for hyperv, "running" and
  // "shut off" for others.
  status.state = it->second.running ? (kind_ == "hyperv" ? "Running" : "running") : (kind_ == "hyperv" ? "Off" : "shut off");
  status.ipv4 = it->second.ipv4;
  // Queued addresses are used up one per call, whichever known machine is asked about, so a test
  // can let an address appear or change between polls. Once the queue is empty, the machine's own
  // address counts again.
  if (!addresses.empty()) {
    status.ipv4 = addresses.front();
    addresses.pop_front();
  }
  status.responding = it->second.responding;
  return status;
}

VmDone FakeHypervisor::shutdown(std::string_view name) {
  note("shutdown " + std::string(name));
  vms[std::string(name)].running = false;
  return {};
}

VmDone FakeHypervisor::remove_vm(std::string_view name) {
  note("remove_vm " + std::string(name));
  // Only the machine goes; its checkpoint list stays and can still be read.
  vms.erase(std::string(name));
  return {};
}

std::expected<bool, CommandError> FakeHypervisor::add_hostonly_adapter(std::string_view name) {
  note("add_hostonly_adapter " + std::string(name));
  auto& vm = vms[std::string(name)];
  // False means the adapter was already there and nothing changed; true means it was added now.
  if (vm.adapter) return false;
  vm.adapter = true;
  return true;
}

Tristate FakeHypervisor::has_hostonly_adapter(std::string_view name) {
  auto it = vms.find(std::string(name));
  // A machine that doesn't exist gives unknown, which callers can tell apart from one without the
  // adapter.
  if (it == vms.end()) return Tristate::kUnknown;
  return it->second.adapter ? Tristate::kYes : Tristate::kNo;
}

std::optional<std::vector<std::string>> FakeHypervisor::list_checkpoints(std::string_view name,
                                                                         const std::filesystem::path&) {
  // An unreadable list is nullopt, while a machine without checkpoints gives an empty list.
  if (checkpoints_unreadable) return std::nullopt;
  return checkpoints[std::string(name)];
}

std::expected<CheckpointOutcome, CommandError> FakeHypervisor::take_checkpoint(std::string_view name,
                                                                               const std::filesystem::path&,
                                                                               std::string_view checkpoint,
                                                                               const std::vector<std::string>& older) {
  std::string line = "take_checkpoint " + std::string(name) + " " + std::string(checkpoint);
  for (const auto& old : older) line += " -" + old;
  note(line);
  if (take_error) return std::unexpected(*take_error);
  auto& list = checkpoints[std::string(name)];
  // The new checkpoint is added before older ones go. With a list of a and b, taking c with both
  // as older and b undeletable leaves b and c, and the outcome reports b as kept.
  list.push_back(std::string(checkpoint));
  CheckpointOutcome outcome{checkpoint_kind.value_or(kind_ == "hyperv" ? "production" : "disk"), {}};
  for (const auto& old : older) {
    if (std::find(undeletable.begin(), undeletable.end(), old) != undeletable.end()) {
      outcome.kept.push_back(old);
      continue;
    }
    std::erase(list, old);
  }
  // Called last, so the callback sees the list after the older checkpoints were removed.
  if (on_checkpoint_taken) on_checkpoint_taken(std::string(checkpoint));
  return outcome;
}

VmDone FakeHypervisor::restore_checkpoint(std::string_view name, const std::filesystem::path&,
                                          std::string_view checkpoint) {
  note("restore_checkpoint " + std::string(name) + " " + std::string(checkpoint));
  if (restore_error) return std::unexpected(*restore_error);
  // A restored machine is left switched off, so it has to be started again. The checkpoint's name
  // isn't looked up, and the list stays as it is.
  vms[std::string(name)].running = false;
  return {};
}

VmDone FakeHypervisor::delete_checkpoint(std::string_view name, const std::filesystem::path&,
                                         std::string_view checkpoint) {
  note("delete_checkpoint " + std::string(name) + " " + std::string(checkpoint));
  if (delete_error) return std::unexpected(*delete_error);
  auto& list = checkpoints[std::string(name)];
  // Deleting a name that isn't in the list changes nothing and still succeeds.
  std::erase(list, std::string(checkpoint));
  return {};
}

std::optional<VmStats> FakeHypervisor::vm_stats(std::string_view name, const std::filesystem::path&) {
  note("vm_stats " + std::string(name));
  // Each call uses up one sample, and nullopt follows once they are gone.
  if (stats.empty()) return std::nullopt;
  auto sample = stats.front();
  stats.pop_front();
  return sample;
}

std::optional<std::vector<std::string>> FakeHypervisor::host_restart_pending() {
  note("host_restart_pending");
  return restart_reasons;
}

}  // namespace tavrel::testing
