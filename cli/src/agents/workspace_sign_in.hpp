#pragma once
// Signing an agent in inside one of the person's workspaces from here: the portal runs the
// agent's own login there, this side opens the vendor's page in the browser, passes back a code
// the agent waits for, and polls until the agent is signed in. Also the browser opener and the
// line prompt of the agents' sign-in flows.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/agents/agents.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// `--no-open` and `--timeout` of one sign-in.
struct SignInOptions {
  std::uint64_t timeout = 300;
  bool no_open = false;
};

/// True for an address that begins "https://", holds no white space or control character and
/// names its host alone before the path (`is_web_address_to_open`).
bool is_usable_sign_in_url(std::string_view text);

/// The program and arguments BROWSER names for an address: the words of BROWSER read as a command
/// line (blanks part them, double or single quotes group), "%s" replaced by the address, else the
/// address appended; none when BROWSER has no word or leaves a quote open.
std::optional<std::vector<std::string>> browser_words(std::string_view browser, std::string_view address);

/// Opens a usable address with BROWSER, else the platform's opener: true when the opener ended
/// with 0 or still ran after 2 s.
bool open_browser(const Env& env, CommandRunner& runner, Clock& clock, std::string_view address);

/// True when this computer is a workspace: the agents manifest exists, or /etc/hostname begins "ws-".
bool inside_workspace(const Env& env);

/// "/api/workspaces/{workspace}/agents/{kind}/login", each part one percent-encoded segment; a
/// usage error for an empty, "." or ".." part.
std::expected<std::string, CommandError> agent_login_path(std::string_view workspace, std::string_view kind);

/// One sign-in: {"kind", "state": "signed_in", "already"}, or the failure.
std::expected<nlohmann::json, CommandError> sign_in_agent(const std::string& kind, const std::string& workspace,
                                                          RunContext& ctx, PortalClient& client,
                                                          PromptContext& prompts, const SignInOptions& options);

/// `agents login KIND --workspace W` (or with TAVREL_WORKSPACE outside a workspace).
Outcome run_workspace_login(const AgentsLogin& login, RunContext& ctx);

}  // namespace tavrel
