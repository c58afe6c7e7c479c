#pragma once
// The output context of one run: every record a command writes goes through it, as one JSON line
// on standard output (--json) or as short human lines (result text on stdout, the rest on stderr).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/guest_span.hpp"

namespace tavrel {

/// Serialises a record the way every output line is written: sorted keys, compact, UTF-8
/// unescaped (only '"', '\\' and control characters escaped), invalid UTF-8 replaced.
std::string dump_record(const nlohmann::json& value);

/// A JSON value as text in human output: "-" when missing or null, a string on one line
/// (`one_line`), anything else as its `dump_record` text.
std::string json_value_text(const nlohmann::json* value);

/// A peer's record that a command passes on whole (a log line of the log store) with each text in
/// it, a member's name too, masked as every human text is: the secrets this run's HTTP client sent,
/// then the secret patterns. Its shape, its numbers and its other values stay as they came.
nlohmann::json masked_texts(const nlohmann::json& data);

/// The output context; one per run, used by one handler at a time.
class Output {
 public:
  using StepObserver = std::function<void(std::string_view key, const nlohmann::json& args)>;
  using FailureCapture = std::function<void(const CommandError&)>;

  Output(Writer& out, Writer& err, bool json) : out_(out), err_(err), json_(json) {}

  /// Where `write_human` writes.
  enum class Stream { out, err };

  bool is_json() const { return json_; }
  /// The width of the terminal human lines are shown in (`kDefaultTerminalColumns` until told):
  /// a guest's text in a line is cut to what is left of its row there.
  void set_terminal_columns(std::size_t columns) { columns_ = columns == 0 ? kDefaultTerminalColumns : columns; }
  /// Human text (whole lines, from a line's start) as this output's terminal is to show it: each
  /// guest span cut to the room its row leaves (`fit_guest_spans`).
  std::string fitted(std::string_view text) const { return fit_guest_spans(text, columns_); }
  /// The raw standard output: bytes go out exactly as written, for what is no human text (a
  /// protocol's answer to the program that started this one, machine progress lines). Human
  /// text goes through the records or `write_human`. What a batch holds goes out first.
  Writer& stdout_writer() {
    release_held();
    return out_;
  }
  /// The raw standard error, under the same rule.
  Writer& stderr_writer() {
    release_held();
    return err_;
  }

  /// While one lives, what this output writes waits in memory; the end of the outermost writes
  /// it in the order it came, one write and one flush per change of stream. For a pass that
  /// writes many records at once: end it before the pass waits, so a reader sees each record as
  /// soon as the pass is over.
  class Batch {
   public:
    explicit Batch(Output& out) : out_(out) { ++out_.batches_; }
    ~Batch() {
      if (--out_.batches_ == 0) out_.release_held();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Output& out_;
  };
  const std::vector<std::string>& warnings() const { return warnings_; }
  /// The issue loop's events this run queued for the portal; the telemetry relay empties it.
  std::vector<nlohmann::json>& telemetry_events() { return telemetry_events_; }

  /// Called with the key and args of every keyed step and progress record, before it is written.
  void set_step_observer(StepObserver observer) { observer_ = std::move(observer); }
  /// Where `report_failure` hands failures (the error-report client); none by default.
  void set_failure_capture(FailureCapture capture) { capture_ = std::move(capture); }
  /// Hands the error to the failure capture, when one is set, a guest's text in it whole.
  void capture_failure(const CommandError& error) const;

