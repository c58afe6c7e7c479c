/*
 * Rebuilds the state of an issue's run from journal events, and sorts agent failures into classes
 * with a short fingerprint. A replay begins at the issue's last claim and folds its events in
 * journal order into a fresh IssueRunState, so later events overwrite or extend what earlier ones
 * set. The same fold serves a single issue and the walk that finds a project's live author runs,
 * which also checks that each worktree is still on disk. For failures the text is classified
 * first, and the class then goes into the fingerprint, the event and the hint for the reader.
 */
#include "cli/src/issues/core/run_state.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using Text = std::optional<std::string>;

// A value of another type counts as missing, and find() on something that is no object finds
// nothing, so a malformed event does not make the replay throw.
Text given(const json& event, std::string_view key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A key the event lacks clears the field. The signature is the same as update's, so that
// replay_review_start can choose between the two.
void replace(Text& field, const json& event, std::string_view key) { field = given(event, key); }

// A key the event lacks leaves the field as it was.
void update(Text& field, const json& event, std::string_view key) {
  if (auto value = given(event, key)) field = std::move(value);
}

// The match is exact, so "High" gives no effort, just like a missing key.
std::optional<ReasoningEffort> reasoning_of(const json& event) {
  auto text = given(event, "reasoning");
  if (text == "low") return ReasoningEffort::kLow;
  if (text == "medium") return ReasoningEffort::kMedium;
  if (text == "high") return ReasoningEffort::kHigh;
  if (text == "xhigh") return ReasoningEffort::kXhigh;
  return std::nullopt;
}

std::optional<GatewaySession> gateway_of(const json& event) {
  auto it = event.find("gateway");
  if (it == event.end() || !it->is_object() || given(*it, "kind") != "pellow") return std::nullopt;
  // The claim writes the gateway's model under "mode"; "model" is read first for the lines that
  // carry it, so a restart finds the route either way instead of refusing every gateway author.
  auto route = given(*it, "model");
  if (!route) route = given(*it, "mode");
  // A missing route or session becomes an empty text, so the claim still counts as one with a
  // gateway.
  return GatewaySession{route.value_or(""), given(*it, "session").value_or("")};
}

// Records one reviewer start in up to three places: the state's own reviewer fields, which follow
// the latest start, the slot of its label, and the list of runs when a sha is given. A first
// prompt sets the fields anew, while one "prompted again" keeps what the event leaves out.
void replay_review_start(IssueRunState& state, const json& event) {
  const bool again = given(event, "how") == "prompted again";
  auto current = again ? update : replace;
  current(state.reviewer_kind, event, "kind");
  current(state.reviewer_agent_name, event, "agent_name");
  current(state.reviewer_tab, event, "tab");
  current(state.reviewer_worktree, event, "worktree");

  // Starts without a label share the one slot "review".
  const std::string label = given(event, "label").value_or("review");
  ReviewSlot* slot = nullptr;
  for (auto& existing : state.slots)
    if (existing.label == label) slot = &existing;
  // An unknown label appends a slot, even on a repeated prompt. A fresh start of a known label
  // overwrites its slot in place, so the slots stay in the order in which their labels first
  // appeared.
  if (slot == nullptr || !again) {
    ReviewSlot fresh{label, given(event, "kind"), given(event, "model"), given(event, "lens"),
                     given(event, "agent_name"), given(event, "tab"), given(event, "worktree")};
    if (slot == nullptr) state.slots.push_back(std::move(fresh));
    else *slot = std::move(fresh);
  } else {
    // On a repeated prompt the kind and model first recorded win and are only filled in when
    // missing. The lens follows the event even to none, and agent, tab and worktree change only
    // when the event names them.
    if (!slot->kind) slot->kind = given(event, "kind");
    if (!slot->model) slot->model = given(event, "model");
    replace(slot->lens, event, "lens");
    update(slot->agent_name, event, "agent_name");
    update(slot->tab, event, "tab");
    update(slot->worktree, event, "worktree");
  }
  // A repeated prompt with a sha adds another run, so one sha can stand in the lists more than
  // once. Kind and model come from the event, and may be missing here although the slot knows
  // them.
  if (auto sha = given(event, "sha")) {
    state.review_runs.push_back(
        {*sha, label, given(event, "kind"), given(event, "model"), given(event, "lens"), given(event, "agent_name")});
    state.reviewed_shas.push_back(*sha);
  }
}

// The quota object of a vendor choice: one member per vendor, each with its "room" and, when the
// room is short, its "until" as an RFC 3339 text.
void replay_quotas(IssueRunState& state, const json& event) {
  // Without a quotas object the earlier readings stay. With one they are overwritten vendor by
  // vendor, so a vendor it does not name keeps its last reading.
  const auto quotas = event.find("quotas");
  if (quotas == event.end() || !quotas->is_object()) return;
  for (const auto& [kind, reading] : quotas->items()) {
    if (!reading.is_object()) continue;
    const Text room = given(reading, "room");
    // A reading without a room is passed over and does not wipe the vendor's earlier one.
    if (!room) continue;
    const Text until = given(reading, "until");
    state.quotas[kind] = QuotaEntry{*room, until ? parse_rfc3339_seconds(*until) : std::nullopt};
  }
}

// Folds one event into the state. An event with no name, or with a name not listed here, changes
// nothing.
void replay_event(IssueRunState& state, const json& event) {
  const Text name = given(event, "event");
  if (!name) return;
  // A claim replaces these fields as a set, so a key it leaves out becomes none. It does not reset
  // rounds, slots or shas; callers get that by starting a fresh state at the last claim.
  if (*name == "claim") {
    replace(state.kind, event, "kind");
    replace(state.model, event, "model");
    replace(state.model_arg, event, "model_arg");
    state.reasoning = reasoning_of(event);
    state.gateway = gateway_of(event);
    replace(state.owner, event, "owner");
  } else if (*name == "start" || *name == "author_restart") {
    // A restart that names only a new pane or session keeps the worktree and branch known from the
    // start.
    update(state.agent_name, event, "agent_name");
    update(state.worktree, event, "worktree");
    update(state.pane, event, "pane");
    update(state.session, event, "session");
    update(state.branch, event, "branch");
  } else if (*name == "author_model") {
    // Only the model and its argument change; reasoning, gateway and kind stay as claimed. An
    // event without "model_arg" clears the argument that went with the model before.
    replace(state.model, event, "model");
    replace(state.model_arg, event, "model_arg");
  } else if (*name == "review_start") {
    replay_review_start(state, event);
  } else if (*name == "fix_round") {
    // The round counts even without a sha, so rounds can exceed the number of shas recorded.
    // Lenses pile up over the rounds, repeats included.
    ++state.rounds;
    if (auto lenses = event.find("lenses"); lenses != event.end() && lenses->is_array())
      for (const json& lens : *lenses)
        if (lens.is_string()) state.lenses.push_back(lens.get<std::string>());
    if (auto sha = given(event, "sha")) {
      state.fix_shas.push_back(*sha);
      // The last verdict in journal order wins, together with the commit it was given on; a later
      // approval overwrites this one.
      state.last_verdict = LastVerdict{"CHANGES", *sha};
    }
  } else if (*name == "gate_round") {
    // Gate rounds share the counter with fix rounds but leave the last verdict alone: fix, gate,
    // fix gives 3 rounds.
    ++state.rounds;
    if (auto sha = given(event, "sha")) state.gate_shas.push_back(*sha);
  } else if (*name == "review_approve") {
    if (auto sha = given(event, "sha")) state.last_verdict = LastVerdict{"APPROVE", *sha};
  } else if (*name == "vendor_choice") {
    replay_quotas(state, event);
  }
}

// The issue's events and the position of its last claim among them (none without one).
std::pair<std::vector<const json*>, std::optional<std::size_t>> issue_events(const std::vector<json>& events,
                                                                              std::string_view project,
                                                                              std::uint64_t iid) {
  // The pointers lead into `events`, which must stay unchanged while they are in use.
  std::vector<const json*> mine;
  std::optional<std::size_t> claim;
  for (const json& event : events) {
    if (!is_issue_event(event, project, iid)) continue;
    // Taken before the push, the size is the claim's own position: for start, claim, start it is
    // 1. A later claim overwrites it.
    if (given(event, "event") == "claim") claim = mine.size();
    mine.push_back(&event);
  }
  return {std::move(mine), claim};
}

// Entries must be lower case, because they are searched for in lower-cased text.
constexpr std::array kBudgetPhrases = {"context window", "context length", "context limit", "maximum context",
                                       "prompt is too long", "token limit", "exceeds the maximum number of tokens"};
// These are matched as parts of the text and not as whole words, so a short entry reaches far:
// "network" is also found in "networking".
constexpr std::array kTransientPhrases = {
    "usage limit", "rate limit", "connection refused", "connection reset", "connection closed", "timed out",
    "timeout", "network", "temporarily unavailable", "service unavailable", "bad gateway", "gateway timeout",
    "internal server error", "runner system failure", "runner_system_failure", "no such host", "dns"};

// Looks for a 5xx number directly after one of four words. Punctuation only separates words, so
// "status: 502" and "error=500" match, while "http/1.1 503" splits into http, 1, 1, 503 and does
// not.
bool names_server_error(std::string_view lower) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !is_ascii_alnum(lower[i])) ++i;
    const std::size_t start = i;
    while (i < lower.size() && is_ascii_alnum(lower[i])) ++i;
    // Separators at the end of the text leave an empty stretch, which is no word.
    if (i > start) words.push_back(lower.substr(start, i - start));
  }
  // Exactly three digits from 500 to 599, so "5000" and "50x" are no status.
  auto status = [](std::string_view w) {
    return w.size() == 3 && w[0] == '5' && w[1] >= '0' && w[1] <= '9' && w[2] >= '0' && w[2] <= '9';
  };
  // Written as w + 1 < size because size() - 1 would wrap around on an empty list and run past its
  // end.
  for (std::size_t w = 0; w + 1 < words.size(); ++w)
    if ((words[w] == "status" || words[w] == "error" || words[w] == "http" || words[w] == "code") &&
        status(words[w + 1]))
      return true;
  return false;
}

}  // namespace

