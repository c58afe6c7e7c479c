/*
 * Plays child programs for tests without starting any: each operation packs what it was given into
 * a FakeCall, answer() records it and picks the first rule that fits, and the operation turns that
 * rule's FakeAnswer into its own return type. A dialogue takes the same path once per line sent,
 * through a callback into the runner. Program lookups, interfaces, routes and file tails come from
 * stored values and leave no call behind. The setters change the rules and stored values without
 * the lock, so they belong before calls from other threads.
 */
#include "testing/fake_runner/fake_runner.hpp"

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/host/text_decode.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "testing/fake_runner/powershell_capture.hpp"

namespace tavrel::testing {
namespace {

// Brackets each argument so that its borders show in the failure message: "run: git [commit] [-m]
// [a b]" has three arguments, not four.
std::string describe(const FakeCall& call) {
  std::string text = call.op + ": " + call.program;
  for (const auto& a : call.args) text += " [" + a + "]";
  return text;
}

// A streaming command that is over from the start: the whole output is there at once, and poll()
// gives the final state on its first call.
class FakeRunningCommand final : public RunningCommand {
 public:
  FakeRunningCommand(std::string text, bool success) : text_(std::move(text)), success_(success) {}
  std::string collected_output() override { return text_; }
  StreamState poll() override { return success_ ? StreamState::kSucceeded : StreamState::kFailed; }
  void stop() override {}

