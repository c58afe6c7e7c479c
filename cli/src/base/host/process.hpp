#pragma once
// The platform layer under LocalRunner: starting one prepared child in each of the ways the
// runner needs. process_posix.cpp and process_win.cpp implement it side by side.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel {

/// A prepared child: what to start, with which arguments, in which environment and folder.
struct ChildSpec {
  /// The program, by name (searched on `env`'s search path) or by path.
  std::string program;
  /// The arguments after the program, in order.
  std::vector<std::string> args;
  /// The child's whole environment (nothing is inherited besides it).
  Env::Vars env;
  /// The working folder; the program's own when absent.
  std::optional<std::filesystem::path> cwd;
  /// What it needs where it starts confined (git_place.hpp).
  ConfinedNeeds confined = {};
  /// Whether it is killed with this program. The detached, watched and quiet starts outlive it
  /// whatever this says: that is what they are for.
  ChildLife life = ChildLife::kEndsWithProgram;
  /// Bytes the child reads from its descriptor 3 (the sandbox program's `--args 3`), which keep
  /// what they hold off its command line; no descriptor 3 without them. POSIX only.
  std::optional<std::string> fd3_bytes = {};
  /// Whether it runs code from outside: then it starts without `kOwnSecretVariables`.
  ChildCode code = ChildCode::kOwn;
};

/// How a captured run is fed and bounded.
struct CaptureOptions {
  /// Bytes for standard input (then closed); the null device when absent.
  std::optional<std::string> input;
  /// The time limit; none for no limit.
  std::optional<std::chrono::nanoseconds> limit;
  /// Send standard error to the null device instead of capturing it.
  bool discard_stderr = false;
  /// Send standard output to the null device instead of capturing it (a program that leaves a
  /// child behind holding it, as clipboard programs do, then cannot keep the run waiting).
  bool discard_stdout = false;
  /// Stop and flag the run once standard output and standard error together pass this size.
  std::optional<std::size_t> max_output;
  /// The child and everything it starts count as one run: it ends only once the child has
  /// exited and its outputs are closed (a descendant still holding one runs into the time limit),
  /// and whatever the child left running is ended with the capture.
  bool whole_group = false;
  /// End the child once the living `StopWatcher` sees a stop (POSIX).
  bool ends_on_stop = false;
};

/// The raw bytes and end of a captured run.
struct RawCapture {
  /// Everything read from standard output (kept after a time-out too).
  std::string out;
  /// Everything read from standard error.
  std::string err;
  /// The exit code when the child ended by itself in time with an exit (not a signal).
  std::optional<int> exit_code;
  /// The time limit passed and the child was ended.
  bool timed_out = false;
  /// A stop was asked (`ends_on_stop`) and the child was ended.
  bool stopped = false;
  /// The output passed `max_output` and the child was ended.
  bool overflowed = false;
  /// The child stopped to read the person's terminal, or to set it up, from the background
  /// (POSIX), where nobody answers it, and was ended.
  bool turned_to_terminal = false;
  /// The child's standard input closed, or a write into it failed, before all of `input` was in.
  bool input_cut = false;
};

/// The child for `program` and `args` with a copy of `snapshot` and GIT_TERMINAL_PROMPT=0 set
/// after it, so that no started program waits for a password at a prompt nobody sees.
ChildSpec build_command(const Env::Vars& snapshot, std::string_view program,
                        const std::vector<std::string>& args);

/// Whom a child may ask for a password or a yes: an attached run outside a tool call, and a
/// program of the person's that outlives the run (a browser, a tool's window); no other child.
enum class ChildAsks { kPerson, kNobody };

/// What every child's environment gets when it starts, whoever made its `ChildSpec`: git's
/// limits (`add_git_child_env`), inside a request-id scope TAVREL_REQUEST_ID as the run's id,
/// and for a child that asks nobody no askpass program: a prompt git or ssh would hand to one
/// (the person's GIT_ASKPASS, core.askPass or SSH_ASKPASS, a dialogue on the desktop or in an
/// editor) waits for a person who is not there, where a refused prompt ends the child at once;
/// and the ssh git starts in batch mode (`git_ssh_asks_nobody`), as its prompt on the person's
/// terminal would stop the child's group for good.
void add_child_run_env(Env::Vars& env, ChildAsks asks);

