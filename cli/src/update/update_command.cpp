#include "cli/src/update/update.hpp"

#include <string>
#include <vector>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/services/release/desktop_app.hpp"
#include "cli/src/update/promotion.hpp"

namespace tavrel {
namespace {

using grammar::Arg;

const std::vector<std::string> kReasons = {"bootstrap_reason", "rollback_reason", "rebuild_reason"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> reasons_except(const std::string& own) {
  std::vector<std::string> others;
  for (const auto& id : kReasons)
    if (id != own) others.push_back(id);
  return others;
}

// Read once, when the program starts: after a swap the system's own link to it names a
// deleted file.
const std::optional<std::filesystem::path>& startup_executable() {
  static const std::optional<std::filesystem::path> path = running_executable();
  return path;
}

}  // namespace

void add_update_grammar(grammar::Command& update) {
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

UpdateEntry make_update_entry(const Env& env, const std::filesystem::path& config_dir, HttpClientFactory& http,
                              CommandRunner& runner) {
  return [&env, &config_dir, &http, &runner](const UpdateArgs& args, Output& out) {
    UpdateWorld world{env, config_dir, http, disk_promotion_fs(), &runner, startup_executable(), unix_now};
    return run_update(args, out, world);
  };
}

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
  // The desktop application's own copy of this program adopts the application's installer as its
  // source, as `components update` does.
  if (const auto& self = startup_executable())
    args.adopt_with_app = find_desktop_app(ctx.services.runner, args.bin.value_or(*self), *self,
                                           build_identity().version, kHostIsWindows);
  auto done = make_update_entry(ctx.env, ctx.config_dir, ctx.services.http, ctx.services.runner)(args, ctx.out);
  if (!done) return std::unexpected(done.error());
  return 0;
}

}  // namespace tavrel
