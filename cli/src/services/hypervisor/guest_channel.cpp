#include "cli/src/services/hypervisor/guest_channel.hpp"

#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/script_guard.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "devkit/src/powershell/fleet_agent.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace {

// Reads the whole standard input into `$stdin` as UTF-8 without a byte-order mark.
constexpr std::string_view kStdinPrologue =
    "$ms = New-Object IO.MemoryStream; [Console]::OpenStandardInput().CopyTo($ms)\n"
    "$stdin = (New-Object Text.UTF8Encoding $false).GetString($ms.ToArray())\n";

std::string exit_status_text(const CapturedOutput& run) {
  if (run.exit_code) return "exit code " + std::to_string(*run.exit_code);
  return "no exit code";
}

// `why` was made before the start that failed.
std::string cannot_start(std::string_view program, const StartReason& why) {
  return "cannot start " + std::string(program) + ": " + why.text();
}

}  // namespace

std::vector<std::string> vm_ssh_options(const SshTarget& target) {
  std::vector<std::string> options;
  if (target.key) {
    // A key ssh would read as another file is not offered, nor any of the person's own instead.
    if (const auto key = SshPath::read(target.key->string()))
      options.insert(options.end(), {"-i", key->argument(), "-o", "IdentitiesOnly=yes"});
    else
      options.insert(options.end(), {"-o", "IdentityFile=none", "-o", "IdentitiesOnly=yes"});
  }
  // Known hosts ssh would read as another file are none at all, and no key is then taken on
  // first sight: the guest's key is checked against the VM's own file or the connection fails.
  if (const auto known = SshPath::read(target.known_hosts.string()))
    options.insert(options.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o",
                                   ssh_file_option("UserKnownHostsFile", *known)});
  else
    options.insert(options.end(), {"-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=none"});
  return options;
}

std::string tail_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> kept;
  for (auto line : text_lines(text)) {
    line = trim_ascii_space(line);
    if (!line.empty()) kept.push_back(line);
  }
  const std::size_t first = kept.size() > count ? kept.size() - count : 0;
  std::string joined;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (!joined.empty()) joined += " | ";
    joined += kept[i];
  }
  return joined;
}

SshGuestChannel::SshGuestChannel(CommandRunner& runner, std::string ssh_program,
                                 std::string destination, std::vector<std::string> options)
    : runner_(runner),
      ssh_program_(std::move(ssh_program)),
      destination_(std::move(destination)),
      options_(std::move(options)) {}

SshGuestChannel::~SshGuestChannel() { close_ssh_guest_channel(*this); }

std::vector<std::string> SshGuestChannel::ssh_arguments(const std::vector<std::string>& extra,
                                                        std::optional<std::string_view> remote) const {
  std::vector<std::string> args = options_;
  // Never a question on the terminal, and a dead guest is noticed instead of waited for.
  for (std::string_view option : kGuestSshOptions) args.insert(args.end(), {"-o", std::string(option)});
  // A socket path ssh would read as another file is no master: the call goes on its own connection.
  if (const auto socket = control_path_ ? SshPath::read(control_path_->string()) : std::nullopt)
    args.insert(args.end(), {"-o", ssh_file_option("ControlPath", *socket)});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(destination_);
  if (remote) args.emplace_back(*remote);
  return args;
}

void SshGuestChannel::use_master(std::filesystem::path control_path, bool started) {
  control_path_ = std::move(control_path);
  master_started_ = started;
}

std::expected<GuestAnswer, std::string> SshGuestChannel::run_script(
    std::string_view script, const std::optional<StandardInput>& input) {
  std::string body;
  if (input) body += kStdinPrologue;
  body += powershell::invoke_native_function();
  body += script;
  const auto remote = powershell_command_line("powershell", encode_powershell_command(body));
  if (auto refused = refuse_long_powershell("an in-site guest script", remote)) {
    return std::unexpected(refused->message);
  }
  RunRequest request;
  request.program = ssh_program_;
  request.args = ssh_arguments({}, remote);
  if (input) request.stdin_bytes = input->bytes();
  // A script in the guest (a restore, an install) takes what it takes; its answer is bounded
  // above the largest one asked for (a source export carries up to two 64 MiB texts), so that a
  // guest that prints without end cannot fill the PC's memory.
  request.time_limit = kNoTimeLimit;
  request.max_output = kGuestChannelAnswerBytes;
  const StartReason why;
  auto run = runner_.run(request);
  if (!run) return std::unexpected(cannot_start("ssh", why));
  if (run->output_over_cap)
    return std::unexpected("a guest script printed more than " + std::to_string(kGuestChannelAnswerBytes >> 20) +
                           " MiB: it was stopped and its answer dropped");
  auto out = powershell::parse_clixml(run->stdout_text);
  // A script that did not get its whole input did not do what it was asked, whatever it ended with.
  const bool input_cut = input && run->input_cut;
  if (!run->success || input_cut) {
    const auto err = powershell::parse_clixml(run->stderr_text);
    const std::string status = exit_status_text(*run) + (input_cut ? ", its input cut short" : "");
    return std::unexpected(with_guest_text("a guest script failed in the VM (" + status + ")", err + "\n" + out, 4));
  }
  return GuestAnswer(std::move(out));
}

