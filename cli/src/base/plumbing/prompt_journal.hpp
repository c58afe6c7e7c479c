#pragma once
// The program's contact with its surroundings: answers to interactive questions (a person at
// a terminal, or a prepared answers file) and issue-loop events written to the system journal.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// Where the answers of one command run come from.
struct PromptContext {
  /// The answers file's lines in order, or none without a (readable) answers file.
  std::optional<std::deque<std::string>> answers;
  /// True when standard input and standard error are both terminals.
  bool interactive = false;

  /// Takes the next prepared answer; none when there is no file or it is used up.
  std::optional<std::string> next_answer();
};

/// Splits an answers file into its lines: line feeds, a carriage return before one removed,
/// empty lines kept, a last line without a line feed kept.
std::deque<std::string> split_answer_lines(std::string_view text);

/// Reads `TAVREL_ANSWERS_FILE` (when set and not empty) and takes the terminal state from
/// `stdin_is_terminal` and `stderr_is_terminal` (the latter asked only when the former holds).
PromptContext load_prompt_answers(const Env& env, bool (*stdin_is_terminal)(),
                                  bool (*stderr_is_terminal)());

/// Records one event under a journal tag: appended to `TAVREL_TEST_JOURNAL_PATH` when
/// `TAVREL_TEST_EVENT_ISOLATION` is "1", else fed to `systemd-cat -t <tag>`. Never fails.
void log_to_journal(const Env& env, CommandRunner& runner, std::string_view tag,
                    const nlohmann::json& event);

}  // namespace tavrel
