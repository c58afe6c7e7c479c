#include "desktop/src/core/runner.hpp"

#include <array>
#include <atomic>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWaitStep{200};

std::string exit_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// Every handle shares it, so that the process's end stops every run, whichever handle started it.
const std::shared_ptr<RunsInFlight>& process_runs() {
  static const auto runs = std::make_shared<RunsInFlight>();
  return runs;
}

Cli find_cli(const Env& env) {
  Cli cli;
  if (auto set = env.get_nonempty("TAVREL_DESKTOP_CLI")) {
    cli.path = std::string(*set);
    return cli;
  }
#ifdef _WIN32
  constexpr std::string_view kName = "tavrel.exe";
#else
  constexpr std::string_view kName = "tavrel";
#endif
  std::vector<std::filesystem::path> candidates;
  if (auto exe = own_executable()) candidates.push_back(exe->parent_path() / kName);
  if (auto path = env.get("PATH")) {
    for (const std::string& entry : split_path_list(*path, kThisPathListRules)) {
      if (!entry.empty()) candidates.push_back(std::filesystem::path(entry) / kName);
    }
  }
  // An empty HOME names no folder: ".local/bin" under it would be the working folder's, and the
  // desktop would run whatever program was put there.
  if (auto home = env.get_nonempty("HOME")) candidates.push_back(std::filesystem::path(std::string(*home)) / ".local/bin" / kName);
  for (const auto& c : candidates) {
    if (is_file(c)) {
      // Found by a relative PATH entry against this process's folder: that file is the program
      // wherever it is handed on (a terminal, a child working in another folder).
      std::error_code ec;
      std::filesystem::path whole = c.is_absolute() ? c : std::filesystem::absolute(c, ec);
      cli.path = ec ? c : std::move(whole);
      return cli;
    }
  }
  cli.path = std::string(kName);
  return cli;
}

namespace {

// The counter a handle's runs go to: a handle left without one counts in the process's, so that
// no run escapes the process's end.
const std::shared_ptr<RunsInFlight>& counter_of(const Cli& cli) { return cli.runs ? cli.runs : process_runs(); }

}  // namespace

RunInFlight::RunInFlight(const Cli& cli) : runs_(counter_of(cli)) {
  std::lock_guard lock(runs_->mutex);
  ++runs_->running;
}

RunInFlight::~RunInFlight() {
  {
    std::lock_guard lock(runs_->mutex);
    --runs_->running;
  }
  runs_->ended.notify_all();
}

bool runs_stopped(const Cli& cli) {
  return (cli.cancel && cli.cancel->load()) || counter_of(cli)->stopping.load();
}

bool end_process_runs(const Cli& cli) {
  if (stop_runs(cli, kProcessEndRunsLimit)) return true;
  // A run that its own stop did not end (a child that answered and stays, a loop that hangs) has
  // its group ended here, so that no way of ending the process leaves it behind.
  log_line("a run of the program did not end in time: its processes are ended");
#ifndef _WIN32
  signal_run_groups(SIGTERM);
  if (stop_runs(cli, std::chrono::seconds(3))) return true;
  signal_run_groups(SIGKILL);
  if (stop_runs(cli, std::chrono::seconds(2))) return true;
#endif
  log_line("a run of the program was still counted after its processes were ended");
  return false;
}

bool stop_runs(const Cli& cli, std::chrono::milliseconds limit) {
  if (cli.cancel) cli.cancel->store(true);
  const std::shared_ptr<RunsInFlight>& runs = counter_of(cli);
  runs->stopping.store(true);
  std::unique_lock lock(runs->mutex);
  return runs->ended.wait_for(lock, limit, [&] { return runs->running == 0; });
}

namespace {

// The groups of the counted children alive, for a signal handler: blocks of slots, a slot holding
// a group's id or 0, one more block linked on when every slot is taken, so that every child the
// process may have is listed. A block is never freed: a handler walking them meets no freed memory.
struct GroupBlock {
  std::array<std::atomic<std::int64_t>, 256> slots{};
  std::atomic<GroupBlock*> next{nullptr};
};

GroupBlock& first_group_block() {
  static GroupBlock first;
  return first;
}

// The slot the group now holds; a new block when every slot is taken (std::bad_alloc when none
// can be made).
std::atomic<std::int64_t>* list_run_group(std::int64_t id) {
  for (GroupBlock* block = &first_group_block();;) {
    for (auto& slot : block->slots) {
      std::int64_t empty = 0;
      if (slot.compare_exchange_strong(empty, id)) return &slot;
    }
    GroupBlock* next = block->next.load();
    if (next == nullptr) {
      auto fresh = std::make_unique<GroupBlock>();
      if (block->next.compare_exchange_strong(next, fresh.get())) next = fresh.release();
    }
    block = next;
  }
}

}  // namespace