std::string_view class_hint(AgentFailureClass cls) {
  switch (cls) {
    case AgentFailureClass::kTransient: return "retried as before";
    case AgentFailureClass::kDeterministic: return "escalated to the owner";
    case AgentFailureClass::kBudgetExhausted: return "too big for one session: a planner can split it";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so each class
  // needs its own case.
  return "";
}

IssueRunState replay_issue_run_state(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  auto [mine, claim] = issue_events(events, project, iid);
  IssueRunState state;
  // Without a claim the replay begins at the issue's first event; without events the state stays
  // at its defaults.
  for (std::size_t i = claim.value_or(0); i < mine.size(); ++i) replay_event(state, *mine[i]);
  return state;
}

bool has_live_author_run(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  // Builds the live runs of the whole project, so it also looks at the worktrees of other issues,
  // and the answer follows the same rules as that list.
  for (const LiveAuthorRun& run : live_author_runs(events, project))
    if (run.iid == iid) return true;
  return false;
}

// A run is live when the issue was claimed, no cleanup follows its last claim, and the replay
// names a worktree that still exists. The result is ordered by each issue's first claim in the
// journal, not by iid.
std::vector<LiveAuthorRun> live_author_runs(const std::vector<json>& events, std::string_view project) {
  // Each issue's events from its last claim on, gathered in one walk: a claim starts its list
  // again, so what is held is bounded by the runs since the last claims.
  struct Issue {
    // A later claim does not move it, so an issue claimed again keeps its place in the result.
    std::size_t first_claim = 0;
    bool claimed = false, cleaned = false;
    std::vector<const json*> since_claim;
  };
  std::map<std::uint64_t, Issue> issues;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& event = events[i];
    if (!event.is_object()) continue;
    const auto at = event.find("project");
    // The type is checked before get_ref, which throws on anything but a string; the reference
    // spares a copy for each event.
    if (at == event.end() || !at->is_string() || at->get_ref<const std::string&>() != project) continue;
    const auto iid_at = event.find("iid");
    // Checked before get(), which would turn -1 or 7.5 into a different number without an error.
    if (iid_at == event.end() || !is_whole_count(*iid_at)) continue;
    Issue& issue = issues[iid_at->get<std::uint64_t>()];
    const Text name = given(event, "event");
    if (name == "claim") {
      if (!issue.claimed) issue.first_claim = i;
      issue.claimed = true;
      issue.cleaned = false;
      issue.since_claim.clear();
    } else if (name == "cleanup") {
      issue.cleaned = true;
      issue.since_claim.clear();  // a closed run holds nothing until the next claim
    }
    // The claim itself is kept, as its branch cleared the list just before. Events ahead of the
    // first claim, or between a cleanup and the next claim, are not.
    if (issue.claimed && !issue.cleaned) issue.since_claim.push_back(&event);
  }
  std::vector<std::pair<std::size_t, LiveAuthorRun>> live;
  for (auto& [iid, issue] : issues) {
    if (!issue.claimed || issue.cleaned) continue;
    IssueRunState state;
    for (const json* event : issue.since_claim) replay_event(state, *event);
    if (!state.worktree) continue;
    std::error_code ec;
    // A worktree that is gone, or cannot be looked at, drops the run without telling the caller.
    if (link_status(*state.worktree, ec).type() == std::filesystem::file_type::not_found || ec)
      continue;
    live.push_back({issue.first_claim, LiveAuthorRun{iid, std::move(state)}});
  }
  // Each first claim has its own journal position, so there are no ties and the order is fixed
  // although std::sort is not stable.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LiveAuthorRun> runs;
  runs.reserve(live.size());
  for (auto& [at, run] : live) runs.push_back(std::move(run));
  return runs;
}

