/*
 * Decides whether another run fits into the machine's free memory and disk, and words the refusal
 * when it does not. admit_agent_run measures through the two probes, takes off the margin and the
 * memory already held, and answers with a count, a refusal or Unmeasured. It holds nothing itself:
 * the caller must follow an admission with reserve_admission for the same size, or the next check
 * sees the same memory as free. The mutex guards the held total and the first refusal.
 */
#include "cli/src/admit/admit.hpp"

#include <fmt/format.h>

#include <limits>

namespace tavrel {
namespace {

// The limit itself still passes: 95 percent is accepted, 96 is refused.
constexpr std::uint32_t kFullDiskPercent = 95;

// Stops at 0, since an unsigned 3 - 5 would wrap to a huge number and make a full machine look
// empty.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because the sum itself would already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test guards the division; with b at 0 the product is simply 0.
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

}  // namespace

AgentAdmission::AgentAdmission(AdmissionProbe memory_probe, AdmissionProbe disk_probe,
                               AdmissionSettings settings, std::uint64_t agents_running)
    : memory_probe_(std::move(memory_probe)),
      disk_probe_(std::move(disk_probe)),
      settings_(settings),
      agents_running_(agents_running) {}

AdmissionOutcome AgentAdmission::admit_agent_run(bool for_person, bool agent_sized) {
  // The probes read files or run programs; they stay outside the lock so that one slow probe
  // does not hold up the other admissions of the pass.
  const std::optional<std::uint64_t> available = memory_probe_ ? memory_probe_() : std::nullopt;
  // A missing probe and a probe without a reading both end as Unmeasured, which is not recorded as
  // a refusal. The disk is then not probed at all.
  if (!available) return Unmeasured{};
  const std::optional<std::uint64_t> disk = disk_probe_ ? disk_probe_() : std::nullopt;
  if (!disk) return Unmeasured{};

  const std::lock_guard lock(mutex_);
  const std::uint64_t run_mib = agent_sized ? settings_.agent_mib : settings_.author_mib;
  // With 16000 MiB available, a margin of 2000 and 4000 held, 10000 MiB are free.
  const std::uint64_t free_mib =
      saturating_sub(saturating_sub(*available, settings_.margin_mib), held_mib_);
  // A run for a person needs only its own size. Others must also leave room for the reserved
  // slots: at 3000 MiB per agent and 2 slots, 3000 + 6000 = 9000 MiB.
  const std::uint64_t needed_mib =
      for_person ? run_mib
                 : saturating_add(run_mib, saturating_mul(settings_.agent_mib,
                                                          settings_.person_reserve));
  // Either limit refuses alone, so ample memory does not help on a full disk. Free memory exactly
  // equal to the need is enough.
  if (*disk > kFullDiskPercent || free_mib < needed_mib) {
    // The disk figure is capped at 100 before it is narrowed to 32 bits, so a larger reading
    // cannot be cut to a misleading small one.
    const AdmissionRefusal refusal{
        .available_mib = *available,
        .free_mib = free_mib,
        .needed_mib = needed_mib,
        .disk_used_percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(*disk, 100)),
        .agents_running = agents_running_,
        .settings = settings_,
        .for_person = for_person,
    };
    // Later refusals are returned to their callers but do not replace the first.
    if (!first_refusal_) first_refusal_ = refusal;
    return refusal;
  }
  // A zero-sized run (a setting the caller let through as 0) fits without bound; say so with
  // the largest count rather than divide by zero.
  const std::uint64_t fits =
      run_mib == 0 ? std::numeric_limits<std::uint64_t>::max() : free_mib / run_mib;
  // The count includes the run being asked about and does not take off the slots for people: 10000
  // MiB free at 3000 per run gives 3.
  return Admitted{fits};
}

void AgentAdmission::reserve_admission(bool agent_sized) {
  const std::lock_guard lock(mutex_);
  // Saturates because a wrapped total would be small and make held memory look free again.
  held_mib_ = saturating_add(held_mib_, agent_sized ? settings_.agent_mib : settings_.author_mib);
}

std::optional<AdmissionRefusal> AgentAdmission::first_refusal() const {
  const std::lock_guard lock(mutex_);
  return first_refusal_;
}

std::uint64_t AgentAdmission::held_mib() const {
  const std::lock_guard lock(mutex_);
  return held_mib_;
}

std::string agent_memory_note(const AdmissionRefusal& refusal) {
  std::string note = fmt::format(
      "{} MiB free for agents (MemAvailable {} MiB minus the {} MiB margin), {} MiB needed ({} "
      "MiB per agent",
      refusal.free_mib, refusal.available_mib, refusal.settings.margin_mib, refusal.needed_mib,
      refusal.settings.agent_mib);
  if (!refusal.for_person && refusal.settings.person_reserve > 0) {
    note += fmt::format(", {} slot(s) kept for people", refusal.settings.person_reserve);
  }
  // Closes the bracket opened in the first part, which stays open so that the slots for people can
  // be named inside it.
  note += fmt::format("); {} agents running; root disk {}% used", refusal.agents_running,
                      refusal.disk_used_percent);
  return note;
}

}  // namespace tavrel
