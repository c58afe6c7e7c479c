#include "cli/src/app/run.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cli/src/app/routes.hpp"
#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/top_commands/top_commands.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kUsageHint = "tavrel --help, or tavrel describe --json";

bool is_help_word(std::string_view w) { return w == "help" || w == "-h" || w == "--help"; }

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}


// A usage error: the grammar's text, trimmed, as a failure record with exit code 2.
int report_usage_error(const grammar::ParseError& error, bool raw_json, RunHost& host, Writer& out,
                       Writer& err) {
  switch (error.kind) {
    case grammar::ErrorKind::kDisplayHelp:
      out.write(error.rendered);
      out.flush();
      return 0;
    case grammar::ErrorKind::kDisplayVersion:
      if (raw_json) {
        Output output(out, err, true);
        return output.emit_result(version_record(), "");
      }
      out.write(error.rendered);
      out.flush();
      return 0;
    default:
      break;
  }
  Output output(out, err, raw_json);
  output.set_failure_capture(host.failure_capture);
  output.set_terminal_columns(current_input().terminal_columns);
  // A number outside its option's range is refused in that option's sentence alone.
  if (error.plain) return report_failure(output, new_command_error(exit_code::kUsage, error.message));
  // The failure record adds its own "error: " in human form; the grammar's text starts with one.
  std::string_view message = trim(error.rendered);
  if (message.starts_with("error: ")) message.remove_prefix(7);
  auto failure = with_next_hint(new_command_error(exit_code::kUsage, std::string(trim(message))),
                                std::string(kUsageHint));
  return report_failure(output, failure);
}

bool runs_without_config_dir(std::string_view word, const grammar::Matches& m) {
  if (word == "pack" || word == "check-packages") return true;
  if (word == "dev") {
    // `dev --doctor` and `dev --status` only read local state.
    if (m.flag("doctor") || m.flag("status")) return true;
    for (const auto& w : m.values(grammar::kPlaceholderWords))
      if (w == "--doctor" || w == "--status") return true;
  }
  return false;
}

}  // namespace

GroupedHelp grouped_help_request(std::span<const std::string> args) {
  std::vector<std::string_view> rest;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] != "--json") rest.push_back(args[i]);
  if (rest.size() == 1 && is_help_word(rest[0])) return GroupedHelp::kShort;
  if (rest.size() == 2 && is_help_word(rest[0]) && rest[1] == "--all") return GroupedHelp::kFull;
  return GroupedHelp::kNone;
}

// The tree a run's words parse against. The first word that is not an option names the command
// (the root's only options are flags); a bare `tavrel` runs `work targets`.
grammar::Command run_tree(std::span<const std::string> args) {
  std::string_view word = "work";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") return cli_command();
    if (!args[i].starts_with('-')) {
      word = args[i];
      break;
    }
  }
  if (word == "help") return cli_command();
  grammar::Command root = cli_command_for(word);
  if (root.find_subcommand(word) == nullptr) return cli_command();
  return root;
}

std::string render_grouped_help(bool full) {
  const grammar::Command root = cli_command();
  auto about_of = [&](std::string_view word) -> std::string {
    const grammar::Command* cmd = root.find_subcommand(word);
    if (cmd == nullptr) return {};
    std::string_view about = cmd->about;
    return std::string(about.substr(0, about.find('\n')));
  };

  const std::vector<HelpGroupView> groups = help_group_views();
  std::size_t width = 5;
  for (const auto& group : groups) {
    if (!full && !group.in_short) continue;
    for (auto name : group.commands) width = std::max(width, name.size());
  }

  std::string text(root.about);
  text += "\nRun tavrel to list local worktrees, agents and VMs. Use tavrel connect for a remote "
          "workspace.\n\n";
  text += std::string(trim(grammar::render_usage(root, {})));
  text += "\n\n";
  for (const auto& group : groups) {
    if (!full && !group.in_short) continue;
    text += std::string(group.title) + ":\n";
    for (auto name : group.commands) {
      std::string line = "  " + std::string(name);
      line.append(width - name.size(), ' ');
      line += "  " + about_of(name);
      text += line + "\n";
    }
    text += "\n";
  }
  std::string options = grammar::render_options(root, {}, false);
  while (!options.empty() && (options.back() == '\n' || options.back() == ' ')) options.pop_back();
  text += "Options:\n" + options + "\n\n";
  if (!full) text += "More commands (admin, lab, automation): tavrel help --all\n";
  text += "Exit codes and every command's schema: tavrel describe --json. Agents: "
          "portal/cli/AGENTS.md.\n";
  return text;
}

