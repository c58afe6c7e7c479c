#pragma once
// A tool error that a coding agent hit in its run, as the dispatch journal's "tool_error" events
// carry it and as the friction digest reads it: one record per event, with the event's time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// One tool error: its owner area, its 16-hex-digit signature, the tool and agent, a masked
/// excerpt, who reported it, how often it happened and when (Unix seconds).
struct ToolErrorRecord {
  std::string area, signature, tool, agent, excerpt, actor;
  std::uint64_t count = 0;
  std::uint64_t at = 0;
  bool operator==(const ToolErrorRecord&) const = default;
};

/// How many characters of the tool, agent and excerpt a record keeps.
inline constexpr std::size_t kToolErrorTextLength = 200;

/// The text as a record keeps it: its first 200 characters, each backtick an apostrophe, printable
/// ASCII kept and every other character (control characters, line breaks, anything past ASCII)
/// a "?". Ill-formed bytes count as one character each.
std::string clean_tool_error_text(std::string_view text);

/// Reads an object with "area", "signature", "tool", "agent", "excerpt", "actor", "count" and
/// "at": the texts non-empty (the excerpt may be empty), the signature 16 of 0-9 and a-f, the
/// count a whole number above 0 and "at" a whole number. None when any of them is missing or
/// breaks its rule, or the value is no object.
std::optional<ToolErrorRecord> read_tool_error_record(const nlohmann::json& value);

/// The next "tool_error" event from `cursor` on that reads as a record once its "ts" is taken as
/// its "at" (null without one) and whose time lies after `since` and at or before `until`;
/// events that do not read and records outside the window are passed over. `cursor` is left
/// after the event given (at the end when none is left), so that calls walk the events once.
std::optional<ToolErrorRecord> next_tool_error_in_window(const std::vector<nlohmann::json>& events,
                                                         std::size_t& cursor, std::uint64_t since,
                                                         std::uint64_t until);

}  // namespace tavrel
