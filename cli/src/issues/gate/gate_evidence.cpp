/*
 * Turns a merge request's notes and labels into evidence about its author and its reviews. Claim
 * bodies pass through one prefix check and are split at semicolons, from which the agent, the
 * model and the gateway mark are read independently. find_claim_note picks the bot's earliest
 * claim, and claimed_author_vendor then holds every later claim of the bot against it. Missing or
 * conflicting evidence about the author becomes an empty result, so a caller must treat empty as
 * "not known". Owner labels and review votes are resolved separately, through tables and helpers
 * shared with other code.
 */
#include "cli/src/issues/gate/gate_evidence.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kClaimPrefix = "Dispatcher: claimed by the dispatcher";

// The body after its leading white space and the claim prefix; none without the prefix.
std::optional<std::string_view> after_prefix(std::string_view body) {
  // The result is a view into the caller's text, so that text must outlive it. It starts right
  // behind the prefix, for example " with claude; model opus-4".
  const std::size_t start = body.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return std::nullopt;
  body.remove_prefix(start);
  if (!body.starts_with(kClaimPrefix)) return std::nullopt;
  return body.substr(kClaimPrefix.size());
}

// The trimmed segments after the first ";".
std::vector<std::string_view> later_segments(std::string_view rest) {
  std::vector<std::string_view> segments;
  std::size_t at = rest.find(';');
  // For " with x; model m;" this yields "model m" and an empty segment: a trailing semicolon still
  // adds one, so callers must cope with empty views. Text without a semicolon yields nothing.
  while (at != std::string_view::npos) {
    const std::size_t next = rest.find(';', at + 1);
    segments.push_back(trim_ascii_space(rest.substr(at + 1, next == std::string_view::npos ? next : next - at - 1)));
    at = next;
  }
  return segments;
}

bool is_model_byte(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_'; }

// The pointer refers into the note itself and is null for a non-object or a missing key. It is
// valid only while the note lives unchanged.
const nlohmann::json* evidence_member(const nlohmann::json& note, const char* key) {
  if (!note.is_object()) return nullptr;
  const auto found = note.find(key);
  return found == note.end() ? nullptr : &*found;
}

// A true result also promises that "body" exists and is a string. find_claim_note and
// claimed_author_vendor dereference the body without another check, so that test must stay here.
bool is_bot_note(const nlohmann::json& note, std::uint64_t bot_id) {
  const auto* system = evidence_member(note, "system");
  if (system && *system == true) return false;
  const auto* body = evidence_member(note, "body");
  return body && body->is_string() && authored_by_user_id(note, bot_id);
}

// A missing time compares as null, so a note that carries only one of the two times counts as
// edited.
bool edited(const nlohmann::json& note) {
  const auto* updated = evidence_member(note, "updated_at");
  const auto* created = evidence_member(note, "created_at");
  return (updated ? *updated : nlohmann::json()) != (created ? *created : nlohmann::json());
}

// Zero stands for a missing or unusable id. find_claim_note skips such notes, and
// claimed_author_vendor drops them because zero is never above the claim's id.
std::uint64_t note_id(const nlohmann::json& note) {
  const auto* id = evidence_member(note, "id");
  return id ? json_non_negative(*id).value_or(0) : 0;
}

}  // namespace

std::optional<std::string> claimed_agent(std::string_view body) {
  const auto rest = after_prefix(body);
  if (!rest) return std::nullopt;
  const std::string_view first = rest->substr(0, rest->find(';'));
  const auto with = first.find(" with ");
  if (with == std::string_view::npos) return std::nullopt;
  const std::string_view kind = trim_ascii_space(first.substr(with + 6));
  // The whole rest of the first segment must be one word: "with claude gateway" gives none, not
  // "claude", because the space fails the test. An empty kind needs its own check, since all_of
  // accepts an empty range.
  if (kind.empty() || !std::all_of(kind.begin(), kind.end(), [](char c) {
        return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-';
      }))
    return std::nullopt;
  return std::string(kind);
}

std::optional<std::string> claimed_model(std::string_view body) {
  const auto rest = after_prefix(body);
  if (!rest) return std::nullopt;
  for (std::string_view segment : later_segments(*rest)) {
    if (!segment.starts_with("model ")) continue;
    std::string_view word = trim_ascii_space(segment.substr(6));
    // Only the first word counts, so "model openai/gpt-5 via the gateway" gives "openai/gpt-5". An
    // invalid name does not end the search: "model a//b; model b" gives "b".
    word = word.substr(0, word.find_first_of(" \t\r\n\f\v"));
    if (is_safe_name(word) || is_valid_model_name(word)) return std::string(word);
  }
  return std::nullopt;
}

bool claimed_via_gateway(std::string_view body) {
  const auto rest = after_prefix(body);
  if (!rest) return false;
  for (std::string_view segment : later_segments(*rest)) {
    // Either sign is enough: " via " inside a later segment, or a segment that begins with
    // "gateway" in any letter case. The first segment, which holds the agent, is not searched.
    if (segment.find(" via ") != std::string_view::npos) return true;
    std::string lower(segment.substr(0, 7));
    for (char& c : lower) c = ascii_lower(c);
    if (lower == "gateway") return true;
  }
  return false;
}

