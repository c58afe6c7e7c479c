/*
 * Judges from single transcript lines, and from the tails of whole files, whether an agent is cut
 * off and when that ends. A line has to pass a cheap text search, a JSON parse, a test of its
 * record kind and an age test before its reset time is worked out. For an agent, the files are
 * listed, sorted newest first, scanned within a byte allowance and folded into the latest reset in
 * force. Rollout lists, file results and agent results stay in maps for the life of the reading,
 * so an answer once given does not change.
 */
#include "cli/src/services/agent_transcripts/usage_limit.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/connect_shared/agent_lines.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/services/agent_transcripts/transcript_files.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transcripts::member_at;

// Matched as plain substrings of lowercased text, so a phrase added here has to be lowercase. It
// also has to hold "limit" or "429", or the first search in detect_usage_limit drops its line.
constexpr std::array<std::string_view, 12> kLimitPhrases{
    "usage limit reached", "usage_limit_reached",  "hit your usage limit", "hit your limit",
    "5-hour limit reached", "weekly limit reached", "your limit will reset", "rate_limit_error",
    "api error: 429",      "error 429",            "status 429",           "status code 429"};
// Seconds from the event to the reset when the text gives no readable time.
constexpr std::uint64_t kDefaultWait = 3600;
// Seven days: a reset further from the event than this is cut down to it.
constexpr std::uint64_t kLongestWait = 604'800;
constexpr std::int64_t kDay = 86'400;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool has_phrase(std::string_view text) {
  return std::any_of(kLimitPhrases.begin(), kLimitPhrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// Only a JSON integer counts: the string "429" and the float 429.0 both fail.
bool is_429(const json* value) { return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == 429; }

// Takes a string, or an array of strings and of objects with a text member; any other value, such
// as a message object, adds nothing. The newline between pieces keeps a phrase from forming across
// two of them.
void add_text(const json* value, std::string& text) {
  if (value == nullptr) return;
  auto add = [&](const std::string& piece) {
    if (!text.empty()) text += '\n';
    text += piece;
  };
  if (value->is_string()) {
    add(value->get<std::string>());
  } else if (value->is_array()) {
    for (const json& element : *value) {
      if (element.is_string()) add(element.get<std::string>());
      else if (const json* inner = member_at(element, {"text"}); inner != nullptr && inner->is_string()) add(inner->get<std::string>());
    }
  }
}

// The last Sunday of `month` in `year`, 01:00 UTC.
std::int64_t last_sunday_one_am(std::int64_t year, unsigned month) {
  const std::int64_t first_of_next = month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
  std::int64_t day = first_of_next - 1;
  // Adding 11 rather than 4 keeps the sum positive for days before 1970. 31 March 2026 is day
  // 20543: 20543 % 7 is 5, (5 + 11) % 7 is 2, a Tuesday, and two days back is Sunday the 29th.
  const std::int64_t weekday = ((day % 7) + 11) % 7;  // 1970-01-01 was a Thursday; 0 is Sunday
  day -= weekday;
  return day * kDay + 3600;
}

// Seconds to add to UTC for a zone name, which must already be lowercase. An empty result means
// there is no rule for the zone, and clock_form then gives up on the clock time.
std::optional<std::int64_t> zone_offset(std::string_view zone, std::uint64_t event) {
  if (zone == "utc" || zone == "gmt" || zone == "etc/utc") return 0;
  // Turned away before the prefix test below, which would let these names through to the one-hour
  // or two-hour offset.
  for (std::string_view own : {"europe/london", "europe/dublin", "europe/lisbon", "europe/moscow", "europe/istanbul"})
    if (zone == own) return std::nullopt;
  if (!zone.starts_with("europe/")) return std::nullopt;
  const auto when = static_cast<std::int64_t>(event);
  const std::int64_t year = civil_from_days(when / kDay).year;
  // The start is included and the end is not. The season is taken at the event's time, not at the
  // reset's.
  const bool summer = when >= last_sunday_one_am(year, 3) && when < last_sunday_one_am(year, 10);
  return summer ? 7200 : 3600;
}

std::optional<std::uint64_t> unix_form(std::string_view text) {
  const auto at = text.find("limit reached|");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + 14;
  std::size_t end = start;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  // At most 11 digits reach std::stoull, so it cannot overflow, and a 13-digit count of
  // milliseconds is refused.
  if (end == start || end - start > 11) return std::nullopt;
  const std::uint64_t value = std::stoull(std::string(text.substr(start, end - start)));
  // A number such as 12345 is below the floor, so the caller goes on to the clock form and then to
  // the default wait.
  if (value < 1'000'000'000 || value > 99'999'999'999) return std::nullopt;
  return value;
}

// Finds the first clock time after the word "reset", reads its zone from the brackets behind it
// and returns the next such moment after the event. Without a zone it knows, it returns nothing,
// because the hour alone fixes no moment.
std::optional<std::uint64_t> clock_form(std::string_view text, std::uint64_t event) {
  const auto reset = text.find("reset");
  if (reset == std::string_view::npos) return std::nullopt;
  for (std::size_t at = reset; at < text.size();) {
    if (!is_ascii_digit(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    const std::string hour_digits(text.substr(at, end - at));
    std::uint64_t minutes = 0;
    std::size_t next = end;
    if (next < text.size() && text[next] == ':') {
      std::size_t minute_end = next + 1;
      while (minute_end < text.size() && is_ascii_digit(text[minute_end])) ++minute_end;
      if (minute_end > next + 1) {
        // Six digits at most are converted, so a long run after the colon cannot overflow.
        minutes = std::stoull(std::string(text.substr(next + 1, std::min<std::size_t>(minute_end - next - 1, 6))));
        next = minute_end;
      }
    }
    while (next < text.size() && is_ascii_space(text[next])) ++next;
    const bool am = text.substr(next).starts_with("am");
    const bool pm = text.substr(next).starts_with("pm");
    // More than two digits become hour 0, which the range test below refuses, so a year is passed
    // over. In "resets jan 5 at 3pm" the 5 has no am or pm behind it, and the scan goes on to the
    // 3.
    const std::uint64_t hour = hour_digits.size() <= 2 ? std::stoull(hour_digits) : 0;
    if (!(am || pm) || hour < 1 || hour > 12) {
      at = end;  // not a clock time: pass it over
      continue;
    }
    const std::size_t open = text.find('(', next + 2);
    const std::size_t close = open == std::string_view::npos ? open : text.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    const auto offset = zone_offset(trim_ascii_space(text.substr(open + 1, close - open - 1)), event);
    if (!offset) return std::nullopt;
    // 12 % 12 is 0, which makes 12am hour 0 and 12pm hour 12.
    const std::int64_t hour24 = static_cast<std::int64_t>(hour % 12) + (pm ? 12 : 0);
    const auto when = static_cast<std::int64_t>(event);
    // The event is shifted to local time, cut to local midnight, given the clock time and shifted
    // back. For 3pm in Paris and an event at 12:00 UTC on 2026-07-01, local time is 14:00, and
    // 15:00 local comes out as 13:00 UTC.
    std::int64_t candidate = ((when + *offset) / kDay) * kDay + hour24 * 3600 + static_cast<std::int64_t>(minutes) * 60 - *offset;
    // A time at or before the event means the next day: for an event at 14:00 UTC, the same text
    // gives 13:00 UTC on 2 July.
    if (candidate <= when) candidate += kDay;
    if (candidate < 0) return std::nullopt;
    return static_cast<std::uint64_t>(candidate);
  }
  return std::nullopt;
}

// A file of unknown age counts as recent, and so does one exactly 1800 seconds old. The look-back
// is added to the file's time because subtracting a later file time from now would wrap around.
bool recent(const std::optional<std::uint64_t>& modified, std::uint64_t now) {
  return !modified || *modified + kUsageLimitLookback >= now;
}

// The files the newest first (those of unknown age last), each group in the order it came: the
// limit an agent hit is written in what it wrote last, and the allowance goes there first.
void newest_first(std::vector<AgentFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const AgentFile& a, const AgentFile& b) {
    return a.written_at().value_or(0) > b.written_at().value_or(0);
  });
}

// A rollout's first line, the session's record: a first line past the cap names no session. Its
// bytes are spent from `allowance`, whose share of one file is that cap.
std::optional<json> first_line_json(const AgentFile& file, TranscriptBudget& allowance, const AgentLineSkipped& skipped) {
  AgentFileLines lines(file, skipped, AgentFileSpan::within(allowance));
  const auto line = lines.next();
  // An overlong line is passed over, so the first line returned may be the file's second.
  if (!line || lines.line_number() != 1) return std::nullopt;
  return agent_line_json(*line);
}

// The latest limit in force of one file, read from its tail: a limit is written where the agent
// stopped, and the file may claim far more than the loop can read in a pass.
UsageLimit scan_file(const AgentFile& file, std::uint64_t now, TranscriptBudget& allowance, const AgentLineSkipped& skipped) {
  UsageLimit kept;
  const auto modified = file.written_at();
  if (!recent(modified, now)) return kept;
  AgentFileLines lines(file, skipped, AgentFileSpan::tail_within(kUsageLimitTailBytes, allowance));
  while (const auto line = lines.next()) {
    // Bytes that are not UTF-8 end the scan; a limit found before them still stands.
    if (!is_valid_utf8(*line)) return kept;
    const UsageLimit answer = detect_usage_limit(now, modified, *line);
    if (answer.in_force && (!kept.in_force || answer.reset >= kept.reset)) kept = answer;
  }
  return kept;
}

}  // namespace

