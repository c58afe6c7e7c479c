// The guard: one reading per interval, a pause on battery or sustained load, a resume once the
// machine has been calm on mains for the hold time. Every cycle reads, decides, asks the portal
// and writes the record under the pause record's lock, so that a person's `worker pause` made
// meanwhile is seen before anything is sent and is never replaced or removed.

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/usable_processors.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/worker/worker_flows.hpp"

namespace tavrel {

namespace {

// In seconds. With the default interval of 15 this spans eight waits between readings.
constexpr std::uint64_t kDefaultHold = 120;

// Reads the hold time in seconds. "90" and "+90" both give 90; "90s", "-5", a lone "+" and a
// number too large for 64 bits fall back to the default instead of stopping the guard. "0" is
// accepted and makes load pauses and resumes immediate.
std::uint64_t guard_hold(const Env& env) {
  auto text = env.get_nonempty("TAVREL_WORKER_GUARD_HOLD");
  if (!text) return kDefaultHold;
  std::string_view digits = *text;
  // `from_chars` does not take a leading plus sign, so one is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultHold;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultHold;
  return value;
}

// A file that cannot be read gives an empty text, which matches neither "Battery" nor
// "Discharging", so `on_battery` passes over that entry. The trim takes off the final newline that
// would spoil the comparison.
std::string trimmed_file(const std::filesystem::path& path) {
  auto text = read_file_text(path, 1u << 16);
  return text ? std::string(trim_ascii_space(*text)) : std::string();
}

// Fractions of a second are cut off. A negative span becomes 0, since as an unsigned number it
// would turn huge and outlast any hold time.
std::uint64_t elapsed_seconds(Clock& clock, std::chrono::steady_clock::time_point start) {
  auto spent = clock.steady_now() - start;
  return spent.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(spent).count());
}

// One pause or resume with its record; a failure is a warning and the next cycle tries again,
// since the record did not change.
void carry_out(RunContext& ctx, PortalClient& client, std::uint64_t runner_id, const GuardAction& action) {
  // Stays none for a resume, and the same value goes to the portal and to the record. An action of
  // `kNothing` must not get here, because everything but a pause is treated as a resume.
  std::optional<PauseReason> reason;
  if (action.kind == GuardAction::kPause) {
    reason = action.reason;
    ctx.out.emit_step("pausing the runner: " + std::string(pause_reason_text(action.reason)));
  } else {
    ctx.out.emit_step("resuming the runner");
  }
  auto sent = set_runner_paused(client, runner_id, reason);
  if (!sent) {
    ctx.out.emit_warning(sent.error().message);
    return;
  }
  // Written after the portal accepted the change, so the record does not claim a pause that was
  // refused.
  auto written = write_pause_reason(ctx.config_dir, reason);
  if (!written) ctx.out.emit_warning(written.error().message);
}

}  // namespace

// Compares in seconds before converting, because the conversion multiplies by 1000 and could
// overflow. 15 gives 15000 ms; a value above the limit gives the longest wait.
std::chrono::milliseconds reading_interval(std::uint64_t seconds) {
  constexpr auto kLongest = std::chrono::milliseconds::max();
  constexpr auto kLongestSeconds = static_cast<std::uint64_t>(kLongest.count() / 1000);
  if (seconds > kLongestSeconds) return kLongest;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

bool on_battery(const std::filesystem::path& power_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(power_dir, ec);
  if (ec) return false;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // Other supplies, such as a mains adapter, are skipped. A battery that is charging or full
    // does not count, and a single discharging one is enough.
    if (trimmed_file(it->path() / "type") != "Battery") continue;
    if (trimmed_file(it->path() / "status") == "Discharging") return true;
  }
  return false;
}

// Without a usable load the whole reading is none, even if the battery state was found, so the
// cycle decides nothing.
std::optional<GuardReading> read_power_and_load(const Env& env) {
  const std::filesystem::path power(std::string(env.get_nonempty("TAVREL_WORKER_POWER_DIR").value_or("/sys/class/power_supply")));
  const std::filesystem::path loadavg(std::string(env.get_nonempty("TAVREL_WORKER_LOADAVG").value_or("/proc/loadavg")));
  GuardReading reading;
  reading.on_battery = on_battery(power);
  auto text = read_file_text(loadavg, 1u << 16);
  if (!text) return std::nullopt;
  auto fields = split_blank_fields(*text);
  if (fields.empty()) return std::nullopt;
  const std::string_view first = fields.front();
  // From "0.52 0.58 0.59 1/467 1234" this takes 0.52, the one-minute average. The field must be
  // used up entirely, so "0.52x" is no reading.
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), reading.load);
  if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
  reading.cpus = usable_processors();
  return reading;
}

