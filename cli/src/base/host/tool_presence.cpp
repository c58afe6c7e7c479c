/*
 * Decides whether a tool counts as present by resolving its name in the held environment, then
 * rejecting a hit that is only the Store's python placeholder, recognised from the path text
 * alone.
 */
#include "cli/src/base/host/tool_presence.hpp"

#include <string>

#include "cli/src/base/host/program_search.hpp"

namespace tavrel {

bool is_store_python_alias(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string_view folder = std::string_view(text).substr(0, slash);
  std::string_view file = std::string_view(text).substr(slash + 1);
  if (file.ends_with(".exe")) file.remove_suffix(4);
  // The leading slash makes the match start at a whole folder name, so "NotMicrosoft/WindowsApps"
  // fails.
  return folder.ends_with("/microsoft/windowsapps") && (file == "python" || file == "python3");
}

bool ToolPresenceProbe::operator()(std::string_view name) const {
  const auto found = resolve_program(env_, name);
  return found && !is_store_python_alias(found->string());
}

}  // namespace tavrel
