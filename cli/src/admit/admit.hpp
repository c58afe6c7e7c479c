#pragma once
// Whether this computer has room for one more coding agent. Pure arithmetic over two probes
// (available memory, root disk use) and a few settings; callers word the refusal.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include <string>

namespace tavrel {

/// The sizes an admission works with, in MiB (GB settings mean 1024 MiB).
struct AdmissionSettings {
  /// One agent (`TAVREL_AGENT_GB`, default 1 GB).
  std::uint64_t agent_mib = 1024;
  /// One author agent of the loop (`TAVREL_AUTHOR_AGENT_GB`, default 4 GB).
  std::uint64_t author_mib = 4096;
  /// Memory never handed to agents (`TAVREL_AGENT_MARGIN_GB`, default 3 GB).
  std::uint64_t margin_mib = 3072;
  /// Agent-sized slots kept free for people (`TAVREL_AGENT_PERSON_RESERVE`, default 1).
  std::uint64_t person_reserve = 1;
};

/// The figures behind a refusal, for the caller's wording.
struct AdmissionRefusal {
  std::uint64_t available_mib = 0;  ///< MemAvailable as probed.
  std::uint64_t free_mib = 0;       ///< Left for agents after margin and earlier admissions.
  std::uint64_t needed_mib = 0;     ///< The run plus the slots kept for people.
  std::uint32_t disk_used_percent = 0;
  std::uint64_t agents_running = 0;
  AdmissionSettings settings;
  bool for_person = false;
};

/// Admitted, with how many runs of this size would fit now.
struct Admitted {
  std::uint64_t fits = 0;
};

/// One of the probes failed: nothing could be decided.
struct Unmeasured {};

/// The outcome of `admit_agent_run`.
using AdmissionOutcome = std::variant<Admitted, AdmissionRefusal, Unmeasured>;

/// Reads a memory or disk figure; none when it cannot be measured.
using AdmissionProbe = std::function<std::optional<std::uint64_t>()>;

/// The admission context shared by all admissions of one command or pass.
class AgentAdmission {
 public:
  /// `memory_probe` gives MemAvailable in MiB, `disk_probe` the root disk's percent used.
  AgentAdmission(AdmissionProbe memory_probe, AdmissionProbe disk_probe,
                 AdmissionSettings settings, std::uint64_t agents_running);

  /// Decides whether one more run fits. Probes run before the context's lock is taken.
  AdmissionOutcome admit_agent_run(bool for_person, bool agent_sized);
  /// Holds back one run's size (`agent_mib` or `author_mib`) after an admitted run started.
  void reserve_admission(bool agent_sized);
  /// The first refusal this context produced, if any.
  std::optional<AdmissionRefusal> first_refusal() const;
  /// The MiB held back so far.
  std::uint64_t held_mib() const;
  /// The settings in force.
  const AdmissionSettings& settings() const { return settings_; }

 private:
  AdmissionProbe memory_probe_;
  AdmissionProbe disk_probe_;
  AdmissionSettings settings_;
  std::uint64_t agents_running_;
  mutable std::mutex mutex_;
  std::uint64_t held_mib_ = 0;
  std::optional<AdmissionRefusal> first_refusal_;
};

/// The human note of a refusal: free, MemAvailable, margin, needed, per-agent size, the slots
/// kept for people (loop runs only), agents running and root disk use.
std::string agent_memory_note(const AdmissionRefusal& refusal);

}  // namespace tavrel