 private:
  std::string text_;
  bool success_;
};

// Puts the lines of `a` before those of `b`, drops a "\r" before a break and ends each line with
// "\n", also a last one that had no break: "x\r\ny" and "z" give "x\ny\nz\n". An empty stream adds
// nothing.
std::string as_lines(std::string_view a, std::string_view b) {
  std::string out;
  for (std::string_view stream : {a, b}) {
    while (!stream.empty()) {
      size_t nl = stream.find('\n');
      std::string_view line = stream.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.append(line).push_back('\n');
      stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
    }
  }
  return out;
}

}  // namespace

FakeRunner& FakeRunner::on(std::string program, std::vector<std::string> args, FakeAnswer answer,
                           std::optional<int> times) {
  // The arguments must be equal in number, order and text; a call with one more falls through to
  // later rules.
  return on_match(std::move(program),
                  [args = std::move(args)](const FakeCall& c) { return c.args == args; },
                  std::move(answer), times);
}

FakeRunner& FakeRunner::on_match(std::string program, Match match, FakeAnswer answer,
                                 std::optional<int> times) {
  rules_.push_back({std::move(program), std::move(match), std::move(answer), times});
  return *this;
}

FakeRunner& FakeRunner::on_respond(std::string program, Match match, Respond respond,
                                   std::optional<int> times) {
  // The empty FakeAnswer only fills its place in the Rule: answer() prefers `respond` whenever it
  // is set.
  rules_.push_back({std::move(program), std::move(match), FakeAnswer{}, times, std::move(respond)});
  return *this;
}

// Since the first fitting rule wins, one added here without a count hides every later rule for the
// same program. Add the specific rules first.
FakeRunner& FakeRunner::on_any(std::string program, FakeAnswer answer, std::optional<int> times) {
  return on_match(std::move(program), [](const FakeCall&) { return true; }, std::move(answer),
                  times);
}

FakeRunner& FakeRunner::add_program(std::string name, std::filesystem::path path) {
  programs_[std::move(name)] = std::move(path);
  return *this;
}

FakeRunner& FakeRunner::set_interactive(bool interactive) {
  interactive_ = interactive;
  return *this;
}

FakeRunner& FakeRunner::set_interfaces(std::vector<NetworkInterface> interfaces) {
  interfaces_ = std::move(interfaces);
  return *this;
}

FakeRunner& FakeRunner::set_routes(std::vector<Ipv4Route> routes) {
  routes_ = std::move(routes);
  return *this;
}

FakeRunner& FakeRunner::add_file(std::filesystem::path path, std::string content) {
  files_[std::move(path)] = std::move(content);
  return *this;
}

// Returns copies, so later calls do not disturb the result. It reads the record without the lock,
// so threads that make calls must have finished.
std::vector<FakeCall> FakeRunner::calls_to(std::string_view program) const {
  std::vector<FakeCall> out;
  for (const auto& c : calls_)
    if (c.program == program) out.push_back(c);
  return out;
}

// The lock is held through `match` and `respond` as well, so neither may call an operation of this
// runner that ends up here: the mutex is not recursive.
std::optional<FakeAnswer> FakeRunner::answer(FakeCall call) {
  std::lock_guard lock(lock_.mutex);
  capture_powershell_call(call.program, call.args, call.stdin_bytes);
  // Recorded before the rules are tried, so an unexpected call shows up in calls() too.
  calls_.push_back(call);
  for (auto& rule : rules_) {
    // No count means unlimited use. A used-up rule is skipped, not removed: with rules A (once)
    // and B for the same command, the first call gets A and later ones get B.
    if (rule.program != call.program || (rule.remaining && *rule.remaining <= 0)) continue;
    if (!rule.match(call)) continue;
    // Counted only after `match` has accepted, so calls the rule turns down do not use it up.
    if (rule.remaining) --*rule.remaining;
    FakeAnswer chosen = rule.respond ? rule.respond(call) : rule.answer;
    if (chosen.start_fails && !chosen.start_reason.empty()) note_start_failure(chosen.start_reason);
    return chosen;
  }
  ADD_FAILURE() << "FakeRunner: unexpected " << describe(call);
  return std::nullopt;
}

// Gives the same empty result for an unexpected call and for a failed start; only the first also
// fails the test. A timeout keeps the texts but never succeeds and carries no exit code, whatever
// the rule says. A signal needs no case of its own: killed(9) has exit code 137, which is no
// success.
std::optional<CapturedOutput> FakeRunner::captured(FakeCall call, bool with_exit_code, bool keep_white_space) {
  auto a = answer(std::move(call));
  if (!a || a->start_fails) return std::nullopt;
  CapturedOutput out;
  out.stdout_text = keep_white_space ? utf8_lossy(a->stdout_text) : decode_and_trim(a->stdout_text);
  out.stderr_text = keep_white_space ? utf8_lossy(a->stderr_text) : decode_and_trim(a->stderr_text);
  out.success = !a->times_out && a->exit_code == 0;
  if (with_exit_code && !a->times_out) out.exit_code = a->exit_code;
  out.input_cut = a->input_cut;
  return out;
}

bool FakeRunner::has_program(std::string_view name) { return programs_.contains(name); }

std::optional<CapturedOutput> FakeRunner::run_program(std::string_view program,
                                                      const std::vector<std::string>& args) {
  // The braces fill FakeCall by position, as they do in the operations below, so a field added in
  // the middle of that struct shifts these values. The limit is only recorded; nothing here waits.
  return captured({"run_program", std::string(program), args, {}, {}, {}, {}, kRunProgramLimit},
                  false);
}

std::optional<CapturedOutput> FakeRunner::run_with_timeout(std::string_view program,
                                                           const std::vector<std::string>& args,
                                                           std::chrono::nanoseconds limit) {
  return captured({"run_with_timeout", std::string(program), args, {}, {}, {}, {}, limit}, false);
}

std::optional<CapturedOutput> FakeRunner::run_with_input(std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         std::string_view input,
                                                         std::chrono::nanoseconds limit) {
  return captured(
      {"run_with_input", std::string(program), args, std::string(input), {}, {}, {}, limit}, true);
}

std::optional<CapturedOutput> FakeRunner::run_with_minimal_env(
    std::string_view program, const std::vector<std::string>& args) {
  auto out = captured(
      {"run_with_minimal_env", std::string(program), args, {}, {}, {}, {}, kMinimalEnvLimit},
      false);
  // Standard error is dropped for this operation, even when the rule supplies some.
  if (out) out->stderr_text.clear();
  return out;
}

AttachedOutcome FakeRunner::run_attached(std::string_view program,
                                         const std::vector<std::string>& args) {
  auto a = answer({"run_attached", std::string(program), args});
  if (!a || a->start_fails) return AttachedOutcome::kCouldNotStart;
  return a->exit_code == 0 ? AttachedOutcome::kSucceeded : AttachedOutcome::kFailed;
}

std::optional<ExitStatus> FakeRunner::run_attached_status(std::string_view program,
                                                          const std::vector<std::string>& args) {
  auto a = answer({"run_attached_status", std::string(program), args});
  if (!a || a->start_fails) return std::nullopt;
  // The exit code is passed on beside the signal flag: killed(2) gives no success, code 130 and
  // signaled true.
  return ExitStatus{a->exit_code == 0 && !a->signaled, a->exit_code, a->signaled};
}

std::unique_ptr<RunningCommand> FakeRunner::spawn_streaming(std::string_view program,
                                                            const std::vector<std::string>& args) {
  auto a = answer({"spawn_streaming", std::string(program), args});
  if (!a || a->start_fails) return nullptr;
  return std::make_unique<FakeRunningCommand>(as_lines(a->stdout_text, a->stderr_text),
                                              a->exit_code == 0);
}

namespace {

class PlayedDetachedProgram final : public DetachedProgram {
 public:
  std::optional<bool> ended() override { return false; }
};

}  // namespace

std::unique_ptr<DetachedProgram> FakeRunner::start_detached(std::string_view program, const std::vector<std::string>& args,
                                                            const std::optional<std::filesystem::path>& log_file) {
  // Recorded under the same name as spawn_detached, which goes through here, so a test cannot tell
  // the two apart by `op`.
  FakeCall call{"spawn_detached", std::string(program), args};
  call.log_file = log_file;
  auto a = answer(std::move(call));
  if (!a || a->start_fails) return nullptr;
  return std::make_unique<PlayedDetachedProgram>();
}

bool FakeRunner::spawn_detached(std::string_view program, const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& log_file) {
  // The handle is destroyed at once; only whether the start worked is kept.
  return start_detached(program, args, log_file) != nullptr;
}

bool FakeRunner::spawn_detached_with_input(std::string_view program, const std::vector<std::string>& args,
                                           std::string_view input) {
  FakeCall call{"spawn_detached", std::string(program), args};
  call.stdin_bytes = std::string(input);
  auto a = answer(std::move(call));
  return a && !a->start_fails;
}

std::optional<std::filesystem::path> FakeRunner::find_program(std::string_view name) {
  auto it = programs_.find(name);
  if (it == programs_.end()) return std::nullopt;
  return it->second;
}

void FakeRunner::prepend_to_path(const std::filesystem::path& folder) {
  prepended_.push_back(folder);
}

std::optional<std::string> FakeRunner::read_file_tail(const std::filesystem::path& file,
                                                      std::uint64_t max_bytes) {
  auto it = files_.find(file);
  if (it == files_.end()) return std::nullopt;
  const auto& content = it->second;
  // Keeps the last bytes: 10 bytes with a maximum of 4 start at offset 6. The cut counts bytes and
  // may split a character, which is why the text goes through utf8_lossy after it.
  const size_t start = content.size() > max_bytes ? content.size() - max_bytes : 0;
  return utf8_lossy(std::string_view(content).substr(start));
}

std::optional<CapturedOutput> FakeRunner::run(const RunRequest& request) {
  auto out = captured({"run", request.program, request.args, request.stdin_bytes, request.env_set,
                       request.env_remove, request.cwd, request.time_limit},
                      true, request.keep_white_space);
  // Lost input that had to arrive looks like a failed start to the caller, and this is decided
  // before the output cap.
  if (out && out->input_cut && request.input_must_arrive) return std::nullopt;
  // Past the run's own cap the answer is dropped, as the local runner drops it.
  if (out && request.max_output && out->stdout_text.size() + out->stderr_text.size() > *request.max_output) {
    // Both streams count together, after decoding and any trimming, and reaching the cap is still
    // allowed: with a cap of 10, 6 + 4 bytes pass and 6 + 5 do not.
    CapturedOutput over;
    over.output_over_cap = true;
    over.stderr_text = request.program + " printed more than its cap: it was stopped and its output dropped";
    return over;
  }
  return out;
}

namespace {

// Joins sent bytes into lines, asks `answer_` once per whole line and queues the output for
// read_line. The callback holds a pointer to the runner, so the runner must outlive the dialogue
// and stay where it is.
class FakeDialogue final : public ChildDialogue {
 public:
  using Answer = std::function<std::optional<FakeAnswer>(std::string line)>;
  explicit FakeDialogue(Answer answer) : answer_(std::move(answer)) {}

