#include "cli/src/base/context/confirmation.hpp"

#include <optional>
#include <vector>

#include "cli/src/base/git/tool_failure.hpp"

namespace tavrel {
namespace {

thread_local const CommandLineScope* current_line = nullptr;
thread_local const PickedTarget* current_target = nullptr;

// The parse of `words` against `root`, or none where they do not parse.
std::optional<grammar::Parsed> parsed_line(const grammar::Command& root, std::span<const std::string> words) {
  grammar::Parsed parsed;
  if (grammar::parse(root, words, parsed)) return std::nullopt;
  return parsed;
}

// Whether `words` parse against `root` with the leaf command's "--yes" flag set: a word after a
// "--", or after a positional that takes the rest of the line, is a value and would confirm nothing.
bool reads_as_confirmed(const grammar::Command& root, std::span<const std::string> words) {
  const std::optional<grammar::Parsed> parsed = parsed_line(root, words);
  if (!parsed) return false;
  const grammar::Command* command = &root;
  const grammar::Matches* matches = &parsed->matches;
  for (const std::string& name : parsed->command_path) {
    command = command->find_subcommand(name);
    matches = matches->subcommand();
    if (command == nullptr || matches == nullptr) return false;
  }
  for (const grammar::Arg& arg : command->args)
    if (arg.long_name == "yes") return matches->flag(arg.id);
  return false;
}

// The words without the "--json" that chose this run's output: the hint is the command itself, as
// every refusal's own text gives it, shown to a person or an agent alike. A "--json" that is a
// value (after "--", or of an option or a positional that takes any word) stays.
std::vector<std::string> without_output_flag(const grammar::Command& root, std::vector<std::string> words) {
  const std::optional<grammar::Parsed> given = parsed_line(root, words);
  if (!given) return words;
  std::size_t flags = given->matches.count("json");
  for (std::size_t i = 0; i < words.size() && flags > 0;) {
    if (words[i] != "--json") {
      ++i;
      continue;
    }
    std::vector<std::string> fewer = words;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
    const std::optional<grammar::Parsed> parsed = parsed_line(root, fewer);
    if (parsed && parsed->matches.count("json") + 1 == flags) {
      words = std::move(fewer);
      --flags;
    } else {
      ++i;
    }
  }
  return words;
}

// Where the words name their leaf command: the index after its word, or none.
std::optional<std::size_t> after_command_words(const grammar::Command& root, std::span<const std::string> words) {
  const std::optional<grammar::Parsed> parsed = parsed_line(root, words);
  if (!parsed) return std::nullopt;
  const grammar::Command* command = &root;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < words.size() && depth < parsed->command_path.size(); ++i) {
    const grammar::Command* next = command->find_subcommand(parsed->command_path[depth]);
    if (next == nullptr) return std::nullopt;
    if (command->find_subcommand(words[i]) != next) continue;
    command = next;
    if (++depth == parsed->command_path.size()) return i + 1;
  }
  return std::nullopt;
}

// The words given, the target the run picked put in where the person left it out, with "--yes"
// at the end, or where the tree reads it as an option: before the "--" that ends the options.
std::vector<std::string> confirmed_words(const CommandLineScope& line) {
  std::vector<std::string> given(line.words().begin(), line.words().end());
  if (line.root() != nullptr) {
    given = without_output_flag(*line.root(), std::move(given));
    if (current_target != nullptr) {
      if (const auto at = after_command_words(*line.root(), given))
        given.insert(given.begin() + static_cast<std::ptrdiff_t>(*at), current_target->value());
    }
  }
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
    : words_(words), root_(root), outer_(current_line), outer_target_(current_target) {
  current_line = this;
  current_target = nullptr;
}

CommandLineScope::~CommandLineScope() {
  current_line = outer_;
  current_target = outer_target_;
}

PickedTarget::PickedTarget(std::optional<std::string> left_out) : value_(std::move(left_out)), outer_(current_target) {
  if (value_) current_target = this;
}

PickedTarget::~PickedTarget() {
  if (value_) current_target = outer_;
}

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
