#include "cli/src/services/loop_delivery/ci_verify.hpp"

#include <algorithm>
#include <cstring>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The loop's own shell around the sandboxed run, by its path (never one the search path finds).
constexpr std::string_view kRecordingShell = "/bin/sh";

std::string text_member(const json& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// The worktree must hold exactly the head that the job was to verify: a stamp written for any
// other commit would prove nothing about the merge request.
bool worktree_is_on(const Env& env, const AgentClone& worktree, std::string_view head) {
  LocalRunner runner(env);
  const auto said = worktree.output(runner, {"rev-parse", "HEAD"});
  return said && !head.empty() && trim_ascii_space(*said) == head;
}

}  // namespace

std::optional<std::string> start_ci_verify_fallback(const Env& env, const AgentClone& clone,
                                                    const json& merge_request, std::uint64_t iid,
                                                    const CodeSandbox& sandbox, const ThreadStarter& start_thread) {
  const std::filesystem::path& worktree = clone.folder();
  const std::string head = text_member(merge_request, "sha");
  if (!worktree_is_on(env, clone, head)) return worktree.string() + " is not on " + head;

  // The base goes to the script as an argument: only a commit id may stand there, never a word
  // the script could read as an option.
  std::string base = text_member(merge_request.is_object() ? merge_request.value("diff_refs", json()) : json(),
                                 "base_sha");
  if (!is_full_commit_sha(base)) base = "origin/main";

  const auto journal = resolve_dispatch_journal_path(env);
  if (!journal) return "no state directory for the verify log";
  const std::filesystem::path log = journal->parent_path() / ("ci-verify-fallback-" + std::to_string(iid) + ".log");

  ChildSpec bash = build_command(env.vars(), "bash", {"infra/check/verify.sh", "--base", base});
  bash.env.erase("TAVREL_VERIFY_IN_CI");
  bash.cwd = worktree;
  // The script is the author's code: it runs only sandboxed, never as the loop.
  auto sandboxed = sandbox(bash);
  if (!sandboxed) return "no sandbox for the verify run: " + sandboxed.error();
  // The run's result is its exit code as seen from here, written after everything it printed
  // by a shell of the loop's outside the sandbox: the script reaches neither this log's folder
  // nor the stamp folder, so it forges neither.
  ChildSpec recorded{std::string(kRecordingShell),
                     {"-c", "\"$0\" \"$@\"; code=$?; printf '\\n%s%s\\n' '" + std::string(kVerifyEndLine) + "' \"$code\"",
                      sandboxed->program},
                     sandboxed->env,
                     sandboxed->cwd};
  recorded.args.insert(recorded.args.end(), sandboxed->args.begin(), sandboxed->args.end());
  auto started = spawn_watched_child(recorded, log, start_thread);
  if (started) return std::nullopt;
  switch (started.error().step) {
    case WatchedChildError::Step::kLog: return log.string() + ": " + std::strerror(started.error().error);
    case WatchedChildError::Step::kStart: return "bash: " + std::string(std::strerror(started.error().error));
    case WatchedChildError::Step::kWatch: break;
  }
  return "the verify run could not be watched";
}

}  // namespace tavrel