// These names go into the fingerprint's hash and into the event's "class", so a changed name gives
// the same failure a new fingerprint.
std::string_view failure_class_name(AgentFailureClass cls) {
  switch (cls) {
    case AgentFailureClass::kTransient: return "transient";
    case AgentFailureClass::kDeterministic: return "deterministic";
    case AgentFailureClass::kBudgetExhausted: return "budget-exhausted";
  }
  return "deterministic";
}

// The order settles texts that fit twice: "maximum context reached, request timed out" is an
// exhausted budget, not a transient failure. A text that matches nothing is deterministic.
AgentFailureClass classify_agent_failure(std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (std::string_view phrase : kBudgetPhrases)
    if (lower.find(phrase) != std::string::npos) return AgentFailureClass::kBudgetExhausted;
  for (std::string_view phrase : kTransientPhrases)
    if (lower.find(phrase) != std::string::npos) return AgentFailureClass::kTransient;
  if (names_server_error(lower)) return AgentFailureClass::kTransient;
  return AgentFailureClass::kDeterministic;
}

// Step, class and normalized text are hashed together, so the same text at another step gets
// another fingerprint. The first 12 hex digits, 48 bits, are kept.
std::string failure_fingerprint(std::string_view step, AgentFailureClass cls, std::string_view text) {
  const std::string hex = sha256_hex(fmt::format("{}\n{}\n{}", step, failure_class_name(cls), normalize_failure_text(text)));
  return hex.substr(0, 12);
}