  bool send(std::string_view bytes) override {
    if (ended_) return false;
    pending_.append(bytes);
    // One send may finish several lines or none: after "ab", sending "c\nd" asks about "abc\n" and
    // leaves "d" waiting for its break.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      auto a = answer_(std::move(line));
      if (a && a->times_out) {
        // The program hangs or dies here: its output ends with what it printed before.
        ended_ = true;
        // Lines sent after the fatal one are dropped unasked. This send still reports true and the
        // next one false, while output queued earlier can still be read.
        pending_.clear();
        return true;
      }
      if (!a || a->start_fails || a->exit_code != 0) continue;
      const std::string text = decode_and_trim(a->stdout_text);
      // Without this, the loop below would queue one empty line for an answer that prints nothing.
      if (text.empty()) continue;
      // "a\nb" yields "a" at 0 and "b" at 2, then `at` is 4 and the loop ends. A blank line in the
      // middle is kept as an empty string.
      for (std::size_t at = 0; at <= text.size();) {
        const auto cut = std::min(text.find('\n', at), text.size());
        output_.push_back(text.substr(at, cut - at));
        at = cut + 1;
      }
    }
    return true;
  }

  // Does not wait: an empty queue means no line. A line over `max_bytes` is taken off the queue
  // and lost, so the next call goes on with the one after it.
  std::optional<std::string> read_line(std::size_t max_bytes) override {
    if (output_.empty()) return std::nullopt;
    std::string line = std::move(output_.front());
    output_.pop_front();
    if (line.size() > max_bytes) return std::nullopt;
    return line;
  }

 private:
  Answer answer_;
  std::string pending_;
  std::deque<std::string> output_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ChildDialogue> FakeRunner::start_dialogue(const RunRequest& request) {
  {
    // The start skips the rules, so it uses up no count and needs no rule. The lock covers just
    // this record; each line later takes it again inside answer().
    std::lock_guard lock(lock_.mutex);
    calls_.push_back({"start_dialogue", request.program, request.args, std::nullopt, request.env_set, request.env_remove,
                      request.cwd, std::nullopt});
  }
  return std::make_unique<FakeDialogue>([this, request](std::string line) {
    return answer({"line", request.program, request.args, std::move(line), request.env_set, request.env_remove, request.cwd,
                   std::nullopt});
  });
}

std::size_t FakeRunner::starts() const {
  // A dialogue with three lines sent counts as one start. Failed starts count too, since calls are
  // recorded before their outcome is known.
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [](const FakeCall& c) { return c.op != "line"; }));
}

}  // namespace tavrel::testing
