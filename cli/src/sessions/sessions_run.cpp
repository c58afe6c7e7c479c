#include "cli/src/sessions/sessions.hpp"

#include <cstdio>
#include <system_error>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using grammar::Arg;
using grammar::Command;
using nlohmann::json;

Arg cwd_arg() {
  return Arg::option("cwd", "cwd", "CWD", "Its working directory (`~` is this user's home); default: the current one");
}

Arg herdr_session_arg() {
  return Arg::option("herdr_session", "herdr-session", "HERDR_SESSION", "The herdr session whose tab it lives in")
      .with_default("ops");
}

// A text as a string literal in double quotes with backslash escapes, so that a prompt or a
// rejected value shows exactly, control characters included.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

bool lowercase_word(std::string_view text) {
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Outcome run_ls(Output& out, const fs::path& file) {
  auto entries = TAVREL_TRY(load_sessions(file));
  std::string text;
  json sessions = json::array();
  for (const auto& e : entries) {
    text += pad_right(e.name, 16) + " herdr=" + one_line(e.herdr_session) + " cwd=" + one_line(e.cwd) +
            " prompt=" + literal(e.prompt) + "\n";
    sessions.push_back(json(session_entry_json(e)));
  }
  if (entries.empty()) text = "no sessions listed: tavrel sessions set <name> --cwd <dir> --prompt <text>\n";
  return out.emit_result(json{{"file", file.string()}, {"sessions", sessions}}, text);
}

// The folder as it is stored: a home-relative one as the person gave it ("~" is expanded when the
// session is brought back), any other relative one taken from the current folder, so that `up`
// hands herdr the folder meant here whatever folder it runs in.
std::expected<std::string, CommandError> stored_cwd(const Env& env, const std::optional<std::string>& cwd) {
  if (cwd && (*cwd == "~" || cwd->starts_with("~/"))) return *cwd;
  return TAVREL_TRY(absolute_user_path(env, cwd.value_or(env.cwd()))).string();
}

Outcome run_set(Output& out, const Env& env, const fs::path& file, const SessionsSet& set) {
  if (trim_unicode_space(set.name).empty()) return fail(exit_code::kUsage, "the session's name is empty");
  TAVREL_TRY_VOID(session_name_word(set.name));
  if (!set.prompt.empty()) TAVREL_TRY_VOID(session_prompt_word(set.prompt));
  std::string cwd = TAVREL_TRY(stored_cwd(env, set.cwd));
  SessionEntry entry{set.name, set.herdr_session, std::move(cwd), set.prompt, ""};
  bool changed = TAVREL_TRY(upsert_session(file, entry));
  return out.emit_result(json{{"changed", changed}, {"session", json(session_entry_json(entry))}},
                         set.name + ": " + (changed ? "saved" : "already listed") + "\n");
}

Outcome run_rm(Output& out, const fs::path& file, const SessionsRm& rm) {
  const bool removed = TAVREL_TRY(remove_session(file, rm.name));
  return out.emit_result(json{{"name", rm.name}, {"removed", removed}},
                         rm.name + ": " + (removed ? "removed" : "was not listed") + "\n");
}

Outcome run_coordinator_new(Output& out, const Env& env, const fs::path& file, const CoordinatorNew& args) {
  if (args.scope.empty() || !lowercase_word(args.scope))
    return fail(exit_code::kUsage, "the scope " + literal(args.scope) + " must be lowercase letters, digits and `-`");
  if (!lowercase_word(args.agent))
    return fail(exit_code::kUsage, "the agent " + literal(args.agent) + " must be lowercase letters, digits and `-`");
  if (!env.get("HOME")) return fail(exit_code::kRefused, "HOME is not set");
  const fs::path home = TAVREL_TRY(home_folder(env));
  const std::string cwd = TAVREL_TRY(stored_cwd(env, args.cwd));
  const std::string name = "coordinator-" + args.scope;
  const fs::path folder = home / ".local/state/tavrel/coordinators" / name;
  const fs::path memory = folder / "memory.md";
  const fs::path decisions = folder / "decisions.md";
  for (const auto& [path, title] : {std::pair{memory, "Memory"}, std::pair{decisions, "Decisions"}}) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (!ec) continue;  // it is the coordinator's own file now
    TAVREL_TRY_VOID(write_state_file(path, "# " + std::string(title) + " of the " + args.scope + " coordinator\n"));
  }
  const std::string prompt = "You are the " + args.scope + " coordinator. Read " + memory.string() + " and " +
                             decisions.string() +
                             " first; never ask again what decisions.md answers, and keep both up to date.";
  SessionEntry entry{name, args.herdr_session, cwd, prompt,
                     args.agent == "claude" ? "" : args.agent};
  bool changed = TAVREL_TRY(upsert_session(file, entry));
  const std::string agent = entry.agent.empty() ? "claude" : entry.agent;
  const std::string hint =
      "start a " + agent + " session named `" + name + "` once by hand; after that `tavrel sessions up` brings it back";
  return out.emit_result(json{{"changed", changed},
                              {"decisions", decisions.string()},
                              {"first_start", hint},
                              {"memory", memory.string()},
                              {"session", json(session_entry_json(entry))}},
                         name + ": " + (changed ? "saved" : "already listed") + " (" + agent + ")\n" + hint + "\n");
}

}  // namespace

