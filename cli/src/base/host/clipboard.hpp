#pragma once
// Copying a text to the person's clipboard through whichever clipboard program this computer
// has: the same list is searched everywhere and what is installed decides.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// A clipboard program found on the search path, with the arguments that make it take its
/// standard input as the clipboard's text.
struct ClipboardProgram {
  std::filesystem::path program;
  std::vector<std::string> args;
};

/// The clipboard programs on the run's PATH, in the order of preference: wl-copy, xclip, xsel,
/// pbcopy, powershell.exe, powershell, clip.exe. Fails "no clipboard program found (...)"
/// (exit 1, next "run the same command without --copy") when none is there.
std::expected<std::vector<ClipboardProgram>, CommandError> find_clipboard_programs(const Env& env);

/// Feeds `text` to each program in turn until one takes it (exit 0), waiting for each without a
/// time limit. Fails "the clipboard program failed (no display session?)" (exit 1, next "run
/// the same command without --copy") when none does.
std::expected<void, CommandError> copy_to_clipboard(CommandRunner& runner, const std::vector<ClipboardProgram>& programs,
                                                    std::string_view text);

}  // namespace tavrel
