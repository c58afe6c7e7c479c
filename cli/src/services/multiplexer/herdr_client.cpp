/*
 * Runs herdr commands in one session and turns their JSON answers into agents, tabs, panes and
 * workspaces. Commands pass through a single runner that adds the session and chooses the time
 * limit; the agent lookups build on the list read through it. Generic searches walk the JSON to
 * any depth, so most lookups do not depend on where herdr nests an agent. The quick lookups take
 * the first listed value that fits, while the identity functions want exactly one agent and all of
 * its fields from the same object. An unreadable list is kept apart from a list without the agent,
 * except in the lookup that returns a bare tab.
 */
#include "cli/src/services/multiplexer/herdr_client.hpp"

#include <charconv>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

constexpr std::string_view kObservationRefusal = "; refusing prompt observation";

std::optional<json> one_document(std::string_view text) {
  auto parsed = records::parse_json_value(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A member of another type counts as absent: a numeric "tab_id" gives none. An empty string is
// still returned, so callers that cannot use one must check for it.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member of the agent named `name`: the first object in search order that has the name and
// a string under `key`; herdr may list one agent twice, so members can come from different
// objects.
std::optional<std::string> agent_member(const json& list, std::string_view name,
                                        std::string_view key) {
  // An entry with the right name but no string under `key` does not end the search; a later entry
  // of that name can still supply it.
  return find_json_key(list, name_predicate(std::string(name)), {std::string(key)});
}

bool is_named(const json& list, std::string_view name) {
  return agent_member(list, name, "name").has_value();
}

}  // namespace

// For "agent wait a --until working --timeout 14800" the option stands at index 5 and its value is
// the last argument, so the result is 14800 ms.
std::optional<std::chrono::milliseconds> herdr_own_wait(const std::vector<std::string>& args) {
  // Its options follow the command's two words and the name or id it acts on, which may be
  // anything (a name "--timeout" with a prompt of digits is no wait).
  for (std::size_t i = 3; i + 1 < args.size(); ++i) {
    // The value must be the last argument or come just before "--". This keeps a prompt text
    // "--timeout" that is followed by further options from being read as a wait.
    if (args[i] != "--timeout" || (i + 2 < args.size() && args[i + 2] != "--")) continue;
    std::uint64_t ms = 0;
    const std::string& text = args[i + 1];
    // Parsing into an unsigned number refuses a minus sign, and comparing `end` with the end of
    // the text refuses a tail, so "500ms" is no wait.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() &&
        ms <= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 2))
      return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
  }
  return std::nullopt;
}

std::optional<CapturedRun> run_herdr_session_command(CommandRunner& runner, const HerdrContext& herdr,
                                                     const std::vector<std::string>& args,
                                                     std::optional<std::chrono::nanoseconds> limit) {
  // The session option goes before the command's own words, which is why `herdr_own_wait` gets
  // `args` and not `full`: its index 3 counts from the command.
  std::vector<std::string> full{"--session", herdr.session};
  full.insert(full.end(), args.begin(), args.end());
  // A limit given by the caller is used as it is. Otherwise, with a `call_limit` of 30 s and
  // "--timeout 60000", the call may run 70 s, so herdr can report its own timeout before it is cut
  // off. A context without a limit stays without one.
  if (!limit) {
    limit = herdr.call_limit;
    // A wait herdr bounds itself is not cut short by the limit of a plain call.
    if (const auto wait = herdr_own_wait(args); wait && limit && *limit < *wait + kHerdrWaitGrace)
      limit = *wait + kHerdrWaitGrace;
  }
  return run_git_capture(runner, std::nullopt, herdr.program, full, {}, limit);
}

std::string herdr_failure_detail(const std::optional<CapturedRun>& run) {
  if (!run) return "herdr is not installed";
  return run->stderr_text + run->stdout_text;
}

CommandError herdr_command_error(std::string_view operation,
                                 const std::optional<CapturedRun>& run) {
  return new_command_error(exit_code::kUnexpected,
                           fmt::format("herdr {}: {}", operation, herdr_failure_detail(run)));
}

