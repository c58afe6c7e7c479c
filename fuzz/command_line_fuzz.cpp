// The command-line parser over the whole command tree: any argument list ends in a parse or a
// usage error (or a help or version request), never in an exception or a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/top_commands/top_commands.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  static const grammar::Command root = cli_command();
  // Arguments are separated by NUL bytes, as in /proc/<pid>/cmdline.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (args.size() > 64) return 0;
  try {
    grammar::Parsed parsed;
    if (auto error = grammar::parse(root, args, parsed)) {
      fuzz::check(!error->message.empty() || error->is_request(), "a usage error says why");
    } else {
      fuzz::check(parsed.command_path.empty() || root.find_subcommand(parsed.command_path[0]),
                  "a parsed command is in the tree");
    }
  } catch (...) {
    fuzz::property_failed("the parser threw");
  }
  return 0;
}
