#pragma once
// How long the calls into the local VM's guest took: a development run's, and `vm db`'s SQL port
// step. Every such call goes through one timed road into a log, an unanswered one too, and a
// run's phase ends by reporting its log as "dev.guest" records.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/site/dev_route.hpp"

#include <nlohmann/json.hpp>

namespace tavrel {

/// One timed sub-step of a development run's work in the guest.
struct GuestStep {
  std::string step;
  std::optional<std::string> service;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
};

/// {step, elapsed_ms, ok[, service]} per step, in order (`service` only when the step names one).
nlohmann::json guest_step_rows(const std::vector<GuestStep>& steps);

/// Puts the steps' rows under "steps" of a "dev.guest" step's arguments; without steps the key is
/// left out.
void put_guest_steps(nlohmann::json& args, const std::vector<GuestStep>& steps);

/// How long a guest call may wait for the guest, in minutes.
inline constexpr std::uint32_t kTimedGuestMinutes = 5;
/// The most records a log keeps; a newer one pushes out the oldest.
inline constexpr std::size_t kGuestTimingsKept = 64;

/// One timed guest call.
struct GuestTiming {
  std::string call;
  std::uint64_t elapsed_ms = 0;
  /// The guest answered, rather than the call failing.
  bool ok = false;
  /// A batch's steps, each with its own time.
  std::vector<GuestStep> steps;
};

/// The timed guest calls of one phase of a run, oldest first.
class GuestTimingLog {
 public:
  void append(GuestTiming timing);
  /// Empties the log, giving what it held.
  std::vector<GuestTiming> take();
  std::size_t size() const { return records_.size(); }

 private:
  std::vector<GuestTiming> records_;
};

/// A VM's guest as a run's phase (or `vm db`) reaches it: every call through it lands in `log`.
class TimedGuest {
 public:
  TimedGuest(Hypervisor& hypervisor, std::string vm, GuestCredential credential, Clock& clock, GuestTimingLog& log)
      : hypervisor_(hypervisor), vm_(std::move(vm)), credential_(std::move(credential)), clock_(clock), log_(log) {}

  /// Runs `script` (with `input` as its `$stdin`) and records it under `call`; the guest's output
  /// or the call's error, unchanged.
  std::expected<GuestAnswer, CommandError> run(std::string_view call, std::string_view script,
                                               const std::optional<StandardInput>& input = std::nullopt);

  /// How a batch step is reported: its name as it is, unless the caller names it otherwise.
  using StepNamer = std::function<GuestStep(const GuestStepResult&)>;
  /// Runs `steps` as one batch, recorded under `call` with each answered step's time.
  std::expected<std::vector<GuestStepResult>, CommandError> run_batch(std::string_view call,
                                                                      const std::vector<GuestBatchStep>& steps,
                                                                      const StepNamer& name = {});

  Hypervisor& hypervisor() { return hypervisor_; }
  const std::string& vm() const { return vm_; }
  const GuestCredential& credential() const { return credential_; }

 private:
  Hypervisor& hypervisor_;
  std::string vm_;
  GuestCredential credential_;
  Clock& clock_;
  GuestTimingLog& log_;
};

/// Empties the log; under --json one "dev.guest" step per record, oldest first: {"call",
/// "elapsed_ms", "ok", "phase", "service" when given, "steps" when the record has some}.
void emit_guest_timings(Output& out, GuestTimingLog& log, std::string_view phase,
                        const std::optional<std::string>& service = std::nullopt);

/// A phase's log that is reported whichever way the phase ends.
class GuestTimingPhase {
 public:
  GuestTimingPhase(Output& out, std::string phase, std::optional<std::string> service = std::nullopt)
      : out_(out), phase_(std::move(phase)), service_(std::move(service)) {}
  ~GuestTimingPhase() { emit_guest_timings(out_, log_, phase_, service_); }
  GuestTimingPhase(const GuestTimingPhase&) = delete;
  GuestTimingPhase& operator=(const GuestTimingPhase&) = delete;
  GuestTimingLog& log() { return log_; }

 private:
  Output& out_;
  std::string phase_;
  std::optional<std::string> service_;
  GuestTimingLog log_;
};

}  // namespace tavrel
