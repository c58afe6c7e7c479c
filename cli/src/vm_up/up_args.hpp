#pragma once
// The arguments of `vm up` and their place in the command tree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/src/grammar/command.hpp"
#include "cli/src/output/command_error.hpp"

namespace tavrel {

/// `vm up`'s options.
struct VmUpArgs {
  std::optional<std::string> renew_fleet;
  std::string windows = "ws2025-core";
  std::optional<std::string> name;
  std::optional<std::uint64_t> memory;
  std::optional<std::uint32_t> cpus;
};

/// Adds the options of `vm up` to a command.
void add_vm_up_args(grammar::Command& up);
/// The options back from the matches; a `--cpus` beyond 32 bits and a `--memory` above
/// kMaxVmMemoryGib are usage errors (exit 2).
std::expected<VmUpArgs, CommandError> parse_vm_up_args(const grammar::Matches& matches);

}  // namespace tavrel
