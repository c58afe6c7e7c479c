// The accounts wizard: which personal accounts the person has, then each agent of the
// workspace that uses one of them signed in from here, one after another.

#include "cli/src/agents/wizard.hpp"

#include <algorithm>
#include <charconv>

#include "cli/src/agents/agents.hpp"
#include "cli/src/agents/workspace_sign_in.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {

using nlohmann::json;

namespace {

// One account the wizard can ask about. The id is compared with the "account" member of the
// workspace's agents, and the label is what the menu shows.
struct PersonalAccount {
  std::string_view id;
  std::string_view label;
  // The agent kinds this account may sign in; empty means no limit.
  std::vector<std::string> allowed;
};

// The order here is the order of the menu. Only the Claude entry limits its kinds, which keeps
// that subscription to Claude Code even if another agent names the same account.
const std::vector<PersonalAccount>& personal_accounts() {
  static const std::vector<PersonalAccount> accounts = {
      {"claude", "Claude subscription (Claude Code only)", {"claude"}},
      {"chatgpt", "ChatGPT / OpenAI account (Codex)", {}},
      {"google", "Google account (Gemini CLI, Antigravity)", {}},
      {"github", "GitHub account with Copilot", {}},
      {"cursor", "Cursor account", {}},
      {"xai", "xAI account (Grok)", {}},
      {"moonshot", "Moonshot account (Kimi)", {}},
      {"qwen", "Qwen account", {}},
  };
  return accounts;
}

// Shown before the question, and also put into the error data when the wizard refuses to run, so a
// script receives the rules too.
const std::vector<std::string> kAccountRules = {
    "Personal accounts only: each person signs in with their own, never a shared one.",
    "A Claude subscription works only in Claude Code.",
    "omp, pi, hermes and opencode are never signed in to the Anthropic provider (its terms forbid it): they use their "
    "own API key or another provider, inside the agent.",
};

// Used only for the commands listed when the wizard cannot ask. That refusal comes before any
// portal request, so the workspace's real agents are not known and a fixed list has to serve.
constexpr std::string_view kAccountAgentKinds[] = {"claude", "codex", "gemini", "agy", "copilot", "cursor", "grok", "kimi"};

// Gives an empty string when the value is not an object, the key is absent or its member is not a
// string, so portal data of an unexpected shape does not throw here.
std::string member_text(const json& agent, const char* key) {
  return agent.is_object() && agent.contains(key) && agent[key].is_string() ? agent[key].get<std::string>()
                                                                            : std::string();
}

}  // namespace

// The marker that accounts_wizard writes once its sign-in loop has ended, even if no account was
// chosen or some sign-ins failed.
std::filesystem::path agents_wizard_done_path(const std::filesystem::path& config_dir) {
  return config_dir / "agents-wizard-done";
}

// Keeps the order of `available`; a value that is not an array gives no kinds.
std::vector<std::string> account_agent_kinds(const json& available, std::string_view account,
                                             const std::vector<std::string>& allowed) {
  std::vector<std::string> kinds;
  if (!available.is_array()) return kinds;
  for (const json& agent : available) {
    // Comparing as JSON values means a null or numeric account simply does not match, with no
    // conversion that could throw.
    if (!(agent.is_object() && agent.contains("account") && agent["account"] == json(std::string(account)))) continue;
    std::string kind = member_text(agent, "kind");
    // With `allowed` holding only "claude", an agent of another kind that names the Claude account
    // is passed over here.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), kind) == allowed.end()) continue;
    kinds.push_back(std::move(kind));
  }
  return kinds;
}

// Accounts that no agent uses are left out, so a menu number is a position in `entries`, not in
// personal_accounts(). If the workspace offers only codex under "chatgpt" and grok under "xai",
// ChatGPT is 1 and xAI is 2.
AccountMenu build_account_menu(const json& available) {
  AccountMenu menu;
  for (const PersonalAccount& account : personal_accounts()) {
    auto kinds = account_agent_kinds(available, account.id, account.allowed);
    if (!kinds.empty()) menu.entries.push_back({std::string(account.id), std::string(account.label), std::move(kinds)});
  }
  if (!available.is_array()) return menu;
  for (const json& agent : available) {
    // An agent whose account is missing, null or not in the table goes to `not_asked`, so the
    // person is told about it instead of being asked. The object check comes first because value()
    // throws on other JSON types.
    const json account = agent.is_object() ? agent.value("account", json()) : json();
    const bool known = account.is_string() && std::any_of(personal_accounts().begin(), personal_accounts().end(),
                                                          [&](const PersonalAccount& a) { return a.id == account.get<std::string>(); });
    if (!known) menu.not_asked.push_back(member_text(agent, "kind"));
  }
  return menu;
}

