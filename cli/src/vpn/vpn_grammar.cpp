/*
 * Declares the subcommands of vpn and netbird and turns the matches of a parsed command line into
 * a VpnCommand or RenewArgs. The add functions run first, on the command tree; the parse functions
 * later read the matches by the same words and flag ids. These are plain strings in both places,
 * so a renamed one has to change in both.
 */
#include "cli/src/vpn/vpn_grammar.hpp"

#include <string>

namespace tavrel {
namespace {

// An absent word and an unknown one get different error kinds and messages, so both parse
// functions can hand over whatever they found.
std::unexpected<grammar::ParseError> subcommand_error(const std::optional<std::string>& word) {
  std::string message = word ? "the subcommand '" + *word + "' wasn't recognized"
                             : std::string("a subcommand is required but one was not provided");
  auto kind = word ? grammar::ErrorKind::kInvalidSubcommand : grammar::ErrorKind::kMissingSubcommand;
  return std::unexpected(grammar::ParseError{kind, message, "error: " + message});
}

}  // namespace

void add_vpn_grammar(grammar::Command& vpn) {
  vpn.with_subcommand(grammar::Command(
         "status", "Whether the Tavrel VPN is connected, expired or down, and when its login ends (read-only)"))
      .with_subcommand(grammar::Command(
          "session", "When the VPN login of each of your devices ends, exactly, from the management server (read-only)"))
      .with_subcommand(grammar::Command("up", "Connect the Tavrel VPN, signing in first when its login ended"))
      .with_subcommand(grammar::Command("down", "Disconnect the Tavrel VPN (never another Netbird profile)"));
}

std::expected<VpnCommand, grammar::ParseError> parse_vpn_command(const grammar::Matches& vpn_matches) {
  // The word is optional, and an empty optional equals none of these strings, so a missing
  // subcommand falls through to the error below.
  const auto& word = vpn_matches.subcommand_name();
  if (word == "status") return VpnCommand::kStatus;
  if (word == "session") return VpnCommand::kSession;
  if (word == "up") return VpnCommand::kUp;
  if (word == "down") return VpnCommand::kDown;
  return subcommand_error(word);
}

void add_netbird_grammar(grammar::Command& netbird) {
  netbird.with_subcommand(
      grammar::Command("renew",
                       "Renew the Netbird login now, before the tunnel drops (--if-due: only when it ends within 24 "
                       "hours)")
          .with_arg(grammar::Arg::flag("if_due", "if-due", "Renew only when the login ends within 24 hours; otherwise do nothing"))
          .with_arg(grammar::Arg::flag("wait", "wait", "Keep the login running and emit its browser URL as an action")));
}

std::expected<RenewArgs, grammar::ParseError> parse_netbird_command(const grammar::Matches& netbird_matches) {
  const auto& word = netbird_matches.subcommand_name();
  // Both conditions have to hold before the next line, which dereferences the matches of renew.
  if (word != "renew" || !netbird_matches.subcommand()) return subcommand_error(word);
  const grammar::Matches& renew = *netbird_matches.subcommand();
  // The flags are looked up by id, "if_due" with an underscore, not by the spelling --if-due typed
  // by the user.
  return RenewArgs{renew.flag("if_due"), renew.flag("wait")};
}

}  // namespace tavrel
