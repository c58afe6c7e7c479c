#pragma once
// The one door through which commands start outside programs. Families receive a CommandRunner
// from their caller; main builds a LocalRunner from the run's Env, tests use FakeRunner.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

/// The record of a captured run. Both texts are decoded as UTF-8 (invalid sequences become
/// U+FFFD) and trimmed of white space at both ends.
struct CapturedOutput {
  /// What the program wrote to standard output.
  std::string stdout_text;
  /// What the program wrote to standard error.
  std::string stderr_text;
  /// True exactly when the program ended by itself within its time limit with exit code 0.
  bool success = false;
  /// The exit code when the program ended by itself in time; filled by `run_with_input` and
  /// `run` only (absent after a time-out, a death by signal or an output past its cap).
  std::optional<std::int32_t> exit_code;
  /// The run's time limit passed and the program was stopped (no exit code then).
  bool timed_out = false;
  /// The output passed the run's cap: the program was stopped, what it printed is dropped (an
  /// answer cut short is no answer) and standard error holds a line saying so.
  bool output_over_cap = false;
  /// The program did not take all of the standard input it was given (it closed its input
  /// first, or the write failed); a run that asks `input_must_arrive` gives no record instead.
  bool input_cut = false;
};

/// What one captured run may print, both streams together, unless its caller says otherwise:
/// every answer the program reads from another program is far smaller, and one without an end
/// must not fill the memory.
inline constexpr std::size_t kCapturedOutputCap = std::size_t{16} << 20;
/// What a streaming run keeps of its lines, both streams together: its readers look for a few
/// early lines (an address, a refused option), and a program that prints without end must not
/// fill the memory. Lines past it, and a line longer than it, are read and dropped.
inline constexpr std::size_t kStreamedOutputCap = std::size_t{1} << 20;
/// A `RunRequest` whose output may be as long as it is (a stream of files or data).
inline constexpr std::size_t kNoOutputCap = SIZE_MAX;
/// How long a `RunRequest` may run unless its caller says otherwise: enough for any local step,
/// bounded so that a program that hangs ends the command with a failure.
inline constexpr std::chrono::nanoseconds kCapturedRunLimit = std::chrono::minutes(10);
/// A `RunRequest` that may rightly run as long as it needs (a transfer, a clone, a script in a
/// VM, a step that waits for the person).
inline constexpr std::chrono::nanoseconds kNoTimeLimit = std::chrono::nanoseconds::max();

/// The limit of `run_with_minimal_env`.
inline constexpr std::chrono::seconds kMinimalEnvLimit{10};

/// The bounds a runner gives the captured runs whose callers set none.
struct CaptureDefaults {
  /// The time limit of a `RunRequest` without one.
  std::chrono::nanoseconds time_limit = kCapturedRunLimit;
  /// The output cap of every captured run without one of its own.
  std::size_t max_output = kCapturedOutputCap;
  /// The time limit of `run_with_minimal_env`.
  std::chrono::nanoseconds observe_limit = kMinimalEnvLimit;
};

/// The outcome of a program run with the person's console (`run_attached`).
enum class AttachedOutcome { kSucceeded, kFailed, kCouldNotStart };

/// The exit status of a program that ran to its end.
struct ExitStatus {
  /// True when the exit code is 0.
  bool success = false;
  /// The exit code; for a death by signal, 128 plus the signal number (as shells report it).
  std::int32_t exit_code = 0;
  /// True when a signal ended the program, so that it gave no exit code of its own.
  bool signaled = false;
};

/// The last known state of a streaming run.
enum class StreamState { kRunning, kSucceeded, kFailed };

/// One network interface of the machine with its addresses as text.
struct NetworkInterface {
  /// The interface's name, such as "eth0" or "wt0".
  std::string name;
  /// Its IPv4 and IPv6 addresses in their usual text form.
  std::vector<std::string> addresses;
};

/// One row of the IPv4 route table.
struct Ipv4Route {
  /// The interface alias the route goes through.
  std::string interface_alias;
  /// The network address, host bits kept as written.
  std::array<std::uint8_t, 4> network{};
  /// The prefix length, 0 to 32.
  std::uint8_t prefix_length = 0;
};

/// Whether a child ends with this program. Most children do a bounded piece of its work (a probe,
/// a reader, a connection): when the program is killed, even by SIGKILL, they are killed with it
/// (a parent-death signal on POSIX, a job closed with the program on Windows). The rest hand work
/// to a process meant to go on: a detached start, a program on the person's terminal (a root
/// step, an installer), which must finish whole.
enum class ChildLife { kEndsWithProgram, kOutlivesProgram };