// Writes fingerprint and class into the event as well as returning them. The event must be an
// object or null, since operator[] with a key throws on other types.
std::pair<std::string, AgentFailureClass> agent_failure_fingerprint(json& event, std::string_view step,
                                                                    std::string_view text) {
  const AgentFailureClass cls = classify_agent_failure(text);
  std::string fingerprint = failure_fingerprint(step, cls, text);
  event["fingerprint"] = fingerprint;
  event["class"] = failure_class_name(cls);
  return {std::move(fingerprint), cls};
}

// For the same step and text this gives the fingerprint that agent_failure_fingerprint writes into
// the event, so message and journal can be matched. The leading space lets it follow a finished
// sentence.
std::string failure_fingerprint_suffix(std::string_view step, std::string_view text) {
  const AgentFailureClass cls = classify_agent_failure(text);
  return fmt::format(" Failure fingerprint {} (step {}, class {}): {}.", markdown_code(failure_fingerprint(step, cls, text)), step,
                     failure_class_name(cls), class_hint(cls));
}

// Finds the latest claim intent that no later claim or closing event has answered: intent, claim,
// intent gives the second intent, and intent, claim gives null. The result points into `journal`
// and holds only while that is unchanged.
const nlohmann::json* find_half_claim(const std::vector<nlohmann::json>& journal, std::string_view project,
                                      std::uint64_t iid) {
  const nlohmann::json* intent = nullptr;
  for (const nlohmann::json& event : journal) {
    if (!is_issue_event(event, project, iid)) continue;
    // A missing name becomes null, which equals none of the names below, so such an event neither
    // opens nor closes an intent.
    const nlohmann::json name = event.value("event", nlohmann::json());
    if (name == kClaimIntentEvent) intent = &event;
    else if (name == "claim" || name == kHalfClaimClosedEvent) intent = nullptr;
  }
  return intent;
}

}  // namespace tavrel
