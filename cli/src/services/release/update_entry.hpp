#pragma once
// What other commands hand to the self-update: its arguments and the entry that runs it. Setup's
// anchoring asks it to anchor the installed program; the update itself plugs in here.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class Output;

/// The update's arguments.
struct UpdateArgs {
  bool check = false;
  std::optional<std::filesystem::path> bin;
  std::optional<std::string> from;
  std::optional<std::filesystem::path> pubkey;
  std::optional<std::string> pin;
  bool unpin = false;
  bool force = false;
  std::optional<std::string> bootstrap_reason;
  std::optional<std::string> bootstrap_asset_sha256;
  std::optional<std::string> bootstrap_source_sha;
  std::optional<std::string> rollback_reason;
  std::optional<std::string> rebuild_reason;
  /// The desktop installer's adoption of a binary it put in place (its text names it).
  std::optional<std::string> adopt_with_app;
  /// Verify the published release and write the receipt for the binary in place, replacing nothing.
  bool anchor_only = false;
};

/// Runs the self-update with `args`, its lines going to the given output.
using UpdateEntry = std::function<std::expected<void, CommandError>(const UpdateArgs& args, Output& out)>;

}  // namespace tavrel
