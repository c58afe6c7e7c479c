/*
 * Turns raw journal events into checked records. next_tool_error_in_window picks the events out
 * and puts each one's "ts" in place of "at", read_tool_error_record checks the members, and
 * clean_tool_error_text reworks three of the texts. A broken rule shows up as an empty optional,
 * which the walk takes as a reason to go on to the next event. The caller's cursor is the only
 * state kept between calls.
 */
#include "cli/src/services/dispatch_journal/tool_error_record.hpp"

#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

const json* member(const json& value, std::string_view key) {
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& value, std::string_view key, bool may_be_empty) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (text.empty() && !may_be_empty) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> count_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  if (found == nullptr || !is_whole_count(*found)) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::string clean_tool_error_text(std::string_view text) {
  std::string cleaned;
  std::size_t i = 0;
  // `i` counts bytes and `kept` counts characters, so a four-byte emoji takes one of the 200
  // places.
  for (std::size_t kept = 0; i < text.size() && kept < kToolErrorTextLength; ++kept) {
    const std::size_t length = utf8_char_length(text, i);
    const char c = text[i];
    if (length == 1 && c == '`') cleaned += '\'';
    else if (length == 1 && c >= ' ' && c <= '~') cleaned += c;
    else cleaned += '?';
    // A length of 0 still moves on by one byte; otherwise the same byte would fill the remaining
    // places with "?".
    i += length == 0 ? 1 : length;
  }
  return cleaned;
}

std::optional<ToolErrorRecord> read_tool_error_record(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto area = text_member(value, "area", false);
  auto signature = text_member(value, "signature", false);
  auto tool = text_member(value, "tool", false);
  auto agent = text_member(value, "agent", false);
  auto excerpt = text_member(value, "excerpt", true);
  auto actor = text_member(value, "actor", false);
  auto count = count_member(value, "count");
  auto at = count_member(value, "at");
  if (!area || !signature || !is_lower_hex(*signature, 16) || !tool || !agent || !excerpt || !actor || !count ||
      *count == 0 || !at) {
    return std::nullopt;
  }
  return ToolErrorRecord{std::move(*area),
                         std::move(*signature),
                         clean_tool_error_text(*tool),
                         clean_tool_error_text(*agent),
                         clean_tool_error_text(*excerpt),
                         std::move(*actor),
                         *count,
                         *at};
}

std::optional<ToolErrorRecord> next_tool_error_in_window(const std::vector<json>& events, std::size_t& cursor,
                                                         std::uint64_t since, std::uint64_t until) {
  while (cursor < events.size()) {
    // The cursor moves before the checks, so skipped events are not looked at again by the next
    // call.
    const json& event = events[cursor++];
    if (!event.is_object()) continue;
    const json* name = member(event, "event");
    if (name == nullptr || *name != "tool_error") continue;
    json copy = event;
    const json* ts = member(event, "ts");
    // Writing null, rather than leaving "at" alone, makes an event without "ts" fail even when it
    // carries a valid "at" of its own.
    copy["at"] = ts != nullptr ? *ts : json(nullptr);
    auto record = read_tool_error_record(copy);
    if (record && record->at > since && record->at <= until) return record;
  }
  return std::nullopt;
}

}  // namespace tavrel
