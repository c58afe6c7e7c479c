/*
 * Finds a terminal program and starts a command in it as a list of separate words. run_then_launch
 * first runs the words as a check and waits for the answer; an ok leads on to open_in_terminal,
 * which puts the words after those choose_terminal asks for. The two lookups at the top stand
 * apart from this path: one gives the file found, the other a plain yes or no.
 */
#include "desktop/src/ops/terminal.hpp"

#include <chrono>
#include <system_error>

#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {

std::optional<std::filesystem::path> present_program(const Env& env, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::filesystem::path path(name);
  if (path.is_absolute()) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
    return std::nullopt;
  }
  // A relative path with folders in it would be read against the panel's own folder.
  if (path.has_parent_path()) return std::nullopt;
  return resolve_program_no_child(env, name);
}

bool program_on_path(const Env& env, std::string_view name, bool windows) {
  if (name.empty()) return false;
  std::error_code ec;
  const std::filesystem::path path(name);
  if (path.is_absolute()) return std::filesystem::is_regular_file(path, ec);
  const auto search = env.get(path_variable_name(env));
  if (!search) return false;
  for (const std::string& folder : split_search_path(*search, windows)) {
    // An empty entry is skipped: joined with the name it would leave a relative path, read against
    // the current folder.
    if (!folder.empty() && std::filesystem::is_regular_file(std::filesystem::path(folder) / path, ec)) return true;
  }
  return false;
}

std::optional<TerminalChoice> choose_terminal(const Env& env, bool windows) {
  // A TERMINAL that names nothing found is passed over, as if unset.
  if (const auto named = env.get("TERMINAL"); named && !named->empty()) {
    if (auto found = PersonProgram::find(env, *named)) return TerminalChoice{std::move(*found), {"-e"}};
  }
  if (windows) {
    for (const char* name : {"wt.exe", "conhost.exe"}) {
      if (auto found = PersonProgram::find(env, name)) return TerminalChoice{std::move(*found), {}};
    }
    return std::nullopt;
  }
  if (auto found = PersonProgram::find(env, "x-terminal-emulator")) return TerminalChoice{std::move(*found), {"-e"}};
  return std::nullopt;
}

std::expected<void, std::string> open_in_terminal(const Env& env, const std::vector<std::string>& words) {
  const auto terminal = choose_terminal(env);
  if (!terminal) return std::unexpected(std::string("no terminal program found"));
  std::vector<std::string> args = terminal->leading;
  // With "-e" leading, the words `prog a` become `-e prog a`.
  args.insert(args.end(), words.begin(), words.end());
  return start_program(terminal->program, args);
}

std::expected<nlohmann::json, std::string> run_then_launch(const Cli& cli, const Env& env,
                                                           const std::vector<std::string>& words) {
  const auto run = run_cli(cli, words, std::nullopt, std::chrono::seconds(120), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  if (!run->ok) {
    // `value` throws on anything but an object, hence the test before it; a missing code reads as
    // null and so is not busy.
    const bool busy = run->data.is_object() && run->data.value("code", nlohmann::json()) == "worktree_busy";
    return nlohmann::json{{"opened", false}, {"busy", busy}};
  }
  // The words are those just checked, so a refusal shows up before any window opens.
  std::vector<std::string> launch = {cli.path.string()};
  launch.insert(launch.end(), words.begin(), words.end());
  launch.push_back("--launch");
  if (auto opened = open_in_terminal(env, launch); !opened) return std::unexpected(opened.error());
  return nlohmann::json{{"opened", true}};
}

}  // namespace tavrel::desktop
