#pragma once
// The runner of the command-line program: every question and action of the desktop program
// starts `tavrel ARGS --json`, hands the JSON lines it prints to the caller while it works, and
// gives the result line read into a `ResultEnvelope`, or a `CliRunError` saying why there is
// none. A run blocks its calling thread; several runs may go on at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/records/json.hpp"
#include "desktop/src/core/answer_lists.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/line_reader.hpp"

namespace tavrel::desktop {

/// The program's answer to `--version --json`, kept after the first question.
struct VersionCache {
  std::mutex mutex;
  std::optional<std::string> answer;
};

/// The runs of a handle still going on, so that their owner can wait for their end.
struct RunsInFlight {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
  /// Raised by `stop_runs`: every counted run stops as its own cancel flag would make it, so
  /// that copies of the handle with flags of their own (a task's) are stopped too.
  std::atomic<bool> stopping{false};
};

/// The one counter of this process's runs, which its end stops (`end_process_runs`): every
/// handle counts its runs there unless a test gives it a counter of its own.
const std::shared_ptr<RunsInFlight>& process_runs();

/// How long a run may take. A question (a read a page or the tray waits on) and a quick change
/// have a limit; only a task, which a person can stop, runs without one, and says so by name
/// (`RunLimit::task()`). There is no way to write "no limit" by leaving the limit out.
class RunLimit {
 public:
  template <class Rep, class Period>
  constexpr RunLimit(std::chrono::duration<Rep, Period> limit)  // NOLINT(google-explicit-constructor)
      : limit_(std::chrono::duration_cast<std::chrono::seconds>(limit)) {}
  /// A question's limit: 120 seconds.
  static constexpr RunLimit question() { return RunLimit(std::chrono::seconds(120)); }
  /// A task followed to its end, stopped only by its stop flag or its process's end.
  static constexpr RunLimit task() { return RunLimit(); }
  /// The limit; none for a task.
  constexpr std::optional<std::chrono::seconds> seconds() const { return limit_; }

 private:
  constexpr RunLimit() = default;
  std::optional<std::chrono::seconds> limit_;
};

/// Receives one JSON line of a run that is not its result.
using LineObserver = std::function<void(const nlohmann::json&)>;

/// The handle of the located command-line program; copies share the version cache, the
/// observer and the stop flag.
struct Cli {
  /// The program to start: a found file, TAVREL_DESKTOP_CLI as it stands, or the bare name.
  std::filesystem::path path;
  std::shared_ptr<VersionCache> version_cache = std::make_shared<VersionCache>();
  /// Sees every non-result line of every run made with this handle, before the run's own
  /// progress function.
  std::shared_ptr<LineObserver> on_line;
  /// While a run goes on, a raised flag stops its program; the run ends `Stopped`.
  std::shared_ptr<std::atomic<bool>> cancel;
  /// Counts the runs of this handle (and of its copies) going on: the process's one counter,
  /// however the handle was made, so that the process's end stops them (`end_process_runs`).
  std::shared_ptr<RunsInFlight> runs = process_runs();
};

/// Counts one run of `cli` while it lives: in the process's one counter when the handle has none.
class RunInFlight {
 public:
  explicit RunInFlight(const Cli& cli);
  ~RunInFlight();
  RunInFlight(const RunInFlight&) = delete;
  RunInFlight& operator=(const RunInFlight&) = delete;

 private:
  std::shared_ptr<RunsInFlight> runs_;
};

/// How a counted child's standard streams are set: its errors always go to the null device.
struct ChildStart {
  enum class Input {
    kNull,   // input on the null device, output on a pipe its owner reads
    kPiped,  // input on a pipe its owner writes (`Child::write_input`), output on a pipe
    kFed,    // `fed` written to its input, which is then closed (or kept, `keep_input`); output
             // on the null device
  };
  Input input = Input::kNull;
  std::optional<std::filesystem::path> cwd;
  std::string fed;
  bool keep_input = false;
};

/// A child of this process counted among the runs of a handle for as long as it lives, its
/// group known to the process's last resort (`signal_run_groups`) from its start: a child that
/// cannot be listed is not kept. It is the only way a `Child`
/// is started: no child of the desktop runs outside the count its process's end waits for.
/// Its end ends and reaps the child (`Child`'s own end) before the count lets go of it.
class CountedChild {
 public:
  /// Starts `program` (searched on PATH when it has no folder) with `args`; the error is the
  /// system's reason, or "stopped" when `cli`'s runs are to stop (nothing is started then).
  static std::expected<CountedChild, std::string> start(const Cli& cli, const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const ChildStart& how = {});
  CountedChild(CountedChild&& other) noexcept;
  CountedChild& operator=(CountedChild&& other) noexcept;
  CountedChild(const CountedChild&) = delete;
  CountedChild& operator=(const CountedChild&) = delete;
  ~CountedChild();

  Child& child() { return child_; }
  Child* operator->() { return &child_; }

