#pragma once
// The words of `vpn` (status, session, up, down) and `netbird` (renew), kept apart from the
// commands so that the top-level tree needs nothing of the network code.

#include <expected>

#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

/// The `vpn` subcommand given.
enum class VpnCommand { kStatus, kSession, kUp, kDown };

/// Adds `status`, `session`, `up` and `down` (no arguments) to `vpn`.
void add_vpn_grammar(grammar::Command& vpn);
/// The subcommand named in `vpn`'s matches; a usage error when there is none or it is unknown.
std::expected<VpnCommand, grammar::ParseError> parse_vpn_command(const grammar::Matches& vpn_matches);

/// The arguments of `netbird renew`.
struct RenewArgs {
  bool if_due = false;
  bool wait = false;
};

/// Adds `renew` with `--if-due` and `--wait` to `netbird`.
void add_netbird_grammar(grammar::Command& netbird);
/// The arguments of `renew` in `netbird`'s matches; a usage error without it.
std::expected<RenewArgs, grammar::ParseError> parse_netbird_command(const grammar::Matches& netbird_matches);

}  // namespace tavrel
