#pragma once
// The local run that replaces a head's `verify` job when no trusted runner takes it: the
// repository's own verification, started sandboxed in the author's worktree and left to finish
// while the pass goes on.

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

namespace tavrel {

/// Turns a run of the author's code into the same run inside a sandbox (no credential, the
/// loop's state hidden, writes only in its checkout); the reason when none can be made.
using CodeSandbox = std::function<std::expected<ChildSpec, std::string>(const ChildSpec&)>;

/// The log's last line once the run ended, before its exit code: written by the loop, never by
/// the script.
inline constexpr std::string_view kVerifyEndLine = "verify.sh ended, exit code ";

/// Starts `bash infra/check/verify.sh --base <base>` in `worktree`, inside `sandbox`, when its
/// HEAD is the merge request's head "sha" (base: "diff_refs"."base_sha" when it is a full commit
/// sha, else "origin/main"), without TAVREL_VERIFY_IN_CI, standard input null and both output
/// streams in "ci-verify-fallback-<iid>.log" beside the dispatch journal; when it ends, the loop
/// appends `kVerifyEndLine` and its exit code. Does not wait for it. None when it started, else
/// the reason: "{worktree} is not on {sha}", "no state directory for the verify log", "no sandbox
/// for the verify run: {why}", "{log}: {error}", "bash: {error}", "the verify run could not be
/// watched".
std::optional<std::string> start_ci_verify_fallback(const Env& env, const AgentClone& worktree,
                                                    const nlohmann::json& merge_request, std::uint64_t iid,
                                                    const CodeSandbox& sandbox,
                                                    const ThreadStarter& start_thread = start_detached_thread);

}  // namespace tavrel