UsageLimit detect_usage_limit(std::uint64_t now, std::optional<std::uint64_t> modified, std::string_view line) {
  // Every phrase holds "limit" or "429": two searches turn away almost every line unparsed.
  thread_local std::string lowered;
  lowered.assign(line);
  for (char& c : lowered) c = ascii_lower(c);
  if (lowered.find("limit") == std::string::npos && lowered.find("429") == std::string::npos) return {};
  // A bare 429 has to get through as well: it may be a numeric status whose message holds no
  // phrase.
  if (!has_phrase(lowered) && lowered.find("429") == std::string::npos) return {};
  // A line that does not parse becomes a JSON null, in which member_at finds no type.
  const json record = agent_line_json(line).value_or(json());
  const json* type = member_at(record, {"type"});
  if (type == nullptr || !type->is_string()) return {};
  if (*type == "assistant") {
    const json* api_error = member_at(record, {"isApiErrorMessage"});
    const json* model = member_at(record, {"message", "model"});
    // An assistant's ordinary text may merely quote a phrase, so it needs the error mark or the
    // synthetic model name.
    if (!(api_error != nullptr && *api_error == true) && !(model != nullptr && *model == "<synthetic>")) return {};
  } else if (*type == "event_msg") {
    const json* payload_type = member_at(record, {"payload", "type"});
    if (payload_type == nullptr || *payload_type != "error") return {};
  } else if (*type != "system") {
    return {};
  }
  std::optional<std::uint64_t> event;
  if (const json* stamp = member_at(record, {"timestamp"}); stamp != nullptr && stamp->is_string())
    if (auto seconds = parse_rfc3339_seconds(stamp->get<std::string>()); seconds && *seconds <= now) event = seconds;
  // Holding the file's time to now keeps the event from lying in the future.
  if (!event && modified) event = std::min(*modified, now);
  if (!event || *event + kUsageLimitLookback < now) return {};

  std::string text;
  for (const json* carrier : {member_at(record, {"message", "content"}), member_at(record, {"content"}), member_at(record, {"message"}),
                              member_at(record, {"error"}), member_at(record, {"payload", "message"})})
    add_text(carrier, text);
  // The early search covered the whole raw line; this one covers only the fields that carry a
  // message, so a phrase elsewhere in the record does not count.
  text = lower(text);
  const bool hit = is_429(member_at(record, {"apiErrorStatus"})) || is_429(member_at(record, {"error", "status"})) ||
                   is_429(member_at(record, {"payload", "status"})) || has_phrase(text);
  if (!hit) return {};
  std::uint64_t reset = *event + kDefaultWait;
  // Unix seconds win over a clock time, and a clock time over the default wait.
  if (auto from_unix = unix_form(text)) reset = *from_unix;
  else if (auto from_clock = clock_form(text, *event)) reset = *from_clock;
  reset = std::min(reset, *event + kLongestWait);
  return {now < reset, reset};
}

