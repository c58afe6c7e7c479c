/*
 * Opens a herdr tab for each listed session that has none and types the agent's resume command
 * into its pane. `bring_sessions_back` loads the list and passes the entries one by one to
 * `bring_back`, which returns an outcome for each, so a failed entry does not keep the next from
 * its turn. A tab whose label equals the session's name is the only sign that a session is there,
 * which is why tabs are created with that label. The outcomes then become text, JSON data and the
 * exit code.
 */
#include "cli/src/sessions/sessions.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// `state` is printed as it is and also compared by `bring_sessions_back` to choose the exit code,
// so a new or renamed value has to be changed in both places.
struct SessionOutcome {
  std::string name;
  std::string herdr_session;
  std::string state;  // present, started, missing_session, failed
  std::string detail;
};

// One herdr command in the entry's session, cut off as every program of `up` is; its answer when
// it ran, succeeded and printed one JSON value.
std::optional<json> herdr_json(CommandRunner& runner, const HerdrContext& herdr, const std::vector<std::string>& args) {
  // No run, a failing exit and output that is not JSON all look the same to the caller, which
  // therefore names the failed step itself.
  auto run = run_herdr_session_command(runner, herdr, args, kRunProgramLimit);
  if (!run || !run->success) return std::nullopt;
  auto value = records::parse_json_value(run->stdout_text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The pointer leads into `value`, so it is good only as long as that value lives. Null stands for
// a missing key and for a value that is no object, which lets lookups be chained without
// exceptions.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& value, std::string_view key) {
  const json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Expects `{"result": {"tabs": [{"label": ...}]}}`. A tab without a text label matches no name,
// and an answer of another shape counts as having no tab.
bool has_tab(const json& answer, std::string_view label) {
  const json* result = member(answer, "result");
  const json* tabs = result ? member(*result, "tabs") : nullptr;
  if (!tabs || !tabs->is_array()) return false;
  for (const auto& tab : *tabs)
    if (string_member(tab, "label") == label) return true;
  return false;
}

// The agent's words: the session it resumes and its first prompt, each one no option of the agent's.
struct ResumeWords {
  AgentWord name;
  std::optional<AgentWord> prompt;
};

// Builds the line the pane's shell will read, so each value from the list or the environment is
// quoted: the name it's for codex gives `'codex' resume 'it'\''s'`. The prompt comes last, after
// the model option.
std::string resume_line(const ResumeWords& words, const std::string& agent, const Env& env) {
  // The agent comes from the sessions file: typed into the pane, it is quoted as the name is.
  std::string line = agent == "claude" ? "claude --resume" : shell_quote(agent) + " resume";
  line += " " + shell_quote(words.name.text());
  // The coordinator's model wins over the gateway's; with neither set, `--model` is left off and
  // the agent chooses.
  auto model = env.get_nonempty("TAVREL_COORDINATOR_MODEL");
  if (!model) model = env.get_nonempty("TAVREL_DISPATCH_GATEWAY_MODEL");
  if (model) line += " --model " + shell_quote(*model);
  if (words.prompt) line += " " + shell_quote(words.prompt->text());
  return line;
}

// The outcome starts as failed, so an early return has only to fill in the detail. The checks and
// the probe come before the first command that creates something, so a refused or unknown session
// leaves no empty tab behind.
SessionOutcome bring_back(CommandRunner& runner, const Env& env, const SessionEntry& entry) {
  SessionOutcome outcome{entry.name, entry.herdr_session, "failed", ""};
  const std::string& hs = entry.herdr_session;
  const HerdrContext herdr = herdr_for_session(env, hs);
  auto tabs = herdr_json(runner, herdr, {"tab", "list"});
  if (!tabs) {
    outcome.detail = "herdr session " + hs + " does not answer";
    return outcome;
  }
  if (has_tab(*tabs, entry.name)) {
    outcome.state = "present";
    return outcome;
  }
  // A hand-edited entry gets the checks of `set`: its name is typed into the pane, and herdr
  // reads a relative folder against its own.
  auto named = session_name_word(entry.name);
  if (!named) {
    outcome.detail = named.error().message;
    return outcome;
  }
  ResumeWords words{std::move(*named), std::nullopt};
  if (!entry.prompt.empty()) {
    auto prompt = session_prompt_word(entry.prompt);
    if (!prompt) {
      outcome.detail = prompt.error().message;
      return outcome;
    }
    words.prompt = std::move(*prompt);
  }
  // Needed before both the probe and the tab: quoted as an argument, a `~` would reach `cd`
  // unexpanded.
  auto folder = absolute_user_path(env, entry.cwd);
  if (!folder) {
    outcome.detail = folder.error().message;
    return outcome;
  }
  const std::string cwd = folder->string();
  const std::string agent = entry.agent.empty() ? "claude" : entry.agent;
  // In the probe the word `sh` after the script fills $0, so the folder is $1 and the name $2.
  // Passed this way they are data, and a quote or a space in them cannot change the script.
  if (agent == "claude") {
    // A blank session must never be started under a listed name: ask claude whether it knows it.
    auto probe =
        runner.run_program("sh", {"-c", "cd \"$1\" && exec claude -p --resume \"$2\"", "sh", cwd, words.name.text()});
    // Failure alone proves nothing: `cd` or claude itself may have failed for another reason. Only
    // claude's own words on an unknown title, on either stream, make the session missing;
    // otherwise the work goes on.
    if (probe && !probe->success &&
        (probe->stdout_text + probe->stderr_text).find("does not match any session title") != std::string::npos) {
      outcome.state = "missing_session";
      outcome.detail = "Claude has no session named " + entry.name + " in " + entry.cwd;
      return outcome;
    }
  }
  auto workspaces = herdr_json(runner, herdr, {"workspace", "list"});
  if (!workspaces) {
    outcome.detail = "herdr session " + hs + ": `workspace list` failed";
    return outcome;
  }
  std::optional<std::string> workspace_id;
  const json* result = member(*workspaces, "result");
  const json* list = result ? member(*result, "workspaces") : nullptr;
  // The first workspace listed takes the tab. With none, or with an id that is not text, a
  // workspace is made instead, and the next entry in the same herdr session finds it.
  if (list && list->is_array() && !list->empty()) workspace_id = string_member(list->front(), "workspace_id");
  // The options both commands share; the verb is put in front and, for a tab, `--workspace <id>`
  // behind.
  std::vector<std::string> create = {"--cwd", cwd, "--label", entry.name, "--no-focus"};
  std::optional<json> made;
  if (workspace_id) {
    create.insert(create.begin(), {"tab", "create"});
    create.insert(create.end(), {"--workspace", *workspace_id});
  } else {
    create.insert(create.begin(), {"workspace", "create"});
  }
  made = herdr_json(runner, herdr, create);
  std::optional<std::string> pane;
  if (made) {
    // Both commands are read alike: the new pane's id is at `result.root_pane.pane_id`.
    const json* r = member(*made, "result");
    const json* root = r ? member(*r, "root_pane") : nullptr;
    if (root) pane = string_member(*root, "pane_id");
  }
  if (!pane) {
    outcome.detail = "herdr session " + hs + ": no tab was created for " + entry.name;
    return outcome;
  }
  if (!herdr_json(runner, herdr, {"pane", "run", *pane, resume_line(words, agent, env)})) {
    outcome.detail = "herdr session " + hs + ": `pane run` failed in " + entry.name;
    return outcome;
  }
  outcome.state = "started";
  return outcome;
}

}  // namespace

Outcome bring_sessions_back(Output& out, const Env& env, CommandRunner& runner, const std::filesystem::path& file) {
  // A list that cannot be loaded ends the command here, before herdr is called at all.
  auto entries = TAVREL_TRY(load_sessions(file));
  std::string text;
  json sessions = json::array();
  bool failed = false, missing = false;
  for (const auto& entry : entries) {
    SessionOutcome o = bring_back(runner, env, entry);
    failed = failed || o.state == "failed";
    missing = missing || o.state == "missing_session";
    text += pad_right(o.name, 16) + " " + o.state + " " + one_line(o.detail) + "\n";
    sessions.push_back(json{{"detail", o.detail}, {"herdr_session", o.herdr_session}, {"name", o.name}, {"state", o.state}});
  }
  if (entries.empty()) text = "no sessions listed: nothing to bring back\n";
  json data{{"sessions", sessions}};
  // A row without a detail ends in a space and a newline. The trimming is done on a copy, as
  // `text` is still printed whole on success.
  std::string message = text;
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n')) message.pop_back();
  // Checked before `missing`, so a run with both kinds ends as unavailable. The data goes along
  // with either error, so the caller still learns which sessions were started or present.
  if (failed)
    return fail(with_error_data(with_next_hint(new_command_error(exit_code::kUnavailable, message),
                                               "run it again: it only does what is still missing"),
                                data));
  if (missing)
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kRefused, message),
                       "start the session once by hand and name it (`claude -n <name>`), or `tavrel sessions rm <name>`"),
        data));
  return out.emit_result(data, text);
}

}  // namespace tavrel
