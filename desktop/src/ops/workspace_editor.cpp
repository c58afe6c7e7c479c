#include "desktop/src/ops/workspace_editor.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/ops/terminal.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// A remote's name as the editor reads it: a kind, then optionally "+" and its host ("ssh-remote+ws1",
// "ssh-remote+coder@ws1.lab"), each a plain name. The remote extension hands the host to ssh, which
// would read one that begins with "-" as an option of its own (a proxy command runs here).
bool is_remote_name(std::string_view text) {
  const std::size_t plus = text.find('+');
  if (plus == std::string_view::npos) return is_plain_name(text);
  return is_plain_name(text.substr(0, plus)) && is_plain_name(text.substr(plus + 1));
}

// A folder or file on a remote: "vscode-remote://", the remote's name, then its path.
bool is_remote_uri(std::string_view text) {
  constexpr std::string_view kScheme = "vscode-remote://";
  if (!text.starts_with(kScheme)) return false;
  text.remove_prefix(kScheme.size());
  return is_remote_name(text.substr(0, text.find('/')));
}

// A path the editor opens: absolute, with no backslash, and never "//host", another computer's
// share, which Windows would sign in to.
bool is_shown_path(std::string_view text) {
  return text.starts_with('/') && !text.starts_with("//") && text.find('\\') == std::string_view::npos;
}

// Why the editor's arguments are refused; none when every word is one the editor may take: a flag
// that chooses the window, `--remote` with a remote's name, `--folder-uri` or `--file-uri` with a
// folder or file on a remote, or a path. Every other option (`--install-extension`) and every
// other value is refused.
std::optional<std::string> refused_editor_option(const std::vector<std::string>& words) {
  static constexpr std::string_view kFlags[] = {"-n", "--new-window", "-r", "--reuse-window"};
  const auto refused = [](std::string_view word) {
    return "the portal's editor command gives the editor " + tavrel::quoted(word) + ", which is not passed on";
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (std::ranges::find(kFlags, word) != std::end(kFlags)) continue;
    const bool remote = word == "--remote";
    const bool uri = word == "--folder-uri" || word == "--file-uri";
    if ((remote || uri) && i + 1 < words.size() && !words[i + 1].starts_with('-')) {
      const std::string& value = words[++i];
      if (remote ? !is_remote_name(value) : !is_remote_uri(value)) return refused(value);
      continue;
    }
    if (word.starts_with('-')) {
      return "the portal's editor command gives the editor the option " + word + ", which is not passed on";
    }
    if (!is_shown_path(word)) return refused(word);
  }
  return std::nullopt;
}

// The first workspace named so, by its name or its id.
const json* find_workspace(const json& data, std::string_view name) {
  const auto list = read_list(records::member_or_null(data, "workspaces"), Members::objects());
  if (!list) return nullptr;
  for (const json& ws : *list) {
    for (const char* key : {"name", "id"}) {
      const auto it = ws.find(key);
      if (it != ws.end() && it->is_string() && it->get_ref<const std::string&>() == name) return &ws;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<PersonProgram> find_workspace_editor(const Env& env, std::string_view how) {
  for (const WorkspaceEditor& editor : kWorkspaceEditors) {
    if (editor.how == how) return PersonProgram::find(env, editor.program);
  }
  return std::nullopt;
}

std::expected<json, std::string> open_workspace_editor(const Cli& cli, const Env& env, std::string_view name,
                                                       std::string_view how, const TerminalOpener& terminal,
                                                       const ProgramStarter& start) {
  auto checked = check_name_arg(name);
  if (!checked) return std::unexpected(checked.error());
  if (how == "terminal") {
    // The terminal's own interactive connect does the whole work.
    if (auto opened = terminal({cli.path.string(), "connect", "--workspace", *checked}); !opened)
      return std::unexpected(opened.error());
    return json{{"opened", "terminal"}};
  }
  const WorkspaceEditor* editor = nullptr;
  for (const WorkspaceEditor& e : kWorkspaceEditors)
    if (e.how == how) editor = &e;
  if (editor == nullptr) return std::unexpected("cannot open in " + std::string(how));

  const auto prepared = run_cli(cli, {"connect", "--workspace", *checked, "--no-connect"}, std::nullopt,
                                std::chrono::seconds(900), {});
  if (!prepared) return std::unexpected(describe_cli_error(prepared.error()));
  if (!prepared->ok) return std::unexpected(cli_error_text(*prepared));
  auto list = run_cli_json(cli, {"ws", "list"});
  if (!list) return std::unexpected(list.error());
  const json* ws = find_workspace(*list, *checked);
  const json* access = ws != nullptr && ws->contains("access") ? &(*ws)["access"] : nullptr;
  const json* command = access != nullptr && access->is_object() && access->contains("vscode") ? &(*access)["vscode"] : nullptr;
  if (command == nullptr || !command->is_string())
    return std::unexpected(std::string("the portal gave no editor command for this workspace"));
  std::vector<std::string> words = words_of(command->get_ref<const std::string&>());
  if (words.empty() || words.front() != "code")
    return std::unexpected(std::string("the portal's editor command is not `code \u2026`"));
  words.erase(words.begin());
  // The portal's words go to the person's own editor: only the options that say what to open
  // there, never one that installs or runs something of its own (`--install-extension`).
  if (auto refused = refused_editor_option(words)) return std::unexpected(*refused);
  // The chosen editor's own program, not the portal's word.
  const auto program = find_workspace_editor(env, editor->how);
  if (!program) return std::unexpected(std::string(editor->program) + " could not be started: it is not on the search path");
  if (auto started = start(*program, words); !started) return std::unexpected(started.error());
  return json{{"opened", std::string(how)}};
}

}  // namespace tavrel::desktop
