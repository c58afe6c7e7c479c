#pragma once
// Runs a built program the way a user's shell would, but with exactly the environment a test
// gives it, and captures what it says.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/records/json.hpp"

namespace tavrel::testing {

/// What one run produced.
struct ProgramResult {
  int exit_code = -1;     ///< the exit status; 128 + signal when killed by a signal; -1 when
                          ///< the program could not be started
  int term_signal = 0;    ///< the signal that ended it, 0 when it exited
  bool timed_out = false; ///< killed because it ran past its time limit
  std::string out;        ///< standard output, as is
  std::string err;        ///< standard error, as is
  std::vector<std::string> lines;  ///< standard output split at "\n" (no final empty line)

  /// Each standard output line parsed as JSON; a line that isn't JSON fails the test
  /// (ADD_FAILURE) and is left out.
  std::vector<nlohmann::json> json_lines() const;
};

/// The built `tavrel` program.
std::filesystem::path tavrel_program();

/// The test's own search path with the folder of `tavrel_program` first: where an agent run's
/// launcher finds the program that starts its sandbox.
std::string search_path_with_program();

/// A copy of the built program at `to`, with its modules beside it as an installation has them
/// (the program opens no module from the build tree).
void copy_tavrel_program(const std::filesystem::path& to);

/// Runs one program with pipes for its standard streams.
class ProgramDriver {
 public:
  /// Runs `program` (an absolute path; PATH is not searched).
  explicit ProgramDriver(std::filesystem::path program) : program_(std::move(program)) {}

  /// Runs the program with `args`, exactly the variables of `env` (nothing inherited) and
  /// `env.cwd()` as its current folder (unless it is "."), writes `stdin_text` to its standard
  /// input and closes it, and collects both outputs until it exits. Past `timeout` the program
  /// and its process group are killed and the test fails. A program that can't be started
  /// fails the test and gives exit code -1. With `hold_stdin_open` standard input stays open
  /// after `stdin_text` until the program ends, as a writer that has not finished yet.
  ProgramResult run(const std::vector<std::string>& args, const Env& env,
                    std::string_view stdin_text = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    bool hold_stdin_open = false) const;

 private:
  std::filesystem::path program_;
};

/// A program left running while the test goes on (a lock holder, one of many writers, a run the
/// test interrupts): its standard input and output are pipes, its standard error is the test's
/// unless it is captured too. Destruction closes its input and waits for it.
class BackgroundProgram {
 public:
  /// Starts `program` (an absolute path) with `args`, exactly the variables of `env` and
  /// `env.cwd()` as its current folder (unless it is "."), in a process group of its own; with
  /// `capture_err` its standard error
  /// is a pipe read by `read_err_line` and `read_err_to_end`. Throws std::runtime_error when it
  /// cannot be started. A captured standard error must be read while the program writes much to
  /// it, or the program blocks.
  BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env,
                    bool capture_err = false);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  /// The process id; also the id of the process group it leads, which holds what it starts.
  int pid() const { return pid_; }
  /// One line of its standard output without the "\n" (a readiness word); empty at its end.
  std::string read_line();
  /// Its standard output from here to its end.
  std::string read_to_end();
  /// One line of its captured standard error without the "\n"; std::nullopt at its end.
  std::optional<std::string> read_err_line();
  /// Its captured standard error from here to its end.
  std::string read_err_to_end();
  /// Writes `text` to its standard input; false when it no longer reads it.
  bool write_input(std::string_view text);
  /// Closes its standard input (a holder that reads it then lets go).
  void close_stdin();
  /// Waits for it to end; the wait status (WIFEXITED and friends read it). Each wait of this class
  /// (a line, the output's end, the exit) is bounded: past two minutes the test fails naming the
  /// program, and a program that does not end is killed with its group.
  int wait();

 private:
  std::string what_;
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

/// Waits for the child `pid` to end: its wait status. Past two minutes the test fails naming
/// `what`, and the child (with its group when it leads one) is killed and reaped.
int wait_for_exit(pid_t pid, const std::string& what);

/// Everything `fd` gives until its end; past two minutes the test fails naming `what` and gets
/// what came so far.
std::string read_until_end(int fd, const std::string& what);

/// Runs the built `tavrel` (see `ProgramDriver::run`).
ProgramResult run_tavrel(const std::vector<std::string>& args, const Env& env,
                         std::string_view stdin_text = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         bool hold_stdin_open = false);

/// Starts the built `tavrel` with `args` in `cwd` with exactly `env`'s variables: standard input
/// from `in`, output to `out`, error to `err` (each -1: the null device). The caller waits for
/// it; -1 when it cannot be started.
pid_t start_tavrel(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd, int in,
                   int out, int err = -1);

}  // namespace tavrel::testing
