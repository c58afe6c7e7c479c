/*
 * Turns a chooser's printed text into paths. One walk over the lines serves both readers: the
 * folder reader stops it at the first line it is given, the files reader lets it run to the end.
 */
#include "desktop/src/frame/picker_output.hpp"

#include <algorithm>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {
namespace {

// Calls `take` with each line of the decoded output, trimmed and not empty, until it says stop.
template <class Take>
void each_printed_line(std::string_view output, Take take) {
  // The lines given to `take` are views into this local string, so a caller must copy what it
  // keeps.
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_unicode_space(rest.substr(0, end));
    if (!line.empty() && !take(line)) return;
    // Without this return, npos + 1 would wrap to 0 and the last line would be read forever.
    if (end == std::string_view::npos) return;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> powershell_chooser_args(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-STA", "-Command", std::string(script)};
}

std::vector<std::string> picked_paths(std::string_view output) {
  std::vector<std::string> paths;
  each_printed_line(output, [&](std::string_view line) {
    // The comparison is exact, so paths that differ only in letter case both stay.
    if (std::find(paths.begin(), paths.end(), line) == paths.end()) paths.emplace_back(line);
    return true;
  });
  return paths;
}

std::optional<std::string> picked_folder(std::string_view output) {
  std::optional<std::string> folder;
  each_printed_line(output, [&](std::string_view line) {
    folder.emplace(line);
    return false;
  });
  return folder;
}

}  // namespace tavrel::desktop