void signal_run_groups([[maybe_unused]] int signal) {
#ifndef _WIN32
  for (GroupBlock* block = &first_group_block(); block != nullptr; block = block->next.load()) {
    for (auto& group : block->slots) {
      if (const std::int64_t id = group.load(); id > 0) ::kill(-static_cast<pid_t>(id), signal);
    }
  }
#endif
}

#ifndef _WIN32
namespace {

// The signals whose default leaves the process alive (it is continued, stopped or the signal is
// ignored), and the one nothing can catch: every other one ends the process by default.
bool default_ends_process(int signal) {
  switch (signal) {
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
    case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGKILL:
      return false;
    default:
      return true;
  }
}

// The runs end with the process: asked first, then ended, each step safe in a handler.
void end_run_groups_now() {
  signal_run_groups(SIGTERM);
  const timespec pause{0, 200 * 1000 * 1000};
  (void)::nanosleep(&pause, nullptr);
  signal_run_groups(SIGKILL);
}

// A crash without error reports: the runs end all the same (the reports' handler, once set,
// ends them around its report).
void end_runs_at_fatal_signal(const char*) { end_run_groups_now(); }

// Its action is back at the default (SA_RESETHAND): raised again, the signal is delivered once
// the handler returns, and ends the process as it would have.
void on_abrupt_signal(int signal) {
  end_run_groups_now();
  ::raise(signal);
}

// The signals a start holds back until its child is listed, so that none ends the process
// between the two with the child's group unknown to the handler. A fault of the starting thread
// itself is never held.
sigset_t start_held_signals() {
  sigset_t held;
  sigfillset(&held);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&held, fault);
  return held;
}

}  // namespace

void end_runs_on_abrupt_signals() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = &on_abrupt_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Every signal at its default that would end the process; one a library or the program already
  // handles (or ignores) is left to it. The crash signals get the fatal handler below.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (!default_ends_process(signal) || ::sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    (void)::sigaction(signal, &action, nullptr);
  }
  install_fatal_signal_handlers(end_runs_at_fatal_signal);
}
#else
void end_runs_on_abrupt_signals() {}
#endif

CountedChild::CountedChild(std::unique_ptr<RunInFlight> counted, Child child, std::atomic<std::int64_t>* slot)
    : counted_(std::move(counted)), child_(std::move(child)), slot_(slot) {}

CountedChild::CountedChild(CountedChild&& other) noexcept
    : counted_(std::move(other.counted_)), child_(std::move(other.child_)), slot_(std::exchange(other.slot_, nullptr)) {}

