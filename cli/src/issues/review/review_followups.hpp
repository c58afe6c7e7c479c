#pragma once
// What the loop does for a reviewer that stays silent, each step at most once per run and only
// as an action the caller carries out: the idle nudge, the one reserved continuation after the
// time-out, and the overdue observation with its escalation to a person. Idleness is never taken
// as completion and no session is stopped; a late verdict still counts at every stage.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_runs.hpp"

namespace tavrel {

/// A prompt for one reviewer agent, the line that reports it and the event that records it.
struct ReviewerPrompt {
  std::string agent_name;
  std::string prompt;
  std::string status;
  nlohmann::json event;
};

/// The one continuation of a run: the durable note (ending with its marker), the prompt and event.
struct ContinuationReservation {
  std::string agent_name;
  ReviewerSlot slot;
  std::string note;
  std::string status;
  std::string prompt;
  nlohmann::json event;
};

/// An overdue reviewer's observation or escalation.
struct StallStep {
  enum class Step { kObservation, kEscalation };
  Step step = Step::kObservation;
  std::string note;
  std::string status;
  nlohmann::json event;
};

/// Nothing, a waiting line, or the action.
using ContinuationStep = std::variant<std::monostate, std::string, ContinuationReservation>;
using OverdueStep = std::variant<std::monostate, std::string, StallStep>;

/// The idle nudge of a codex or claude run at least 600 s old that herdr reports "done" in its
/// own tab, unless this run was nudged already. `now` is the Unix time (negative before 1970).
std::optional<ReviewerPrompt> nudge_idle_reviewer(const std::vector<nlohmann::json>& events,
                                                  const ReviewerIdentity& reviewer,
                                                  const std::vector<std::string>& available, std::int64_t now,
                                                  const HerdrAgentLookup& herdr);

/// The one continuation, a time-out after the run's own nudge while herdr still reports "done" in
/// its tab; the waiting line once it is reserved or prompted.
ContinuationStep reserve_reviewer_continuation(const Env& env, const std::vector<nlohmann::json>& events,
                                               const ReviewerIdentity& reviewer, std::int64_t now,
                                               const HerdrAgentLookup& herdr);

/// True when a reservation or its prompt with this marker is journaled for the reviewer.
bool continuation_already_reserved(const std::vector<nlohmann::json>& events, const ReviewerIdentity& reviewer,
                                   std::string_view marker);

/// herdr's "idle" or "done" for the agent in the start's tab (no tab when the start recorded none).
std::optional<std::string> overdue_reviewer_status(const HerdrAgentLookup& herdr, std::string_view agent_name,
                                                   const nlohmann::json& start_event);

/// The observation once a time-out passed since the start, the escalation one time-out after
/// the observation, each while herdr reports the reviewer idle; the waiting line once observed.
OverdueStep watch_overdue_reviewer(const Env& env, const std::vector<nlohmann::json>& events,
                                   const ReviewerIdentity& reviewer, std::int64_t now, const HerdrAgentLookup& herdr);

}  // namespace tavrel
