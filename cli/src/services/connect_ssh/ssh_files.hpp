#pragma once
// This computer's SSH identity and the program's SSH files: the device name, the one ed25519
// device key (made once with ssh-keygen, never overwritten), where the files under
// `~/.ssh/tavrel/` live, and what SSH needs of a workspace record. The VM, support and
// development commands reach the key through `ensure_device_key`.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// What SSH needs of one workspace record.
struct WorkspaceSshTarget {
  std::string id;
  std::string name;
  std::string host;
  std::string user;
  bool running = false;
  bool operator==(const WorkspaceSshTarget&) const = default;
};

/// Whether a workspace's host name or address (or an alias of it) can go as it stands into both
/// the SSH configuration and known_hosts: not empty, and only ASCII letters, digits, ".", "_",
/// "-" and ":" (an IPv6 address). One rule, so that a host the configuration names always has
/// its known_hosts line.
bool is_safe_ssh_host(std::string_view host);

/// Whether the record is an object whose "state" is exactly the string "running".
bool workspace_is_running(const nlohmann::json& record);
/// The target of a record whose "id", "name", "/access/host" and "/access/user" are strings;
/// none otherwise (a workspace without SSH access yet).
std::optional<WorkspaceSshTarget> workspace_ssh_target(const nlohmann::json& record);

/// The eight paths of the program's SSH files under `<home>/.ssh`.
struct DeviceSshFiles {
  std::filesystem::path ssh_dir;
  std::filesystem::path tavrel_dir;
  std::filesystem::path user_config;
  std::filesystem::path config;
  std::filesystem::path known_hosts;
  std::filesystem::path registered;
  std::filesystem::path private_key;
  std::filesystem::path public_key;
};

/// HOME, else USERPROFILE (empty values count as unset); else "no home directory: set HOME (or
/// USERPROFILE on Windows)" (exit 1).
std::expected<std::filesystem::path, CommandError> user_ssh_dir(const Env& env);

/// Makes `folder` and its parents; the error names the folder.
std::expected<void, CommandError> make_ssh_folder(const std::filesystem::path& folder);

/// The paths for `home` and the device name (`<device>_ed25519` and its ".pub").
DeviceSshFiles device_ssh_files(const std::filesystem::path& home, std::string_view device);

/// The device name rule: trimmed, the part before the first ".", lower case, every character
/// other than a-z and 0-9 made "-", leading "-" dropped, 30 characters at most, trailing "-"
/// dropped; "device" when nothing is left.
std::string sanitize_device_name(std::string_view raw);

/// This computer's device name from TAVREL_DEVICE_NAME, HOSTNAME, COMPUTERNAME (each when not
/// empty), /etc/hostname, or the `hostname` program, in that order. Never fails.
std::string device_name(const Env& env, CommandRunner& runner);

/// The public key text of the `.pub` file: its first two words joined by one space; none when
/// the file cannot be read or holds fewer than two words.
std::optional<std::string> read_device_public_key(const DeviceSshFiles& files);

/// The device key, made now or already there.
struct DeviceKey {
  std::string public_key;
  bool made_now = false;
};

/// Makes the key pair once (ssh-keygen, ed25519, no passphrase, comment "tavrel-<device>"), or
/// derives a lost `.pub` from the private key; the private key is never overwritten. The look and
/// the making hold the lock of `~/.ssh/tavrel` (`wait_lock_folder`), so that runs at once make one
/// key: each waits for the one at work, then finds its key. Fails without ssh-keygen (exit 12,
/// the install hint of this system, which `windows` chooses), when a folder cannot be made or
/// locked, when another run keeps the lock past three of ssh-keygen's limits (exit 7), or when
/// ssh-keygen makes no usable key (exit 1).
std::expected<DeviceKey, CommandError> make_device_key(CommandRunner& runner, const DeviceSshFiles& files,
                                                       std::string_view device, bool windows);

/// The device key for commands that only need it: the private key's path and the public key
/// text, making a missing key when `make` is set. Fails as `user_ssh_dir` and `make_device_key`
/// do, and without `make` with "this PC has no device SSH key (<private key>)" or "<public key>:
/// not a public key" (exit 6, next `tavrel vm up`).
struct DeviceKeyAtHand {
  std::filesystem::path private_key;
  std::string public_key;
};
std::expected<DeviceKeyAtHand, CommandError> find_device_key(const Env& env, CommandRunner& runner, bool make,
                                                             bool windows);
/// `find_device_key` for commands that go on without the key: none when it cannot be had.
std::optional<DeviceKeyAtHand> ensure_device_key(const Env& env, CommandRunner& runner, bool make, bool windows);

}  // namespace tavrel