/// The variables of the run's environment that hold a secret of this program's own: the
/// person's GitLab token, which only this program reads (`person_gitlab_token`).
inline constexpr std::string_view kOwnSecretVariables[] = {"TAVREL_GITLAB_TOKEN"};

/// What a child runs. Most children are this program's tools and the person's programs. Some run
/// code that comes from outside: a package installer and the scripts of the packages it installs,
/// a tool installer, an interpreter that loads what was installed, a tool fetched by the pins it
/// is run under, a vendor's agent program asked whether it is signed in. Such a child never gets
/// `kOwnSecretVariables` (whatever its caller set or it inherited): none of them uses one, and
/// whatever it runs would read it.
enum class ChildCode { kOwn, kOutside };

/// What a run needs beyond its program, its search path and the clones it works in, where it
/// starts confined (in an agent's checkout while `AgentPlacesConfined` lives, git_place.hpp):
/// folders it reads (the one run's bot folder whose credential its git asks for), folders of its
/// own it writes (a tool's cache), and the variables it keeps beside the few every confined run
/// keeps (those its caller set for it: the runner names them). Elsewhere it is unused.
struct ConfinedNeeds {
  std::vector<std::filesystem::path> reads;
  std::vector<std::filesystem::path> writes;
  std::vector<std::string> env;
};

/// A general captured run: the form behind the git helpers and anything that needs a working
/// folder, environment changes or standard input. Unset fields take the runner's defaults.
struct RunRequest {
  /// The program, by name (searched on the runner's PATH) or by path.
  std::string program;
  /// The arguments, in order.
  std::vector<std::string> args;
  /// The working folder; the program's own current folder when absent.
  std::optional<std::filesystem::path> cwd;
  /// Variables set on the child after the runner's snapshot, in order.
  std::vector<std::pair<std::string, std::string>> env_set;
  /// Variables removed from the child's environment (applied before `env_set`).
  std::vector<std::string> env_remove;
  /// Bytes fed to standard input, which is then closed; the null device when absent.
  std::optional<std::string> stdin_bytes;
  /// A child that did not take all of `stdin_bytes` (its input closed first, or the write
  /// failed) gives no record, as one that could not start: what it did with part of its input
  /// is not its answer. Otherwise the rest is dropped and the record kept.
  bool input_must_arrive = false;
  /// How long the program may run: the runner's default (`kCapturedRunLimit`) when absent;
  /// `kNoTimeLimit` for a run that may take as long as it needs.
  std::optional<std::chrono::nanoseconds> time_limit;
  /// The most output kept, both streams together: the runner's default (`kCapturedOutputCap`)
  /// when absent; `kNoOutputCap` for a stream of data.
  std::optional<std::size_t> max_output;
  /// Standard output kept byte for byte (neither decoded nor trimmed), for binary streams.
  bool raw_stdout = false;
  /// Both texts decoded but not trimmed: everything the program wrote, its white space too.
  bool keep_white_space = false;
  /// Standard error goes to the null device: it is neither kept nor counted against the cap.
  bool discard_stderr = false;
  /// Standard output goes to the null device, so that a child the program leaves behind cannot
  /// hold the run open; the record's standard output is empty.
  bool discard_stdout = false;
  /// The child and all it starts are one run: a descendant still holding its output keeps the
  /// run going into its time limit (then no exit code: an answer not known to be whole), and
  /// whatever the child left running is ended with the run. The local runner honours it.
  bool whole_group = false;
  /// What it needs where it starts confined.
  ConfinedNeeds confined;
  /// Whether the program is killed with this one (a package installer is not).
  ChildLife life = ChildLife::kEndsWithProgram;
  /// Whether it runs code from outside, which gets no secret of this program's own.
  ChildCode code = ChildCode::kOwn;
  /// Started while a `StopWatcher` lives: once it sees Ctrl-C or a termination request, the run
  /// ends (its child's group killed, no exit code) rather than run on to its end, so its caller
  /// can undo what the run was part of. POSIX; on Windows the console's Ctrl-C reaches the child
  /// itself. The local runner honours it.
  bool ends_on_stop = false;
};

