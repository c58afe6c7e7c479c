/*
 * Merges the eligible candidates of a gate pass through GitLab and leaves a trace of every merge.
 * merge_eligible first sorts out, without any request, what a stop, an open breaker or a blocker
 * holds back; it then counts the merger's recent merges against the hourly cap and sends one merge
 * request at a time, oldest first, until the budget is used up. A 2xx answer goes on to
 * after_merge, which writes the loop event, then the change event, then the notes. The text
 * helpers build the wording those records share, and the JSON readers turn missing or mistyped
 * members into none, so GitLab answers and evidence need no shape check beforehand.
 */
#include "cli/src/issues/gate/gate_merge.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;


// Misses give a reference to one shared null, so lookups can be chained without checks in between.
// A hit points into `object`, which must outlive the result: never pass a temporary whose member
// is kept.
const json& merge_member(const json& object, const char* key) {
  static const json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// A URL's query can carry a credential: the reason keeps the URL up to its "?".
std::string drop_url_queries(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // npos is the largest size_t, so when one scheme is absent the minimum picks the other, and
    // the result is npos only when both are absent.
    const std::size_t start = std::min(text.find("http://", at), text.find("https://", at));
    if (start == std::string_view::npos) break;
    std::size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"') ++end;
    const std::string_view url = text.substr(start, end - start);
    out.append(text.substr(at, start - at));
    out.append(url.substr(0, url.find('?')));
    at = end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// A gap is held by "?" so that the three positions stay readable: vendor "google" with a null
// model and no lens gives "google ? ?".
std::string label_of_counted(const json& record) {
  std::vector<std::string> parts;
  for (const char* key : {"vendor", "model", "lens"}) parts.push_back(gate_text_at(record, key).value_or("?"));
  return join_texts(parts, " ");
}

// The squash sha is looked up only when `merge_commit_sha` is missing or no text. An empty
// `merge_commit_sha` counts as found, so it leads straight to `head`, even if a squash sha is
// there.
std::string merge_sha_of(const json& answer, const std::string& head) {
  std::optional<std::string> chosen = gate_text_at(answer, "merge_commit_sha");
  if (!chosen) chosen = gate_text_at(answer, "squash_commit_sha");
  return chosen && !chosen->empty() ? *chosen : head;
}

// Seconds from the latest time agent::ready was added until now. None when the label events cannot
// be read or hold no such addition; the merge's loop event then carries null, and the merge itself
// is unaffected.
std::optional<std::uint64_t> ready_to_main_seconds(const GateMergeContext& context, std::uint64_t issue) {
  const std::uint64_t now = context.clock.unix_seconds();
  auto events = get_gitlab_project_array(context.api, "/issues/" + std::to_string(issue) + "/resource_label_events",
                                         {{"per_page", "100"}});
  if (!events) return std::nullopt;
  std::optional<std::uint64_t> ready;
  for (const auto& event : *events) {
    // An empty optional compares unequal to any text, so events without an action, a label or a
    // label name are skipped here too.
    if (gate_text_at(event, "action") != "add" || gate_text_at(merge_member(event, "label"), "name") != "agent::ready") continue;
    if (auto at = label_event_time(event); at && (!ready || *at > *ready)) ready = at;
  }
  if (!ready) return std::nullopt;
  // The subtraction is unsigned: a label time ahead of the local clock would wrap to a huge
  // number, so it counts as 0.
  return now > *ready ? now - *ready : 0;
}

void after_merge(const GateMergeContext& context, const MergeCandidate& candidate, const std::string& merge_sha) {
  const std::string intake = candidate.intake_summary ? "; " + *candidate.intake_summary : "";
  const std::string evidence = describe_merge_evidence(candidate.evidence);
  const bool local_option = context.args.delivery == DeliveryMode::kLocal;
  // The merge is done: it is journaled before the note is sent, so that a run ended during the
  // note's request still leaves the record of what it merged.
  const auto ready = ready_to_main_seconds(context, candidate.issue);
  append_loop_event(context.env, {{"type", "merge"},
                                  {"issue", candidate.issue},
                                  {"area", candidate.area ? json(*candidate.area) : json(nullptr)},
                                  {"tier", candidate.tier},
                                  {"ready_to_main_s", ready ? json(*ready) : json(nullptr)}});
  // Kept as a lambda because both ways out of the function, with and without an area, must send
  // the same note as their last step.
  const auto note = [&] {
    post_gate_note(context.out, context.api, candidate, "",
                   fmt::format("Merged by the gate: tier {}, reasons checked: {}, {}, sha {}{}", candidate.tier,
                               gate_rules_text(local_option), evidence, candidate.head, intake));
  };
  // A change event needs an area, so without one only the warning and the note follow; the loop
  // event above has already recorded the merge with a null area.
  if (!candidate.area) {
    context.out.emit_warning(
        fmt::format("no change event for !{}: its issue has no owner:: label", candidate.iid));
    note();
    return;
  }
  json extra = {{"area", *candidate.area},   {"sha", merge_sha},         {"target", fmt::format("MR !{}", candidate.iid)},
                {"outcome", "ok"},          {"url", candidate.web_url}, {"tier", candidate.tier},
                {"title", candidate.title}};
  // Evidence keys are laid over the ones above, so a key of the same name would win; `tier` is
  // skipped to keep the candidate's own. The object check matters because an array's items would
  // come in under their indexes as keys.
  if (candidate.evidence.is_object())
    for (const auto& [key, value] : candidate.evidence.items())
      if (key != "tier" && key != "no_mutation_files") extra[key] = value;
  journal_gate_event(context, gate_change_event(context,
                                                fmt::format("MR !{} merged by the gate (tier {}, head {}; {}{})",
                                                            candidate.iid, candidate.tier, first_utf8_chars(candidate.head, 10),
                                                            evidence, intake),
                                                "merge", std::move(extra)));
  note();
}

}  // namespace

// A null or a number reads the same as a missing key, which lets callers fall back with value_or
// or or_else. An empty text is still a text and is returned as such.
std::optional<std::string> gate_text_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// This name decides whose merges count toward the hourly cap. It does not change the `actor` of
// change events, which gate_change_event sets to a fixed text.
std::string gate_merger_user(const Env& env) {
  auto user = env.get_nonempty("TAVREL_MERGER_USER");
  return std::string(user ? *user : "tavrel-merger");
}

// A merge request without a readable `merged_by` username never matches, because an empty optional
// equals no text, not even an empty one.
std::uint64_t count_merges_by(std::uint64_t count, const json& merge_request, std::string_view merger) {
  return gate_text_at(merge_member(merge_request, "merged_by"), "username") == merger ? count + 1 : count;
}

std::expected<std::uint64_t, CommandError> list_recent_merges(const GitLabApi& api, std::string_view merger,
                                                              std::uint64_t now) {
  // Clamped at the epoch, since the unsigned subtraction would wrap for a clock below 3600. The
  // filter goes by update time, so an older merge that was touched within the hour is counted as
  // well.
  const std::uint64_t since = now >= 3600 ? now - 3600 : 0;
  // An answer that is no list is no count: taken as none, it would lift the per-hour cap.
  const json answer = TAVREL_TRY(get_gitlab_project_array(
      api, "/merge_requests", {{"state", "merged"}, {"updated_after", format_unix_time(since)}, {"per_page", "100"}}));
  std::uint64_t count = 0;
  for (const auto& mr : answer) count = count_merges_by(count, mr, merger);
  return count;
}

// The sentence is fixed text: nothing is checked here. Whoever changes the gate's rules has to
// change it too, and the test that pins the length of the pipeline form with it.
std::string gate_rules_text(bool local_delivery_option) {
  return fmt::format(
      "automerge on, kill switch off, {}, up to date with main, reviews that count under the reviewer policy, no "
      "person-only path, no agent::hold, veto window for protected paths, size limit, tier enabled, tier 1 evidence "
      "from tier 1 (check, mutation testing, scope), mergeable and not a draft",
      local_delivery_option ? "a valid local verify stamp of the head and no failed pipeline on it (local delivery)"
                            : "green pipeline on the head");
}

std::string describe_merge_evidence(const json& evidence) {
  const std::string review = gate_text_at(evidence, "review_evidence").value_or("?");
  std::vector<std::string> counted;
  if (const json& list = merge_member(evidence, "counted"); list.is_array())
    for (const auto& record : list) counted.push_back(label_of_counted(record));
  std::string tier_part;
  // Only the boolean true switches this part on; a missing member, a null or the text "true"
  // leaves it out, along with the deferred files below.
  if (const json& tier = merge_member(evidence, "tier_evidence"); tier.is_object() && merge_member(tier, "required") == true) {
    tier_part = fmt::format("; check {}, mutation testing {}, scope {}", gate_text_at(tier, "check").value_or("none"),
                            gate_text_at(tier, "mutation").value_or("?"), gate_text_at(tier, "scope").value_or("?"));
    if (const json& deferred = merge_member(tier, "deferred"); deferred.is_array() && !deferred.empty())
      tier_part += fmt::format("; mutation testing deferred to the milestone hardening run for {} file(s)",
                               deferred.size());
  }
  // Entries that are no text are dropped rather than failing the note: ["size", 3, "scope"] yields
  // "size" and "scope". Anything but a list yields nothing, and its part of the sentence
  // disappears.
  auto texts_of = [&](const char* key) {
    std::vector<std::string> texts;
    if (const json& list = merge_member(evidence, key); list.is_array())
      for (const auto& item : list)
        if (item.is_string()) texts.push_back(item.get<std::string>());
    return texts;
  };
  const auto no_mutation = texts_of("no_mutation_files");
  const auto rules = texts_of("rules");
  return fmt::format("review evidence {} ({}){}{}{}", review, join_texts(counted, "; "), tier_part,
                     no_mutation.empty() ? ""
                                         : fmt::format("; no mutation job covers {}: merged on weaker evidence "
                                                       "(no-mutation)",
                                                       markdown_code_list(no_mutation)),
                     rules.empty() ? "" : "; rule applied: " + join_texts(rules, "; "));
}

// A `message` that is a list or an object falls through to `error` and then to the fixed text. The
// API's own token is handed to the redaction as a known secret when there is one, and the URL
// queries are cut from the redacted result.
std::string gitlab_refusal_reason(const GitLabApi& api, const json& answer) {
  std::string reason = gate_text_at(answer, "message").or_else([&] { return gate_text_at(answer, "error"); }).value_or("no reason given");
  std::vector<std::string> known;
  if (!api.token.empty()) known.push_back(api.token);
  return drop_url_queries(redact_secret_matches(redaction_patterns(std::move(known)), reason));
}

std::string gitlab_refusal_text(const GitLabApi& api, std::uint16_t status, const json& answer) {
  // A code without a standard phrase still says so, never leaves a gap after the number.
  const std::string_view phrase = http_reason_phrase(status);
  return fmt::format("GitLab answered {} {}: {}", status, phrase.empty() ? "<unknown status code>" : phrase,
                     gitlab_refusal_reason(api, answer));
}

void post_merge_request_note(Output& out, const GitLabApi& api, std::uint64_t iid, std::string_view text) {
  auto posted = send_gitlab_project_json(api, "POST", "/merge_requests/" + std::to_string(iid) + "/notes",
                                         {{"body", std::string(text)}});
  if (!posted) out.emit_warning(fmt::format("a note on !{} was not posted: {}", iid, posted.error().message));
}

void post_gate_note(Output& out, const GitLabApi& api, const MergeCandidate& candidate, std::string_view marker,
                    std::string_view text) {
  post_merge_request_note(out, api, candidate.iid, std::string(marker) + std::string(text));
  auto posted = post_issue_note(api, candidate.issue, fmt::format("{} (!{})", text, candidate.iid));
  if (!posted) out.emit_warning(fmt::format("a note on !{} was not posted: {}", candidate.iid, posted.error().message));
}

void record_run_event(Output& out, const json& event) {
  auto& events = out.telemetry_events();
  // A full list keeps its oldest events and drops the new one. journal_gate_event writes to the
  // journal first, so an event dropped here has still been handed over there.
  if (events.size() >= kMaxTelemetryEvents) return;
  json copy = event;
  // Erasing by key throws on a JSON value that is no object, so such an event is kept as it is.
  if (copy.is_object()) {
    copy.erase("_time");
    if (auto msg = copy.find("_msg"); msg != copy.end()) {
      // The text is copied out before the erase, which ends the life of the element `msg` points
      // to.
      json text = *msg;
      copy.erase(msg);
      copy["msg"] = std::move(text);
    }
  }
  events.push_back(std::move(copy));
}

void journal_gate_event(const GateMergeContext& context, const json& event) {
  log_to_journal(context.env, context.runner, "tavrel-gate", event);
  record_run_event(context.out, event);
}

json gate_change_event(const GateMergeContext& context, std::string msg, std::string type, json extra) {
  json event = {{"_time", format_unix_time(context.clock.unix_seconds())},
                {"_msg", std::move(msg)},
                {"kind", "change"},
                {"type", std::move(type)},
                {"ref", "main"},
                {"actor", "tavrel-merger"}};
  // Laid on last, so `extra` can replace any common key, including `actor` or `_time`.
  for (auto& [key, value] : extra.items()) event[key] = value;
  return event;
}

std::optional<std::uint64_t> label_event_time(const json& event) {
  const auto created = gate_text_at(event, "created_at");
  return created ? parse_rfc3339_seconds(*created) : std::nullopt;
}

// Candidates that are not eligible appear in neither list, and the same goes for those left over
// once the budget is spent or the cap is reached. The function keeps pointers into `candidates`,
// which must stay unchanged during the call.
std::expected<MergeOutcome, CommandError> merge_eligible(const GateMergeContext& context,
                                                         const std::vector<MergeCandidate>& candidates,
                                                         const WatchRecord& watch) {
  MergeOutcome outcome;
  // An unknown switch counts as off: the outcome stays empty, without even a refusal.
  if (context.automerge != GateSwitch::kOn) return outcome;
  const GateArgs& args = context.args;
  const json& waiting_list = merge_member(watch.value, "waiting_main");
  const std::uint64_t waiting = waiting_list.is_array() ? waiting_list.size() : 0;
  const std::uint64_t slots = args.max_in_flight > waiting ? args.max_in_flight - waiting : 0;
  std::optional<std::string> stop = watch.stop;
  // The stop for merges main still runs for is lifted while there is room: 1 waiting with a
  // maximum of 2 leaves one slot, 1 of 1 keeps the stop. Any other stop stays in force.
  if (stop == "waiting_main" && waiting < args.max_in_flight) stop.reset();

  std::vector<const MergeCandidate*> to_merge;
  for (const auto& candidate : candidates) {
    if (!candidate.eligible) continue;
    std::optional<std::string> reason;
    // Only the first reason that applies is reported, in the order stop, breaker, first blocker. A
    // candidate without an area cannot meet a breaker.
    if (stop) {
      reason = *stop;
    } else if (auto open = candidate.area ? watch.breakers.find(*candidate.area) : watch.breakers.end();
               open != watch.breakers.end()) {
      reason = fmt::format("breaker_open({}, {})", open->first, open->second);
    } else if (!candidate.merge_blockers.empty()) {
      reason = candidate.merge_blockers.front().code + ": " + candidate.merge_blockers.front().text;
    }
    if (reason)
      outcome.refused.push_back({{"iid", candidate.iid}, {"reason", *reason}});
    else
      to_merge.push_back(&candidate);
  }
  if (to_merge.empty()) return outcome;
  // `updated_at` is compared as it stands, and the lower iid goes first on a tie, so the order
  // does not depend on how the candidates were passed in.
  std::stable_sort(to_merge.begin(), to_merge.end(), [](const MergeCandidate* a, const MergeCandidate* b) {
    return a->updated_at != b->updated_at ? a->updated_at < b->updated_at : a->iid < b->iid;
  });

  // A failed count ends the pass before anything is merged. It is read even when `max_per_hour` is
  // 0, which means no cap.
  const std::uint64_t count =
      TAVREL_TRY(list_recent_merges(context.api, context.merger_user, context.clock.unix_seconds()));
  if (args.max_per_hour > 0 && count >= args.max_per_hour) {
    outcome.cap = std::pair{count, args.max_per_hour};
    return outcome;
  }
  // With no slot left and no stop in force, one merge is still allowed. The hourly cap can narrow
  // this further: with 3 per hour and 2 already merged, the budget is 1. That subtraction cannot
  // wrap, as `count` is below the maximum here.
  std::uint64_t budget = std::max<std::uint64_t>(slots, 1);
  if (args.max_per_hour > 0) budget = std::min(budget, args.max_per_hour - count);

  std::set<std::optional<std::string>> attempted;
  for (const MergeCandidate* candidate : to_merge) {
    // Only successful merges use up the budget; a refused one lets the next candidate try.
    if (outcome.merged.size() >= budget) break;
    // The area is taken by the attempt, not by its success, so a refusal also holds back later
    // candidates of that area in this pass. Candidates without an area share one entry, the empty
    // optional.
    if (!attempted.insert(candidate->area).second) {
      outcome.refused.push_back({{"iid", candidate->iid}, {"reason", "area_in_flight"}});
      continue;
    }
    const std::string path = "/merge_requests/" + std::to_string(candidate->iid) + "/merge";
    // Sending `sha` ties the merge to the judged head: GitLab refuses when the branch has moved on
    // since.
    const GitLabAnswer answer = TAVREL_TRY(send_gitlab_request(
        context.api, "PUT", gitlab_project_url(context.api, path), {},
        json{{"sha", candidate->head}, {"should_remove_source_branch", true}}));
    if (answer.status >= 200 && answer.status <= 299) {
      const std::string merge_sha = merge_sha_of(answer.body, candidate->head);
      outcome.merged.push_back({{"iid", candidate->iid}, {"sha", candidate->head}, {"merge_sha", merge_sha}});
      after_merge(context, *candidate, merge_sha);
      continue;
    }
    // These statuses concern this one merge request, so the loop goes on with the next candidate.
    if (answer.status == 405 || answer.status == 406 || answer.status == 409 || answer.status == 422) {
      outcome.refused.push_back(
          {{"iid", candidate->iid}, {"reason", "merge_refused: " + gitlab_refusal_reason(context.api, answer.body)}});
      continue;
    }
    CommandError error = gitlab_answer_error(answer, path);
    // With nothing merged the error can be returned as such. After a merge it is noted as a
    // refusal instead, because an error result would lose the list of what was merged.
    if (outcome.merged.empty()) return std::unexpected(std::move(error));
    outcome.refused.push_back({{"iid", candidate->iid}, {"reason", "merge_error: " + error.message}});
    break;
  }
  return outcome;
}

}  // namespace tavrel
