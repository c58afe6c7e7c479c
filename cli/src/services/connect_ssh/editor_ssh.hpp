#pragma once
// SSH entries for editors on a local VM: one small configuration file per VM under
// `~/.ssh/tavrel/editors/`, included from `~/.ssh/config`, and the SSH settings the VM commands
// run programs in a VM with.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The include line of the editors' entries.
inline constexpr std::string_view kEditorIncludeLine = "Include ~/.ssh/tavrel/editors/*.conf";

/// A path as an SSH configuration may name it: absolute, valid UTF-8, Windows' backslashes made
/// forward slashes, and one ssh can take as written (`SshPath`); else "unsupported SSH path for
/// the VM editor" (exit 1).
std::expected<SshPath, CommandError> ssh_path_for_editor(const std::filesystem::path& path);

/// Creates a folder with its parents; "<path>: <error>" (exit 1).
std::expected<void, CommandError> create_ssh_dir(const std::filesystem::path& path);

/// Writes the VM's entry (when its text differs) and the editors' include line; the alias
/// "tavrel-vm-<16 hex digits of the known-hosts path's SHA-256>". Fails (exit 6) without a key
/// file or without a paired, non-empty known-hosts file, and as the writes do.
std::expected<std::string, CommandError> write_editor_ssh_config(const Env& env, std::string_view vm_name,
                                                                 const std::optional<std::filesystem::path>& key_path,
                                                                 const std::filesystem::path& vm_known_hosts);

/// What the VM commands know of one run: the root of the VM folders and the key that reaches
/// the VM, when there is one.
struct VmSshContext {
  std::filesystem::path root;
  std::optional<std::filesystem::path> key;
};

/// The SSH settings of one VM.
struct VmSshSettings {
  std::filesystem::path known_hosts;
  std::optional<std::filesystem::path> identity;
  std::string program = "ssh";
  bool flag = false;
  std::optional<std::filesystem::path> control_dir;
};

/// `<root>/vms/<name>/known_hosts`, the context's key, and the control folder
/// `$XDG_RUNTIME_DIR/tavrel` (when set and not empty), else `$HOME/.cache/tavrel` (likewise), both
/// read from the process environment at the call.
VmSshSettings device_ssh_paths(const VmSshContext& vm, std::string_view vm_name);

}  // namespace tavrel
