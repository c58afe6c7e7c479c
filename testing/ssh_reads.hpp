#pragma once
// What ssh itself makes of its settings, for tests that hand it a path.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/local_runner.hpp"

namespace tavrel::testing {

/// The value ssh will use for `setting` (lower case) when started with `options` for `host`:
/// its "-G" prints each setting as it will use it, its "%x" and "${NAME}" filled. A refusal or a
/// missing setting comes back as a text no path is ("<ssh refused: …>", "<no …>").
inline std::string ssh_reads(LocalRunner& runner, const std::vector<std::string>& options, std::string_view host,
                             std::string_view setting) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-T", "-G", std::string(host)});
  const auto run = runner.run_program("ssh", args);
  if (!run || !run->success) return "<ssh refused: " + (run ? run->stderr_text : std::string("no run")) + ">";
  const std::string prefix = std::string(setting) + " ";
  for (std::size_t at = 0; at < run->stdout_text.size();) {
    const std::size_t end = std::min(run->stdout_text.find('\n', at), run->stdout_text.size());
    const std::string line = run->stdout_text.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    at = end + 1;
  }
  return "<no " + std::string(setting) + ">";
}

}  // namespace tavrel::testing
