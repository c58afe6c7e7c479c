#include "cli/src/services/connect_ssh/editor_ssh.hpp"

#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/services/connect_ssh/ssh_config.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// A regular file that is not a link (the entry names it by its path as it stands).
bool plain_file(const fs::path& path) {
  std::error_code ec;
  auto status = link_status(path, ec);
  return !ec && fs::is_regular_file(status);
}

}  // namespace

std::expected<SshPath, CommandError> ssh_path_for_editor(const fs::path& path) {
  // Windows' separators are written as forward slashes, which ssh and the editors read there
  // alike; elsewhere a backslash is a character of the file's name and stays one.
  // A quote, "$" and "%" are refused whole, as an unexpanded variable most often brings them.
  const std::string text = path.generic_string();
  std::optional<SshPath> read;
  if (is_valid_utf8(text) && path.is_absolute() && text.find_first_of("\"$%") == std::string::npos)
    read = SshPath::read(text);
  if (!read) return fail(exit_code::kUnexpected, "unsupported SSH path for the VM editor");
  return std::move(*read);
}

std::expected<void, CommandError> create_ssh_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(exit_code::kUnexpected, path.string() + ": " + ec.message());
  return {};
}

std::expected<std::string, CommandError> write_editor_ssh_config(const Env& env, std::string_view vm_name,
                                                                 const std::optional<fs::path>& key_path,
                                                                 const fs::path& vm_known_hosts) {
  const std::string vm(vm_name);
  if (!key_path || !plain_file(*key_path))
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, "Set up the device key for " + vm + " before opening an editor"),
                               shown_command({"tavrel", "vm", "up", "--name", vm})));
  std::error_code ec;
  if (!plain_file(vm_known_hosts) || fs::file_size(vm_known_hosts, ec) == 0 || ec)
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, "Pair " + vm + " over SSH before opening an editor"),
                               shown_command({"tavrel", "vm", "connect", vm, "--powershell"})));
  const SshPath key = TAVREL_TRY(ssh_path_for_editor(*key_path));
  const SshPath known = TAVREL_TRY(ssh_path_for_editor(vm_known_hosts));
  const std::string alias = "tavrel-vm-" + sha256_hex(known.text()).substr(0, 16);
  const fs::path home = TAVREL_TRY(user_ssh_dir(env));
  const DeviceSshFiles files = device_ssh_files(home, "");
  const fs::path editors = files.tavrel_dir / "editors";
  TAVREL_TRY_VOID(create_ssh_dir(editors));
  const std::string text = "Host " + alias + "\n  HostName 172.31.250.10\n  User Administrator\n  IdentityFile " + key.quoted() +
                           "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + known.quoted() +
                           "\n  StrictHostKeyChecking yes\n  GlobalKnownHostsFile none\n";
  const fs::path entry = editors / (alias + ".conf");
  auto old = read_file_text(entry);
  if (!old || *old != text) TAVREL_TRY_VOID(write_state_file(entry, text));
  const bool added = TAVREL_TRY(ensure_include_line(files, kEditorIncludeLine));
  (void)added;
  return alias;
}

VmSshSettings device_ssh_paths(const VmSshContext& vm, std::string_view vm_name) {
  // The control folder is where the ssh started now finds its master, so it is read from the
  // process as it is at this moment, not from the run's snapshot.
  const Env env = Env::from_process();
  VmSshSettings settings;
  settings.known_hosts = vm.root / "vms" / std::string(vm_name) / "known_hosts";
  settings.identity = vm.key;
  if (auto runtime = env.get_nonempty("XDG_RUNTIME_DIR")) {
    settings.control_dir = fs::path(std::string(*runtime)) / "tavrel";
  } else if (auto home = env.get_nonempty("HOME")) {
    // An empty HOME names no folder: the sockets would otherwise land in the working directory.
    settings.control_dir = fs::path(std::string(*home)) / ".cache/tavrel";
  }
  return settings;
}

}  // namespace tavrel
