#include "cli/src/base/context/confirmation.hpp"

#include <vector>

#include "cli/src/base/git/tool_failure.hpp"

namespace tavrel {
namespace {

thread_local const CommandLineScope* current_line = nullptr;

// Whether `words` parse against `root` with the leaf command's "--yes" flag set: a word after a
// "--", or after a positional that takes the rest of the line, is a value and would confirm nothing.
bool reads_as_confirmed(const grammar::Command& root, std::span<const std::string> words) {
  grammar::Parsed parsed;
  if (grammar::parse(root, words, parsed)) return false;
  const grammar::Command* command = &root;
  const grammar::Matches* matches = &parsed.matches;
  for (const std::string& name : parsed.command_path) {
    command = command->find_subcommand(name);
    matches = matches->subcommand();
    if (command == nullptr || matches == nullptr) return false;
  }
  for (const grammar::Arg& arg : command->args)
    if (arg.long_name == "yes") return matches->flag(arg.id);
  return false;
}

// The words given with "--yes" at the end, or where the tree reads it as an option: before the
// "--" that ends the options.
std::vector<std::string> confirmed_words(const CommandLineScope& line) {
  const std::span<const std::string> given = line.words();
  auto with_yes_at = [&](std::size_t at) {
    std::vector<std::string> words(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(at));
    words.emplace_back("--yes");
    words.insert(words.end(), given.begin() + static_cast<std::ptrdiff_t>(at), given.end());
    return words;
  };
  std::vector<std::string> at_end = with_yes_at(given.size());
  if (line.root() == nullptr || reads_as_confirmed(*line.root(), at_end)) return at_end;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] != "--") continue;
    std::vector<std::string> before = with_yes_at(i);
    if (reads_as_confirmed(*line.root(), before)) return before;
  }
  return at_end;
}

}  // namespace

CommandLineScope::CommandLineScope(std::span<const std::string> words, const grammar::Command* root)
    : words_(words), root_(root), outer_(current_line) {
  current_line = this;
}

CommandLineScope::~CommandLineScope() { current_line = outer_; }

std::optional<std::string> confirmed_command(std::string_view note) {
  if (current_line == nullptr) return std::nullopt;
  std::vector<std::string> words{"tavrel"};
  for (std::string& word : confirmed_words(*current_line)) words.push_back(std::move(word));
  return shown_command(words) + std::string(note);
}

CommandError with_confirmation_hint(CommandError error, std::string_view note) {
  if (auto command = confirmed_command(note)) return with_next_hint(std::move(error), std::move(*command));
  return error;
}

CommandError refused_without_yes(std::string_view what) {
  return with_confirmation_hint(new_command_error(exit_code::kRefused, std::string(what) + ": not done without --yes"));
}

}  // namespace tavrel
