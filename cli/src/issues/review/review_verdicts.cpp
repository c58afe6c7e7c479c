/*
 * Reads review verdicts out of merge request notes and counts them as votes. Notes by trusted
 * authors are parsed from their first line, limited to one head and cut down to the newest for
 * each model and lens; answers that refute every finding turn a CHANGES into an APPROVE on the
 * way. The caller turns the verdicts into votes with a vendor, `tally_votes` sorts them into
 * approvals, changes and uncounted ones, and the last functions lead from a tallied vote back to
 * its verdict. Nothing is stored between calls.
 */
#include "cli/src/issues/review/review_verdicts.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The view points into the note's own string, so the note must outlive it and stay unchanged.
std::optional<std::string_view> verdict_body(const json& note) {
  const json* body = records::member_at(note, "body");
  if (!body || !body->is_string()) return std::nullopt;
  return std::string_view(body->get_ref<const std::string&>());
}

// Up to the first line feed, without a carriage return just before it.
std::string_view first_line_of(std::string_view text) {
  // "A\r\nB" gives "A". Text without a line feed comes back whole, even with a carriage return at
  // its end.
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Works by code point, so a no-break space is skipped too. A decoded length of 0 also stops the
// loop, which otherwise would not move on.
std::string_view skip_leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [cp, length] = decode_utf8(text, at);
    if (length == 0 || !is_unicode_white_space(cp)) break;
    at += length;
  }
  return text.substr(at);
}

// A missing or unusable id becomes 0. As an answer must have a higher id than its verdict, an
// answer with id 0 never takes effect.
std::uint64_t note_id_of(const json& note) {
  const json* id = records::member_at(note, "id");
  return id ? json_non_negative(*id).value_or(0) : 0;
}

// A note counts only from a trusted author, and never as a system note.
bool from_trusted_author(const json& note, const std::vector<std::uint64_t>& trusted) {
  if (!note.is_object()) return false;
  // A `system` field that is missing or not a boolean does not exclude the note; a missing or
  // unusable author id does, below.
  if (const json* system = records::member_at(note, "system"); system && system->is_boolean() && system->get<bool>())
    return false;
  const json* author = records::member_at(note, "author");
  const json* id = author ? records::member_at(*author, "id") : nullptr;
  const auto author_id = id ? json_non_negative(*id) : std::nullopt;
  return author_id && std::ranges::find(trusted, *author_id) != trusted.end();
}

// An empty list and nullopt differ: `none` says that no vendor is available, nullopt that the
// value is malformed. One name outside `kVendorOrder` rejects the whole value.
std::optional<std::vector<std::string>> parse_available(std::string_view value) {
  if (value == "none") return std::vector<std::string>{};
  std::vector<std::string> vendors;
  for (const std::string_view item : split_at(value, ',')) {
    if (std::ranges::find(kVendorOrder, item) == std::end(kVendorOrder)) return std::nullopt;
    vendors.emplace_back(item);
  }
  return vendors;
}

using SlotKey = std::pair<std::optional<std::string>, std::optional<Lens>>;

// Keeps one verdict for each pair of model and lens, where a missing model or lens is a value of
// its own. The author is not part of the key, so trusted authors with the same pair share one
// slot. Malformed CHANGES notes stay in here; the two public wrappers separate them.
std::vector<ReviewVerdict> collect_verdicts(const std::vector<json>& notes, const std::vector<std::uint64_t>& trusted,
                                            std::string_view full_head) {
  // Gathered from all notes first, since an answer is newer than the verdict it belongs to and may
  // come later in the list.
  const std::vector<RebuttalAnswer> answers = rebuttal_answers(notes, trusted);
  std::vector<std::pair<SlotKey, ReviewVerdict>> kept;
  for (const json& note : notes) {
    if (!from_trusted_author(note, trusted)) continue;
    auto verdict = parse_review_note(note, answers);
    if (!verdict || !same_commit_sha(verdict->head, full_head)) continue;
    SlotKey key{verdict->model, verdict->lens};
    auto slot = std::ranges::find_if(kept, [&](const auto& entry) { return entry.first == key; });
    // The higher note id wins whatever the order of the notes; for equal ids the later one in the
    // list does.
    if (slot == kept.end())
      kept.emplace_back(std::move(key), std::move(*verdict));
    else if (verdict->note_id >= slot->second.note_id)
      slot->second = std::move(*verdict);
  }
  // The result runs from the oldest note to the newest, and equal ids keep the order in which
  // their slots were first seen.
  std::ranges::stable_sort(kept, {}, [](const auto& entry) { return entry.second.note_id; });
  std::vector<ReviewVerdict> out;
  out.reserve(kept.size());
  for (auto& entry : kept) out.push_back(std::move(entry.second));
  return out;
}

}  // namespace

