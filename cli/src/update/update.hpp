#pragma once
// `tavrel update`: refreshes a tavrel binary (the running one, or `--bin`) from the portal's
// signed CLI downloads. Only bytes a signed `SHA256SUMS` vouches for are installed; a receipt
// beside the binary keeps the release installed and the newest one ever admitted, so an older
// release or another build of the same source needs an explicit reason. `--check` only
// reports; `--pin` and `--unpin` protect a local build.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/release/update_entry.hpp"
#include "cli/src/update/promotion.hpp"
#include "cli/src/update/promotion_fs.hpp"

namespace tavrel {

class CommandRunner;
class HttpClientFactory;
class Output;

/// What one run works with besides its arguments.
struct UpdateWorld {
  const Env& env;
  const std::filesystem::path& config_dir;
  HttpClientFactory& http;
  PromotionFs& fs;
  /// The running program's path as read when the program started; none when it could not be.
  std::optional<std::filesystem::path> running;
  /// Seconds since 1970.
  std::function<std::int64_t()> now;
};

/// Runs the update: on success exactly one result record has been printed.
std::expected<void, CommandError> run_update(const UpdateArgs& args, Output& out, UpdateWorld& world);

/// Puts `bytes` in place of the binary `bin` as one update of it: B's kind checked before any
/// write (exit 8 for a link, a folder or a pipe), then its promotion lock taken without waiting
/// ("another update is running for <B>", exit 7, while another run holds it), then the swap.
/// For the binaries no receipt describes (the desktop application's stand-alone file).
std::expected<void, CommandError> replace_binary_alone(PromotionFs& fs, const std::filesystem::path& bin,
                                                       std::string_view bytes);

/// The entry other commands call (setup's anchoring, components): `run_update` on the disk.
UpdateEntry make_update_entry(const Env& env, const std::filesystem::path& config_dir, HttpClientFactory& http);

/// What `tavrel update` settles before the update itself, in this order: the user's Path made to
/// reach the desktop application's copy of this program (each change said as a warning); the
/// binary to refresh (`--bin`, else the desktop application's copy when `self` is the stand-alone
/// one, else `self`); and whether that binary is the desktop application's own copy.
UpdateArgs prepare_update_args(UpdateArgs args, Output& out, const Env& env, CommandRunner& runner,
                               const std::optional<std::filesystem::path>& self, bool windows);

/// The command's options.
void add_update_grammar(grammar::Command& update);

/// The `update` handler.
Outcome run_update_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
