#pragma once
// The one hint of a change refused for want of --yes: the command exactly as this run was given
// it, each word shown as the person would type it, with " --yes" added. No family joins its own:
// a hint rebuilt from some of the words dropped the ones it forgot (a --workspace, a --scenario)
// and joined values raw, so that following it acted on another target.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class PickedTarget;

/// The command line of the run in progress on this thread, from the entry (every run, a tool
/// call's nested run included, opens one for its words; scopes nest and restore the outer one).
/// `words` are those after the program, which is shown as "tavrel" whatever path started it.
/// With `root`, the tree the words parsed against, " --yes" goes where that tree reads it as the
/// flag: at the end, or before a "--" that ends the options, and the "--json" that chose the
/// run's output is left out.
class CommandLineScope {
 public:
  explicit CommandLineScope(std::span<const std::string> words, const grammar::Command* root = nullptr);
  ~CommandLineScope();
  CommandLineScope(const CommandLineScope&) = delete;
  CommandLineScope& operator=(const CommandLineScope&) = delete;

  std::span<const std::string> words() const { return words_; }
  const grammar::Command* root() const { return root_; }

 private:
  std::span<const std::string> words_;
  const grammar::Command* root_;
  const CommandLineScope* outer_;
  const PickedTarget* outer_target_;
};

/// The target of a command that the person may leave out (a VM's name, default: the only VM), as
/// this run picked it, while the line named none (`left_out` empty where it named one): a
/// confirmation made meanwhile puts it right after the command's words, so that the hint names the
/// VM the refusal is about. A line nested inside (a tool call's run) starts without it.
class PickedTarget {
 public:
  explicit PickedTarget(std::optional<std::string> left_out);
  ~PickedTarget();
  PickedTarget(const PickedTarget&) = delete;
  PickedTarget& operator=(const PickedTarget&) = delete;

  const std::string& value() const { return *value_; }

 private:
  std::optional<std::string> value_;
  const PickedTarget* outer_;
};

/// The run's command with " --yes" added, every word quoted by `shown_command`, then `note`, a
/// text shown right after it (" (what to look at first)", ", to run it without asking") that is
/// no part of what is pasted; none outside every scope (a function called on its own, as a test
/// does).
std::optional<std::string> confirmed_command(std::string_view note = {});

/// `error` with `confirmed_command(note)` as its next hint (none where it is unknown).
CommandError with_confirmation_hint(CommandError error, std::string_view note = {});

/// The refusal of a changing command given without --yes: exit 5, "<what>: not done without
/// --yes", next the same command with --yes.
CommandError refused_without_yes(std::string_view what);

}  // namespace tavrel
