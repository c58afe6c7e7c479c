#pragma once
// The whole client of the terminal multiplexer herdr: running its commands in the session,
// reading its agent list, telling which agent is which, and searching its JSON answers.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One herdr agent as herdr describes it; the identity compared during prompt observation.
struct AgentIdentity {
  std::string name;
  std::string kind;
  std::string tab_id;
  std::string pane_id;
  std::string terminal_id;
  std::optional<std::string> agent_status;
};

/// The answer of `run_herdr`: the inventory was unreadable, the agent is not listed, or found.
struct AgentTabStatus {
  enum class State { kUnavailable, kNotFound, kFound };
  State state = State::kUnavailable;
  std::optional<std::string> tab_id;
  std::optional<std::string> agent_status;
};

/// The success answer of `check_agent_kind`: not found (`found` false), or found with its tab.
struct AgentKindCheck {
  bool found = false;
  std::optional<std::string> tab_id;
};

/// Accepts or refuses one JSON object during a search.
using JsonPredicate = std::function<bool(const nlohmann::json&)>;

/// How much longer than herdr's own wait (`--timeout <ms>`) a call may run before it is ended.
inline constexpr std::chrono::seconds kHerdrWaitGrace{10};

/// The wait herdr bounds itself in these arguments (a command's two words, the name or id it acts
/// on, then its options): the milliseconds of a `--timeout` option that ends them or comes just
/// before "--"; none otherwise.
std::optional<std::chrono::milliseconds> herdr_own_wait(const std::vector<std::string>& args);

/// Runs `herdr --session <session> args...` (no shell, empty input, cut off after `limit`, else
/// after the context's `call_limit`, raised to herdr's own wait and `kHerdrWaitGrace` for a call
/// that carries one); none when the program cannot start.
std::optional<CapturedRun> run_herdr_session_command(
    CommandRunner& runner, const HerdrContext& herdr, const std::vector<std::string>& args,
    std::optional<std::chrono::nanoseconds> limit = std::nullopt);

/// "herdr is not installed" when herdr did not start, else its standard error followed
/// directly by its standard output.
std::string herdr_failure_detail(const std::optional<CapturedRun>& run);

/// "herdr <operation>: <detail>", exit 1, no next hint and no data.
CommandError herdr_command_error(std::string_view operation, const std::optional<CapturedRun>& run);

/// The first string under one of `keys` of the first object (depth first, arrays in order,
/// members in key order) that `predicate` accepts.
std::optional<std::string> find_json_key(const nlohmann::json& value, const JsonPredicate& predicate,
                                         const std::vector<std::string>& keys);

/// Every object `predicate` accepts, outermost only (an accepted object is not looked into).
std::vector<nlohmann::json> collect_matching_objects(const nlohmann::json& value,
                                                     const JsonPredicate& predicate);

/// An agent pane of herdr's answer: an object with a string "pane_id", a string "agent", and `key`
/// a string equal to `id` byte for byte.
bool is_agent_pane_of(std::string_view key, std::string_view id, const nlohmann::json& pane);

/// The whole text as one JSON document, else each line that is one by itself, in order.
std::vector<nlohmann::json> parse_json_documents(std::string_view text);

/// True when some document holds an object `predicate` accepts.
bool any_document_matches(const std::vector<nlohmann::json>& documents,
                          const JsonPredicate& predicate);

/// True when `object` is this very agent at work: "name", "agent", "tab_id", "pane_id" and
/// "terminal_id" are strings equal to the identity's, and "agent_status" is "working".
bool matches_working_agent(const AgentIdentity& identity, const nlohmann::json& object);

/// True when the process (one element of a pane's "foreground_processes") is the pane's
/// foreground job: its non-negative whole "pid" is the foreground group id and not the shell's.
bool is_pane_foreground_job(const nlohmann::json& process, std::optional<std::uint64_t> foreground_group,
                            std::optional<std::uint64_t> shell_pid);

/// True when herdr's output (standard output, else standard error) shows this very agent with
/// agent_status "working".
bool output_confirms_working(const CapturedRun& run, const AgentIdentity& identity);

/// Accepts an object whose "name" is exactly `name`.
JsonPredicate name_predicate(std::string name);

/// The member's text when it is a non-empty string; else "herdr identity is missing {key};
/// refusing prompt observation".
std::expected<std::string, std::string> require_identity_field(const nlohmann::json& object,
                                                               std::string_view key);

/// The list under `key` of a herdr answer: the bare array, or the array under `key` at the top
/// or inside "result"; null when the answer holds none.
const nlohmann::json* find_herdr_list(const nlohmann::json& answer, std::string_view key);

/// `agent list` as exactly one JSON document that holds an agent list (`find_herdr_list`); none
/// when herdr did not start, failed, printed anything else or answered without a list (`{}`, an
/// error object), so the agents it names cannot be read as gone.
std::optional<nlohmann::json> read_herdr_agent_list(CommandRunner& runner, const HerdrContext& herdr);

/// Whether an agent of this name is listed, with its tab and status.
AgentTabStatus run_herdr(CommandRunner& runner, const HerdrContext& herdr, std::string_view name);

/// The tab of the agent of this name whatever herdr's exit status; none when herdr did not
/// start, printed no agent list or lists no such agent.
std::optional<std::optional<std::string>> herdr_lookup(CommandRunner& runner,
                                                       const HerdrContext& herdr,
                                                       std::string_view name);

/// Whether the agent is listed and has the expected kind; errors "cannot read herdr agent
/// inventory" and "agent {} has kind {}, expected {}; refusing reuse".
std::expected<AgentKindCheck, std::string> check_agent_kind(CommandRunner& runner,
                                                            const HerdrContext& herdr,
                                                            std::string_view name,
                                                            std::string_view expected_kind);

/// Success when no pane is expected or the agent sits in it; else the inventory error or the
/// "is not verifiably in the pane" refusal.
std::expected<void, std::string> herdr_tab_lookup(CommandRunner& runner, const HerdrContext& herdr,
                                                  std::string_view name,
                                                  const std::optional<std::string>& expected_pane);

/// The one agent of this name with its kind, tab, pane and terminal; every refusal ends in
/// "; refusing prompt observation".
std::expected<AgentIdentity, std::string> resolve_agent_identity(CommandRunner& runner,
                                                                 const HerdrContext& herdr,
                                                                 std::string_view name,
                                                                 std::string_view expected_kind);

/// Success when both identities agree in name, kind, tab, pane and terminal.
std::expected<void, std::string> ensure_same_identity(const AgentIdentity& first,
                                                      const AgentIdentity& later);

/// The most bytes a prompt may have: it travels as one argument of `herdr agent prompt`.
inline constexpr std::size_t kMaxPromptBytes = 120 * 1024;
/// "the prompt is too long for one argument (<n> bytes)" for a prompt above the cap, which is
/// refused before any program starts (never E2BIG half-way); none otherwise.
std::optional<std::string> prompt_too_long(std::string_view prompt);

/// `agent prompt <name> <text>`: success, "herdr is not installed", or herdr's failure text.
std::expected<void, std::string> herdr_agent_args(CommandRunner& runner, const HerdrContext& herdr,
                                                  std::string_view name, std::string_view text);

/// The id of the first workspace of a `workspace list` answer ("workspace_id", else "id").
std::optional<std::string> first_workspace_id(const nlohmann::json& answer);

}  // namespace tavrel