std::expected<AgentWord, CommandError> session_name_word(std::string_view name) {
  if (name.starts_with('-') || has_control_character(name))
    return fail(exit_code::kUsage, "the session's name " + tavrel::quoted(name) +
                                       " must not begin with \"-\" or hold control characters");
  return AgentWord(std::string(name));
}

std::expected<AgentWord, CommandError> session_prompt_word(std::string_view prompt) {
  if (prompt.starts_with('-'))
    return fail(exit_code::kUsage, "the session's prompt " + tavrel::quoted(prompt) +
                                       " must not begin with \"-\": the agent would read it as one of its options");
  return AgentWord(std::string(prompt));
}

void add_sessions_grammar(Command& sessions) {
  sessions.with_subcommand(Command("ls", "The sessions to bring back (read-only)"))
      .with_subcommand(
          Command("set", "Add a session to bring back, or change its entry")
              .with_arg(Arg::positional_arg("name", "NAME", "The Claude session's name (`claude --resume <name>`); also the tab's label")
                            .with_required())
              .with_arg(herdr_session_arg())
              .with_arg(cwd_arg())
              .with_arg(Arg::option("prompt", "prompt", "PROMPT", "The first prompt, for example `/loop`; default: none")
                            .with_default("")))
      .with_subcommand(Command("rm", "Take a session out of the list")
                           .with_arg(Arg::positional_arg("name", "NAME", "The Claude session's name").with_required()))
      .with_subcommand(Command("up", "Give every listed session its herdr tab and resume Claude in it (idempotent; what the boot unit runs)"))
      .with_subcommand(
          Command("coordinator", "The coordinator of a scope (the system or a project), from one template")
              .with_subcommand(
                  Command("new", "List the coordinator in the boot list with its memory and decisions files (idempotent)")
                      .with_arg(Arg::positional_arg("scope", "SCOPE", "`system`, or the project's slug (lowercase letters, digits and `-`)")
                                    .with_required())
                      .with_arg(Arg::option("agent", "agent", "AGENT",
                                            "The agent CLI that runs it: `claude`, `codex` or another CLI with a `resume <name>` subcommand")
                                    .with_default("claude"))
                      .with_arg(herdr_session_arg())
                      .with_arg(cwd_arg()))
              .requiring_subcommand());
}

SessionsCommand parse_sessions_command(const grammar::Matches& matches) {
  const auto& word = matches.subcommand_name();
  const grammar::Matches* sub = matches.subcommand();
  if (word == "set" && sub) {
    return SessionsSet{sub->value("name").value_or(""), sub->value("herdr_session").value_or("ops"),
                       sub->value("cwd"), sub->value("prompt").value_or("")};
  }
  if (word == "rm" && sub) return SessionsRm{sub->value("name").value_or("")};
  if (word == "up") return SessionsUp{};
  if (word == "coordinator" && sub && sub->subcommand()) {
    const grammar::Matches& n = *sub->subcommand();
    return CoordinatorNew{n.value("scope").value_or(""), n.value("agent").value_or("claude"),
                          n.value("herdr_session").value_or("ops"), n.value("cwd")};
  }
  return SessionsLs{};
}

Outcome run_sessions(Output& out, const Env& env, CommandRunner& runner, const SessionsCommand& command) {
  auto folder = config_dir(env);
  if (!folder) return fail(exit_code::kRefused, "HOME is not set");
  const fs::path file = *folder / "sessions.json";
  return std::visit(
      [&](const auto& c) -> Outcome {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SessionsLs>) return run_ls(out, file);
        else if constexpr (std::is_same_v<T, SessionsSet>) return run_set(out, env, file, c);
        else if constexpr (std::is_same_v<T, SessionsRm>) return run_rm(out, file, c);
        else if constexpr (std::is_same_v<T, SessionsUp>) return bring_sessions_back(out, env, runner, file);
        else return run_coordinator_new(out, env, file, c);
      },
      command);
}

Outcome run_sessions_command(const grammar::Matches& matches, RunContext& ctx) {
  return run_sessions(ctx.out, ctx.env, ctx.services.runner, parse_sessions_command(matches));
}

}  // namespace tavrel
