#pragma once
// The guest channel: SSH to the guest's Administrator at the VM's fixed host-only address with
// the person's device key. It needs no kept Administrator password and works the same on both
// hosts once `vm up` has put the device key into the guest. Runs PowerShell scripts in the guest
// and unpacks files of the PC into a guest folder from one tar stream.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/git/input_secret.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel {

/// The VM's fixed address on the host-only network.
inline constexpr std::string_view kGuestAddress = "172.31.250.10";
/// The guest account every channel and connection signs in as.
inline constexpr std::string_view kGuestUser = "Administrator";

/// The most a script run over the channel may print, both streams together: above the largest
/// answer asked for (a source export's two 64 MiB texts, escaped).
inline constexpr std::size_t kGuestChannelAnswerBytes = std::size_t{320} << 20;

/// The connection options of every guest SSH call.
inline constexpr std::string_view kGuestSshOptions[] = {"BatchMode=yes", "ConnectTimeout=15", "ServerAliveInterval=15"};

/// What the SSH options of a VM are made of: the device's private key (none: ssh asks for the
/// password) and the VM's own known-hosts file ("<VM folder>/known_hosts").
struct SshTarget {
  std::optional<std::filesystem::path> key;
  std::filesystem::path known_hosts;
};

/// The SSH options of a VM: "-i" <key> "-o" "IdentitiesOnly=yes" when there is a key, then
/// "-o" "StrictHostKeyChecking=accept-new" "-o" "UserKnownHostsFile=<known hosts>", each path
/// written as ssh reads it back (`SshPath`). A key ssh cannot be given is "IdentityFile=none";
/// known hosts it cannot be given are "UserKnownHostsFile=none" with "StrictHostKeyChecking=yes".
std::vector<std::string> vm_ssh_options(const SshTarget& target);

/// The last `count` lines of `text` that are not blank, each trimmed, joined by " | "; empty
/// for a blank text.
std::string tail_lines(std::string_view text, std::size_t count);

/// A way into the guest. Failures are single sentences for the caller to word.
class GuestChannel {
 public:
  virtual ~GuestChannel() = default;
  /// Runs a PowerShell script in the guest, `input` (when given) whole on its standard input and
  /// in `$stdin`; its standard output, which only `GuestReader` reads.
  virtual std::expected<GuestAnswer, std::string> run_script(
      std::string_view script, const std::optional<StandardInput>& input) = 0;
  /// Packs `paths` (relative to `pc_folder`, kept relative under `guest_folder`) into one tar
  /// stream and unpacks it in the guest. An empty list runs nothing; a path that is no file here
  /// is refused before anything runs.
  virtual std::expected<void, std::string> send_files(const std::vector<std::string>& paths,
                                                       const std::filesystem::path& pc_folder,
                                                       std::string_view guest_folder) = 0;
};

/// Where a channel connects: the ssh program, the destination "<user>@<address>" and the VM's
/// SSH options.
struct SshGuestTarget {
  std::string ssh_program = "ssh";
  std::string destination = std::string(kGuestUser) + "@" + std::string(kGuestAddress);
  SshTarget options;
};

/// The guest channel over SSH. Each call is its own connection unless a master connection was
/// recorded with `use_master`; dropping the channel ends that master and removes its socket.
class SshGuestChannel final : public GuestChannel {
 public:
  SshGuestChannel(CommandRunner& runner, std::string ssh_program, std::string destination,
                  std::vector<std::string> options);
  ~SshGuestChannel() override;
  SshGuestChannel(const SshGuestChannel&) = delete;
  SshGuestChannel& operator=(const SshGuestChannel&) = delete;

  std::expected<GuestAnswer, std::string> run_script(
      std::string_view script, const std::optional<StandardInput>& input) override;
  std::expected<void, std::string> send_files(const std::vector<std::string>& paths,
                                               const std::filesystem::path& pc_folder,
                                               std::string_view guest_folder) override;

  /// Signs in to the guest once and ends at once, within a minute: whether the session opens.
  /// Fails "the SSH session to <destination> could not be opened (<status>)" with what ssh said.
  std::expected<void, std::string> open_session();

  /// The arguments after the ssh program for one operation: the VM's options, each of
  /// `kGuestSshOptions` after its own "-o", "-o" "ControlPath=<p>" when a control path is set,
  /// `extra`, the destination and, when given, the remote command line as one argument.
  std::vector<std::string> ssh_arguments(const std::vector<std::string>& extra,
                                         std::optional<std::string_view> remote) const;
  /// Shares the master connection at `control_path` for later calls; `started` says whether
  /// that master runs (and so must be ended when the channel is dropped).
  void use_master(std::filesystem::path control_path, bool started);

 private:
  CommandRunner& runner_;
  std::string ssh_program_;
  std::string destination_;
  std::vector<std::string> options_;
  std::optional<std::filesystem::path> control_path_;
  bool master_started_ = false;

  friend void close_ssh_guest_channel(SshGuestChannel& channel);
};

/// The channel for a VM's target, made without signing in. Never fails.
std::unique_ptr<SshGuestChannel> open_ssh_guest_channel(CommandRunner& runner,
                                                        const SshGuestTarget& target);

/// The channel for a VM's target once its session opened (`open_session`); fails as that does.
std::expected<std::unique_ptr<SshGuestChannel>, std::string> connect_ssh_guest_channel(
    CommandRunner& runner, const SshGuestTarget& target);

/// What dropping a channel does: a started master is told "-O exit" (its outcome ignored), then
/// the control socket and "<socket>.err" are removed (errors ignored). Never fails.
void close_ssh_guest_channel(SshGuestChannel& channel);

}  // namespace tavrel
