/*
 * Sends one prompt to one herdr agent and decides from herdr's JSON answers whether that same
 * agent started working. The agent's identity is resolved first and kept as the reference; after
 * each later herdr command it is read again, and a difference ends the watch with an error. A
 * prompt command that succeeds is judged by the listed status together with its own output. One
 * that fails is followed up only when herdr reports a stalled prompt, with a second wait that gets
 * what is left of the time.
 */
#include "cli/src/services/multiplexer/agent_watch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

// Looks for `error.code` at the top of each document, on either stream.
// {"error":{"code":"agent_prompt_stalled"}} counts, while the same error nested under another
// member does not.
bool reports_stall(const CapturedRun& run) {
  auto top_level_stall = [](const std::vector<json>& documents) {
    for (const json& document : documents) {
      if (!document.is_object()) continue;
      auto error = document.find("error");
      if (error == document.end() || !error->is_object()) continue;
      auto code = error->find("code");
      if (code != error->end() && code->is_string() && *code == "agent_prompt_stalled") return true;
    }
    return false;
  };
  return top_level_stall(parse_json_documents(run.stdout_text)) ||
         top_level_stall(parse_json_documents(run.stderr_text));
}

// Every identity read after the first must name the same agent, tab, pane and terminal: a
// prompt must never count as taken by an agent that replaced the one addressed.
std::expected<AgentIdentity, std::string> reread(CommandRunner& runner, const HerdrContext& herdr,
                                                 const AgentIdentity& reference) {
  // Looking up by the reference's name and kind already fails when the agent is gone, listed twice
  // or of another kind. The comparison after it catches a new agent that took over the name in
  // another tab, pane or terminal.
  auto current = resolve_agent_identity(runner, herdr, reference.name, reference.kind);
  if (!current) return std::unexpected(current.error());
  if (auto same = ensure_same_identity(reference, *current); !same)
    return std::unexpected(same.error());
  return current;
}

}  // namespace

std::expected<void, std::string> watch_agent(CommandRunner& runner, Clock& clock,
                                             const HerdrContext& herdr, std::string_view name,
                                             std::string_view kind, std::string_view prompt) {
  if (auto too_long = prompt_too_long(prompt)) return std::unexpected(std::move(*too_long));
  // Taken before the first identity read, so the time that read and the prompt command use is
  // subtracted from the follow-up wait.
  const auto deadline = clock.steady_now() + kPromptObservation;
  auto reference = resolve_agent_identity(runner, herdr, name, kind);
  if (!reference) return std::unexpected(reference.error());

  auto sent = run_herdr_session_command(
      runner, herdr,
      {"agent", "prompt", std::string(name), std::string(prompt), "--wait", "--until", "working",
       "--timeout", std::to_string(kPromptObservation.count())});
  if (!sent) return std::unexpected(std::string("herdr is not installed"));

  // The identity is checked before any status is looked at, so a replacement's "working" is not
  // credited to the agent that was addressed.
  if (sent->success) {
    auto current = reread(runner, herdr, *reference);
    if (!current) return std::unexpected(current.error());
    const bool confirmed = output_confirms_working(*sent, *reference);
    std::optional<std::string> status = current->agent_status;
    // The list entry may lack a status. `agent get` is then asked, and its answer counts only if
    // it shows the full identity at work; a failed call leaves the status empty.
    if (!status) {
      auto get = run_herdr_session_command(runner, herdr, {"agent", "get", std::string(name)});
      if (get && get->success && output_confirms_working(*get, *reference)) status = "working";
      // The extra command took time in which the agent could have been replaced, so the identity
      // is checked once more. Only the comparison matters here; the status of this read is not
      // used.
      if (auto again = reread(runner, herdr, *reference); !again)
        return std::unexpected(again.error());
    }
    if (!status) {
      if (confirmed) return {};
      return std::unexpected(std::string("the prompt was sent but Herdr did not confirm agent status"));
    }
    // An idle or done agent that herdr's own answer showed working finished quickly.
    if (*status == "working" || ((*status == "idle" || *status == "done") && confirmed)) return {};
    return std::unexpected(fmt::format("the prompt was sent but the agent is {}, not working", *status));
  }

  // Only a stall is worth waiting on: it means the prompt was accepted but work has not begun.
  // Other failures are returned with herdr's text from both streams.
  if (!reports_stall(*sent))
    return std::unexpected(fmt::format("the prompt was not taken: {}{}", trim_ascii_space(sent->stderr_text),
                                       trim_ascii_space(sent->stdout_text)));
  if (auto again = reread(runner, herdr, *reference); !again) return std::unexpected(again.error());
  const auto now = clock.steady_now();
  // The cast rounds down: 45.2 s after the start 14800 ms are left, and a rest below one
  // millisecond becomes 0 and is refused below.
  const auto left = now >= deadline ? std::chrono::milliseconds(0)
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (left.count() == 0)
    return std::unexpected(std::string("the prompt's bounded observation deadline expired"));
  // Waits without sending the prompt again, so the agent does not receive it twice.
  auto waited = run_herdr_session_command(
      runner, herdr,
      {"agent", "wait", std::string(name), "--until", "working", "--timeout",
       std::to_string(left.count())});
  // Read before the wait's result is judged, so a changed identity is reported even when the wait
  // failed too.
  auto after = reread(runner, herdr, *reference);
  if (!after) return std::unexpected(after.error());
  if (waited && waited->success) {
    // Either source is enough: the fresh list entry, or the wait's own output if the agent stopped
    // working in between.
    if (after->agent_status == "working" || output_confirms_working(*waited, *reference)) return {};
    return std::unexpected(std::string("the accepted prompt's follow-up wait did not confirm working"));
  }
  return std::unexpected(fmt::format(
      "the accepted prompt did not reach working before its bounded follow-up wait ended: {}",
      herdr_failure_detail(waited)));
}

}  // namespace tavrel