// Listed once a reading: every recent rollout whose first line names its session's working folder.
const std::vector<UsageLimitReading::Rollout>& UsageLimitReading::recent_rollouts(const TranscriptPlace& codex_home) {
  if (const auto it = rollouts_.find(codex_home.path()); it != rollouts_.end()) return it->second;
  // Made before the listing, so a home without rollouts is remembered too. References into a
  // std::map survive later insertions, so the returned one holds as long as the reading.
  std::vector<Rollout>& found = rollouts_[codex_home.path()];
  std::vector<AgentFile> files = codex_home.codex_rollouts(skipped_);
  std::erase_if(files, [&](const AgentFile& file) { return !recent(file.written_at(), now_); });
  newest_first(files);
  TranscriptBudget allowance(kUsageLimitReadBytes, kAgentLineBytes + 1);
  for (AgentFile& file : files) {
    const auto meta = first_line_json(file, allowance, skipped_);
    const json* type = meta ? member_at(*meta, {"type"}) : nullptr;
    const json* cwd = meta ? member_at(*meta, {"payload", "cwd"}) : nullptr;
    if (type == nullptr || *type != "session_meta" || cwd == nullptr || !cwd->is_string()) continue;
    found.push_back({std::move(file), fs::path(cwd->get<std::string>())});
  }
  return found;
}