CountedChild& CountedChild::operator=(CountedChild&& other) noexcept {
  if (this != &other) {
    let_go();
    counted_ = std::move(other.counted_);
    child_ = std::move(other.child_);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

CountedChild::~CountedChild() { let_go(); }

void CountedChild::let_go() {
  // The child ends and is reaped first; its group leaves the list, and the run the count, only then.
  child_ = Child();
  if (slot_ != nullptr) slot_->store(0);
  slot_ = nullptr;
  counted_.reset();
}

std::expected<CountedChild, std::string> CountedChild::start(const Cli& cli, const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const ChildStart& how) {
  // Counted before it starts, so that a process's end that begins meanwhile waits for it.
  auto counted = std::make_unique<RunInFlight>(cli);
  if (runs_stopped(cli)) return std::unexpected(std::string("stopped"));
#ifndef _WIN32
  // Held from before the start until the child is listed; delivered, if one came, at the end.
  const sigset_t held = start_held_signals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &held, &before);
  const auto let_signals_in = [&before] { pthread_sigmask(SIG_SETMASK, &before, nullptr); };
#else
  const auto let_signals_in = [] {};
#endif
  Child child;
  auto started = how.input == ChildStart::Input::kFed
                     ? Child::start_fed(child, program, args, how.fed, how.keep_input)
                     : Child::start_reading(child, program, args, how.cwd, how.input == ChildStart::Input::kPiped);
  if (!started) {
    let_signals_in();
    return std::unexpected(std::move(started.error()));
  }
  std::atomic<std::int64_t>* slot = nullptr;
  try {
    slot = list_run_group(child.id());
  } catch (const std::bad_alloc&) {
    // A child nobody could end with the process is not kept: its group ends now.
    child.end_group();
    let_signals_in();
    return std::unexpected(std::string("no memory to list the program among the runs"));
  }
  let_signals_in();
  return CountedChild(std::move(counted), std::move(child), slot);
}

std::string command_description(const std::vector<std::string>& args) {
  std::string out = "tavrel ";
  for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

namespace {

// The envelope's fields; `data` is handed over by `take_data`.
template <class Result, class TakeData>
ResultEnvelope envelope_of(Result& r, TakeData take_data) {
  ResultEnvelope e;
  auto member = [&](const char* key) -> decltype(&*r.find(key)) {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };
  if (auto* ok = member("ok"); ok != nullptr && ok->is_boolean()) e.ok = ok->template get<bool>();
  if (auto* code = member("code"); code != nullptr) {
    if (code->is_number_unsigned()) {
      const auto u = code->template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) e.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    } else if (code->is_number_integer()) {
      e.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code->template get<std::int64_t>()));
    }
  }
  if (auto* data = member("data"); data != nullptr) take_data(e.data, *data);
  if (auto* error = member("error"); error != nullptr && error->is_string()) e.error = error->template get<std::string>();
  if (auto* next = member("next"); next != nullptr && next->is_string()) e.next = next->template get<std::string>();
  return e;
}

}  // namespace

std::optional<ResultEnvelope> read_result_envelope(std::optional<nlohmann::json>&& result) {
  if (!result) return std::nullopt;
  return envelope_of(*result, [](nlohmann::json& to, nlohmann::json& from) { to = std::move(from); });
}

std::optional<ResultEnvelope> read_result_envelope(const std::optional<nlohmann::json>& result) {
  if (!result) return std::nullopt;
  return envelope_of(*result, [](nlohmann::json& to, const nlohmann::json& from) { to = from; });
}

std::expected<std::optional<nlohmann::json>, CliRunError> parse_answer_line(const records::JsonLine& line) {
  auto value = records::read_json_line(line);
  if (value) return std::optional<nlohmann::json>(std::move(*value));
  if (value.error().kind == records::JsonLineError::Kind::kMalformed) return std::optional<nlohmann::json>();
  return std::unexpected(CliRunError{CliRunError::Kind::kTooLarge,
                                     "a line of tavrel's output holds more than " +
                                         std::to_string(records::kMaxJsonLineValues) + " JSON values",
                                     std::nullopt});
}

std::optional<nlohmann::json> read_line_value(std::string_view text) {
  auto value = records::read_json_line(records::JsonLine(std::string(text)));
  if (!value) return std::nullopt;
  return std::move(*value);
}

nlohmann::json read_file_value(std::string_view text) {
  auto value = records::parse_json_value(text);
  if (!value) return nlohmann::json();
  return std::move(*value);
}

std::string describe_cli_error(const CliRunError& error) {
  switch (error.kind) {
    case CliRunError::Kind::kSpawn: return "tavrel could not be started: " + error.reason;
    case CliRunError::Kind::kTimedOut: return "tavrel did not answer in time";
    case CliRunError::Kind::kExited: return "tavrel ended without a result (exit " + exit_code_text(error.exit_code) + ")";
    case CliRunError::Kind::kStopped: return "stopped";
    case CliRunError::Kind::kCleanupTimedOut: return "development cleanup timed out; site routes may need repair";
    case CliRunError::Kind::kTooLarge:
      if (!error.reason.empty()) return "answer too large: " + error.reason;
      return "answer too large: a line of tavrel's output passed " + std::to_string(kMaxLineBytes >> 20) + " MiB";
  }
  return "stopped";
}

std::string cli_error_text(const ResultEnvelope& envelope) {
  std::string text = envelope.error.value_or("tavrel failed");
  if (envelope.next) text += " (next: " + *envelope.next + ")";
  return text;
}

