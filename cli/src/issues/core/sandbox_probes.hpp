#pragma once
// A probe script for the tests that run inside a real agent sandbox: each probe is a shell line
// named by what it tries, with the answer it must give ("record written no"); the script prints
// each name with "yes" when its line succeeded and "no" when it failed, so the expected text is
// the probes' names one per line.

#include <string>
#include <utility>
#include <vector>

namespace tavrel::testing {

struct SandboxProbes {
  std::string script;    // the shell lines, without the interpreter line
  std::string expected;  // what the script prints when every probe gives its answer
};

// The shell line of one probe: prints `name` with "yes" when `command` succeeds, else "no".
inline std::string sandbox_probe_line(const std::string& name, const std::string& command) {
  return "if (" + command + ") >/dev/null 2>&1; then echo '" + name + " yes'; else echo '" + name + " no'; fi\n";
}

// The search path of a sandboxed run's tab: the "PATH=" entry of the tab's environment.
inline std::string tab_path(const std::vector<std::string>& tab) {
  for (const std::string& entry : tab)
    if (entry.starts_with("PATH=")) return entry.substr(5);
  return "";
}

inline SandboxProbes sandbox_probes(const std::vector<std::pair<std::string, std::string>>& probes) {
  SandboxProbes out;
  for (const auto& [what, command] : probes) {
    out.script += sandbox_probe_line(what.substr(0, what.rfind(' ')), command);
    out.expected += what + "\n";
  }
  return out;
}

}  // namespace tavrel::testing