std::optional<AnswerOutcome> parse_answer_outcome(std::string_view word) {
  if (word == "confirmed") return AnswerOutcome::kConfirmed;
  if (word == "refuted") return AnswerOutcome::kRefuted;
  if (word == "superseded") return AnswerOutcome::kSuperseded;
  return std::nullopt;
}

// Expects `REBUTTAL-ANSWER <head> <finding id> <outcome>` on the first line and ignores further
// words. Unlike a verdict, an answer may not follow blank lines. The head is only lowercased here;
// whether it fits is decided when the answer is applied.
std::optional<RebuttalAnswer> parse_rebuttal_answer(const json& note) {
  const auto body = verdict_body(note);
  if (!body || body->empty()) return std::nullopt;
  const auto words = split_unicode_space(first_line_of(*body));
  if (words.size() < 4 || words[0] != "REBUTTAL-ANSWER") return std::nullopt;
  const auto outcome = parse_answer_outcome(words[3]);
  if (!outcome) return std::nullopt;
  return RebuttalAnswer{ascii_lower(words[1]), std::string(words[2]), note_id_of(note), *outcome};
}

std::vector<RebuttalAnswer> rebuttal_answers(const std::vector<json>& notes,
                                             const std::vector<std::uint64_t>& trusted_authors) {
  std::vector<RebuttalAnswer> out;
  for (const json& note : notes) {
    if (!from_trusted_author(note, trusted_authors)) continue;
    if (auto answer = parse_rebuttal_answer(note)) out.push_back(std::move(*answer));
  }
  return out;
}

// The inverse of `parse_lens`; both must change together when a lens is added.
std::string_view lens_name(Lens lens) { return lens == Lens::kGeneral ? "general" : "security-scope"; }

std::string_view verdict_word(Verdict verdict) { return verdict == Verdict::kApprove ? "APPROVE" : "CHANGES"; }

std::optional<Lens> parse_lens(std::string_view text) {
  if (text == "general") return Lens::kGeneral;
  if (text == "security-scope") return Lens::kSecurityScope;
  return std::nullopt;
}

// All or nothing: after `REVIEW`, the head and the verdict word, the rest must be `key=value`
// words in any order. `REVIEW <40 hex digits> CHANGES lens=general available=none` parses; a bare
// word, an unknown key or a bad value rejects the line.
std::optional<VerdictTail> parse_verdict_tail(std::string_view line) {
  const auto words = split_unicode_space(line);
  if (words.size() < 3 || words[0] != "REVIEW" || !is_written_head(words[1])) return std::nullopt;
  VerdictTail tail;
  tail.head = ascii_lower(words[1]);
  if (words[2] == "APPROVE")
    tail.verdict = Verdict::kApprove;
  else if (words[2] == "CHANGES")
    tail.verdict = Verdict::kChanges;
  else
    return std::nullopt;
  // A key seen before fails its own branch and falls to the last `else`, so a repeated key rejects
  // the line instead of overriding the first.
  bool has_lens = false, has_model = false, has_available = false;
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::size_t eq = words[i].find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
    if (key == "lens" && !has_lens) {
      has_lens = true;
      tail.lens = parse_lens(value);
      if (!tail.lens) return std::nullopt;
    } else if (key == "model" && !has_model) {
      has_model = true;
      if (!is_safe_name(value)) return std::nullopt;
      tail.model = std::string(value);
    } else if (key == "available" && !has_available) {
      has_available = true;
      tail.available = parse_available(value);
      if (!tail.available) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return tail;
}

// Blank lines before the verdict are allowed, but only the first line with text is looked at.
std::optional<std::string_view> note_verdict_line(const json& note) {
  const auto body = verdict_body(note);
  if (!body) return std::nullopt;
  return first_line_of(skip_leading_white_space(*body));
}

// Capitals are accepted, since the caller lowercases the head, but an abbreviated id is not.
bool is_written_head(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) { return is_ascii_hex_digit(c); });
}

