#pragma once
// One run at a time per VM: the lock of every act that reads and changes a VM's state (its record,
// its rollback record, its desired state, its enrolment, the guest's pins, the site users and their
// set-aside copy, the kept SQL logins), held from the act's first read to its last write, and that
// a `vm` word whose steps must not interleave with another run's holds from its start, so that a
// second run on the same VM never writes over the first one's disk or its records, or removes
// what the first one made. Every writer of those files takes a `VmLock`, which only `lock_vm`
// makes: the act passes its hold down to the writes inside it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// How long a run waits for another run on the same VM to finish before it gives up.
inline constexpr std::chrono::milliseconds kVmLockWait{3000};

/// `<root>/locks/<name>.lock`: beside the VMs' folders, never inside one, so that removing a VM
/// never removes the lock its remover holds.
std::filesystem::path vm_lock_path(const std::filesystem::path& root, std::string_view name);

/// A VM's lock as this thread holds it. Taking it again on the thread that holds it shares the
/// hold (a word that holds its VM from the start, and the write deep inside it that takes the lock
/// at the act), so it is let go when the last of them ends; another thread, like another run,
/// waits for it. A hold stays on the thread that took it: moved to another, it would be shared
/// with whatever the first thread takes next.
class VmLock {
 public:
  VmLock(VmLock&&) noexcept = default;
  VmLock& operator=(VmLock&&) noexcept = default;
  const std::string& name() const { return name_; }
  /// Another hold of the same lock on this thread, for an act that keeps it past its caller's
  /// hold (a plan whose write comes later): the lock goes when the last hold ends.
  VmLock share() const { return VmLock(file_, name_); }

 private:
  friend std::expected<VmLock, CommandError> lock_vm(const std::filesystem::path&, std::string_view,
                                                     std::chrono::milliseconds, bool);
  VmLock(std::shared_ptr<LockFile> file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}
  std::shared_ptr<LockFile> file_;
  std::string name_;
};

/// Takes the VM's lock, waiting up to `wait` for another holder to let go. Fails "<name> is busy:
/// another tavrel vm command is changing it" (exit 3, next "wait for it to finish, then run this
/// again", data {"name", "state": "vm_busy"}), "<path>: <error>" (exit 1) when the lock file
/// cannot be opened, "cannot lock <name>: it is no VM name" (exit 1) for a name that is no
/// file name of its own (empty, "." or "..", or holding a "/", a "\\" or a NUL), or "cannot lock
/// <name>: Windows opens a file of that name as a device" (exit 1) on a Windows host
/// (`windows_host`, this build's own host unless a test plays another), where the VM's folder and
/// files would be named so (`is_vm_file_name`).
std::expected<VmLock, CommandError> lock_vm(const std::filesystem::path& root, std::string_view name,
                                            std::chrono::milliseconds wait = kVmLockWait,
                                            bool windows_host = kHostIsWindows);

/// `<root>/locks/images/<variant>.lock`: the lock of one image's folder.
std::filesystem::path image_lock_path(const std::filesystem::path& root, std::string_view variant);

/// Takes the lock of an image's folder, held by whatever writes or removes its files (a pull, a
/// prune) and by a VM's making until its record names the pulled disk; waits up to `wait`. Fails
/// "the image <variant> is busy: another tavrel vm command is pulling or pruning it" (exit 3,
/// next "wait for it to finish, then run this again", data {"variant", "state": "image_busy"}),
/// or "<path>: <error>" (exit 1) when the lock file cannot be opened.
std::expected<LockFile, CommandError> lock_image(const std::filesystem::path& root, std::string_view variant,
                                                 std::chrono::milliseconds wait = kVmLockWait);

}  // namespace tavrel