/// The child of a general run: `env` with the request's removals, then its settings (which a
/// confined start keeps), its folder, its life and its code, and GIT_TERMINAL_PROMPT=0 last. The
/// one reading of a `RunRequest` as a child, the runner's and a supervised start's.
ChildSpec run_request_child(Env::Vars env, const RunRequest& request);

/// Takes `kOwnSecretVariables` out of a child's environment (names compared ignoring ASCII case,
/// as Windows reads them). Every start does it for a child of `ChildCode::kOutside`, last.
void drop_own_secrets(Env::Vars& env);

/// True when the path (links followed) is a file that can be started: a regular file with the
/// execute right for this user on POSIX, any regular file on Windows. Program search and the
/// runner share this rule, so a program that is found is one that starts.
bool is_program_file(const std::filesystem::path& path);

/// Where the program file of a launch is: the path itself when it names a folder part, else the
/// first executable file of that name on the launch's search path; none when there is none.
std::optional<std::filesystem::path> locate_executable(const ChildSpec& launch);

/// Runs the child to its end (or its limit) with standard output and standard error captured;
/// standard input is fed from memory alongside, so a child that prints a lot never deadlocks.
/// None when it cannot be started.
std::optional<RawCapture> run_captured(const ChildSpec& launch, const CaptureOptions& options);

/// What `run_piped` gives: each program's capture, or why it could not be started. The
/// producer's standard output went to the consumer, so its capture holds only its standard
/// error and exit code.
struct PipedRun {
  std::optional<RawCapture> producer;
  std::string producer_error;
  std::optional<RawCapture> consumer;
  std::string consumer_error;
};

/// What a piped run keeps and how long it may take. The stream between the two programs is never
/// counted: only what is captured beside it, which a side that prints without end (a peer's
/// shell, a remote tar) must not let fill the memory.
struct PipeBounds {
  /// The most the consumer's two outputs keep together; past it both programs are ended and the
  /// consumer's capture is flagged `overflowed`.
  std::size_t consumer_max_output = kCapturedOutputCap;
  /// The most the producer's standard error keeps; past it the producer's group is ended (so its
  /// stream ends too) and the producer's capture is flagged `overflowed`.
  std::size_t producer_max_err = kCapturedOutputCap;
  /// The time limit of the whole pipe, counted from the consumer's start; none for no limit. Once
  /// it passes both programs are ended and the consumer's capture is flagged `timed_out`.
  std::optional<std::chrono::nanoseconds> limit;
};

/// Runs `producer | consumer` without the stream passing through this program: the producer's
/// standard input is fed `input` from a thread of its own, its standard output is the
/// consumer's standard input, and the consumer's two outputs and the producer's standard error
/// are captured within `bounds`. Waits for the consumer, then the producer, then the writer; a
/// consumer that did not end by itself (its limit, its cap) takes the producer's group with it,
/// so a producer that hangs never holds the run. When the producer cannot start nothing else
/// runs; when the consumer cannot start the producer is still waited for (its output pipe is
/// closed).
PipedRun run_piped(const ChildSpec& producer, std::string input, const ChildSpec& consumer,
                   const PipeBounds& bounds);

/// Runs the child with this process's standard handles and waits for it; none when it cannot
/// be started.
std::optional<ExitStatus> run_attached_child(const ChildSpec& launch);

/// Starts the child in a new session, never waited for by the caller, output appended to
/// `log_file` or discarded; `input`, when given, is written to its standard input, which is then
/// closed (else the null device). The handle asks about this child only; null when it cannot be
/// started.
std::unique_ptr<DetachedProgram> start_detached_child(const ChildSpec& launch,
                                                      const std::optional<std::filesystem::path>& log_file,
                                                      const std::optional<std::string>& input = std::nullopt);