/// A run of code from outside (`ChildCode::kOutside`): the one way the families that install
/// packages and tools make a run (tests/raw_roads).
inline RunRequest outside_code_run() {
  RunRequest request;
  request.code = ChildCode::kOutside;
  return request;
}

/// What `run_pipe` gives: each side's record (its standard output only for the consumer, the
/// producer's went into the pipe), or none for a side that could not start; the consumer is not
/// started when the producer cannot be.
struct PipedOutput {
  std::optional<CapturedOutput> producer;
  std::optional<CapturedOutput> consumer;
};

/// A program started by `spawn_streaming`, whose standard output and standard error are read
/// line by line into one buffer. Releasing the handle stops the program first.
class RunningCommand {
 public:
  virtual ~RunningCommand() = default;
  /// A copy of the lines collected so far, each followed by a line feed, up to
  /// `kStreamedOutputCap` bytes (the first lines are kept).
  virtual std::string collected_output() = 0;
  /// Running, or the fixed outcome once the program has ended (its last lines drained).
  virtual StreamState poll() = 0;
  /// Terminates the program when it still runs and waits for its end. Never fails.
  virtual void stop() = 0;
};

/// A program started by `start_detached`, which runs on its own: the handle only asks whether it
/// has ended. Releasing the handle leaves the program running (its end is still collected, so a
/// long-lived caller keeps no zombie).
class DetachedProgram {
 public:
  virtual ~DetachedProgram() = default;
  /// Whether the program has ended, asked without waiting; none when the system cannot say.
  virtual std::optional<bool> ended() = 0;
};

/// A program started for a dialogue of lines: what is sent reaches its standard input, and its
/// standard output is read a line at a time (its standard error goes to the null device). The
/// caller takes each answer before it sends much more, since a program whose output nobody reads
/// stops reading. Dropping the dialogue closes the program's input and ends it.
class ChildDialogue {
 public:
  virtual ~ChildDialogue() = default;
  /// Writes all of `bytes` to the program's input; false once it takes no more.
  virtual bool send(std::string_view bytes) = 0;
  /// The next line of its output, without its line break (a carriage return before it dropped);
  /// none at the end of its output, for a line longer than `max_bytes`, or past the wait's
  /// limit. After a none or a false the dialogue is spent: every later call fails at once.
  virtual std::optional<std::string> read_line(std::size_t max_bytes) = 0;
};