// Turns the typed answer into positions counted from 0, in the order typed and without repeats.
// With a count of 4, "3, 1,3" gives 2 and 0. An empty result means no account and is not an error,
// while a single bad piece rejects the whole answer.
std::expected<std::vector<std::size_t>, std::string> parse_account_choice(std::string_view answer, std::size_t count) {
  const std::string text = ascii_lower(trim_unicode_space(answer));
  std::vector<std::size_t> chosen;
  if (text.empty() || text == "n" || text == "none") return chosen;
  if (text == "a" || text == "all") {
    for (std::size_t i = 0; i < count; ++i) chosen.push_back(i);
    return chosen;
  }
  std::size_t i = 0;
  // Commas and spaces both separate, in runs of any length, so "1, 3" and "1,,3" read alike.
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ',' && text[i] != ' ') ++i;
    // Reached with nothing read after a trailing comma, as in "1,"; the outer loop then ends.
    if (i == start) continue;
    const std::string piece = text.substr(start, i - start);
    std::string_view digits = piece;
    // from_chars takes no plus sign, so one is dropped: "+2" is read as 2, while "++2" is refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t number = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must use up the whole piece: "3x" stops early, "-1" does not parse as unsigned,
    // and a value too large for 64 bits sets `ec`.
    const bool whole = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size();
    // Refusing 0 here also keeps the `number - 1` below from wrapping around.
    if (!whole || number < 1 || number > count) return std::unexpected(piece + " is not one of 1.." + std::to_string(count));
    if (std::find(chosen.begin(), chosen.end(), number - 1) == chosen.end()) chosen.push_back(number - 1);
  }
  return chosen;
}

