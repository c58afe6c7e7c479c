/*
 * Gathers what is known of each agent kind into one JSON document and renders that document as
 * plain text. The document joins the manifest's kinds, turned into rows by probing this machine,
 * with a fixed list of advice. Slow probes run side by side and are collected afterwards in
 * manifest order, so the rows do not depend on which probe ends first. The text form reads nothing
 * but the document, and so shows exactly the state that was collected.
 */
#include "cli/src/agents/status.hpp"
#include "cli/src/base/git/tool_failure.hpp"

#include <fmt/format.h>

#include <future>
#include <system_error>

#include "cli/src/agents/signed_in.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

using nlohmann::json;

namespace {

// The lab's internal domain as people's SSH destinations name it.
constexpr std::string_view kLabDomain = "lab.internal";

// An absent value becomes JSON null, so the row keeps its key either way.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// The list is built on the first call and kept, so the returned reference stays valid. Only the
// domain is filled in by the format call; the words in angle brackets are printed as they stand
// for the reader to replace.
const std::vector<std::string>& paste_advice() {
  static const std::vector<std::string> advice = {
      fmt::format("Best: on your own machine run `herdr machine add <user>@<workspace>.{} --remote-session <name> "
                  "--label <name>` once (the portal shows the exact command): copy and paste then stay on your "
                  "machine.",
                  kLabDomain),
      "Open the URL on your own machine (Claude Code: press c to copy it). Paste the code with Ctrl+Shift+V "
      "(Cmd+V on macOS), not Ctrl+V: in herdr, Ctrl+V is herdr's own.",
      "Plain ssh + herdr on the server: select text with your terminal's own selection (often Shift+drag), "
      "herdr's copy lands in the workspace's clipboard.",
      "Each person uses their own account; a Claude subscription works only in Claude Code.",
  };
  return advice;
}

// Works in two passes: the first starts the work for each installed kind, the second collects it.
// The tasks refer to `kinds`, `env`, `runner` and `context` instead of copying them, and several
// may use `runner` at the same time.
json agent_kind_rows(const std::vector<AgentKind>& kinds, const Env& env, CommandRunner& runner,
                     const std::optional<IntegrationContext>& context) {
  // A probe may take up to 15 s, so every piece of work that starts an agent's program (its
  // sign-in probe, hermes's configuration queries) gets a thread of its own and they all run at
  // once; the file checks of the other rows are quick and run here. Rows keep manifest order.
  auto signed_in_of = [&](const AgentKind& kind) {
    // Three answers fit in one value: null when the probe cannot tell, else true or false.
    const SignInState state = check_agent_signed_in(env, runner, kind);
    return state == SignInState::kCannotTell ? json(nullptr) : json(state == SignInState::kSignedIn);
  };
  // Reads `context` without a check, so it may be started only when a context was given.
  auto tavrel_of = [&](const AgentKind& kind) {
    return agent_integration_status(env, runner, context->record, kind, context->folder);
  };
  // Starts `work` on a thread when it runs a program and one can be had; else it runs when collected.
  auto start = [](bool runs_program, auto work) {
    // A thread that cannot be had must not cost the row, so the failure falls through to the
    // deferred start. `work` can be passed a second time because the closures given here hold only
    // references, which a move leaves usable.
    if (runs_program) {
      try {
        return start_async_task(std::move(work));
      } catch (const std::system_error&) {
      }
    }
    return start_async_task(std::move(work), std::launch::deferred);
  };
  // A future is filled only when its work was started, and calling get() on an unfilled one is an
  // error. The second pass therefore repeats the conditions of the first: installed, and for
  // `tavrel` also a context.
  struct Pending {
    bool installed = false;
    std::future<json> signed_in;
    std::future<json> tavrel;
  };
  std::vector<Pending> pending;
  pending.reserve(kinds.size());
  // On Windows an agent installed after this process started is on the stored user path only.
  // The stored path is read once for every kind.
  const std::vector<std::filesystem::path> folders = find_on_path(env, runner);
  const std::vector<std::string> extensions = path_extensions(env);
  for (const AgentKind& kind : kinds) {
    Pending row;
    row.installed = search_folders_for(RealFileProbe{}, folders, kind.binary, extensions).has_value();
    if (row.installed) {
      // A kind without a sign-in probe runs no program, so its check is deferred and runs on this
      // thread in the second pass.
      row.signed_in = start(kind.signed_in.has_value(), [&signed_in_of, &kind] { return signed_in_of(kind); });
      if (context) row.tavrel = start(integration_runs_program(kind), [&tavrel_of, &kind] { return tavrel_of(kind); });
    }
    pending.push_back(std::move(row));
  }
  json rows = json::array();
  // pending[i] belongs to kinds[i], since the first pass pushes one entry per kind. Collecting
  // waits for each task in turn, but the threaded ones are already running, so the wait is near
  // the longest probe, not the sum.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const AgentKind& kind = kinds[i];
    Pending& row = pending[i];
    // A null "signed_in" stands for both an agent that is not installed and one whose probe cannot
    // tell; "installed" separates the two.
    json entry = {{"kind", kind.kind},
                  {"name", kind.name},
                  {"binary", kind.binary},
                  {"version", optional_text(kind.version)},
                  {"installed", row.installed},
                  {"signed_in", row.installed ? row.signed_in.get() : json(nullptr)},
                  {"login", shown_command_with_values({"tavrel", "agents", "login"}, {kind.kind})},
                  {"runs", join_texts(kind.login_argv, " ")},
                  {"account", optional_text(kind.account)},
                  {"startable", kind.herdr}};
    // Without a context the key is left out; with one, it is null for an agent that is not
    // installed.
    if (context) entry["tavrel"] = row.installed ? row.tavrel.get() : json(nullptr);
    rows.push_back(std::move(entry));
  }
  return rows;
}