bool is_valid_model_name(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  const auto slash = text.find('/');
  auto plain = [](std::string_view part) { return !part.empty() && std::all_of(part.begin(), part.end(), is_model_byte); };
  if (slash == std::string_view::npos) return plain(text);
  // is_model_byte does not accept "/", so a second slash fails in the right-hand part: "a/b"
  // passes, while "a/b/c", "/a" and "a/" do not.
  return plain(text.substr(0, slash)) && plain(text.substr(slash + 1));
}

std::optional<ClaimNote> find_claim_note(const std::vector<nlohmann::json>& notes, std::optional<std::uint64_t> bot_id) {
  if (!bot_id) return std::nullopt;
  const nlohmann::json* first = nullptr;
  std::optional<std::string> agent;
  for (const auto& note : notes) {
    const std::uint64_t id = note_id(note);
    if (id == 0 || !is_bot_note(note, *bot_id)) continue;
    auto kind = claimed_agent((*evidence_member(note, "body")).get<std::string>());
    // The lowest id wins whatever the order of the notes: with claims 9 and then 5, the second
    // replaces the first. Bot notes that name no agent are passed over.
    if (!kind || (first && note_id(*first) <= id)) continue;
    first = &note;
    agent = std::move(kind);
  }
  // An edited claim cannot be trusted, and no later claim stands in for it.
  if (!first || edited(*first)) return std::nullopt;
  return ClaimNote{note_id(*first), (*evidence_member(*first, "body")).get<std::string>(), *agent};
}

std::optional<std::string> claimed_author_vendor(const std::vector<nlohmann::json>& notes,
                                                 std::optional<std::uint64_t> bot_id) {
  const auto claim = find_claim_note(notes, bot_id);
  // A claim exists only when bot_id holds a value, which is why the loop below may dereference it.
  if (!claim || claimed_via_gateway(claim->body)) return std::nullopt;
  const auto vendor = resolve_agent_vendor(claim->agent);
  if (!vendor) return std::nullopt;
  const auto model = claimed_model(claim->body);
  for (const auto& note : notes) {
    // Skips the first claim itself and whatever came before it, leaving only later bot notes to be
    // compared.
    if (note_id(note) <= claim->note_id || !is_bot_note(note, *bot_id)) continue;
    const std::string body = (*evidence_member(note, "body")).get<std::string>();
    if (!after_prefix(body)) continue;
    if (claimed_via_gateway(body) || edited(note)) return std::nullopt;
    const auto agent = claimed_agent(body);
    const auto other = agent ? resolve_agent_vendor(*agent) : std::nullopt;
    if (!other || *other != *vendor) return std::nullopt;
    const auto other_model = claimed_model(body);
    // Once there is a second claim, both must name the same model, and a missing name on either
    // side gives no vendor. A single claim without a model still yields its vendor, because this
    // line is never reached.
    if (!model || !other_model || *model != *other_model) return std::nullopt;
  }
  return std::string(*vendor);
}

std::optional<std::string> claimed_author_model(const std::vector<nlohmann::json>& notes,
                                                std::optional<std::uint64_t> bot_id) {
  const auto claim = find_claim_note(notes, bot_id);
  if (!claim) return std::nullopt;
  return claimed_model(claim->body);
}

std::optional<std::vector<std::string>> owner_prefixes(const std::vector<std::string>& labels) {
  // An issue that two areas own may change the paths of both: the areas are joined in the
  // table's order and resolved as the brief resolves an owner text.
  std::optional<std::string> owner;
  // Walking the table rather than the labels makes the joined text independent of label order:
  // with areas a and b in that table order, labels b and a still give "a+b".
  for (const OwnerAreaPaths& area : kOwnerAreaTable)
    if (std::find(labels.begin(), labels.end(), "owner::" + std::string(area.area)) != labels.end())
      owner = owner ? *owner + "+" + std::string(area.area) : std::string(area.area);
  if (!owner) return std::nullopt;
  return resolve_owner_paths(*owner);
}

std::vector<ReviewVote> head_votes(const std::vector<nlohmann::json>& notes,
                                   const std::map<std::string, std::uint64_t>& reviewers, std::string_view head) {
  std::vector<ReviewVote> votes;
  // Verdicts are collected one account at a time so that each vote can carry its vendor. A vendor
  // with no entry in reviewers adds no votes.
  for (std::string_view vendor : kVendorOrder) {
    const auto account = reviewers.find(std::string(vendor));
    if (account == reviewers.end()) continue;
    for (const auto& verdict : collect_review_verdicts(notes, {account->second}, head))
      votes.push_back(vote_of_verdict(verdict, vendor));
  }
  return votes;
}

}  // namespace tavrel
