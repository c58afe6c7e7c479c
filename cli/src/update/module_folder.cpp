// What both systems' forms of the held module folder share: its moves, the refusal and the wait.

#include "cli/src/update/module_folder.hpp"

#include <chrono>
#include <thread>
#include <utility>

namespace tavrel {
namespace fs = std::filesystem;

ModuleFolder::ModuleFolder(ModuleFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), lock_(std::move(other.lock_)), path_(std::move(other.path_)) {}

ModuleFolder& ModuleFolder::operator=(ModuleFolder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    lock_ = std::move(other.lock_);
    path_ = std::move(other.path_);
  }
  return *this;
}

ModuleFolder::~ModuleFolder() { close(); }

CommandError module_folder_refusal(const fs::path& folder, const std::string& why) {
  return with_next_hint(
      new_command_error(exit_code::kPathUnreachable, folder.string() + " " + why + ": nothing was changed"),
      "remove " + folder.string() + " (the update makes it again), or update a program in another folder");
}

std::expected<void, CommandError> wait_for_module_folder(const fs::path& folder, Output& out,
                                                         const std::function<LockTake(std::string&)>& try_take) {
  // Another update holds the folder while it downloads a set: a lock held by a process ends
  // with it, so the wait is bounded only against an update that hangs.
  constexpr auto kLongest = std::chrono::minutes(10);
  const auto started = std::chrono::steady_clock::now();
  bool said = false;
  while (true) {
    std::string error;
    const LockTake take = try_take(error);
    if (take == LockTake::kHeld) return {};
    if (take == LockTake::kNoLock)
      return std::unexpected(new_command_error(exit_code::kUnavailable, "cannot lock " + folder.string() + ": " + error));
    if (std::chrono::steady_clock::now() - started > kLongest)
      return std::unexpected(new_command_error(
          exit_code::kUnavailable, "another update has written " + folder.string() + " for ten minutes: nothing was changed"));
    if (!said) out.emit_step("waiting for another update writing " + folder.string());
    said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tavrel
