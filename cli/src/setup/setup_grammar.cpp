#include "cli/src/setup/setup_grammar.hpp"

#include <string_view>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/services/facts/facts.hpp"

namespace tavrel {
namespace {

using grammar::Arg;
using grammar::Command;


}  // namespace

void add_setup_grammar(Command& setup) {
  setup
      .with_arg(Arg::option("from", "from", "FROM",
                            "The lab's public get URL (" + std::string(kGetUrlForm) +
                                "); default: the one of the last setup"))
      .with_arg(Arg::flag("yes", "yes", "Do not ask for confirmation").with_short('y'))
      .with_arg(Arg::flag("skip_os_check", "skip-os-check",
                          "Install Netbird even when this Linux is older than the minimum the install supports"))
      .with_arg(Arg::flag("vm", "vm",
                          "Also prepare this PC for `tavrel vm` (the whole machine): Hyper-V or libvirt, oras and "
                          "cosign"));
  setup.with_subcommand(
      Command("plan", "What setup has left on this PC, read-only")
          .with_long_about("What setup has left on this PC, read-only\n\nEach step with its state (done, todo, "
                           "needs_admin, needs_browser, needs_reboot) and a rough duration, the administrator batch "
                           "and, with --vm, the disk the image needs.")
          .with_arg(Arg::option("from", "from", "FROM",
                                "The lab's get URL (" + std::string(kGetUrlForm) + "); default: as `tavrel setup`"))
          .with_arg(Arg::flag("vm", "vm", "Also what `tavrel setup --vm` would do, and the disk the VM's image needs")));
  setup.with_subcommand(Command("git-identity", "Set the missing git identity from the connected GitLab account"));
  const std::string defender_about =
      "Windows: leave a checkout outside %USERPROFILE%\\src out of Microsoft Defender's real-time scan";
  setup.with_subcommand(
      Command("defender-checkout", defender_about)
          .with_long_about(defender_about +
                           "\n\nThe administrator step setup runs for its own folders, for this one folder: one UAC "
                           "confirmation. Without it, Defender scans every file npm and pip write there and "
                           "installing dependencies is much slower.")
          .with_arg(Arg::positional_arg("folder", "FOLDER", "The checkout's folder").with_required()));
}

std::expected<SetupCli, CommandError> parse_setup_cli(const grammar::Matches& setup) {
  SetupCli cli;
  cli.args.from = setup.value("from");
  cli.args.yes = setup.flag("yes");
  cli.args.skip_os_check = setup.flag("skip_os_check");
  cli.args.vm = setup.flag("vm");
  const auto& word = setup.subcommand_name();
  if (!word || !setup.subcommand()) return cli;
  // The options of `setup` and its subcommands exclude each other: after one of the options,
  // a later word is not a subcommand.
  if (cli.args != SetupArgs{}) return std::unexpected(unknown_subcommand(*word));
  const grammar::Matches& sub = *setup.subcommand();
  if (*word == "plan") {
    cli.command = PlanArgs{sub.value("from"), sub.flag("vm")};
  } else if (*word == "git-identity") {
    cli.command = GitIdentityArgs{};
  } else if (*word == "defender-checkout") {
    auto folder = required_value(sub, "folder");
    if (!folder) return std::unexpected(std::move(folder.error()));
    cli.command = DefenderCheckoutArgs{std::move(*folder)};
  }
  return cli;
}

void add_git_credential_grammar(Command& git_credential) {
  git_credential.with_arg(Arg::positional_arg("op", "OP", "get (prints the credentials), store or erase (no-ops)")
                              .with_required()
                              .with_values({{"get", "", false}, {"store", "", false}, {"erase", "", false}}));
}

std::expected<std::string, CommandError> parse_git_credential_op(const grammar::Matches& matches) {
  return required_value(matches, "op");
}

}  // namespace tavrel