json agents_status_document(const Env& env, CommandRunner& runner, const std::optional<IntegrationContext>& context) {
  return {{"agents", agent_kind_rows(load_agents_manifest(env), env, runner, context)}, {"paste", paste_advice()}};
}

std::string agents_status_text(const json& document) {
  std::string text;
  for (const json& row : document.value("agents", json::array())) {
    const bool installed = member_or(row, "installed", false);
    const json signed_in = row.value("signed_in", json());
    // Anything but a boolean counts as "unknown", which is how the null of an undecided probe is
    // shown.
    std::string state = !installed                ? "not installed"
                        : signed_in.is_boolean()  ? (signed_in.get<bool>() ? "signed in" : "not signed in")
                                                  : "unknown";
    // The padding lines up the columns: "claude" is filled to 9 characters and "not signed in" to
    // 14, and the sign-in command follows after a space.
    std::string line = fmt::format("{:<9} {:<14}", member_or(row, "kind", ""), state);
    // Both false and null get the sign-in command, so an undecided probe still tells the person
    // what to run.
    if (installed && signed_in != json(true)) line += " " + member_or(row, "login", "");
    const json tavrel = row.value("tavrel", json());
    if (tavrel.is_object()) {
      const json connected = tavrel.value("connected", json());
      if (connected.is_boolean()) line += connected.get<bool>() ? " · Tavrel connected" : " · Tavrel not connected";
      const json project = tavrel.value("project", json());
      if (project.is_object()) {
        const json ready = project.value("ready", json());
        const json slug = project.value("slug", json());
        // The slug is shown only for a project that is ready and has one as a string. A "ready"
        // that is neither true nor false adds nothing to the line.
        if (ready == json(true) && slug.is_string()) line += " · project " + slug.get<std::string>();
        else if (ready == json(false)) line += " · no project for this folder";
      }
    }
    text += line + "\n";
  }
  for (const json& advice : document.value("paste", json::array())) text += advice.get<std::string>() + "\n";
  return text;
}

}  // namespace tavrel
