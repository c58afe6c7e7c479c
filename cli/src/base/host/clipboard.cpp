// The clipboard programs and the copy through them.

#include "cli/src/base/host/clipboard.hpp"

#include <array>
#include <utility>

#include "cli/src/base/host/program_search.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kNoClipboardHint = "run the same command without --copy";

// PowerShell reads its standard input as the console's code page unless told otherwise.
std::vector<std::string> powershell_args() {
  // ReadToEnd hands Set-Clipboard the whole text as one string, line breaks included, and standard
  // input spares it any command-line quoting. -NoProfile keeps the person's profile scripts from
  // running first.
  return {"-NoProfile", "-Command",
          "[Console]::InputEncoding=[Text.Encoding]::UTF8; Set-Clipboard -Value ([Console]::In.ReadToEnd())"};
}

}  // namespace

std::expected<std::vector<ClipboardProgram>, CommandError> find_clipboard_programs(const Env& env) {
  // Row order is the order of trial. xclip and xsel need their arguments because by default they
  // use the primary selection, not the clipboard.
  const std::array<std::pair<std::string_view, std::vector<std::string>>, 7> table{{
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"-b"}},
      {"pbcopy", {}},
      {"powershell.exe", powershell_args()},
      {"powershell", powershell_args()},
      {"clip.exe", {}},
  }};
  // An unset PATH counts as an empty one: the search is skipped and the empty list fails below.
  const std::string path(env.get("PATH").value_or(""));
  std::vector<ClipboardProgram> found;
  if (!path.empty()) {
    for (const auto& [name, args] : table) {
      if (auto hit = find_helper_program(path, name, args)) found.push_back({std::move(hit->first), std::move(hit->second)});
    }
  }
  if (found.empty()) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnexpected,
                          "no clipboard program found (wl-copy, xclip, xsel, pbcopy, PowerShell or clip.exe)"),
        std::string(kNoClipboardHint)));
  }
  return found;
}

std::expected<void, CommandError> copy_to_clipboard(CommandRunner& runner, const std::vector<ClipboardProgram>& programs,
                                                    std::string_view text) {
  // Being installed does not mean a program works here, such as wl-copy without a Wayland session,
  // so a failed start or a non-zero exit moves on to the next. The first success returns, leaving
  // later programs unrun.
  for (const ClipboardProgram& program : programs) {
    RunRequest request;
    request.program = program.program.string();
    request.args = program.args;
    request.stdin_bytes = std::string(text);
    request.time_limit = kNoTimeLimit;
    // Programs such as xclip leave a process behind to serve the selection; if it held an output
    // pipe, the run would wait on it, here without a time limit.
    request.discard_stderr = true;
    request.discard_stdout = true;
    const auto ran = runner.run(request);
    if (ran && ran->success) return {};
  }
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kUnexpected, "the clipboard program failed (no display session?)"),
      std::string(kNoClipboardHint)));
}

}  // namespace tavrel
