#pragma once
// The account commands: `whoami` (who the portal sees and through which credential), `logout`
// (forget the stored session and revoke its refresh token) and `profile` (the person's portal
// profile and signed-in sessions).

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `profile` with no subcommand: show the profile.
struct ProfileShow {};
/// `profile dotfiles VALUE`.
struct ProfileDotfiles {
  std::string value;
};
/// `profile sessions`.
struct ProfileSessions {};
/// `profile revoke ID [--yes]`.
struct ProfileRevoke {
  std::string id;
  bool yes = false;
};
/// `profile sign-out-all [--yes]`.
struct ProfileSignOutAll {
  bool yes = false;
};
/// What `profile` was asked to do.
using ProfileCommand = std::variant<ProfileShow, ProfileDotfiles, ProfileSessions, ProfileRevoke, ProfileSignOutAll>;

/// Adds the subcommands `dotfiles`, `sessions`, `revoke` and `sign-out-all` to `profile`.
void add_profile_grammar(grammar::Command& profile);

/// True for the four subcommand words (exact case).
bool is_profile_subcommand(std::string_view word);

/// The case named by the `profile` command's matches; an unknown subcommand or a missing
/// operand is a usage error (exit 2).
std::expected<ProfileCommand, CommandError> parse_profile_command(const grammar::Matches& profile_matches);

/// `whoami`: GET /api/me through the portal client; one result, or the error to report.
Outcome run_whoami(const grammar::Matches& matches, RunContext& ctx);

/// `logout`: removes `session.json` under the session lock, then revokes the refresh token;
/// works without the portal. Revocation problems never fail it.
Outcome run_logout(const grammar::Matches& matches, RunContext& ctx);

/// `profile` in all its forms: one portal request, the answer as data. `revoke` and
/// `sign-out-all` without `--yes` send nothing and fail with exit 2.
Outcome run_profile(const grammar::Matches& matches, RunContext& ctx);

/// Runs one parsed `profile` case.
Outcome run_profile_command(const ProfileCommand& command, RunContext& ctx);

}  // namespace tavrel
