#pragma once
// What the review rounds offer the later stages: the verdicts and their tally, reviewer slots
// and starts, the author's answers, continuations and reservations, send-backs, disputes,
// follow-ups, cleanup and the review runs on this machine.

#include "cli/src/issues/review/review_author.hpp"
#include "cli/src/issues/review/review_cleanup.hpp"
#include "cli/src/issues/review/review_continuation.hpp"
#include "cli/src/issues/review/review_convergence.hpp"
#include "cli/src/issues/review/review_disputes.hpp"
#include "cli/src/issues/review/review_followups.hpp"
#include "cli/src/issues/review/review_observe.hpp"
#include "cli/src/issues/review/review_reservation.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/issues/review/review_sendback.hpp"
#include "cli/src/issues/review/review_slots.hpp"
#include "cli/src/issues/review/review_start.hpp"
#include "cli/src/issues/review/review_verdicts.hpp"
