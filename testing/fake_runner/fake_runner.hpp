#pragma once
// A CommandRunner for tests: answers by program and arguments, records every call, and fails
// the test on a program nobody told it about.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel::testing {

/// One call that reached the fake, as the code under test made it.
struct FakeCall {
  /// The runner operation: "run_program", "run_with_timeout", "run_with_input",
  /// "run_with_minimal_env", "run_attached", "run_attached_status", "spawn_streaming",
  /// "spawn_detached", "run", "start_dialogue" (one program started for a dialogue) or "line"
  /// (one line sent to it, in `stdin_bytes`, which starts nothing).
  std::string op;
  /// The program as given.
  std::string program;
  /// The arguments as given.
  std::vector<std::string> args;
  /// The standard input, when the operation feeds one.
  std::optional<std::string> stdin_bytes;
  /// The environment changes of a `run` request.
  std::vector<std::pair<std::string, std::string>> env_set;
  /// The variables a `run` request removes.
  std::vector<std::string> env_remove;
  /// The working folder of a `run` request.
  std::optional<std::filesystem::path> cwd;
  /// The time limit, when the operation has one.
  std::optional<std::chrono::nanoseconds> limit;
  /// The log file of `spawn_detached`.
  std::optional<std::filesystem::path> log_file;
};

/// What the fake answers for a matched call. Texts are trimmed as the real runner trims them.
struct FakeAnswer {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  /// The program cannot be started (none / false / kCouldNotStart).
  bool start_fails = false;
  /// The program overran its limit: success false, no exit code, output kept.
  bool times_out = false;
  /// The system's reason a start that fails leaves with the thread, as the real runner does.
  std::string start_reason;
  /// A signal ended the program (exit code 128 plus the signal, as shells give it).
  bool signaled = false;
  /// The program closed its standard input before it took all of what it was given.
  bool input_cut = false;

  /// Exit code 0 with this standard output.
  static FakeAnswer ok(std::string out = {}) { return {std::move(out), {}, 0}; }
  /// This exit code with these streams.
  static FakeAnswer exit(int code, std::string out = {}, std::string err = {}) {
    return {std::move(out), std::move(err), code};
  }
  /// A program that cannot be started; with a reason, the one the system gave.
  static FakeAnswer not_started(std::string reason = {}) { return {{}, {}, 0, true, false, std::move(reason)}; }
  /// A program that this signal ended.
  static FakeAnswer killed(int signal) { return {{}, {}, 128 + signal, false, false, {}, true}; }
};

/// The fake. Rules are tried in the order they were added; a rule with a count is used up after
/// that many calls, which lets a test script a sequence of answers for one command.
class FakeRunner final : public CommandRunner {
 public:
  using Match = std::function<bool(const FakeCall&)>;

  /// Answers `program` called with exactly `args`.
  FakeRunner& on(std::string program, std::vector<std::string> args, FakeAnswer answer,
                 std::optional<int> times = std::nullopt);
  /// Answers `program` when `match` accepts the call.
  FakeRunner& on_match(std::string program, Match match, FakeAnswer answer,
                       std::optional<int> times = std::nullopt);
  /// Answers `program` with what `respond` makes of the call, when `match` accepts it: for
  /// programs whose answers depend on earlier calls (a scripted world keeps its own state).
  using Respond = std::function<FakeAnswer(const FakeCall&)>;
  FakeRunner& on_respond(std::string program, Match match, Respond respond,
                         std::optional<int> times = std::nullopt);
  /// Answers `program` with any arguments.
  FakeRunner& on_any(std::string program, FakeAnswer answer,
                     std::optional<int> times = std::nullopt);

  /// Makes `has_program` and `find_program` see `name` at `path`.
  FakeRunner& add_program(std::string name, std::filesystem::path path);
  /// What `is_interactive` answers (false by default).
  FakeRunner& set_interactive(bool interactive);
  /// What `network_interfaces` answers.
  FakeRunner& set_interfaces(std::vector<NetworkInterface> interfaces);
  /// What `ipv4_routes` answers.
  FakeRunner& set_routes(std::vector<Ipv4Route> routes);
  /// A file that `read_file_tail` can read.
  FakeRunner& add_file(std::filesystem::path path, std::string content);

