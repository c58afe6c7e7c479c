// The per-VM lock of the `vm` words that change a VM.

#include "cli/src/vm/core/vm_lock.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace tavrel {

std::filesystem::path vm_lock_path(const std::filesystem::path& root, std::string_view name) {
  return root / "locks" / (std::string(name) + ".lock");
}

std::expected<LockFile, CommandError> lock_vm(const std::filesystem::path& root, std::string_view name,
                                              std::chrono::milliseconds wait) {
  const std::string n(name);
  CommandError busy = with_next_hint(
      new_command_error(exit_code::kPending, n + " is busy: another tavrel vm command is changing it"),
      "wait for it to finish, then run this again");
  busy.data = nlohmann::json{{"name", n}, {"state", "vm_busy"}};
  return wait_lock_file(vm_lock_path(root, name), wait, std::move(busy));
}

std::filesystem::path image_lock_path(const std::filesystem::path& root, std::string_view variant) {
  return root / "locks" / "images" / (std::string(variant) + ".lock");
}

std::expected<LockFile, CommandError> lock_image(const std::filesystem::path& root, std::string_view variant,
                                                 std::chrono::milliseconds wait) {
  const std::string v(variant);
  CommandError busy = with_next_hint(
      new_command_error(exit_code::kPending, "the image " + v + " is busy: another tavrel vm command is pulling or pruning it"),
      "wait for it to finish, then run this again");
  busy.data = nlohmann::json{{"variant", v}, {"state", "image_busy"}};
  return wait_lock_file(image_lock_path(root, variant), wait, std::move(busy));
}

}  // namespace tavrel