/// As `start_detached_child`, letting go of the program at once.
inline bool spawn_detached_child(const ChildSpec& launch, const std::optional<std::filesystem::path>& log_file,
                                 const std::optional<std::string>& input = std::nullopt) {
  return start_detached_child(launch, log_file, input) != nullptr;
}

/// Hands `work` to a thread of its own; false when no thread can be made.
using ThreadStarter = std::function<bool(std::function<void()> work)>;
/// The real starter: a detached thread.
inline bool start_detached_thread(std::function<void()> work) {
  return try_detach_guarded_thread("a detached piece of work", std::move(work));
}

/// Where a watched child failed to start, with the system's error number.
struct WatchedChildError {
  enum class Step { kLog, kStart, kWatch };
  Step step = Step::kStart;
  int error = 0;
};

/// Told the process id of a watched child that has started and waits on its standard input:
/// true lets it go on.
using WatchedRelease = std::function<bool(std::uint32_t pid)>;

/// Starts the child in a session of its own (a signal to the caller does not end it), both output
/// streams on `log` (created owner-only or truncated; a link at that path is refused; never
/// inherited past the child), and collects its end on a thread from `start_thread`. The child is
/// held: its standard input is a pipe that carries the one line "go" once `release` accepted its
/// process id, and then ends; when `release` refuses, or the caller ends before it answers, the
/// input ends without it. So a child that reads the line before anything else never works
/// unknown to the caller (whatever `release` keeps of it). Fails kLog when the log cannot be
/// opened, kStart when the child cannot be started, kWatch when no thread can be made: the child
/// is then killed and waited for. Gives the child's process id, which names its session and its
/// process group too.
std::expected<std::uint32_t, WatchedChildError> spawn_watched_child(const ChildSpec& launch,
                                                                    const std::filesystem::path& log,
                                                                    const WatchedRelease& release,
                                                                    const ThreadStarter& start_thread = start_detached_thread);

/// Starts the child in its own process group for a dialogue of lines: pipes to its standard
/// input and from its standard output, standard error on the null device; each wait on it lasts
/// at most `wait_limit`. None when it cannot be started (and, for now, on Windows, where nothing
/// asks for one).
std::unique_ptr<ChildDialogue> start_dialogue_child(const ChildSpec& launch, std::chrono::nanoseconds wait_limit);

/// Starts the child with its two output streams read line by line in the background.
std::unique_ptr<RunningCommand> spawn_streaming_child(const ChildSpec& launch);

/// Starts the child with its three standard streams on the null device, watched through `poll`
/// only (nothing is collected). It is in no group or job that this program ends, so a child whose
/// handle is released keeps running after an interrupt or the end of this program.
std::unique_ptr<RunningCommand> spawn_quiet_child(const ChildSpec& launch);

/// True when the process's own stream `fd` (0, 1 or 2) is a terminal (a console on Windows).
/// Commands ask the run's input instead (run_input.hpp): a nested run has none.
bool process_stream_is_terminal(int fd);

/// The columns of the terminal (console) the process's own stream `fd` (1 or 2) is; 0 when it
/// is none or does not say.
std::size_t process_stream_columns(int fd);

/// One address of a network interface as the operating system lists it; an interface without
/// an address is one entry with none.
struct InterfaceAddress {
  std::string interface;
  bool ipv4 = false;             ///< False for IPv6, other families and no address.
  std::uint32_t address = 0;     ///< Host order; IPv4 only.
  std::uint32_t netmask = 0;     ///< Host order; IPv4 only.
  std::string text;              ///< The IPv4 or IPv6 address in its usual form; empty otherwise.
};

/// Every interface address in the system's order (on Windows each under its adapter's name);
/// empty when they cannot be read.
std::vector<InterfaceAddress> list_interface_addresses();

/// The machine's network interfaces, each with its address texts, from `list_interface_addresses`.
std::vector<NetworkInterface> list_network_interfaces();

}  // namespace tavrel