std::optional<ReviewVerdict> parse_review_note(const json& note, const std::vector<RebuttalAnswer>& answers) {
  const auto line = note_verdict_line(note);
  if (!line || line->empty()) return std::nullopt;
  // Can be dereferenced: `note_verdict_line` gave a line, so the body is there and is a string.
  const std::string_view body = *verdict_body(note);
  auto tail = parse_verdict_tail(*line);
  if (!tail) return std::nullopt;
  ReviewVerdict verdict;
  verdict.head = std::move(tail->head);
  verdict.verdict = tail->verdict;
  verdict.lens = tail->lens;
  verdict.model = std::move(tail->model);
  verdict.available = std::move(tail->available);
  // Findings are looked for in the whole body. A failure is recorded for CHANGES only; an APPROVE
  // with an unreadable findings line stays valid, with no findings.
  if (auto findings = kit::parse_finding_line(body))
    verdict.findings = std::move(*findings);
  else if (verdict.verdict == Verdict::kChanges)
    verdict.findings_error = std::move(findings.error());
  verdict.note_id = note_id_of(note);
  if (const json* url = records::member_at(note, "web_url"); url && url->is_string())
    verdict.web_url = url->get<std::string>();
  // Comes last because it reads the head, findings, verdict and note id set above.
  apply_rebuttal_answers(verdict, answers);
  return verdict;
}

// Only a refutation of the same head, written after the verdict, counts: for a verdict in note 50
// an answer in note 40 is ignored and one in note 60 is taken. Other outcomes change nothing, so a
// later `confirmed` does not take a refutation back.
void apply_rebuttal_answers(ReviewVerdict& verdict, const std::vector<RebuttalAnswer>& answers) {
  for (const RebuttalAnswer& answer : answers) {
    if (answer.note_id <= verdict.note_id || answer.outcome != AnswerOutcome::kRefuted) continue;
    if (!same_commit_sha(answer.head, verdict.head)) continue;
    // An answer to a finding this verdict does not have is passed over, and a finding refuted
    // twice is listed once.
    const bool names_finding = std::ranges::any_of(
        verdict.findings, [&](const kit::Finding& finding) { return finding.id == answer.finding_id; });
    if (names_finding && std::ranges::find(verdict.refuted, answer.finding_id) == verdict.refuted.end())
      verdict.refuted.push_back(answer.finding_id);
  }
  // True for an empty list as well, hence the separate check for findings below: a CHANGES without
  // findings stays. With findings A and B, refuting A alone changes nothing; refuting both makes
  // it an APPROVE.
  const bool all_refuted = std::ranges::all_of(verdict.findings, [&](const kit::Finding& finding) {
    return std::ranges::find(verdict.refuted, finding.id) != verdict.refuted.end();
  });
  if (verdict.verdict == Verdict::kChanges && !verdict.findings.empty() && all_refuted)
    verdict.verdict = Verdict::kApprove;
}

std::vector<ReviewVerdict> collect_review_verdicts(const std::vector<json>& notes,
                                                   const std::vector<std::uint64_t>& trusted_authors,
                                                   std::string_view full_head) {
  auto verdicts = collect_verdicts(notes, trusted_authors, full_head);
  // Filtered after the newest note of each slot was chosen, so a newer malformed CHANGES hides an
  // older good verdict instead of letting it count again.
  std::erase_if(verdicts, [](const ReviewVerdict& verdict) { return verdict.findings_error.has_value(); });
  return verdicts;
}

// The other half of the same collection: each slot's newest verdict is in this list or in that of
// `collect_review_verdicts`, never in both.
std::vector<ReviewVerdict> collect_malformed_review_verdicts(const std::vector<json>& notes,
                                                             const std::vector<std::uint64_t>& trusted_authors,
                                                             std::string_view full_head) {
  auto verdicts = collect_verdicts(notes, trusted_authors, full_head);
  std::erase_if(verdicts, [](const ReviewVerdict& verdict) { return !verdict.findings_error.has_value(); });
  return verdicts;
}

// Tied to the order of `kVendorOrder`; reordering that array would give the agents other vendors.
// An unknown kind has no vendor, so a caller must handle nullopt.
std::optional<std::string_view> resolve_agent_vendor(std::string_view kind) {
  if (kind == "claude") return kVendorOrder[0];
  if (kind == "codex") return kVendorOrder[1];
  if (kind == "gemini") return kVendorOrder[2];
  return std::nullopt;
}

ReviewVote vote_of_verdict(const ReviewVerdict& verdict, std::string_view vendor) {
  return ReviewVote{std::string(vendor), verdict.model, verdict.available, verdict.note_id, verdict.verdict,
                    verdict.lens};
}

// Three reasons return their bare name; the fourth leaves the switch to add its vendors, as in
// `OtherVendorAvailable(["openai", "google"])`.
std::string describe_uncounted_reason(const UncountedVote& vote) {
  switch (vote.reason) {
    case UncountedReason::kSameVendor:
      return "SameVendor";
    case UncountedReason::kSameModel:
      return "SameModel";
    case UncountedReason::kNotAllowed:
      return "NotAllowed";
    case UncountedReason::kOtherVendorAvailable:
      break;
  }
  std::string out = "OtherVendorAvailable([";
  for (std::size_t i = 0; i < vote.other_vendors.size(); ++i) {
    if (i) out += ", ";
    out += '"' + vote.other_vendors[i] + '"';
  }
  return out + "])";
}