/// Starts outside programs with the run's environment snapshot, captures what they print and
/// bounds how long they take and how much they may print. No operation reports an error text
/// (a program that cannot start gives none, false or kCouldNotStart, and the caller words the
/// failure), except the line of an output past its cap.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  /// True when a folder of the snapshot's search path holds the program (PATHEXT tried too).
  virtual bool has_program(std::string_view name) = 0;
  /// Runs with no input and a 20-second limit; none when it cannot start. Every captured run
  /// below has the runner's output cap unless it names its own.
  virtual std::optional<CapturedOutput> run_program(std::string_view program,
                                                    const std::vector<std::string>& args) = 0;
  /// Runs with no input and the given limit; none when it cannot start.
  virtual std::optional<CapturedOutput> run_with_timeout(std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::nanoseconds limit) = 0;
  /// Runs with `input` fed to standard input (then closed); the record has the exit code.
  virtual std::optional<CapturedOutput> run_with_input(std::string_view program,
                                                       const std::vector<std::string>& args,
                                                       std::string_view input,
                                                       std::chrono::nanoseconds limit) = 0;
  /// Runs with only an allow-list of the snapshot's variables, 10 seconds and 64 KiB of output;
  /// standard error is always empty; none when it cannot start, overruns or prints non-UTF-8.
  virtual std::optional<CapturedOutput> run_with_minimal_env(
      std::string_view program, const std::vector<std::string>& args) = 0;
  /// True when both standard input and standard error are terminals.
  virtual bool is_interactive() = 0;
  /// Runs with the person's console (standard handles inherited), without a time limit.
  virtual AttachedOutcome run_attached(std::string_view program,
                                       const std::vector<std::string>& args) = 0;
  /// As `run_attached`, giving the exit status; none when it cannot start.
  virtual std::optional<ExitStatus> run_attached_status(std::string_view program,
                                                        const std::vector<std::string>& args) = 0;
  /// As `run_attached_status` for a program that runs code from outside (`ChildCode::kOutside`,
  /// a vendor's agent program signing the person in): it starts without `kOwnSecretVariables`.
  /// Runners that play programs answer it as `run_attached_status`.
  virtual std::optional<ExitStatus> run_attached_outside(std::string_view program,
                                                         const std::vector<std::string>& args) {
    return run_attached_status(program, args);
  }
  /// Starts the program with its output read line by line in the background; null when it
  /// cannot start.
  virtual std::unique_ptr<RunningCommand> spawn_streaming(
      std::string_view program, const std::vector<std::string>& args) = 0;
  /// Starts the program with standard input, output and error on the null device, to be watched
  /// through `poll` (its `collected_output` stays empty); releasing the handle without `stop`
  /// leaves it running. Null when it cannot start. Runners that play programs answer it as
  /// `spawn_streaming`.
  virtual std::unique_ptr<RunningCommand> spawn_quiet(std::string_view program, const std::vector<std::string>& args) {
    return spawn_streaming(program, args);
  }
  /// Starts the program in its own process group, never waited for; output appended to
  /// `log_file` (its folder created) or discarded. False only when the start fails.
  virtual bool spawn_detached(std::string_view program, const std::vector<std::string>& args,
                              const std::optional<std::filesystem::path>& log_file) = 0;
  /// As `spawn_detached`, keeping a handle on the program it started (not on whatever another
  /// program of the same name does); null only when the start fails.
  virtual std::unique_ptr<DetachedProgram> start_detached(std::string_view program, const std::vector<std::string>& args,
                                                          const std::optional<std::filesystem::path>& log_file) = 0;
  /// As `spawn_detached` with output discarded, `input` written to the program's standard input
  /// and the pipe then closed: how a started client takes a secret without a command line.
  virtual bool spawn_detached_with_input(std::string_view program, const std::vector<std::string>& args,
                                         std::string_view input) = 0;
  /// The file that `has_program` would find (for "netbird" its install folders too), or none.
  virtual std::optional<std::filesystem::path> find_program(std::string_view name) = 0;
  /// Puts `folder` first on the snapshot's search path for every later start and search.
  virtual void prepend_to_path(const std::filesystem::path& folder) = 0;
  /// The machine's network interfaces; empty when they cannot be read.
  virtual std::vector<NetworkInterface> network_interfaces() = 0;
  /// The machine's IPv4 routes; empty when they cannot be read.
  virtual std::vector<Ipv4Route> ipv4_routes() = 0;
  /// The file's last `max_bytes` bytes decoded as UTF-8 (invalid sequences replaced), or none.
  virtual std::optional<std::string> read_file_tail(const std::filesystem::path& file,
                                                    std::uint64_t max_bytes) = 0;
  /// The general captured run (working folder, environment changes, input, limits); the record
  /// has the exit code; none when the program cannot start.
  virtual std::optional<CapturedOutput> run(const RunRequest& request) = 0;
  /// Starts the request's program (its `program`, `args`, `cwd` and environment changes) for a
  /// dialogue of lines, through which one program takes many requests. Its `time_limit` (the
  /// runner's default when absent) bounds each wait on the program, a send it does not take or an
  /// answer it does not give, so a program that hangs ends the dialogue rather than the command's
  /// progress; null when it cannot start or this runner holds no dialogues.
  virtual std::unique_ptr<ChildDialogue> start_dialogue(const RunRequest& /*request*/) { return nullptr; }
  /// Runs `producer | consumer`, the producer fed its `stdin_bytes`. The stream between them may
  /// be as long as it is; what each prints beside it (the consumer's two outputs, the producer's
  /// standard error) is capped by its request's `max_output` (the runner's default when absent),
  /// and a `time_limit` the consumer's request names bounds the whole pipe, both sides ended
  /// once it passes (no limit when it names none: a transfer takes what it takes). This form
  /// passes the stream through memory, the producer run before the consumer, for runners that
  /// play programs; the local runner joins the two by a pipe, so that no stream passes through
  /// this program at all.
  virtual PipedOutput run_pipe(const RunRequest& producer, const RunRequest& consumer) {
    PipedOutput piped;
    RunRequest first = producer;
    first.raw_stdout = true;
    first.max_output = kNoOutputCap;
    piped.producer = run(first);
    if (!piped.producer) return piped;
    RunRequest second = consumer;
    second.stdin_bytes = std::move(piped.producer->stdout_text);
    piped.producer->stdout_text.clear();
    piped.consumer = run(second);
    return piped;
  }
};

/// The limit of `run_program`.
inline constexpr std::chrono::seconds kRunProgramLimit{20};

}  // namespace tavrel