std::expected<void, std::string> SshGuestChannel::open_session() {
  RunRequest request;
  request.program = ssh_program_;
  // "exit" ends cmd and PowerShell alike, whichever the guest's sshd starts.
  request.args = ssh_arguments({}, "exit");
  request.time_limit = std::chrono::seconds(60);
  const StartReason why;
  auto run = runner_.run(request);
  if (!run) return std::unexpected(cannot_start("ssh", why));
  if (!run->success)
    return std::unexpected(with_guest_text(
        "the SSH session to " + destination_ + " could not be opened (" + exit_status_text(*run) + ")",
        run->stderr_text, 3));
  return {};
}

std::expected<void, std::string> SshGuestChannel::send_files(
    const std::vector<std::string>& paths, const std::filesystem::path& pc_folder,
    std::string_view guest_folder) {
  if (paths.empty()) return {};
  // A file that is already gone is refused before anything starts, so that no stream is begun
  // for a list that cannot be packed.
  std::string list;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(link_status(pc_folder / path, ec)))
      return std::unexpected("tar could not pack the files: " + path + " is not a file here");
    // NUL-separated on tar's standard input, so that no name is ever an argument or split at a blank.
    list += path;
    list += '\0';
  }
  RunRequest pack;
  pack.program = "tar";
  pack.args = {"-c", "-f", "-", "--no-recursion", "--null", "-T", "-"};
  pack.cwd = pc_folder;
  pack.stdin_bytes = std::move(list);
  RunRequest unpack;
  unpack.program = ssh_program_;
  unpack.args = ssh_arguments({}, "tar -x -f - -C " + powershell::quote_powershell(guest_folder));
  // The archive goes from tar to ssh through a pipe: however large the files, it is never held here.
  // One reason serves both starts: ssh starts only once tar has, and a start that succeeds
  // leaves none, so what is left names the side that failed.
  const StartReason why;
  const PipedOutput piped = runner_.run_pipe(pack, unpack);
  if (!piped.producer) return std::unexpected(cannot_start("tar", why));
  if (!piped.consumer) return std::unexpected(cannot_start("ssh", why));
  // A link that fails cuts tar's stream short too: ssh's own failure is the cause then.
  if (!piped.consumer->success) {
    return std::unexpected(with_guest_text(
        "the files could not be unpacked in the VM (" + exit_status_text(*piped.consumer) + ")",
        piped.consumer->stderr_text, 3));
  }
  if (!piped.producer->success) {
    // guest-text-ok: the packing tar runs on this PC, not in the guest.
    return std::unexpected("tar could not pack the files: " + tail_lines(piped.producer->stderr_text, 3));
  }
  return {};
}

std::unique_ptr<SshGuestChannel> open_ssh_guest_channel(CommandRunner& runner,
                                                        const SshGuestTarget& target) {
  return std::make_unique<SshGuestChannel>(runner, target.ssh_program, target.destination,
                                           vm_ssh_options(target.options));
}

std::expected<std::unique_ptr<SshGuestChannel>, std::string> connect_ssh_guest_channel(
    CommandRunner& runner, const SshGuestTarget& target) {
  auto channel = open_ssh_guest_channel(runner, target);
  if (auto opened = channel->open_session(); !opened) return std::unexpected(std::move(opened.error()));
  return channel;
}

void close_ssh_guest_channel(SshGuestChannel& channel) {
  if (channel.master_started_) {
    // The destination stays on the line: ssh finds the master by it.
    auto args = channel.ssh_arguments({"-O", "exit"}, std::nullopt);
    RunRequest stop;
    stop.program = channel.ssh_program_;
    stop.args = std::move(args);
    (void)channel.runner_.run(stop);
    channel.master_started_ = false;
  }
  if (channel.control_path_) {
    std::error_code ignored;
    std::filesystem::remove(*channel.control_path_, ignored);
    std::filesystem::remove(channel.control_path_->string() + ".err", ignored);
  }
}

}  // namespace tavrel
