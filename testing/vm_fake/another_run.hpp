#pragma once
// A VM's lock as another run of the program holds it: its own open of the lock file, which no
// thread of this process shares, so that a word run meanwhile waits for it as for another process.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel::testing {

/// Takes `name`'s lock under `root` as another run would; it is let go when the answer ends.
inline std::expected<LockFile, CommandError> held_by_another_run(const std::filesystem::path& root, std::string_view name) {
  return wait_lock_file(vm_lock_path(root, name), std::chrono::milliseconds(0),
                        new_command_error(exit_code::kPending, "the lock is held already"));
}

}  // namespace tavrel::testing
