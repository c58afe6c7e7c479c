// The install lock beside node_modules. An open lock alone would die with a run killed by
// force while its installer, in a process group of its own, goes on replacing node_modules;
// so the file also names the process at work, and a later run waits for that one.

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/dev_deps/npm.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

namespace {

struct Worker {
  std::uint32_t pid = 0;
  std::string stamp;
};

std::string record_text(std::uint32_t pid) {
  return fmt::format("pid {}\nstart {}\n", pid, process_start_stamp(pid).value_or(""));
}

std::optional<Worker> parse_record(std::string_view text) {
  Worker worker;
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos || !text.starts_with("pid ")) return std::nullopt;
  const std::string_view id = text.substr(4, nl - 4);
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), worker.pid);
  if (ec != std::errc() || end != id.data() + id.size() || worker.pid <= 1) return std::nullopt;
  std::string_view rest = text.substr(nl + 1);
  if (!rest.starts_with("start ")) return std::nullopt;
  rest.remove_prefix(6);
  const auto stop = rest.find('\n');
  if (stop == std::string_view::npos) return std::nullopt;
  worker.stamp = std::string(rest.substr(0, stop));
  return worker;
}

// The recorded process still runs: the same id with the same start, or its leader gone while
// its group lives on (an id stays taken while a group of that id has members).
bool still_works(const Worker& worker) {
  if (worker.stamp.empty()) return false;
  if (const auto now = process_start_stamp(worker.pid)) return *now == worker.stamp;
  return process_group_alive(worker.pid);
}

// A record is two short lines; a file larger than this is no record of ours.
constexpr std::size_t kRecordBytes = 256;

CommandError taken(std::string_view shown, const std::optional<Worker>& worker, bool by_run) {
  const std::string who = worker ? fmt::format("process {}", worker->pid) : std::string("another process");
  const std::string message =
      by_run ? fmt::format("another run installs dependencies in {} ({}); refusing a second installation at once",
                           one_line(shown), who)
             : fmt::format("an installer an earlier run started still works in {} ({}); refusing a second "
                           "installation at once",
                           one_line(shown), who);
  return with_next_hint(new_command_error(exit_code::kRefused, message),
                        worker ? fmt::format("wait for process {} to end (or end it), then run again", worker->pid)
                               : std::string("wait for the other run to end, then run again"));
}

}  // namespace

InstallLock::InstallLock(InstallLock&& other) noexcept : folder_(std::move(other.folder_)), lock_(std::move(other.lock_)) {
  other.folder_.reset();
  other.lock_.reset();
}

InstallLock::~InstallLock() {
  if (!lock_) return;
  // Removed while still held, so no later run takes a lock on a file already gone; through the
  // folder held since the lock, so a link put in its place meanwhile is removed as itself.
  if (folder_) (void)folder_->remove_entry(kInstallLockName);
  lock_->release();
}

void InstallLock::record(std::uint32_t pid) {
  if (lock_) replace_lock_content(*lock_, record_text(pid));
}

std::expected<InstallLock, CommandError> take_install_lock(const fs::path& root, const fs::path& dir,
                                                           std::string_view shown) {
  const fs::path path = dir / kInstallLockName;
  const fs::path relative = dir.lexically_relative(root);
  auto held = relative.empty() || *relative.begin() == ".."
                  ? std::unexpected(std::make_error_code(std::errc::invalid_argument))
                  : hold_folder_below(root, relative);
  if (!held)
    return std::unexpected(incomplete(
        fmt::format("{} cannot be reached inside the checkout ({}); refusing to install", one_line(dir.string()),
                    held_failure_text(held.error()))));
  if (const auto seen = held->look(kInstallLockName);
      seen && seen->kind != HeldKind::kAbsent && seen->kind != HeldKind::kFile)
    return std::unexpected(with_next_hint(
        incomplete(fmt::format("{} is not a plain file; refusing to install", one_line(path.string()))),
        "remove it, then run again"));
  LockAttempt attempt = held->try_lock_file(kInstallLockName);
  if (attempt.take == LockTake::kBusy) {
    const auto record = held->read_file(kInstallLockName, kRecordBytes);
    return std::unexpected(taken(shown, record ? parse_record(*record) : std::nullopt, true));
  }
  if (attempt.take != LockTake::kHeld || !attempt.lock)
    return std::unexpected(incomplete(fmt::format("cannot lock {}: {}", one_line(path.string()), attempt.error)));
  const auto record = held->read_file(kInstallLockName, kRecordBytes);
  if (const auto worker = record ? parse_record(*record) : std::nullopt; worker && still_works(*worker))
    return std::unexpected(taken(shown, worker, false));
  InstallLock lock(std::move(*held), std::move(*attempt.lock));
  lock.record(current_process_id());
  return lock;
}

}  // namespace tavrel::dev_deps
