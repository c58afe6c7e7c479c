#include "cli/src/services/site/guest_timing.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrel {

namespace {

std::uint64_t elapsed_ms(Clock& clock, std::chrono::steady_clock::time_point began) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - began).count());
}

}  // namespace

nlohmann::json guest_step_rows(const std::vector<GuestStep>& steps) {
  nlohmann::json rows = nlohmann::json::array();
  for (const GuestStep& s : steps) {
    nlohmann::json row = {{"step", s.step}, {"elapsed_ms", s.elapsed_ms}, {"ok", s.ok}};
    if (s.service) row["service"] = *s.service;
    rows.push_back(std::move(row));
  }
  return rows;
}

void put_guest_steps(nlohmann::json& args, const std::vector<GuestStep>& steps) {
  if (steps.empty()) return;
  args["steps"] = guest_step_rows(steps);
}

void GuestTimingLog::append(GuestTiming timing) {
  if (records_.size() >= kGuestTimingsKept) records_.erase(records_.begin());
  records_.push_back(std::move(timing));
}

std::vector<GuestTiming> GuestTimingLog::take() { return std::exchange(records_, {}); }

std::expected<GuestAnswer, CommandError> TimedGuest::run(std::string_view call, std::string_view script,
                                                         const std::optional<StandardInput>& input) {
  const auto began = clock_.steady_now();
  auto ran = hypervisor_.run_in_guest(vm_, script, credential_, kTimedGuestMinutes, input);
  log_.append(GuestTiming{std::string(call), elapsed_ms(clock_, began), ran.has_value(), {}});
  return ran;
}

std::expected<std::vector<GuestStepResult>, CommandError> TimedGuest::run_batch(std::string_view call,
                                                                                const std::vector<GuestBatchStep>& steps,
                                                                                const StepNamer& name) {
  const auto began = clock_.steady_now();
  auto ran = hypervisor_.run_in_guest(vm_, guest_batch_script(), credential_, kTimedGuestMinutes, batch_input_json(steps));
  GuestTiming timing{std::string(call), elapsed_ms(clock_, began), ran.has_value(), {}};
  if (!ran) {
    log_.append(std::move(timing));
    return std::unexpected(std::move(ran.error()));
  }
  std::vector<GuestStepResult> results = read_guest_batch_output(*ran);
  for (const GuestStepResult& r : results)
    timing.steps.push_back(name ? name(r) : GuestStep{r.name, std::nullopt, r.elapsed_ms, r.ok});
  log_.append(std::move(timing));
  return results;
}

void emit_guest_timings(Output& out, GuestTimingLog& log, std::string_view phase,
                        const std::optional<std::string>& service) {
  for (const GuestTiming& record : log.take()) {
    if (!out.is_json()) continue;
    nlohmann::json args{
        {"call", record.call}, {"elapsed_ms", record.elapsed_ms}, {"ok", record.ok}, {"phase", std::string(phase)}};
    if (service) args["service"] = *service;
    put_guest_steps(args, record.steps);
    out.emit_keyed_step("dev.guest", args,
                        service ? fmt::format("guest call {} for {}: {} ms", record.call, *service, record.elapsed_ms)
                                : fmt::format("guest call {}: {} ms", record.call, record.elapsed_ms));
  }
}

}  // namespace tavrel
