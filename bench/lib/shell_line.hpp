#pragma once
// A pipeline that only a shell can run (`curl ... | python3`, `tar ... | ssh ...`): its script
// is fixed text, and every path or value it uses reaches it as a positional parameter ("$1",
// "$2", ...), never joined into the line, so that a folder whose name holds a space or a quote
// stays one word.

#include <string>
#include <vector>

namespace tavrel::bench {

/// The arguments of /bin/sh that run `script` with `values` as "$1", "$2", ...
inline std::vector<std::string> shell_line(const std::string& script, const std::vector<std::string>& values) {
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), values.begin(), values.end());
  return args;
}

/// The same with the shell first, for run_quiet.
inline std::vector<std::string> shell_command(const std::string& script, const std::vector<std::string>& values) {
  std::vector<std::string> args = shell_line(script, values);
  args.insert(args.begin(), "/bin/sh");
  return args;
}

}  // namespace tavrel::bench