UsageLimit UsageLimitReading::of_agent(const AgentSession& agent) {
  // The places belong to the key because the same vendor and worktree can occur in runs with
  // separate homes.
  const auto key = std::make_tuple(agent.vendor, agent.worktree, agent.places);
  if (const auto it = agents_.find(key); it != agents_.end()) return it->second;
  std::vector<AgentFile> files;
  if (agent.vendor == "codex") {
    for (const TranscriptPlace& home : agent.places.codex_places())
      for (const Rollout& rollout : recent_rollouts(home))
        if (rollout.cwd == agent.worktree) files.push_back(rollout.file);
  } else if (agent.vendor == "claude") {
    // The folder named after the path as given: a transcript the agent kept under another
    // spelling of its worktree is another session's.
    files = agent.places.claude_transcripts(agent.worktree, false, skipped_);
  }
  newest_first(files);
  UsageLimit answer;
  // Each agent starts with a full allowance, and a file already scanned for another agent takes
  // nothing from it.
  TranscriptBudget allowance(kUsageLimitReadBytes);
  // Each file once a reading, whichever agents' folders it lies in.
  for (const AgentFile& file : files) {
    auto scanned = files_.find(file.path());
    if (scanned == files_.end()) scanned = files_.emplace(file.path(), scan_file(file, now_, allowance, skipped_)).first;
    const UsageLimit one = scanned->second;
    if (one.in_force && (!answer.in_force || one.reset > answer.reset)) answer = one;
  }
  agents_.emplace(key, answer);
  return answer;
}

UsageLimit UsageLimitReading::latest(const std::vector<AgentSession>& agents) {
  UsageLimit answer;
  for (const AgentSession& agent : agents) {
    const UsageLimit one = of_agent(agent);
    if (one.in_force && (!answer.in_force || one.reset > answer.reset)) answer = one;
  }
  return answer;
}

}  // namespace tavrel
