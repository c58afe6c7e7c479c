// The per-VM lock of the `vm` words that change a VM.

#include "cli/src/vm/core/vm_lock.hpp"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/short_texts.hpp"

namespace tavrel {

namespace {

// The VM locks this thread holds, by lock file: what the OS holds for this process, seen from
// the thread that took it, so that a write under a word's own hold shares it instead of waiting
// for itself.
std::map<std::string, std::weak_ptr<LockFile>>& held_on_this_thread() {
  thread_local std::map<std::string, std::weak_ptr<LockFile>> held;
  return held;
}

}  // namespace

std::filesystem::path vm_lock_path(const std::filesystem::path& root, std::string_view name) {
  return root / "locks" / (std::string(name) + ".lock");
}

std::expected<VmLock, CommandError> lock_vm(const std::filesystem::path& root, std::string_view name,
                                            std::chrono::milliseconds wait, bool windows_host) {
  const std::string n(name);
  // The lock is had of a VM's name alone: what it holds names that VM to every act under it (its
  // folder, the hypervisor's words), so a text of another grammar ("..", a path, a leading "-", a
  // line break) is refused here.
  if (!is_vm_name(name))
    return fail(exit_code::kUnexpected, "cannot lock " + n + ": it is no VM name");
  // The lock file, and the VM's folder and files after it, are named by the name.
  if (!is_vm_file_name(name, windows_host))
    return fail(exit_code::kUnexpected, "cannot lock " + n + ": Windows opens a file of that name as a device");
  const std::filesystem::path path = vm_lock_path(root, name);
  auto& held = held_on_this_thread();
  const std::string key = path.lexically_normal().string();
  if (auto it = held.find(key); it != held.end()) {
    if (auto file = it->second.lock()) return VmLock(std::move(file), n);
    held.erase(it);
  }
  CommandError busy = with_next_hint(
      new_command_error(exit_code::kPending, n + " is busy: another tavrel vm command is changing it"),
      "wait for it to finish, then run this again");
  busy.data = nlohmann::json{{"name", n}, {"state", "vm_busy"}};
  auto file = std::make_shared<LockFile>(TAVREL_TRY(wait_lock_file(path, wait, std::move(busy))));
  held[key] = file;
  return VmLock(std::move(file), n);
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
