#pragma once
// What `work session` asks of the operating system: whether the person's terminal is attached,
// whether the process runs elevated, and one exclusive lock per worktree.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// True when the process runs with raised rights: a Windows token whose elevation flag is set
/// (a token that cannot be read counts as elevated); on Linux an effective user that differs
/// from the real one, or root reached through sudo or pkexec (SUDO_UID or PKEXEC_UID set).
bool process_is_elevated(const Env& env);

/// An open, exclusively locked file; closing it (destruction) releases the lock.
using SessionLock = LockFile;

}  // namespace tavrel