// Everything that can rule the run out, such as no way to ask, no portal or a workspace that is
// not running, is settled before the question is put. An agent that fails to sign in does not end
// the run: it is recorded in the result and the next one is tried.
std::expected<AccountsWizardResult, CommandError> accounts_wizard(const AgentsSetup& setup, RunContext& ctx,
                                                                  PromptContext& prompts) {
  Output& out = ctx.out;
  // JSON mode is refused even when prepared answers exist. Otherwise either non-empty prepared
  // answers or an interactive prompt is enough.
  if (out.is_json() || ((!prompts.answers || prompts.answers->empty()) && !prompts.interactive)) {
    const std::string workspace = setup.workspace.value_or("<workspace>");
    json commands = json::array();
    std::string next;
    // The same commands go out twice: joined by line breaks as the hint for a person, and as an
    // array in the error data for a program.
    for (std::string_view kind : kAccountAgentKinds) {
      const std::string line = "tavrel agents login " + std::string(kind) + " --workspace " + workspace;
      next += (next.empty() ? "" : "\n") + line;
      commands.push_back(line);
    }
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kUsage, "the accounts wizard asks questions: run it in a terminal "
                                                            "(not with --json, not from a script)"),
                       next),
        json{{"commands", commands}, {"rules", kAccountRules}}));
  }
  PortalClient client =
      TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  // From here on the name found is used, not the one in `setup`, which may be absent.
  const std::string workspace = TAVREL_TRY(find_own_workspace(client, ctx.out, ctx.env, setup.workspace));
  const std::string herdr_path = TAVREL_TRY(request_path("/api/workspaces/{}/herdr", {{workspace, "workspace"}}));
  auto herdr = send_portal_read(client, PortalRead::get(herdr_path));
  if (!herdr) return fail(refine_workspace_error(std::move(herdr.error())));
  if (herdr->is_object() && herdr->value("state", json()) == json("unknown"))
    return fail(with_next_hint(new_command_error(exit_code::kPending, workspace + " is not running"),
                               "tavrel ws start " + workspace));
  // A reply without the list counts as an empty one, which leaves the menu empty and ends in the
  // error below.
  const json available = herdr->is_object() ? herdr->value("agents_available", json::array()) : json::array();
  const AccountMenu menu = build_account_menu(available);

  std::string intro = "Sign in to your agents on " + one_line(workspace) + ".\n\n";
  for (const std::string& rule : kAccountRules) intro += "  - " + rule + "\n";
  intro += "\n";
  // The workspace's name and its agents' kinds come from the portal: each stays on its line of the
  // menu (`one_line`) and passes the output layer.
  out.write_human(Output::Stream::err, intro);
  if (menu.entries.empty())
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "this workspace has no agent that signs in with an account"),
                               "tavrel ws describe"));
  std::string lines;
  // Numbers start at 1 for the reader; parse_account_choice takes the 1 off again, so its results
  // index `menu.entries` directly.
  for (std::size_t i = 0; i < menu.entries.size(); ++i)
    lines += "  " + std::to_string(i + 1) + ". " + menu.entries[i].label + "  [" + one_line(join_texts(menu.entries[i].kinds, ", ")) + "]\n";
  if (!menu.not_asked.empty())
    lines += "\n  Not asked here (" + one_line(join_texts(menu.not_asked, ", ")) +
             "): they use your own API key or another provider; sign in inside the agent in a workspace terminal.\n";
  out.write_human(Output::Stream::err, lines);
  // No answer at all is treated like a bare Enter: no account is chosen and no sign-in is tried.
  const std::string answer =
      prompt_line(prompts, out, "\nWhich accounts do you have? (e.g. 1,3, all, or Enter for none): ").value_or("");
  auto choice = parse_account_choice(answer, menu.entries.size());
  if (!choice) return fail(exit_code::kUsage, choice.error());

  // Each kind tried ends up in one of these three lists, unless a missing login stops the whole
  // run.
  std::vector<std::string> signed_in, in_terminal, failed;
  const SignInOptions options{setup.timeout, setup.no_open};
  // Sign-ins run one at a time, since they share the prompts and the portal client.
  for (std::size_t index : *choice) {
    for (const std::string& kind : menu.entries[index].kinds) {
      auto result = sign_in_agent(kind, workspace, ctx, client, prompts, options);
      if (result) {
        signed_in.push_back(kind);
        continue;
      }
      CommandError& error = result.error();
      // The one failure that ends the loop at once, returning the error as it is. The marker file
      // is then not written.
      if (error.code == exit_code::kNotLoggedIn) return fail(std::move(error));
      // The error data is optional and may lack a code; null then matches neither word below, and
      // the kind counts as failed.
      const json code = error.data && error.data->is_object() ? error.data->value("code", json()) : json();
      // These two codes mean the sign-in has to be done inside the workspace, so the kind gets its
      // own instruction and does not make the exit code nonzero.
      if (code == json("login_in_terminal") || code == json("needs_forwarding")) in_terminal.push_back(kind);
      else failed.push_back(kind);
      // Warned as it happens, so the reason and any next step are shown before the following agent
      // begins; the closing summary names only the kinds.
      out.emit_warning(kind + ": " + error.message + (error.next ? " (next: " + *error.next + ")" : std::string()));
    }
  }
  (void)write_state_file(agents_wizard_done_path(ctx.config_dir), "done\n");

  std::string text;
  if (!signed_in.empty()) text += "signed in: " + join_texts(signed_in, ", ") + "\n";
  for (const std::string& kind : in_terminal)
    text += kind + ": sign in inside the workspace: run `tavrel agents login " + kind + "` in its terminal\n";
  if (!failed.empty())
    text += "not signed in: " + join_texts(failed, ", ") + " (tavrel agents login <kind> --workspace " + workspace + ")\n";
  // Empty only when no account was chosen, because a menu entry has at least one kind and each
  // kind tried adds to a list.
  if (text.empty()) text = "nothing to sign in\n";
  AccountsWizardResult result;
  result.data = {{"workspace", workspace},
                 {"signed_in", signed_in},
                 {"in_terminal", in_terminal},
                 {"failed", failed},
                 {"not_asked", menu.not_asked}};
  result.text = std::move(text);
  // Only `failed` makes this nonzero; kinds left for the workspace's terminal still give 0.
  result.exit_code = failed.empty() ? 0 : exit_code::kRefused;
  return result;
}

// Supplies the real terminal check and prints the result that accounts_wizard only returns, so
// other callers can show it their own way.
Outcome run_accounts_wizard(const AgentsSetup& setup, RunContext& ctx) {
  PromptContext prompts = load_prompt_answers(ctx.env, stdin_and_stderr_are_terminals, +[] { return true; });
  const AccountsWizardResult result = TAVREL_TRY(accounts_wizard(setup, ctx, prompts));
  const int code = ctx.out.emit_result(result.data, result.text);
  // The wizard's own code comes first; the code from printing the result counts only when the
  // wizard reports 0.
  return result.exit_code != 0 ? result.exit_code : code;
}

}  // namespace tavrel