// Does no I/O; the timers are the only state it changes. Example with 8 processors, a hold of 120
// and mains power: load 9 at second 30 starts the busy timer, second 135 does nothing (105 < 120),
// second 150 pauses for load. Load 3 at second 165 starts the calm timer, and second 285 resumes.
GuardAction guard_decide(GuardTimers& timers, std::optional<PauseReason> recorded,
                         const std::optional<GuardReading>& reading, std::uint64_t now, std::uint64_t hold) {
  if (recorded == PauseReason::kManual) {
    timers = {};
    return {};
  }
  // The timers are left alone, so one failed reading does not restart a hold that is under way.
  if (!reading) return {};
  // A pause already recorded for the same reason is not sent again each cycle. A different reason
  // is, so that the record names the current one.
  auto pause_for = [&](PauseReason wanted) {
    return recorded == wanted ? GuardAction{} : GuardAction{GuardAction::kPause, wanted};
  };
  // Strictly greater: a load of exactly 8 on 8 processors counts as calm.
  if (reading->load > static_cast<double>(reading->cpus)) {
    if (!timers.busy_since) timers.busy_since = now;
    timers.calm_since.reset();
    // Battery needs no hold time and comes before load as the reason.
    if (reading->on_battery) return pause_for(PauseReason::kBattery);
    if (now - *timers.busy_since < hold) return {};
    return pause_for(PauseReason::kLoad);
  }
  if (!timers.calm_since) timers.calm_since = now;
  timers.busy_since.reset();
  if (reading->on_battery) return pause_for(PauseReason::kBattery);
  if (!recorded || now - *timers.calm_since < hold) return {};
  return {GuardAction::kResume};
}

Outcome run_guard(const WorkerGuard& guard, RunContext& ctx) {
  const auto runner_id = read_worker_state(ctx.config_dir);
  if (!runner_id) return fail(not_lent_error());
  auto client = TAVREL_TRY(worker_client(ctx));
  const std::uint64_t hold = guard_hold(ctx.env);
  Clock& clock = ctx.services.clock;
  const auto start = clock.steady_now();
  GuardTimers timers;
  std::uint32_t readings = 0;
  for (;;) {
    const std::uint64_t now = elapsed_seconds(clock, start);
    {
      // The inner block frees the lock before the sleep; otherwise a person's `worker pause` could
      // wait a whole interval for it. A cycle that fails to get the lock warns, does nothing else
      // and still counts towards `--ticks`.
      auto lock = lock_pause_record(ctx.config_dir);
      if (!lock) {
        ctx.out.emit_warning(lock.error().message);
      } else {
        const auto recorded = read_pause_reason(ctx.config_dir);
        std::optional<GuardReading> reading;
        // Under a manual pause the machine is not read at all. `guard_decide` tests for that pause
        // before it looks at the reading, so the empty one does no harm.
        if (recorded != PauseReason::kManual) {
          reading = read_power_and_load(ctx.env);
          if (!reading) ctx.out.emit_warning("could not read the machine's load");
        }
        const GuardAction action = guard_decide(timers, recorded, reading, now, hold);
        if (action.kind != GuardAction::kNothing) carry_out(ctx, client, *runner_id, action);
      }
    }
    ++readings;
    // Tested after the cycle, so `--ticks 0` still runs one cycle, as `--ticks 1` does, and the
    // last cycle is not followed by a sleep.
    if (guard.ticks && readings >= *guard.ticks) break;
    clock.sleep_for(reading_interval(guard.interval));
  }
  return ctx.out.emit_result(nlohmann::json{{"runner_id", *runner_id}, {"ticks", readings}},
                             fmt::format("guard stopped after {} readings\n", readings));
}

}  // namespace tavrel