namespace {

int run_in_scope(std::span<const std::string> args, RunHost& host, Writer& out, Writer& err);

}  // namespace

int run(std::span<const std::string> args, RunHost& host, Writer& out, Writer& err) {
  if (host.input == nullptr) return run_in_scope(args, host, out, err);
  InputScope input(*host.input);
  return run_in_scope(args, host, out, err);
}

namespace {

int run_in_scope(std::span<const std::string> args, RunHost& host, Writer& out, Writer& err) {
  // 1. JSON decision on the raw words, so that even a line that does not parse answers in JSON.
  const bool raw_json = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--json"; });

  // 2. Grouped help, before the grammar sees the arguments.
  if (auto help = grouped_help_request(args); help != GroupedHelp::kNone) {
    out.write(render_grouped_help(help == GroupedHelp::kFull));
    out.flush();
    return 0;
  }

  // 3. Parse against the command tree: only the named command's own part of it is built, unless
  // the words name none of the commands (or `help`), when the whole tree answers.
  const grammar::Command root = run_tree(args);
  grammar::Parsed parsed;
  std::span<const std::string> words = args.empty() ? args : args.subspan(1);
  if (auto error = grammar::parse(root, words, parsed)) {
    return report_usage_error(*error, raw_json, host, out, err);
  }

  // 4. The run's output context.
  Output output(out, err, raw_json || parsed.matches.flag("json"));
  output.set_failure_capture(host.failure_capture);
  output.set_terminal_columns(current_input().terminal_columns);

  // 5. A bare `tavrel` lists what this machine offers: `work targets`, parsed like the words
  // themselves so that the handler sees the same matches either way.
  if (!parsed.matches.subcommand_name()) {
    std::vector<std::string> default_words{"work", "targets"};
    if (output.is_json()) default_words.push_back("--json");
    grammar::Parsed defaulted;
    if (auto error = grammar::parse(root, default_words, defaulted))
      throw std::logic_error("internal error: `work targets` does not parse");
    parsed = std::move(defaulted);
  }
  std::string_view word = *parsed.matches.subcommand_name();
  const grammar::Matches* command_matches = parsed.matches.subcommand();

  // 6. The configuration folder, resolved once for every handler.
  std::filesystem::path folder;
  if (auto dir = config_dir(host.env)) {
    folder = *dir;
  } else if (!runs_without_config_dir(word, *command_matches)) {
    return report_failure(output, new_command_error(exit_code::kUnexpected,
                                                    "no configuration directory: set HOME or "
                                                    "TAVREL_CONFIG_DIR"));
  }

  // 7. Route, and 8. turn the outcome into the exit code.
  // A nested run (an MCP tool call) reads nothing of this run's input and sees no terminal.
  const NestedRun nested = [&host](std::span<const std::string> nested_args, Writer& nested_out, Writer& nested_err) {
    if (host.record_nested_command) host.record_nested_command(nested_args);
    std::istringstream nothing;
    const RunInput empty{&nothing, false, false, false, true};
    RunHost inner = host;
    inner.input = &empty;
    return run(nested_args, inner, nested_out, nested_err);
  };
  RunContext ctx{output, host.env, folder, host.services, &nested};
  // A refusal for want of --yes names this very line again (`confirmed_command`).
  const CommandLineScope command_line(words, &root);
  Outcome outcome = [&]() -> Outcome {
    try {
      return route_command(CommandCall{word, *command_matches}, ctx);
    } catch (const ProgramModuleError& e) {
      return std::unexpected(new_command_error(exit_code::kUnexpected, e.what()));
    }
  }();
  if (outcome) return *outcome;
  return report_failure(output, outcome.error());
}

}  // namespace

}  // namespace tavrel
