/*
 * Keeps a per-thread pointer to the innermost input scope and answers the terminal questions from
 * it. With no scope open, current_input builds a fresh answer from the process's streams on each
 * call. A scope opened on one thread is not seen by others.
 */
#include "cli/src/base/host/run_input.hpp"

#include <iostream>

#include "cli/src/base/host/process.hpp"

namespace tavrel {
namespace {

thread_local const RunInput* t_input = nullptr;

}  // namespace

RunInput process_input() {
  RunInput input{&std::cin, process_stream_is_terminal(0), process_stream_is_terminal(1),
                 process_stream_is_terminal(2)};
  input.terminal_columns = process_stream_columns(2);
  if (input.terminal_columns == 0) input.terminal_columns = process_stream_columns(1);
  return input;
}

// The old pointer is saved before t_input moves to this object's own member, so the scope must
// stay at its address.
InputScope::InputScope(RunInput input) : outer_(t_input), input_(input) { t_input = &input_; }

// Scopes must end in reverse order on the thread that opened them, or t_input is left pointing at
// the wrong input.
InputScope::~InputScope() { t_input = outer_; }

RunInput current_input() { return t_input != nullptr ? *t_input : process_input(); }

std::istream& run_stdin() {
  // A scope whose stream is null still reads std::cin.
  if (t_input != nullptr && t_input->in != nullptr) return *t_input->in;
  return std::cin;
}

bool stdin_is_terminal() { return current_input().in_is_terminal; }

bool stderr_is_terminal() { return current_input().err_is_terminal; }

bool stdin_and_stderr_are_terminals() {
  const RunInput input = current_input();
  return input.in_is_terminal && input.err_is_terminal;
}

bool stdin_and_stdout_are_terminals() {
  const RunInput input = current_input();
  return input.in_is_terminal && input.out_is_terminal;
}

}  // namespace tavrel
