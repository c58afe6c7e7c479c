#pragma once
// The loop's own verification of a head, which replaces its `verify` job when no trusted runner
// takes it and proves it with local delivery: the repository's verification, started sandboxed
// in a checkout of the loop's own and left to finish while the pass goes on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/services/loop_delivery/verify_checkout.hpp"

namespace tavrel {

/// Turns a run of the author's code into the same run inside a sandbox (no credential, the
/// loop's state hidden, writes only in its checkout); the reason when none can be made.
using CodeSandbox = std::function<std::expected<ChildSpec, std::string>(const ChildSpec&)>;

/// The log's last line once the run ended, before its exit code: written by the loop, never by
/// the script.
inline constexpr std::string_view kVerifyEndLine = "verify.sh ended, exit code ";

/// How long the loop's verify run of a head may work: then its sandbox is ended, and its end line
/// records the exit code of the kill, which proves nothing.
inline constexpr std::chrono::seconds kVerifyTimeBound{2 * 60 * 60};

/// Verifies the merge request's head "sha" (a full commit sha) as the loop's own run: ends the
/// run still at work in `checkout` for another head or base (`end_verify_run`, its folders gone
/// with it), or leaves one for this very head and base to finish and starts nothing; makes
/// `checkout` afresh, brings the head's objects in from the author's clone `author` (each checked
/// against its id as it arrives, so nothing the agent rewrote there passes), checks the head out
/// detached and starts `bash infra/check/verify.sh --base <base>` there, inside `sandbox` (base:
/// "diff_refs"."base_sha" when it is a full commit sha, else "origin/main"), without
/// TAVREL_VERIFY_IN_CI, standard input null and both output streams in
/// "ci-verify-fallback-<iid>.log" beside the dispatch journal, for at most `time_bound`. When it
/// ends, the loop appends `kVerifyEndLine` and its exit code, and when that is 0 and the base a
/// full commit sha, writes `loop_verify_stamp_text` as the head's stamp in the loop's stamp
/// folder, which the run sees read-only. Does not wait for it: which run works in the checkout
/// is kept beside the log, for the next start and `end_verify_run`. None when it started (or
/// works already), else the reason: "`{sha}` is not a full commit sha", "{worktree} does not hold
/// {sha}", "no state directory for the verify log", "the verify checkout {folder}: {why}", "no
/// sandbox for the verify run: {why}", "{log}: {error}", "bash: {error}", "the verify run could
/// not be watched", or, the run ended again, "{record}: {why}" when what runs cannot be kept.
std::optional<std::string> start_ci_verify_fallback(const Env& env, const AgentClone& author,
                                                    const VerifyCheckout& checkout,
                                                    const nlohmann::json& merge_request, std::uint64_t iid,
                                                    const CodeSandbox& sandbox,
                                                    const ThreadStarter& start_thread = start_detached_thread,
                                                    std::chrono::seconds time_bound = kVerifyTimeBound);

/// Where the sandbox of the verify run in `checkout` is started from: beside the verify log and
/// the run's record, where no sandbox reaches; none without a state folder.
std::optional<VerifySandboxFiles> verify_sandbox_files(const Env& env, const VerifyCheckout& checkout);

/// Ends the loop's verify run that works in `checkout`, if one does (its whole process tree: the
/// run's session, and with its sandbox every process inside), waiting a few seconds for it to be
/// gone, then removes what the run wrote in: the checkout, its HOME and its TMPDIR, a link among
/// them removed as itself, and what its sandbox was started from.
VerifyRunEnd end_verify_run(const Env& env, const VerifyCheckout& checkout);

}  // namespace tavrel
