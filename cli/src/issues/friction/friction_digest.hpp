#pragma once
// The friction digest: the tool errors agents hit, as journaled "tool_error" events, kept in one
// GitLab issue labelled `friction` per owner area and signature. The planner is pure: it reads
// the last 48 hours of events and the friction issues and says what to create, update, note,
// close or reopen; its whole memory is the marker line inside each issue's description. The
// run (friction_run.cpp) decides when a digest is due, reads the issues and makes the writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/housekeeping/issues_housekeeping.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"
#include "cli/src/services/dispatch_journal/tool_error_record.hpp"

namespace tavrel {

/// Seconds between two digests, and the length of one interval of the spike arithmetic.
inline constexpr std::uint64_t kFrictionInterval = 900;
static_assert(kFrictionInterval <= kFrictionDigestKeptSeconds, "the pass's reading keeps the digests this long");
/// The journal history a digest reads, and how long a signature must be quiet to close.
inline constexpr std::uint64_t kFrictionWindow = 172800;
static_assert(kFrictionWindow <= kToolErrorKeptSeconds, "the pass's reading keeps the tool errors this long");

/// One issue labelled `friction` as GitLab gives it.
struct FrictionIssue {
  std::uint64_t iid = 0;
  bool open = false;  ///< "state" is exactly "opened"
  std::vector<std::string> labels;
  std::string description;  ///< empty when GitLab gives none
  std::uint64_t updated_at = 0;  ///< the largest number when GitLab's time does not read
  bool operator==(const FrictionIssue&) const = default;
};

/// The digest's state of one signature, kept as the first line of the issue's friction block.
struct FrictionMarker {
  std::string area, sig;
  std::uint64_t last_seen = 0;
  std::uint64_t peak = 0;    ///< the busiest interval's count
  std::uint64_t spike = 0;   ///< the interval number of the last spike note, 0 for none
  std::uint64_t closed = 0;  ///< when the digest closed the issue, 0 when it did not
  bool operator==(const FrictionMarker&) const = default;
};

/// What the digest knows of one (area, signature) from its events of the window.
struct FrictionStats {
  std::vector<ToolErrorRecord> samples;  ///< in input order
  ToolErrorRecord latest;                ///< the largest "at", the last one on a tie
  std::uint64_t first = 0, total = 0, recent = 0, older = 0, windows = 1, peak = 0, last_seen = 0;
};

struct FrictionCreate {
  std::string title, description;
  std::vector<std::string> labels;
  bool operator==(const FrictionCreate&) const = default;
};
struct FrictionUpdate {
  std::uint64_t iid = 0;
  std::string description;
  bool operator==(const FrictionUpdate&) const = default;
};
struct FrictionNote {
  std::uint64_t iid = 0;
  std::string body;
  bool operator==(const FrictionNote&) const = default;
};
struct FrictionClose {
  std::uint64_t iid = 0;
  std::string description, note;
  bool operator==(const FrictionClose&) const = default;
};
struct FrictionReopen {
  std::uint64_t iid = 0;
  std::string description, note;
  bool operator==(const FrictionReopen&) const = default;
};
/// One write the digest asks for, in the order it is to be made.
using FrictionAction = std::variant<FrictionCreate, FrictionUpdate, FrictionNote, FrictionClose, FrictionReopen>;

/// The three parts of a description around its friction block; joined they give it back.
struct FrictionBlockSplit {
  std::string before, block, after;
};

/// The block from the first "<!-- tavrel-friction " to the first "<!-- /tavrel-friction -->"
/// after it inclusive (to the end of the text without one); none without the prefix.
std::optional<FrictionBlockSplit> split_friction_block(std::string_view description);

/// A marker line: the prefix, space-separated key=value pairs (last one of a key counts, others
/// ignored) with all six keys, the four numbers an optional "+" and digits, then " -->".
std::optional<FrictionMarker> parse_friction_marker(std::string_view line);
std::string render_friction_marker(const FrictionMarker& marker);

/// The block for a signature with samples: the marker, the summary, up to three distinct newest
/// examples and the fix class's advice, ending with the end marker and no line break.
std::string render_friction_block(const FrictionStats& stats, const FrictionMarker& marker);

enum class FrictionFix { kInstructions, kToolBug, kPermission, kHarness };
/// The class of a tool error by the words of its text (ASCII case ignored), first rule winning.
FrictionFix classify_friction_fix(std::string_view text);

/// Whether the recent count is enough to open or reopen an issue: ten for an error that is only
/// a command's exit status, three otherwise.
bool friction_threshold_met(const ToolErrorRecord& latest, std::uint64_t recent);

/// The writes one digest asks for; never fails.
std::vector<FrictionAction> collect_friction(const std::vector<ToolErrorRecord>& events,
                                             const std::vector<FrictionIssue>& issues, std::uint64_t now);

/// {"created", "updated", "noted", "closed", "reopened"}, each the number of actions of its kind.
nlohmann::json count_friction_actions(const std::vector<FrictionAction>& actions);

/// One entry of GitLab's issue list; none when its iid or state do not read.
std::optional<FrictionIssue> read_friction_issue(const nlohmann::json& value);

/// Whether the events hold a "tool_error" or a "friction_digest".
bool has_friction_signals(const std::vector<nlohmann::json>& events);
/// False while a "friction_digest" with a whole-number "ts" is under 900 s old (a ts in the future
/// counts as 0 s old).
bool friction_digest_due(const std::vector<nlohmann::json>& events, std::uint64_t now);

/// The "tool_error" and "friction_digest" events of this machine's dispatch journal, in file
/// order, read on their own: for a reader outside a pass.
std::vector<nlohmann::json> read_friction_journal_events(const Env& env);
/// The same events among the pass's reading, which keeps them whatever their issue for as long
/// as the digest looks back at them, and the newest of each name always.
std::vector<nlohmann::json> friction_journal_events(const PassJournal& journal);

}  // namespace tavrel
