/*
 * Turns restart reason ids into text for the user in three layers: ids become phrases, the phrases
 * become one list, and the list goes into a sentence.
 */
#include "cli/src/services/hypervisor/restart_watch.hpp"

#include "cli/src/base/text/words.hpp"

namespace tavrel {

std::vector<std::string> describe_restart_reasons(const std::vector<std::string>& reasons) {
  std::vector<std::string> words;
  for (const auto& id : reasons) {
    if (id == "windows_update") words.emplace_back("Windows Update");
    else if (id == "servicing") words.emplace_back("a Windows component's update");
    else if (id == "file_rename") words.emplace_back("an installation that replaces files at the restart");
    else words.push_back(id);
  }
  return words;
}

std::string join_restart_reasons(const std::vector<std::string>& reasons) {
  return join_texts(describe_restart_reasons(reasons), ", ");
}

// For "servicing" and "file_rename" the brackets hold "a Windows component's update, an
// installation that replaces files at the restart".
std::string describe_pending_host_restart(const std::vector<std::string>& reasons) {
  return "a restart of this PC is pending (" + join_restart_reasons(reasons) + ")";
}

}  // namespace tavrel