// The order of the branches is the rule: the author's own vendor is shut out first when not
// allowed, then CHANGES count, then approvals are judged. Without a known author vendor no vote is
// treated as same-vendor, so each is handled as another vendor's.
VoteTally tally_votes(const std::vector<ReviewVote>& votes, const std::optional<std::string>& author_vendor,
                      const std::optional<std::string>& author_model, bool same_vendor_allowed) {
  VoteTally tally;
  // Other vendors' approvals are keyed by vendor alone, so their lenses and models add nothing.
  std::set<std::tuple<std::string, std::optional<std::string>, std::optional<Lens>>> counted;
  // The first vote with a key is kept. A later approval with the same key goes into no list, so it
  // neither adds to the count nor shows up as uncounted.
  const auto count_approval = [&](const ReviewVote& vote, std::optional<std::string> model, std::optional<Lens> lens) {
    if (counted.emplace(vote.vendor, std::move(model), lens).second) tally.approvals.push_back(vote);
  };
  // `default` does not say which model ran, so it is treated like a missing one.
  const auto known_model = [](const std::optional<std::string>& model) { return model && *model != "default"; };
  for (const ReviewVote& vote : votes) {
    const bool same_vendor = author_vendor && vote.vendor == *author_vendor;
    // Comes before the verdict is looked at, so a CHANGES from a vendor that is not allowed does
    // not block either.
    if (same_vendor && !same_vendor_allowed) {
      tally.not_counted.push_back({vote, UncountedReason::kSameVendor, {}});
    } else if (vote.verdict == Verdict::kChanges) {
      tally.changes.push_back(vote);
    } else if (!same_vendor) {
      count_approval(vote, std::nullopt, std::nullopt);
    } else if (!vote.available) {
      // Without an `available` list nothing shows that other vendors were out of reach, so the
      // approval does not count.
      tally.not_counted.push_back({vote, UncountedReason::kNotAllowed, {}});
    } else if (std::ranges::any_of(*vote.available, [&](const std::string& v) { return v != *author_vendor; })) {
      // The names are kept with the uncounted vote, so that its reason can say which vendors could
      // have reviewed instead.
      std::vector<std::string> others;
      for (const std::string& vendor : *vote.available)
        if (vendor != *author_vendor) others.push_back(vendor);
      tally.not_counted.push_back({vote, UncountedReason::kOtherVendorAvailable, std::move(others)});
    } else if (!known_model(vote.model) || !known_model(author_model) || *vote.model == *author_model) {
      // Also reached when either model is unknown: two models count as different only if both are
      // named.
      tally.not_counted.push_back({vote, UncountedReason::kSameModel, {}});
    } else {
      // Here model and lens are part of the key. One other model that approves under `general` and
      // under `security-scope` gives two approvals, while a different vendor gives one at most.
      count_approval(vote, vote.model, vote.lens);
    }
  }
  return tally;
}

bool vote_matches(const ReviewVote& vote, const std::vector<ReviewVote>& votes) {
  return std::ranges::find(votes, vote) != votes.end();
}

// For equal note ids the later pair wins. The result is a copy, so it does not depend on `pairs`
// afterwards.
std::optional<ReviewVerdict> newest_tallied_verdict(const std::vector<VotedVerdict>& pairs,
                                                    const std::vector<ReviewVote>& votes) {
  const VotedVerdict* newest = nullptr;
  for (const VotedVerdict& pair : pairs)
    if (vote_matches(pair.vote, votes) && (!newest || pair.vote.note_id >= newest->vote.note_id)) newest = &pair;
  if (!newest) return std::nullopt;
  return newest->verdict;
}

// A single counted CHANGES blocks, however many approvals there are. The minimum of 1 keeps a
// round without approvals from converging when `required_approvals` is 0, as 0 < 1 still returns
// nothing.
std::optional<ReviewVerdict> converged_approval(const TalliedRound& round) {
  if (!round.tally.changes.empty() || round.tally.approvals.size() < std::max<std::uint32_t>(round.required_approvals, 1))
    return std::nullopt;
  return newest_tallied_verdict(round.pairs, round.tally.approvals);
}

// Keeps the order of `pairs` and leaves out a CHANGES that the tally did not count.
std::vector<ReviewVerdict> changes_verdicts(const TalliedRound& round) {
  std::vector<ReviewVerdict> out;
  for (const VotedVerdict& pair : round.pairs)
    if (vote_matches(pair.vote, round.tally.changes)) out.push_back(pair.verdict);
  return out;
}

}  // namespace tavrel
