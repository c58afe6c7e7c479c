#include "cli/src/agents/status.hpp"

#include <fmt/format.h>

#include <future>
#include <system_error>

#include "cli/src/agents/signed_in.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

using nlohmann::json;

namespace {

// The lab's internal domain as people's SSH destinations name it.
constexpr std::string_view kLabDomain = "lab.internal";

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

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

json agent_kind_rows(const std::vector<AgentKind>& kinds, const Env& env, CommandRunner& runner,
                     const std::optional<IntegrationContext>& context) {
  // Each row waits for its agent's programs (up to 15 s for a probe): the rows are worked out
  // side by side and kept in manifest order.
  auto row_of = [&](const AgentKind& kind) {
    const bool installed = resolve_program(env, kind.binary).has_value();
    json signed_in = nullptr;
    if (installed) {
      const SignInState state = check_agent_signed_in(env, runner, kind);
      if (state != SignInState::kCannotTell) signed_in = state == SignInState::kSignedIn;
    }
    json row = {{"kind", kind.kind},
                {"name", kind.name},
                {"binary", kind.binary},
                {"version", optional_text(kind.version)},
                {"installed", installed},
                {"signed_in", signed_in},
                {"login", "tavrel agents login " + kind.kind},
                {"runs", join_texts(kind.login_argv, " ")},
                {"account", optional_text(kind.account)},
                {"startable", kind.herdr}};
    if (context)
      row["tavrel"] = installed ? agent_integration_status(env, runner, context->record, kind, context->folder)
                                : json(nullptr);
    return row;
  };
  std::vector<std::future<json>> pending;
  for (const AgentKind& kind : kinds) {
    try {
      pending.push_back(std::async(std::launch::async, row_of, std::cref(kind)));
    } catch (const std::system_error&) {
      // No thread to spare: this row is worked out when it is collected.
      pending.push_back(std::async(std::launch::deferred, row_of, std::cref(kind)));
    }
  }
  json rows = json::array();
  for (auto& row : pending) rows.push_back(row.get());
  return rows;
}

json agents_status_document(const Env& env, CommandRunner& runner, const std::optional<IntegrationContext>& context) {
  return {{"agents", agent_kind_rows(load_agents_manifest(env), env, runner, context)}, {"paste", paste_advice()}};
}

std::string agents_status_text(const json& document) {
  std::string text;
  for (const json& row : document.value("agents", json::array())) {
    const bool installed = row.value("installed", false);
    const json signed_in = row.value("signed_in", json());
    std::string state = !installed                ? "not installed"
                        : signed_in.is_boolean()  ? (signed_in.get<bool>() ? "signed in" : "not signed in")
                                                  : "unknown";
    std::string line = fmt::format("{:<9} {:<14}", row.value("kind", ""), state);
    if (installed && signed_in != json(true)) line += " " + row.value("login", "");
    const json tavrel = row.value("tavrel", json());
    if (tavrel.is_object()) {
      const json connected = tavrel.value("connected", json());
      if (connected.is_boolean()) line += connected.get<bool>() ? " · Tavrel connected" : " · Tavrel not connected";
      const json project = tavrel.value("project", json());
      if (project.is_object()) {
        const json ready = project.value("ready", json());
        const json slug = project.value("slug", json());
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