  /// Final success record; returns 0. JSON: {code:0,data,ok:true,type:"result",warnings}.
  int emit_result(const nlohmann::json& data, std::string_view text);
  /// The same for a result whose purpose is a secret the person asked for (a password, a
  /// connection string): its human text skips the secret patterns (control characters are still
  /// replaced). Failures, warnings and progress stay masked.
  int emit_unmasked_result(const nlohmann::json& data, std::string_view text);
  /// Final failure record; returns the error's code.
  int emit_failure(const CommandError& error);
  /// A progress line without key.
  void emit_step(std::string_view message);
  /// A progress line of the program's own fixed words that the secret patterns would misread
  /// (a "secrets: …" phrase), around `value`, which alone is masked: `before`, the masked value,
  /// then `after`. Control characters are still replaced and it stays on one line.
  void emit_step_around(std::string_view before, std::string_view value, std::string_view after);
  /// A progress line with a stable dotted key and its arguments.
  void emit_keyed_step(std::string_view key, const nlohmann::json& args, std::string_view message);
  /// Which member a check line's state goes under: "state" on the lines of setup and doctor
  /// (what the desktop wizard reads), "status" on the check lines of the other commands.
  enum class CheckStateMember { kStatus, kState };
  /// One check line.
  void emit_check_step(std::string_view name, std::string_view status, const nlohmann::json& args,
                       std::string_view message, const std::optional<std::string>& next,
                       CheckStateMember member = CheckStateMember::kStatus);
  /// A measured progress line (copies, downloads, restores).
  void emit_progress(std::string_view id, std::string_view key, std::uint64_t done,
                     std::uint64_t total, std::optional<double> rate, const nlohmann::json& args,
                     std::string_view message);
  /// A warning: kept for the final record and written at once.
  void emit_warning(std::string_view message);
  /// Something the caller is to do next (open a page, run a command), with its details.
  void emit_action(std::string_view message, const nlohmann::json& data);
  /// One record of a stream the command prints as it goes, {"data":…,"type":…}; JSON only,
  /// nothing in human form (the command writes its own line there).
  void emit_data_record(std::string_view type, const nlohmann::json& data);
  /// The administrator's part of a plan; JSON only, nothing in human form.
  void emit_admin_plan(const nlohmann::json& admin);
  /// Human text that is no record (a question, a menu, a closing note), written as it is (no
  /// line break added) and flushed. Like every human text it passes the secret patterns and has
  /// its control characters replaced; a value from outside inside it is the caller's to put on
  /// one line (`one_line`), since only the caller knows where the text's own lines end.
  void write_human(Stream stream, std::string_view text);

 private:
  void write_record(const nlohmann::json& record);
  // Every byte this output writes passes here, so a batch holds all of it in order.
  void put(Writer& to, std::string_view bytes, bool flush);
  void release_held() noexcept;
  void write_err_line(std::string_view prefix, std::string_view text);
  nlohmann::json take_warnings();

  Writer& out_;
  Writer& err_;
  bool json_;
  std::size_t columns_ = kDefaultTerminalColumns;
  int batches_ = 0;
  Writer* held_for_ = nullptr;
  std::string held_;
  std::vector<std::string> warnings_;
  std::vector<nlohmann::json> telemetry_events_;
  StepObserver observer_;
  FailureCapture capture_;
};

/// Captures the failure (error reports) and then writes it with `emit_failure`; returns its code.
int report_failure(Output& out, const CommandError& error);

/// What an offline edit of a fleet checkout produced: its data and human text.
struct FleetEditResult {
  nlohmann::json data;
  std::string text;
};
/// An offline fleet edit: its result, or the text of why it failed.
using FleetEditOutcome = std::expected<FleetEditResult, std::string>;

/// Finishes an offline fleet edit. A result is written with `emit_result` unless the text is
/// empty in human mode (then nothing is written); 0. A failure goes through `report_failure` as
/// code 1 under --json; in human mode its text alone is written on standard error and nothing is
/// reported; 1.
int report_checkout_edit(Output& out, const FleetEditOutcome& outcome);

/// Finishes the `target` command: the value on success. A failure goes through `report_failure`
/// under --json; in human mode only its message is written on standard error (no prefix, hint or
/// request id) and nothing is reported. Returns the error's code.
int report_target_outcome(Output& out, const Outcome& outcome);

/// The keyed step "vm.site_cert_wait": the VM's ov agent is busy for `why`, and the site's
/// certificate waits up to `wait_secs` (shown in whole minutes, rounded up).
void emit_site_cert_wait(Output& out, std::string_view vm, std::string_view why,
                         std::uint64_t wait_secs);

/// The JSON object of a progress record: {done,id,phase,total,type:"progress"[,rate]}; the rate is
/// rounded half away from zero and clamped to 0..2^64-1 (NaN gives 0).
nlohmann::json new_progress_record(std::string_view id, std::string_view phase, std::uint64_t done,
                                   std::uint64_t total, std::optional<double> rate);

/// The human label of a setup/doctor check name (the name itself when it has none).
std::string_view check_label(std::string_view name);

}  // namespace tavrel
