/*
 * Builds, posts and recognises the merging gate's summary note. A run groups the blocked merge
 * requests by reason, hashes that list and compares the hash and the time with those of the
 * merger's latest summary note. The hash travels in the note's first line, so the code that writes
 * that line and the code that parses it must change together. Request failures come back as errors
 * through the posting step and end as a warning, so they do not stop the caller.
 */
#include "cli/src/issues/gate/gate_summary.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::string_view kMarker = "<!-- gate-summary";

// Returns a view into the argument, valid as long as that text lives. The casts matter because
// std::isspace is undefined for negative char values.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::expected<void, CommandError> post_summary(const GateMergeContext& context,
                                               const std::vector<GateBlocked>& blocked, std::string& text) {
  const std::string notes_path = "/issues/" + std::to_string(kGateSummaryIssue) + "/notes";
  const json answer = TAVREL_TRY(get_gitlab_project_array(
      context.api, notes_path, {{"per_page", "100"}, {"sort", "desc"}, {"order_by", "created_at"}}));
  const std::vector<json> notes(answer.begin(), answer.end());
  // The merge count can be 0 here, since the digest leaves it out; the real count is fetched
  // later, when a note is due.
  const std::string digest = build_hourly_summary(blocked, 0).digest;
  const auto latest = latest_summary_note(notes, context.merger_user);
  const std::uint64_t now = context.clock.unix_seconds();
  // A first note needs something blocked. Once a note exists, an emptied list has a new digest and
  // is posted too, so readers learn that nothing is blocked any more.
  if (!latest && blocked.empty()) return {};
  // An age up to 3,600 s keeps quiet, and 3,601 s is the first that may post. A note dated after
  // the clock counts as age 0, because the unsigned subtraction would otherwise wrap to a huge
  // age.
  if (latest && ((now > latest->first ? now - latest->first : 0) < 3601 || latest->second == digest)) return {};
  const std::uint64_t count = TAVREL_TRY(list_recent_merges(context.api, context.merger_user, now));
  TAVREL_TRY(send_gitlab_project_json(context.api, "POST", notes_path, {{"body", build_hourly_summary(blocked, count).body}}));
  // Reached after the note was accepted, so a failed request adds no line to the report.
  text += fmt::format("summary posted on #{}\n", kGateSummaryIssue);
  return {};
}

}  // namespace

// Sorted maps and sets make the text independent of input order and drop duplicates: 17 with code
// x and 16 with codes x and y give "x: !16, !17" and "y: !16".
HourlySummary build_hourly_summary(const std::vector<GateBlocked>& blocked, std::uint64_t merged_last_hour) {
  std::map<std::string, std::set<std::uint64_t>> by_code;
  for (const auto& [iid, codes] : blocked)
    for (const auto& code : codes) by_code[code].insert(iid);
  std::vector<std::string> lines;
  for (const auto& [code, iids] : by_code) {
    std::vector<std::string> named;
    for (auto iid : iids) named.push_back(fmt::format("!{}", iid));
    lines.push_back(code + ": " + join_texts(named, ", "));
  }
  // Just the reason lines are hashed. Including the merge count would make the picture look
  // changed whenever a merge is added or ages out.
  const std::string hash = sha256_hex(join_texts(lines, "\n"));
  HourlySummary summary{"", hash.substr(0, 12)};
  // This first line is what the parser reads back: marker, digest, closing sign. As an HTML
  // comment it stays hidden in the rendered note.
  summary.body = fmt::format("{} digest={} -->\nMerge gate summary (hourly, only when it changes)\n\n", kMarker,
                             summary.digest);
  if (lines.empty()) {
    summary.body += "No open bot merge request is blocked.\n";
  } else {
    summary.body += "Open bot merge requests by blocking reason:\n";
    for (const auto& line : lines) summary.body += "- " + line + "\n";
  }
  summary.body += fmt::format("\nMerged by the gate in the last hour: {}\n", merged_last_hour);
  return summary;
}

std::optional<std::pair<std::uint64_t, std::string>> parse_summary_note(const json& note) {
  if (!note.is_object() || !note.contains("body") || !note["body"].is_string()) return std::nullopt;
  const std::string& body = note["body"].get_ref<const std::string&>();
  // Without a newline, find returns npos and the whole body is taken as the first line.
  std::string_view line = std::string_view(body).substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() <= 16 || !line.starts_with(kMarker)) return std::nullopt;
  std::string_view rest = trim_blanks(line.substr(kMarker.size()));
  if (!rest.starts_with("digest=")) return std::nullopt;
  rest.remove_prefix(7);
  // Cuts at the closing sign and trims the blank before it; if the sign is absent, the rest of the
  // line is taken.
  const std::string digest(trim_blanks(rest.substr(0, rest.find("-->"))));
  if (!note.contains("created_at") || !note["created_at"].is_string()) return std::nullopt;
  const auto at = parse_rfc3339_seconds(note["created_at"].get_ref<const std::string&>());
  if (!at) return std::nullopt;
  return std::pair{*at, digest};
}

std::optional<std::pair<std::uint64_t, std::string>> latest_summary_note(const std::vector<json>& notes,
                                                                         std::string_view merger) {
  std::optional<std::pair<std::uint64_t, std::string>> latest;
  for (const auto& note : notes) {
    const json author = note.is_object() ? note.value("author", json()) : json();
    // Notes by other users are passed over even if they copy the marker, as are notes without a
    // readable author.
    if (!author.is_object() || author.value("username", json()) != merger) continue;
    // Every note is looked at, so the result does not rely on the order the server returned.
    if (auto parsed = parse_summary_note(note); parsed && (!latest || parsed->first >= latest->first))
      latest = std::move(parsed);
  }
  return latest;
}

void keep_hourly_summary(const GateMergeContext& context, const std::vector<GateBlocked>& blocked, std::string& text) {
  if (auto kept = post_summary(context, blocked, text); !kept)
    context.out.emit_warning(fmt::format("hourly summary on #{} skipped: {}", kGateSummaryIssue, kept.error().message));
}

}  // namespace tavrel