 private:
  CountedChild(std::unique_ptr<RunInFlight> counted, Child child, std::atomic<std::int64_t>* slot);
  // Ends and reaps the child, then lets go of its listing and its count.
  void let_go();
  std::unique_ptr<RunInFlight> counted_;
  Child child_;
  // Where the child's group is listed for `signal_run_groups`.
  std::atomic<std::int64_t>* slot_ = nullptr;
};

/// Sends `signal` to the process group of every counted child alive; safe in a signal handler
/// (POSIX; nothing elsewhere). A fatal signal's handler ends the runs with it.
void signal_run_groups(int signal);

/// A handler for every signal whose action is the default and whose default ends the process
/// (a terminal's Ctrl-\\, a CPU or file-size limit, a timer, the real-time signals, ...): it ends
/// the groups of the counted children (`signal_run_groups`, SIGTERM then SIGKILL) and raises the
/// signal again at its default. A signal some library already handles, or that is ignored, is
/// left as it is. A fatal signal (a crash) ends the groups too, error reports on or not
/// (`install_fatal_signal_handlers`). POSIX; nothing elsewhere.
void end_runs_on_abrupt_signals();

/// Raises the handle's cancel flag and its counter's `stopping`, so that each of its runs (and
/// those of every copy sharing the counter) ends its program's group as a stop does and a later
/// run starts nothing, then waits at most `limit` for the counted runs to end; false when some
/// still go on.
bool stop_runs(const Cli& cli, std::chrono::milliseconds limit);

/// How long the runs left when a process ends may take: each stops its program's group in at
/// most about three seconds.
inline constexpr std::chrono::seconds kProcessEndRunsLimit{10};

/// What every process that runs the program does as it ends (its window closed, its input
/// ended, a signal, a quit): stops every run of `cli`'s counter with `stop_runs` within
/// `kProcessEndRunsLimit`; the groups of the runs still going on then are ended (SIGTERM, then
/// SIGKILL), so that a run whose own stop did not end it is not left behind. False when a run
/// was not in time.
bool end_process_runs(const Cli& cli);

/// Whether runs of `cli` are to stop: its cancel flag or its counter's `stopping` is raised.
bool runs_stopped(const Cli& cli);

/// What the result line said.
struct ResultEnvelope {
  bool ok = false;
  std::int32_t code = 1;
  nlohmann::json data;
  std::optional<std::string> error;
  std::optional<std::string> next;
};

/// Why a run gave no envelope.
struct CliRunError {
  /// `kTooLarge`: a line passed `kMaxLineBytes`; it stops the program's group, as a time-out
  /// does.
  enum class Kind { kSpawn, kTimedOut, kExited, kStopped, kCleanupTimedOut, kTooLarge };
  Kind kind = Kind::kExited;
  /// The system's reason for `kSpawn`; for `kTooLarge`, what was too large when it was not the
  /// line's length.
  std::string reason;
  /// The exit code for `kExited`; none when it could not be read.
  std::optional<int> exit_code;
};

/// The result of one run.
using CliResult = std::expected<ResultEnvelope, CliRunError>;

/// The handle for TAVREL_DESKTOP_CLI when set and not empty (not probed); else the first
/// regular file named "tavrel" ("tavrel.exe" on Windows) beside this program, in each PATH
/// entry (split by this platform's rules, `split_path_list`), in HOME/.local/bin; else the bare
/// name. Never fails. Every handle it makes in one process shares
/// one counter of runs, which the process's end stops (`end_process_runs`).
Cli find_cli(const Env& env);

/// Runs `path ARGS --json` in `cwd`, bounded by `limit` when given, stopped by the handle's
/// cancel flag (or its counter's `stop_runs`) within about 200 ms, whatever the output does:
/// after the output closes, the program's end is waited for within the same limit. Lines that
/// are not one JSON value are dropped; a result line ({"type":"result",...}) is kept, the last
/// one winning; every other JSON line goes to the handle's observer, then to `progress`. A
/// line that is not UTF-8 ends the reading: the program's end is waited for, and only a result
/// line read before it counts. A line longer than `kMaxLineBytes` fails the run. A run that ends
/// without its program's end (stopped, timed out, such a line) stops the program's whole
/// process group in two stages (`Child::end_group`); with the flag raised before it starts,
/// nothing is started. Writes one log line naming the run and its end.
CliResult run_cli(const Cli& cli, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& cwd, RunLimit limit, const LineObserver& progress);

/// How a child followed by `follow_child` ended. `kCleanupTimedOut`: a child asked to stop
/// (`FollowStop`) did not end within its grace.
enum class FollowEnd { kEnded, kStopped, kTimedOut, kTooLarge, kCleanupTimedOut };

/// A child that is asked to stop rather than stopped: `line` is written to its input, which is
/// then closed, and its group is ended once `grace` has passed after that, whatever it answered
/// meanwhile; an answer that comes later than `kAnsweredExitGrace` before the grace's end moves
/// that end to `kAnsweredExitGrace` after the answer.
struct FollowStop {
  std::string line;
  std::chrono::milliseconds grace;
};

/// How long a child asked to stop may still take to exit after its answer came.
inline constexpr std::chrono::seconds kAnsweredExitGrace{2};
/// Once the leader has ended, the bytes it left in its output are read; what comes after them,
/// until its answer has come, no line has come for `kLeftOutputIdle`, or `kLeftOutputCap` at most.
inline constexpr std::chrono::milliseconds kLeftOutputIdle{250};
inline constexpr std::chrono::seconds kLeftOutputCap{10};

/// The one loop that waits on a child: hands each line `reader` reads of `child`'s output to
/// `on_line` until the child has ended (`kEnded`, reaped then: `Child::wait` gives its code),
/// runs of `cli` are to stop, `deadline` passes, or the reader (a line past its cap) or
/// `on_line` (by giving false) refuses a line (`kTooLarge`); in each of those the child's group
/// is stopped first (`Child::end_group`). The child (the leader of its group) ending is the
/// run's end: the bytes it left in its output are all read; after them, only until `answered`
/// (when given) says its answer was read or no line comes for a moment (within a cap), so that
/// whatever it left behind holding the output is not waited for. A reader that stopped at a line that is not UTF-8 counts as a
/// closed output. The flag and the clock are looked at between reads and while the end of a
/// child whose output closed is waited for, at least every 200 ms. With `polite`, a stop or a
/// refused line (a line the reader skipped too) asks the child to stop instead, the reading goes
/// on, and the grace's end ends its group (`kCleanupTimedOut`), answered or not.
FollowEnd follow_child(Child& child, LineReader& reader, const Cli& cli,
                       std::optional<std::chrono::steady_clock::time_point> deadline,
                       const std::function<bool(records::JsonLine&)>& on_line,
                       const std::function<bool()>& answered = {},
                       const std::optional<FollowStop>& polite = std::nullopt);

/// The run's error for an end of `follow_child` other than `kEnded`.
CliRunError follow_error(FollowEnd end);
/// What the log line of a run says after its name for that end ("stopped", "timed out", ...).
std::string_view follow_log_words(FollowEnd end);

/// One line of the program's output read as a JSON value: none when it is not one JSON value;
/// a `kTooLarge` error when it holds more than `records::kMaxJsonLineValues` values and keys,
/// found before anything is built, so that a short line of many small values cannot take more
/// memory than the line's own cap allows.
std::expected<std::optional<nlohmann::json>, CliRunError> parse_answer_line(const records::JsonLine& line);

/// A line another process of the desktop wrote (a request, a line between the tray and its panel)
/// read as `parse_answer_line` reads the program's: none when it is not one JSON value, nests
/// deeper than the reader allows or holds more values than the line's budget.
std::optional<nlohmann::json> read_line_value(std::string_view text);

/// A file of the desktop's own read as one JSON value: null when it is none (its nesting and
/// its keys held to the strict reader's limits).
nlohmann::json read_file_value(std::string_view text);

/// The envelope of a result line; none for no line. The line's `data` is moved, not copied.
std::optional<ResultEnvelope> read_result_envelope(std::optional<nlohmann::json>&& result);
/// The same for a line that is kept (its `data` copied).
std::optional<ResultEnvelope> read_result_envelope(const std::optional<nlohmann::json>& result);

/// The person's text for a run without a result, e.g. "tavrel did not answer in time".
std::string describe_cli_error(const CliRunError& error);

/// The envelope's error ("tavrel failed" without one), then " (next: NEXT)" when it has a hint.
std::string cli_error_text(const ResultEnvelope& envelope);

/// A question: the result's data when ok, else its failure text; 120 seconds.
std::expected<nlohmann::json, std::string> run_cli_json(const Cli& cli, const std::vector<std::string>& args);

/// `run_cli_json` with another limit (`RunLimit::task()` for a task).
std::expected<nlohmann::json, std::string> run_cli_data(const Cli& cli, const std::vector<std::string>& args,
                                                         RunLimit limit);

/// Work inside a development folder: the folder trimmed and checked first (a refusal starts
/// nothing), then 1800 seconds; the envelope whatever its ok.
std::expected<ResultEnvelope, std::string> run_cli_in_dev_folder(const Cli& cli, std::string_view folder,
                                                                 const std::vector<std::string>& args);

/// The whole envelope whatever its ok, or the failure text; a task's run (no limit).
std::expected<ResultEnvelope, std::string> run_cli_unbounded(const Cli& cli, const std::vector<std::string>& args);

/// Hands {"type":"step","key":KEY} to the observer when there is one.
void emit_cli_step(const std::shared_ptr<LineObserver>& observer, std::string_view key);

/// "tavrel " and the first two arguments joined by a blank: the run's name in log lines.
std::string command_description(const std::vector<std::string>& args);

}  // namespace tavrel::desktop
