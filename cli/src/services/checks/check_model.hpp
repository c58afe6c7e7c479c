#pragma once
// The check model shared by setup, doctor and the VPN state: each check appends a step line to
// the run's step list as it runs; the list then becomes the check records that results carry,
// and one word sums it up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

class Output;

/// One step line as a run keeps it: {"name", "state", "key": "<name>.<state>", "args",
/// "message", "next" (text or null)}.
using StepRecord = nlohmann::json;
/// A run's step lines, in the order they were written.
using StepList = std::vector<StepRecord>;
/// One check as results report it: every member of its step plus "id", "summary", "fix" and,
/// when the step carries them, "hint", "action", "cause" and "expires_at".
using CheckResult = nlohmann::json;

/// The documentation page offered for failed Netbird and session checks.
inline constexpr std::string_view kConnectRunbook = "docs/runbooks/connect.md";

/// The step record of one line (args that are not an object become an empty object).
StepRecord make_step_record(std::string_view name, std::string_view state, nlohmann::json args,
                            std::string_view message, const std::optional<std::string>& next);

/// Writes the check line at once (`Output::emit_check_step`) and appends its step record to
/// `steps`. Never fails.
void record_setup_step(StepList& steps, Output& out, std::string_view name, std::string_view state,
                       nlohmann::json args, std::string_view message,
                       const std::optional<std::string>& next);

/// Whether `next` is one safe command line a client may run as it stands: its first word is
/// sudo, netbird, tavrel or winget and it holds no quote, shell operator, bracket, comma,
/// backslash or line break.
bool is_runnable_fix_command(std::string_view next);

/// The check record of one step; never fails (a step that is not an object gives an empty id,
/// a null summary and an empty fix). `vpn_login_end` goes to the netbird_expiry and
/// netbird_session checks, `session_end` to the session check, as "expires_at".
CheckResult check_from_step(const StepRecord& step, std::optional<std::uint64_t> vpn_login_end,
                            std::optional<std::uint64_t> session_end);

/// `check_from_step` of every step, in order, with the same two ends.
std::vector<CheckResult> checks_from_steps(const StepList& steps,
                                           std::optional<std::uint64_t> vpn_login_end,
                                           std::optional<std::uint64_t> session_end);

/// One word for a check list: "connected", "netbird_down", "session_expired", "no_routes" or
/// "degraded", by the first rule that matches (an empty list is "connected").
std::string_view overall_state(const std::vector<CheckResult>& checks, std::uint64_t now);

/// True when the step is an object whose "state" is the text "fail".
bool is_failed_check(const StepRecord& step);

/// The step's "name" when it is a text.
std::optional<std::string> check_name(const nlohmann::json& check);

/// The text names of the records, in order; records without one are skipped.
std::vector<std::string> failed_check_names(const std::vector<nlohmann::json>& failed);

}  // namespace tavrel
