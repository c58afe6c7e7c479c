#pragma once
// The words of `setup` (its own options and its subcommands plan, git-identity and
// defender-checkout) and of `git-credential`, and their reading into the commands' arguments.
// No I/O: tests parse argument lists directly.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The options of `setup` itself.
struct SetupArgs {
  std::optional<std::string> from;
  bool yes = false;
  bool skip_os_check = false;
  bool vm = false;
  bool operator==(const SetupArgs&) const = default;
};

/// `setup plan`'s options.
struct PlanArgs {
  std::optional<std::string> from;
  bool vm = false;
  bool operator==(const PlanArgs&) const = default;
};

/// `setup git-identity`.
struct GitIdentityArgs {
  bool operator==(const GitIdentityArgs&) const = default;
};

/// `setup defender-checkout FOLDER`.
struct DefenderCheckoutArgs {
  std::string folder;
  bool operator==(const DefenderCheckoutArgs&) const = default;
};

/// The subcommands of `setup`, in their order.
using SetupCommand = std::variant<PlanArgs, GitIdentityArgs, DefenderCheckoutArgs>;

/// One parsed `setup` line: its own options, or one subcommand.
struct SetupCli {
  SetupArgs args;
  std::optional<SetupCommand> command;
  bool operator==(const SetupCli&) const = default;
};

/// Adds the options and subcommands of `setup` to its top-level command.
void add_setup_grammar(grammar::Command& setup);

/// Reads the matches of `setup`; an option of `setup` given with a subcommand is a usage error.
std::expected<SetupCli, CommandError> parse_setup_cli(const grammar::Matches& setup);

/// Adds the OP value of `git-credential` (get, store or erase).
void add_git_credential_grammar(grammar::Command& git_credential);

/// The OP of `git-credential`, or the usage error for a missing one.
std::expected<std::string, CommandError> parse_git_credential_op(const grammar::Matches& matches);

}  // namespace tavrel