FollowEnd follow_child(Child& child, LineReader& reader, const Cli& cli, std::optional<Clock::time_point> deadline,
                       const std::function<bool(records::JsonLine&)>& on_line, const std::function<bool()>& answered,
                       const std::optional<FollowStop>& polite) {
  const auto has_answered = [&] { return answered && answered(); };
  // With `polite`: when the child was asked to stop, and when its answer was first seen after it.
  std::optional<Clock::time_point> asked;
  std::optional<Clock::time_point> answered_at;
  auto ask_to_stop = [&] {
    if (asked) return;
    asked = Clock::now();
    (void)child.write_input(polite->line);
    child.close_input();
  };
  // The leader has ended: what it printed before its end is still in the pipe, and all of it is
  // read, however long each line takes its reader; past those bytes, only until its answer has
  // come or no line has come for a moment, within a cap: a helper it left holding the output
  // (and writing to it) is not waited for.
  auto read_what_is_left = [&]() -> FollowEnd {
    const std::size_t left_by_leader = child.output_read() + child.output_waiting().value_or(0);
    const auto cap = Clock::now() + kLeftOutputCap;
    auto last_line = Clock::now();
    while (!reader.stopped()) {
      const auto now = Clock::now();
      // The leader's own bytes are all read, and its whole lines already in the reader are all
      // handed out however long each takes its reader, a later result among them winning over
      // an earlier one.
      const bool owed = child.output_read() < left_by_leader ||
                        (child.output_read() - reader.held_bytes() < left_by_leader && reader.holds_line());
      if (!owed && (now >= cap || now - last_line >= kLeftOutputIdle)) break;
      if (!owed && has_answered() && !reader.holds_bytes()) break;
      auto line = reader.next(std::chrono::milliseconds(20));
      if (!line) continue;
      last_line = Clock::now();
      if (!on_line(*line)) return polite ? FollowEnd::kEnded : FollowEnd::kTooLarge;
    }
    if (reader.end() == LineReader::End::kTooLarge && !polite) return FollowEnd::kTooLarge;
    return FollowEnd::kEnded;
  };
  // Whether the leader has ended is asked when no line was ready, and at least every wait step
  // while lines keep coming: a system call before each line of a chatty run cost more than the
  // line's parse.
  bool line_came = false;
  auto asked_ended = Clock::now();
  for (;;) {
    if (runs_stopped(cli) || (polite && reader.skipped_line())) {
      if (!polite) {
        child.end_group();
        return FollowEnd::kStopped;
      }
      ask_to_stop();
    }
    auto wait = kWaitStep;
    const auto now = Clock::now();
    if (deadline) {
      if (now >= *deadline) {
        child.end_group();
        return FollowEnd::kTimedOut;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    if (asked) {
      // Once asked to stop, the bound holds whatever the child said: an answer is no licence to
      // run on. One that comes just before the bound leaves a moment to exit on its own.
      auto grace_end = *asked + polite->grace;
      if (has_answered()) {
        if (!answered_at) answered_at = now;
        grace_end = std::max(grace_end, *answered_at + kAnsweredExitGrace);
      }
      if (now >= grace_end) {
        child.end_group();
        return FollowEnd::kCleanupTimedOut;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(grace_end - now));
    }
    if (reader.stopped()) {
      // The output closed: the program may still go on, so its end is waited for in steps.
      if (child.ended_within(wait)) return FollowEnd::kEnded;
      continue;
    }
    if (!line_came || now - asked_ended >= kWaitStep) {
      asked_ended = now;
      if (child.ended()) return read_what_is_left();
    }
    line_came = false;
    if (auto line = reader.next(wait)) {
      line_came = true;
      if (on_line(*line)) continue;
      if (polite) {
        ask_to_stop();
        continue;
      }
      child.end_group();
      return FollowEnd::kTooLarge;
    }
    // A line that is not UTF-8 ends the reading as a closed output does: the program's end is
    // then waited for, and a run without a result line ends as one that gave none.
    if (reader.end() == LineReader::End::kTooLarge) {
      if (polite) {
        ask_to_stop();
        continue;
      }
      child.end_group();
      return FollowEnd::kTooLarge;
    }
  }
}

CliRunError follow_error(FollowEnd end) {
  switch (end) {
    case FollowEnd::kEnded: break;
    case FollowEnd::kStopped: return {CliRunError::Kind::kStopped, {}, std::nullopt};
    case FollowEnd::kTimedOut: return {CliRunError::Kind::kTimedOut, {}, std::nullopt};
    case FollowEnd::kTooLarge: return {CliRunError::Kind::kTooLarge, {}, std::nullopt};
    case FollowEnd::kCleanupTimedOut: return {CliRunError::Kind::kCleanupTimedOut, {}, std::nullopt};
  }
  throw std::logic_error("a run that ended has no error");
}

std::string_view follow_log_words(FollowEnd end) {
  switch (end) {
    case FollowEnd::kEnded: return "ended";
    case FollowEnd::kStopped: return "stopped";
    case FollowEnd::kTimedOut: return "timed out";
    case FollowEnd::kTooLarge: return "answered a line that is too large";
    case FollowEnd::kCleanupTimedOut: return "did not clean up in time";
  }
  return "ended";
}

CliResult run_cli(const Cli& cli, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& cwd, RunLimit limit, const LineObserver& progress) {
  const std::string name = command_description(args);
  if (runs_stopped(cli)) {
    log_line(name + " stopped");
    return std::unexpected(follow_error(FollowEnd::kStopped));
  }
  std::vector<std::string> full = args;
  full.emplace_back("--json");
  auto started = CountedChild::start(cli, cli.path, full, {.cwd = cwd});
  if (!started) {
    if (runs_stopped(cli)) {
      log_line(name + " stopped");
      return std::unexpected(follow_error(FollowEnd::kStopped));
    }
    log_line(name + " failed to start");
    return std::unexpected(CliRunError{CliRunError::Kind::kSpawn, started.error(), std::nullopt});
  }
  Child& child = started->child();
  const std::optional<Clock::time_point> deadline =
      limit.seconds() ? std::optional<Clock::time_point>(Clock::now() + *limit.seconds()) : std::nullopt;
  LineReader reader(child);
  std::optional<nlohmann::json> result;
  std::optional<CliRunError> refused;
  const FollowEnd end = follow_child(child, reader, cli, deadline, [&](records::JsonLine& line) {
    auto parsed = parse_answer_line(line);
    // The line's bytes are let go before its value is handed on.
    line = records::JsonLine();
    if (!parsed) {
      refused = std::move(parsed.error());
      return false;
    }
    std::optional<nlohmann::json>& value = *parsed;
    if (!value) return true;
    if (value->is_object()) {
      auto type = value->find("type");
      if (type != value->end() && type->is_string() && type->get_ref<const std::string&>() == "result") {
        result = std::move(*value);
        return true;
      }
    }
    if (cli.on_line && *cli.on_line) (*cli.on_line)(*value);
    if (progress) progress(*value);
    return true;
  }, [&result] { return result.has_value(); });
  if (end != FollowEnd::kEnded) {
    log_line(name + " " + std::string(follow_log_words(end)));
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(follow_error(end));
  }
  const std::optional<int> code = child.wait();
  log_line(name + " exit " + exit_code_text(code));
  if (auto envelope = read_result_envelope(std::move(result))) return std::move(*envelope);
  return std::unexpected(CliRunError{CliRunError::Kind::kExited, {}, code});
}

std::expected<nlohmann::json, std::string> run_cli_data(const Cli& cli, const std::vector<std::string>& args,
                                                         RunLimit limit) {
  auto run = run_cli(cli, args, std::nullopt, limit, {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  if (!run->ok) return std::unexpected(cli_error_text(*run));
  return std::move(run->data);
}

std::expected<nlohmann::json, std::string> run_cli_json(const Cli& cli, const std::vector<std::string>& args) {
  return run_cli_data(cli, args, RunLimit::question());
}

std::expected<ResultEnvelope, std::string> run_cli_in_dev_folder(const Cli& cli, std::string_view folder,
                                                                 const std::vector<std::string>& args) {
  auto checked = check_folder_path(trim_unicode_space(folder));
  if (!checked) return std::unexpected(checked.error());
  auto run = run_cli(cli, args, std::filesystem::path(*checked), std::chrono::seconds(1800), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  return std::move(*run);
}

std::expected<ResultEnvelope, std::string> run_cli_unbounded(const Cli& cli, const std::vector<std::string>& args) {
  auto run = run_cli(cli, args, std::nullopt, RunLimit::task(), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  return std::move(*run);
}

void emit_cli_step(const std::shared_ptr<LineObserver>& observer, std::string_view key) {
  if (observer && *observer) (*observer)(nlohmann::json{{"type", "step"}, {"key", key}});
}

}  // namespace tavrel::desktop
