/*
 * Declares the subcommands of `profile` and turns their parsed matches into a ProfileCommand
 * value. The two halves share argument names as plain strings ("value", "id", "yes"), so a name
 * changed in the grammar has to change in the parser too. Bad input comes back as a usage error;
 * nothing is sent or asked here.
 */
#include <array>

#include "cli/src/account/account.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;

namespace {
// Has to match the subcommands declared below: a word missing here is refused even when the
// grammar takes it.
constexpr std::array<std::string_view, 4> kProfileWords{"dotfiles", "sessions", "revoke", "sign-out-all"};

CommandError usage(std::string message) { return new_command_error(exit_code::kUsage, std::move(message)); }
}  // namespace

void add_profile_grammar(Command& profile) {
  profile
      .with_subcommand(Command("dotfiles",
                               "Your dotfiles repository: an https URL, git@host:path or a GitLab project path "
                               "(group/project); `none` clears it")
                           .with_arg(Arg::positional_arg("value", "VALUE", "The repository, or `none`")
                                         .with_required()))
      .with_subcommand(Command("sessions",
                               "The signed-in sessions of your account: the web page, this CLI and the agents it "
                               "runs"))
      .with_subcommand(Command("revoke", "End one of your sessions (its id from `profile sessions`)")
                           .with_arg(Arg::positional_arg("id", "ID", "The session id").with_required())
                           .with_arg(Arg::flag("yes", "yes", "Confirm")))
      .with_subcommand(Command("sign-out-all",
                               "Sign out everywhere: end every session of your account, this one included")
                           .with_arg(Arg::flag("yes", "yes", "Confirm")));
}

bool is_profile_subcommand(std::string_view word) {
  for (auto known : kProfileWords)
    if (known == word) return true;
  return false;
}

// `profile` alone gives ProfileShow, so a missing word is no error.
std::expected<ProfileCommand, CommandError> parse_profile_command(const grammar::Matches& matches) {
  const auto& word = matches.subcommand_name();
  if (!word) return ProfileCommand(ProfileShow{});
  const grammar::Matches* sub = matches.subcommand();
  if (!sub || !is_profile_subcommand(*word)) return fail(usage("unrecognized subcommand '" + *word + "'"));
  if (*word == "dotfiles") {
    auto value = sub->value("value");
    if (!value) return fail(usage("the value of `profile dotfiles` is missing"));
    return ProfileCommand(ProfileDotfiles{std::move(*value)});
  }
  if (*word == "sessions") return ProfileCommand(ProfileSessions{});
  if (*word == "revoke") {
    auto id = sub->value("id");
    if (!id) return fail(usage("the session id of `profile revoke` is missing"));
    // The flag is carried along unjudged; profile_request asks for the confirmation when the
    // command is run.
    return ProfileCommand(ProfileRevoke{std::move(*id), sub->flag("yes")});
  }
  // Reached by elimination, for "sign-out-all". A word added to kProfileWords needs its own branch
  // above, or it would sign out everywhere.
  return ProfileCommand(ProfileSignOutAll{sub->flag("yes")});
}

}  // namespace tavrel
