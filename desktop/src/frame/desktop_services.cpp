/*
 * Keeps the process-wide count of clipboard clearings still due, and turns a chooser's printed
 * lines into a list of distinct, trimmed paths.
 */
#include "desktop/src/frame/desktop_services.hpp"

#include <algorithm>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {

std::atomic<int>& pending_clipboard_clears() {
  static std::atomic<int> count{0};
  return count;
}

std::vector<std::string> backup_paths_from_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<std::string> paths;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim_unicode_space(rest.substr(0, end));
    // Without a final newline `end` is npos: the line above took all that was left, and an empty
    // `rest` ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || std::find(paths.begin(), paths.end(), line) != paths.end()) continue;
    paths.emplace_back(line);
  }
  return paths;
}

}  // namespace tavrel::desktop
