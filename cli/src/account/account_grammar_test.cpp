/*
 * Checks the way from typed words to a ProfileCommand, through the real command tree and then
 * parse_profile_command. A failure of either step becomes its message, so the tests see one kind
 * of error.
 */
#include <gtest/gtest.h>

#include "cli/src/account/account.hpp"
#include "cli/src/top_commands/top_commands.hpp"

namespace tavrel {
namespace {

// Parses `tavrel profile ...` with the program's own command tree.
std::expected<ProfileCommand, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "profile");
  grammar::Parsed parsed;
  if (auto error = grammar::parse(cli_command(), args, parsed)) return std::unexpected(error->message);
  auto command = parse_profile_command(*parsed.matches.subcommand());
  if (!command) return std::unexpected(command.error().message);
  return *command;
}

TEST(ProfileGrammar, EachFormAndItsOperands) {
  EXPECT_TRUE(std::holds_alternative<ProfileShow>(*parse({})));
  // The blanks survive parsing; dotfiles_body trims them later.
  EXPECT_EQ(std::get<ProfileDotfiles>(*parse({"dotfiles", "  g/p "})).value, "  g/p ");
  EXPECT_TRUE(std::holds_alternative<ProfileSessions>(*parse({"sessions"})));
  // An id with a slash and a blank passes here, since its characters are judged when the command
  // is run.
  auto revoke = std::get<ProfileRevoke>(*parse({"revoke", "ab/c d", "--yes"}));
  EXPECT_EQ(revoke.id, "ab/c d");
  EXPECT_TRUE(revoke.yes);
  EXPECT_FALSE(std::get<ProfileSignOutAll>(*parse({"sign-out-all"})).yes);
  EXPECT_TRUE(std::get<ProfileSignOutAll>(*parse({"sign-out-all", "--yes", "--json"})).yes);
}

TEST(ProfileGrammar, MissingOperandsAndUnknownWordsAreUsageErrors) {
  // A missing operand, one hidden by a flag, a wrong casing and a surplus operand.
  for (std::vector<std::string> args : {std::vector<std::string>{"dotfiles"}, {"revoke", "--yes"}, {"Sessions"},
                                        {"sign-out-all", "now"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_FALSE(parse(args));
  }
  for (auto word : {"dotfiles", "sessions", "revoke", "sign-out-all"}) EXPECT_TRUE(is_profile_subcommand(word));
  EXPECT_FALSE(is_profile_subcommand("Revoke"));
}

}  // namespace
}  // namespace tavrel