  /// Every call, in order.
  const std::vector<FakeCall>& calls() const { return calls_; }
  /// The calls of one program, in order.
  std::vector<FakeCall> calls_to(std::string_view program) const;
  /// The folders given to `prepend_to_path`, in order.
  const std::vector<std::filesystem::path>& prepended() const { return prepended_; }

  bool has_program(std::string_view name) override;
  std::optional<CapturedOutput> run_program(std::string_view program,
                                            const std::vector<std::string>& args) override;
  std::optional<CapturedOutput> run_with_timeout(std::string_view program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::nanoseconds limit) override;
  std::optional<CapturedOutput> run_with_input(std::string_view program,
                                               const std::vector<std::string>& args,
                                               std::string_view input,
                                               std::chrono::nanoseconds limit) override;
  std::optional<CapturedOutput> run_with_minimal_env(
      std::string_view program, const std::vector<std::string>& args) override;
  bool is_interactive() override { return interactive_; }
  AttachedOutcome run_attached(std::string_view program,
                               const std::vector<std::string>& args) override;
  std::optional<ExitStatus> run_attached_status(std::string_view program,
                                                const std::vector<std::string>& args) override;
  std::unique_ptr<RunningCommand> spawn_streaming(std::string_view program,
                                                  const std::vector<std::string>& args) override;
  /// Recorded as "spawn_detached"; the program it plays never ends on its own.
  std::unique_ptr<DetachedProgram> start_detached(std::string_view program, const std::vector<std::string>& args,
                                                  const std::optional<std::filesystem::path>& log_file) override;
  bool spawn_detached(std::string_view program, const std::vector<std::string>& args,
                      const std::optional<std::filesystem::path>& log_file) override;
  bool spawn_detached_with_input(std::string_view program, const std::vector<std::string>& args,
                                 std::string_view input) override;
  std::optional<std::filesystem::path> find_program(std::string_view name) override;
  void prepend_to_path(const std::filesystem::path& folder) override;
  std::vector<NetworkInterface> network_interfaces() override { return interfaces_; }
  std::vector<Ipv4Route> ipv4_routes() override { return routes_; }
  std::optional<std::string> read_file_tail(const std::filesystem::path& file,
                                            std::uint64_t max_bytes) override;
  std::optional<CapturedOutput> run(const RunRequest& request) override;
  /// A dialogue in which each whole line sent is answered by the rules as a "line" call of the
  /// program (the line and its break in `stdin_bytes`): the lines of a successful answer's
  /// standard output are the program's output, a failed one prints nothing, and one that times
  /// out ends the program there (it takes no more lines). Its output ends where the answers do.
  /// The start itself is recorded and always succeeds.
  std::unique_ptr<ChildDialogue> start_dialogue(const RunRequest& request) override;
  /// The calls that started a program (every call but a dialogue's lines).
  std::size_t starts() const;

 private:
  struct Rule {
    std::string program;
    Match match;
    FakeAnswer answer;
    std::optional<int> remaining;
    Respond respond;
  };
  // Records the call and finds its answer; none (after ADD_FAILURE) for an unexpected call.
  std::optional<FakeAnswer> answer(FakeCall call);
  std::optional<CapturedOutput> captured(FakeCall call, bool with_exit_code, bool keep_white_space = false);

  // Calls may come from two threads at once (a VM listing asks one question on a thread). The
  // lock is the runner's own: a runner moved into another gets a fresh one.
  struct CallLock {
    std::mutex mutex;
    CallLock() = default;
    CallLock(CallLock&&) noexcept {}
    CallLock& operator=(CallLock&&) noexcept { return *this; }
  };
  CallLock lock_;
  std::vector<Rule> rules_;
  std::vector<FakeCall> calls_;
  std::map<std::string, std::filesystem::path, std::less<>> programs_;
  std::vector<std::filesystem::path> prepended_;
  std::map<std::filesystem::path, std::string> files_;
  std::vector<NetworkInterface> interfaces_;
  std::vector<Ipv4Route> routes_;
  bool interactive_ = false;
};

}  // namespace tavrel::testing
