#pragma once
// The command line of `login`: its options and their conversion into `LoginArgs`.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

/// The arguments of `login`.
struct LoginArgs {
  std::optional<std::string> portal;
  bool accept_new_ca = false;
  bool start = false;
  std::optional<std::string> wait;
  std::optional<std::uint64_t> timeout;
};

/// Adds the options of `login` to its command (`--start` conflicts with `--wait`, `--timeout`
/// needs `--wait`; the parser turns a breach into a usage error).
void add_login_grammar(grammar::Command& login);

/// The arguments from the parsed `login` matches.
LoginArgs login_args_from(const grammar::Matches& matches);

}  // namespace tavrel
