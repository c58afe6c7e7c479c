#pragma once
// The run's standard input and terminal state. Every read of standard input and every question
// about the terminals goes through the innermost open scope, so that a run nested in another one
// (an MCP tool call) reads its own empty, non-terminal input instead of the process's.

#include <cstddef>
#include <istream>

namespace tavrel {

/// Where a run reads its input, and which of its streams are terminals.
struct RunInput {
  std::istream* in = nullptr;
  bool in_is_terminal = false;
  bool out_is_terminal = false;
  bool err_is_terminal = false;
  /// A run inside another one (an MCP tool call): the process's own streams belong to the
  /// outer run, so a child it starts attached reads nothing and writes to standard error.
  bool nested = false;
  /// The width of the terminal the run's human lines go to (its standard error's, else its
  /// standard output's); 0 when not known.
  std::size_t terminal_columns = 0;
};

/// The process's own input: standard input and the terminal state of its three streams.
RunInput process_input();

/// Opens an input scope for its lifetime on this thread; scopes nest and restore the outer one.
class InputScope {
 public:
  explicit InputScope(RunInput input);
  ~InputScope();
  InputScope(const InputScope&) = delete;
  InputScope& operator=(const InputScope&) = delete;

 private:
  const RunInput* outer_;
  RunInput input_;
};

/// The innermost scope's input (the process's own outside every scope).
RunInput current_input();

/// The stream the run reads as its standard input.
std::istream& run_stdin();

/// True when the run's standard input is a terminal.
bool stdin_is_terminal();

/// True when the run's standard error is a terminal (a progress line may redraw itself there).
bool stderr_is_terminal();

/// True when the run's standard input and standard error are both terminals.
bool stdin_and_stderr_are_terminals();

/// True when the run's standard input and standard output are both terminals.
bool stdin_and_stdout_are_terminals();

}  // namespace tavrel
