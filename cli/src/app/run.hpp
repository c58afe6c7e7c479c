#pragma once
// The one place where a command line becomes a handler call.

#include <functional>
#include <span>
#include <string>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/output/writer.hpp"

namespace tavrel {

/// What the entry hands to `run` besides the arguments and the writers.
struct RunHost {
  const Env& env;
  Services& services;
  /// Where unexpected failures go (the error-report client); none when reports are off.
  Output::FailureCapture failure_capture;
  /// The run's standard input and terminal state; none: the process's own. Every read of
  /// standard input and every terminal question of the run goes through it.
  const RunInput* input = nullptr;
  /// Called with each nested run's command line before it runs (the error reports' command
  /// path); none when reports are off.
  std::function<void(std::span<const std::string>)> record_nested_command = nullptr;
};

/// Runs one command line (`args[0]` is the program path) and returns the exit code: JSON
/// decision, grouped help, parse, output context, configuration folder, routing, failure record.
/// Commands may run further command lines through the context's nested run: each gets empty,
/// non-terminal input and the writers its caller gives, with the same host otherwise.
int run(std::span<const std::string> args, RunHost& host, Writer& out, Writer& err);

/// Which grouped help the arguments ask for, before the grammar sees them.
enum class GroupedHelp { kNone, kShort, kFull };
GroupedHelp grouped_help_request(std::span<const std::string> args);

/// The grouped help text (ends with a line break).
std::string render_grouped_help(bool full);

}  // namespace tavrel
