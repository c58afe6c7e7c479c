// The install lock beside node_modules. An open lock alone would die with a run killed by
// force while its installer, in a process group of its own, goes on replacing node_modules;
// so the file also names the process at work, and a later run waits for that one.

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/store/read_file.hpp"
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

std::string read_all(const fs::path& path) {
  auto text = read_file_text(path);
  return text ? text->substr(0, 256) : std::string();
}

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

InstallLock::InstallLock(InstallLock&& other) noexcept : lock_(std::move(other.lock_)) { other.lock_.reset(); }

InstallLock::~InstallLock() {
  if (!lock_) return;
  // Removed while still held, so no later run takes a lock on a file already gone.
  std::error_code ec;
  fs::remove(lock_->path(), ec);
  lock_->release();
}

void InstallLock::record(std::uint32_t pid) {
  if (lock_) replace_lock_content(*lock_, record_text(pid));
}

std::expected<InstallLock, CommandError> take_install_lock(const fs::path& dir, std::string_view shown) {
  const fs::path path = dir / kInstallLockName;
  std::error_code ec;
  const auto status = link_status(path, ec);
  if (fs::exists(status) && status.type() != fs::file_type::regular)
    return std::unexpected(with_next_hint(
        incomplete(fmt::format("{} is not a plain file; refusing to install", one_line(path.string()))),
        "remove it, then run again"));
  LockAttempt attempt = try_lock_file(path);
  if (attempt.take == LockTake::kBusy) {
    const auto held = read_held_lock_file(path);
    return std::unexpected(taken(shown, held ? parse_record(*held) : std::nullopt, true));
  }
  if (attempt.take != LockTake::kHeld || !attempt.lock)
    return std::unexpected(
        incomplete(fmt::format("cannot lock {}: {}", one_line(path.string()), attempt.error)));
  if (const auto worker = parse_record(read_all(path)); worker && still_works(*worker))
    return std::unexpected(taken(shown, worker, false));
  InstallLock lock(std::move(*attempt.lock));
  lock.record(current_process_id());
  return lock;
}

}  // namespace tavrel::dev_deps
