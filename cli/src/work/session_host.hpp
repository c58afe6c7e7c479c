#pragma once
// What `work session` asks of the operating system: whether the person's terminal is attached,
// whether the process runs elevated, and one exclusive lock per worktree.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// True when the process runs with raised rights: a Windows token whose elevation flag is set
/// (a token that cannot be read counts as elevated); on Linux an effective user that differs
/// from the real one, or root reached through sudo or pkexec (SUDO_UID or PKEXEC_UID set).
bool process_is_elevated(const Env& env);

/// An open, exclusively locked file; closing it (destruction) releases the lock.
class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

 private:
  friend std::expected<SessionLock, std::string> lock_file_exclusive(const std::filesystem::path&, bool&);
  explicit SessionLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

/// Opens `file` (created when missing, never truncated) and locks it whole without waiting.
/// `busy` is set when another holder has the lock; the error is the system's text.
std::expected<SessionLock, std::string> lock_file_exclusive(const std::filesystem::path& file,
                                                            bool& busy);

}  // namespace tavrel