// Within one accepted object the order of `keys` decides; between objects the search order does.
// An accepted object with none of the keys is searched further inside, and then its neighbours
// are.
std::optional<std::string> find_json_key(const json& value, const JsonPredicate& predicate,
                                         const std::vector<std::string>& keys) {
  if (value.is_array()) {
    for (const json& element : value)
      if (auto found = find_json_key(element, predicate, keys)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (predicate(value)) {
    for (const std::string& key : keys)
      if (auto found = string_member(value, key)) return found;
  }
  // The JSON library keeps members sorted by key, so "agents" is searched before "result" whatever
  // order herdr printed them in.
  for (const auto& [key, member] : value.items()) {
    (void)key;
    if (auto found = find_json_key(member, predicate, keys)) return found;
  }
  return std::nullopt;
}

namespace {
void collect_into(const json& value, const JsonPredicate& predicate, std::vector<json>& out) {
  if (value.is_array()) {
    for (const json& element : value) collect_into(element, predicate, out);
  } else if (value.is_object()) {
    // Stopping at an accepted object keeps one agent from being counted twice when its entry holds
    // a nested object of the same name. `resolve_agent_identity` relies on that count.
    if (predicate(value)) {
      // Stores a copy, so the results stay valid after the searched document is gone.
      out.push_back(value);
      return;
    }
    for (const auto& [key, member] : value.items()) {
      (void)key;
      collect_into(member, predicate, out);
    }
  }
}
}  // namespace

std::vector<json> collect_matching_objects(const json& value, const JsonPredicate& predicate) {
  std::vector<json> out;
  collect_into(value, predicate, out);
  return out;
}

bool is_agent_pane_of(std::string_view key, std::string_view id, const json& pane) {
  if (!pane.is_object()) return false;
  // Gives a pointer into `pane` instead of a copy, null for a missing or non-string member; it is
  // valid only as long as `pane` is.
  auto text = [&](std::string_view name) -> const std::string* {
    auto it = pane.find(name);
    return it != pane.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* value = text(key);
  return text("pane_id") && text("agent") && value && *value == id;
}

// The whole text is tried first because an indented document spans several lines, none of which
// need parse alone. In the fallback, lines that are not JSON are dropped: "note" followed by
// {"a":1} on the next line gives one document.
std::vector<json> parse_json_documents(std::string_view text) {
  if (auto whole = one_document(text)) return {std::move(*whole)};
  std::vector<json> documents;
  while (!text.empty()) {
    // Without a further newline `end` is `npos`, so `substr` takes the rest of the text and the
    // loop ends after this line.
    const auto end = text.find('\n');
    if (auto doc = one_document(text.substr(0, end))) documents.push_back(std::move(*doc));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return documents;
}

bool any_document_matches(const std::vector<json>& documents, const JsonPredicate& predicate) {
  for (const json& document : documents)
    if (!collect_matching_objects(document, predicate).empty()) return true;
  return false;
}

bool matches_working_agent(const AgentIdentity& identity, const json& object) {
  // A missing member is an empty optional, which is unequal to any string, so an absent field
  // cannot match even an empty one in the identity.
  return string_member(object, "name") == identity.name && string_member(object, "agent") == identity.kind &&
         string_member(object, "tab_id") == identity.tab_id && string_member(object, "pane_id") == identity.pane_id &&
         string_member(object, "terminal_id") == identity.terminal_id &&
         string_member(object, "agent_status") == "working";
}

bool is_pane_foreground_job(const json& process, std::optional<std::uint64_t> foreground_group,
                            std::optional<std::uint64_t> shell_pid) {
  // Without a known foreground group nothing can be matched. An unknown shell pid only drops the
  // second test.
  if (!process.is_object() || !foreground_group) return false;
  auto it = process.find("pid");
  if (it == process.end() || !it->is_number_integer()) return false;
  // A negative pid has to be refused before the conversion below, which would turn -1 into a huge
  // unsigned number.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return false;
  const std::uint64_t pid = it->get<std::uint64_t>();
  // With group 420 and shell 400, pid 420 is the job. When the group is 400 as well, the shell
  // itself is in front and no job is running.
  return pid == *foreground_group && (!shell_pid || *shell_pid != pid);
}

bool output_confirms_working(const CapturedRun& run, const AgentIdentity& identity) {
  // Holds the identity by reference, which is fine because the predicate does not outlive this
  // call.
  const JsonPredicate working = [&identity](const json& object) { return matches_working_agent(identity, object); };
  if (any_document_matches(parse_json_documents(run.stdout_text), working)) return true;
  return any_document_matches(parse_json_documents(run.stderr_text), working);
}

JsonPredicate name_predicate(std::string name) {
  // The predicate owns its copy of the name, so it may outlive the string the caller passed.
  return [name = std::move(name)](const json& object) {
    return string_member(object, "name") == name;
  };
}

std::expected<std::string, std::string> require_identity_field(const json& object,
                                                               std::string_view key) {
  auto value = string_member(object, key);
  // An empty text is refused like a missing one: two empty ids would compare equal in
  // `ensure_same_identity` and prove nothing.
  if (!value || value->empty())
    return std::unexpected(fmt::format("herdr identity is missing {}{}", key, kObservationRefusal));
  return std::move(*value);
}

// The result points into `answer`, so it must not be used after `answer` is destroyed or changed.
// The top level wins over "result", and a member of the wrong type at the top does not stop the
// look into "result". A bare array is accepted without regard to `key`.
const json* find_herdr_list(const json& answer, std::string_view key) {
  if (answer.is_object()) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_array()) return &*it;
    auto result = answer.find("result");
    if (result != answer.end() && result->is_object()) {
      auto inner = result->find(key);
      if (inner != result->end() && inner->is_array()) return &*inner;
    }
    return nullptr;
  }
  return answer.is_array() ? &answer : nullptr;
}

namespace {
// Only an answer that lists agents says who runs: `{}` or an error object read as "not listed"
// would count a running author as gone and start a second one beside it.
std::optional<json> agent_list_document(std::string_view text) {
  auto document = one_document(text);
  if (!document || !find_herdr_list(*document, "agents")) return std::nullopt;
  return document;
}
}  // namespace

std::optional<json> read_herdr_agent_list(CommandRunner& runner, const HerdrContext& herdr) {
  auto run = run_herdr_session_command(runner, herdr, {"agent", "list"});
  // A failed exit counts as unreadable even if a list was printed; `herdr_lookup` is the one that
  // accepts such output.
  if (!run || !run->success) return std::nullopt;
  return agent_list_document(run->stdout_text);
}

AgentTabStatus run_herdr(CommandRunner& runner, const HerdrContext& herdr, std::string_view name) {
  auto list = read_herdr_agent_list(runner, herdr);
  // The default state is `kUnavailable`, so a caller can tell "could not ask" from "not listed"
  // and need not take a running agent for a missing one.
  if (!list) return {};
  if (!is_named(*list, name)) return {AgentTabStatus::State::kNotFound, {}, {}};
  return {AgentTabStatus::State::kFound, agent_member(*list, name, "tab_id"),
          agent_member(*list, name, "agent_status")};
}

// The outer optional says whether the agent was found, the inner one whether its entry has a tab.
// Test them separately: an agent listed without "tab_id" gives a filled outer and an empty inner
// value.
std::optional<std::optional<std::string>> herdr_lookup(CommandRunner& runner,
                                                       const HerdrContext& herdr,
                                                       std::string_view name) {
  auto run = run_herdr_session_command(runner, herdr, {"agent", "list"});
  if (!run) return std::nullopt;
  auto list = agent_list_document(run->stdout_text);
  if (!list || !is_named(*list, name)) return std::nullopt;
  return std::optional<std::optional<std::string>>(agent_member(*list, name, "tab_id"));
}

std::expected<AgentKindCheck, std::string> check_agent_kind(CommandRunner& runner,
                                                            const HerdrContext& herdr,
                                                            std::string_view name,
                                                            std::string_view expected_kind) {
  auto list = read_herdr_agent_list(runner, herdr);
  if (!list) return std::unexpected(std::string("cannot read herdr agent inventory"));
  // An agent that is not listed is a success with `found` false, as there is nothing whose kind
  // could conflict.
  if (!is_named(*list, name)) return AgentKindCheck{};
  // A listed agent without a readable kind is compared as "unknown", so it is refused for any
  // other expected kind instead of being reused.
  const std::string kind = agent_member(*list, name, "agent").value_or("unknown");
  if (kind != expected_kind)
    return std::unexpected(
        fmt::format("agent {} has kind {}, expected {}; refusing reuse", name, kind, expected_kind));
  return AgentKindCheck{true, agent_member(*list, name, "tab_id")};
}

std::expected<void, std::string> herdr_tab_lookup(CommandRunner& runner, const HerdrContext& herdr,
                                                  std::string_view name,
                                                  const std::optional<std::string>& expected_pane) {
  // With no pane to compare, herdr is not run at all, so success here does not show that the agent
  // exists.
  if (!expected_pane) return {};
  auto list = read_herdr_agent_list(runner, herdr);
  if (!list) return std::unexpected(std::string("cannot read herdr agent inventory"));
  // An agent that is not listed, or has no string "pane_id", gives an empty optional. That differs
  // from the expected pane, so doubt ends in the refusal.
  if (agent_member(*list, name, "pane_id") != expected_pane)
    return std::unexpected(fmt::format(
        "agent {} is not verifiably in the pane the dispatcher started in the issue's worktree; "
        "refusing to prompt, reuse or stop it",
        name));
  return {};
}

std::expected<AgentIdentity, std::string> resolve_agent_identity(CommandRunner& runner,
                                                                 const HerdrContext& herdr,
                                                                 std::string_view name,
                                                                 std::string_view expected_kind) {
  auto list = read_herdr_agent_list(runner, herdr);
  if (!list) return std::unexpected(std::string("cannot read herdr agent inventory"));
  // Unlike the lookups through `agent_member`, this one counts the entries. Two of the same name
  // are refused, since nothing tells which of them would get the prompt.
  const auto matches = collect_matching_objects(*list, name_predicate(std::string(name)));
  if (matches.size() != 1)
    return std::unexpected(fmt::format("expected one agent named {}, found {}{}", name,
                                       matches.size(), kObservationRefusal));
  // All fields below come from this one object, so the identity cannot mix the tab of one entry
  // with the pane of another.
  const json& agent = matches.front();
  AgentIdentity identity;
  identity.name = std::string(name);
  auto kind = require_identity_field(agent, "agent");
  if (!kind) return std::unexpected(kind.error());
  if (*kind != expected_kind)
    return std::unexpected(fmt::format("agent {} has kind {}, expected {}{}", name, *kind,
                                       expected_kind, kObservationRefusal));
  identity.kind = std::move(*kind);
  // Each pair joins a JSON key to the field it fills. The first missing value ends the function,
  // so no partly filled identity is returned.
  for (auto [key, field] : {std::pair{"tab_id", &identity.tab_id},
                            std::pair{"pane_id", &identity.pane_id},
                            std::pair{"terminal_id", &identity.terminal_id}}) {
    auto value = require_identity_field(agent, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  // The status is optional, unlike the ids: an entry without one still identifies the agent, and
  // `watch_agent` asks herdr again in that case.
  identity.agent_status = string_member(agent, "agent_status");
  return identity;
}

std::expected<void, std::string> ensure_same_identity(const AgentIdentity& first,
                                                      const AgentIdentity& later) {
  // The status is left out on purpose of the comparison, because it is expected to change while
  // the agent takes up the prompt.
  if (first.name == later.name && first.kind == later.kind && first.tab_id == later.tab_id &&
      first.pane_id == later.pane_id && first.terminal_id == later.terminal_id)
    return {};
  return std::unexpected(
      std::string("the Herdr agent, kind, tab or terminal changed during prompt observation"));
}

std::optional<std::string> prompt_too_long(std::string_view prompt) {
  // Counts bytes, not characters: 122880 bytes pass and 122881 are refused, so text outside ASCII
  // reaches the cap with fewer characters.
  if (prompt.size() <= kMaxPromptBytes) return std::nullopt;
  return "the prompt is too long for one argument (" + std::to_string(prompt.size()) + " bytes)";
}

// Sends without "--wait" and checks neither identity nor status. Success means only that herdr's
// command succeeded; `watch_agent` is the way to learn whether the agent works.
std::expected<void, std::string> herdr_agent_args(CommandRunner& runner, const HerdrContext& herdr,
                                                  std::string_view name, std::string_view text) {
  if (auto too_long = prompt_too_long(text)) return std::unexpected(std::move(*too_long));
  auto run = run_herdr_session_command(runner, herdr,
                                       {"agent", "prompt", std::string(name), std::string(text)});
  if (!run) return std::unexpected(std::string("herdr is not installed"));
  if (!run->success) return std::unexpected(herdr_failure_detail(run));
  return {};
}

// Here the list inside "result" wins over one at the top level, the reverse of `find_herdr_list`.
// A bare array is taken as the list itself.
std::optional<std::string> first_workspace_id(const json& answer) {
  const json* list = nullptr;
  if (answer.is_object()) {
    auto result = answer.find("result");
    if (result != answer.end() && result->is_object()) {
      auto inner = result->find("workspaces");
      if (inner != result->end() && inner->is_array()) list = &*inner;
    }
    if (list == nullptr) {
      auto direct = answer.find("workspaces");
      if (direct != answer.end() && direct->is_array()) list = &*direct;
    }
  } else if (answer.is_array()) {
    list = &answer;
  }
  // Guards `front()`, which must not be called on an empty array.
  if (list == nullptr || list->empty()) return std::nullopt;
  const json& first = list->front();
  // Only string ids count. A numeric "workspace_id" is passed over for "id", and with neither as a
  // string the result is none.
  if (auto id = string_member(first, "workspace_id")) return id;
  return string_member(first, "id");
}

}  // namespace tavrel
