/*
 * Connects the `update` command line to run_update. The grammar declares the options and which of
 * them exclude each other, and run_update_command copies the matches into UpdateArgs by the same
 * ids. It then lets prepare_update_args settle which binary is meant and runs the entry from
 * make_update_entry, which gathers the environment, network, disk and clock into an UpdateWorld.
 * Preparation has to come first, because it can change the binary to be refreshed.
 */
#include "cli/src/update/update.hpp"

#include <string>
#include <vector>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/services/release/desktop_app.hpp"
#include "cli/src/services/release/user_path.hpp"
#include "cli/src/update/promotion.hpp"

namespace tavrel {
namespace {

using grammar::Arg;

// Ids, not option spellings: they must equal the first argument of the matching Arg::option calls,
// since the conflict lists are built from them.
const std::vector<std::string> kReasons = {"bootstrap_reason", "rollback_reason", "rebuild_reason"};

// Takes the first list by value, so the append works on a copy and kReasons stays as it is.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Makes the three reasons exclude one another without an option conflicting with itself: for
// "rollback_reason" the result is bootstrap_reason and rebuild_reason.
std::vector<std::string> reasons_except(const std::string& own) {
  std::vector<std::string> others;
  for (const auto& id : kReasons)
    if (id != own) others.push_back(id);
  return others;
}

// Read once, when the program starts: after a swap the system's own link to it names a
// deleted file.
const std::optional<std::filesystem::path>& startup_executable() {
  // The static is filled on the first call and keeps that answer, an empty one included. In
  // run_update_command that call happens while the arguments are prepared, before run_update
  // starts.
  static const std::optional<std::filesystem::path> path = running_executable();
  return path;
}

}  // namespace

void add_update_grammar(grammar::Command& update) {
  // A new option also has to be read in run_update_command under the same id. The two bootstrap
  // evidence options declare no conflicts here; that they need a bootstrap reason is checked by
  // parse_bootstrap_evidence. `--check` and `--force` may be given together.
  update.with_arg(Arg::flag("check", "check", "Only report whether a newer build is published; change nothing")
                      .with_conflicts(joined({"pin", "unpin"}, kReasons)))
      .with_arg(Arg::option("bin", "bin", "BIN", "The binary to refresh (default: the running one)"))
      .with_arg(Arg::option("from", "from", "FROM",
                            "Where the CLI is published: the portal's `/cli` base (default: the logged-in portal's)"))
      .with_arg(Arg::option("pubkey", "pubkey", "PUBKEY",
                            "The signing key (PEM) to verify with, instead of the one pinned at login"))
      .with_arg(Arg::option("pin", "pin", "REASON",
                            "Protect this binary (a local test build) from `tavrel update`: writes `<bin>.pin` with "
                            "this reason")
                    .with_hyphen_values()
                    .with_conflicts(joined({"unpin", "check", "force"}, kReasons)))
      .with_arg(Arg::flag("unpin", "unpin", "Remove `<bin>.pin`, so the signed build replaces the binary again")
                    .with_conflicts(joined({"pin", "check", "force"}, kReasons)))
      .with_arg(Arg::flag("force", "force", "Replace the binary even though it is pinned").with_conflicts({"pin", "unpin"}))
      .with_arg(Arg::option("bootstrap_reason", "bootstrap-reason", "REASON",
                            "Explicitly adopt an existing or legacy binary without a monotonic receipt; the reason is "
                            "kept in the receipt")
                    .with_conflicts(joined({"check", "pin", "unpin"}, reasons_except("bootstrap_reason"))))
      .with_arg(Arg::option("bootstrap_asset_sha256", "bootstrap-asset-sha256", "SHA256",
                            "With --bootstrap-reason: the reviewed asset SHA-256; any other signed release is refused"))
      .with_arg(Arg::option("bootstrap_source_sha", "bootstrap-source-sha", "SHA",
                            "With --bootstrap-reason: the reviewed full source commit of a release with source metadata"))
      .with_arg(Arg::option("rollback_reason", "rollback-reason", "REASON",
                            "Explicitly install a signed release that is not descended from the recorded high-water "
                            "source")
                    .with_conflicts(joined({"check", "pin", "unpin"}, reasons_except("rollback_reason"))))
      .with_arg(Arg::option("rebuild_reason", "rebuild-reason", "REASON",
                            "Explicitly accept a different rebuild of the same source commit")
                    .with_conflicts(joined({"check", "pin", "unpin"}, reasons_except("rebuild_reason"))));
}

// The returned entry holds references to all three parameters, so they must outlive every call of
// it. The world is built anew on each call.
UpdateEntry make_update_entry(const Env& env, const std::filesystem::path& config_dir, HttpClientFactory& http) {
  return [&env, &config_dir, &http](const UpdateArgs& args, Output& out) {
    UpdateWorld world{env, config_dir, http, disk_promotion_fs(), startup_executable(), unix_now};
    return run_update(args, out, world);
  };
}

// Works out the binary and the desktop application that belongs to it before the update runs. The
// path step comes before the test of `self`, so it happens even when the running program could not
// be located, and its problems are only warnings that do not stop the update.
UpdateArgs prepare_update_args(UpdateArgs args, Output& out, const Env& env, CommandRunner& runner,
                               const std::optional<std::filesystem::path>& self, bool windows) {
  // Whatever the update goes on to do, even only a check, a stand-alone copy stops hiding the
  // desktop application's.
  for (const std::string& text : add_cli_to_user_path(env, runner, windows)) out.emit_warning(text);
  // Without the running program's path there is nothing to compare with the desktop copy, so `bin`
  // keeps what the user gave and no application is looked up.
  if (!self) return args;
  // Run from the stand-alone copy, the update refreshes the desktop application's, the one kept current.
  if (!args.bin) args.bin = shadowed_desktop_cli(env, *self, windows);
  // Must follow the choice of `bin` above, because the application is looked up for the binary
  // that will really be replaced: the given one, else the shadowed desktop copy, else the running
  // program.
  args.adopt_with_app = find_desktop_app(runner, args.bin.value_or(*self), *self, build_identity().version, windows);
  return args;
}

// Returns exit code 0 on success and hands any error from the update on unchanged. An option that
// was not given stays an empty optional in UpdateArgs, which later checks tell apart from an empty
// value.
Outcome run_update_command(const grammar::Matches& matches, RunContext& ctx) {
  UpdateArgs args;
  args.check = matches.flag("check");
  if (auto bin = matches.value("bin")) args.bin = std::filesystem::path(*bin);
  args.from = matches.value("from");
  if (auto key = matches.value("pubkey")) args.pubkey = std::filesystem::path(*key);
  args.pin = matches.value("pin");
  args.unpin = matches.flag("unpin");
  args.force = matches.flag("force");
  args.bootstrap_reason = matches.value("bootstrap_reason");
  args.bootstrap_asset_sha256 = matches.value("bootstrap_asset_sha256");
  args.bootstrap_source_sha = matches.value("bootstrap_source_sha");
  args.rollback_reason = matches.value("rollback_reason");
  args.rebuild_reason = matches.value("rebuild_reason");
  args = prepare_update_args(std::move(args), ctx.out, ctx.env, ctx.services.runner, startup_executable(),
                             kHostIsWindows);
  // The entry is called within the same expression, so the references it took from `ctx` are still
  // valid.
  auto done = make_update_entry(ctx.env, ctx.config_dir, ctx.services.http)(args, ctx.out);
  if (!done) return std::unexpected(done.error());
  return 0;
}

}  // namespace tavrel
