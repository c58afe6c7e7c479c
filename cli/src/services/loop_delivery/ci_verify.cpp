#include "cli/src/services/loop_delivery/ci_verify.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The loop's own shell around the sandboxed run, and the program that bounds its time, by their
// paths (never ones the search path finds).
constexpr std::string_view kRecordingShell = "/bin/sh";
constexpr std::string_view kTimeBound = "/usr/bin/timeout";

std::string text_member(const json& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// The loop's own checkout of exactly the head. What an earlier run left in the folder was
// written by the author's code, so no git of the loop's runs there: it goes whole first. The
// head's objects come from the author's clone through a transfer, which checks each object
// against its id, so an object the agent rewrote in its clone fails the push rather than reach
// the checkout.
std::optional<std::string> make_verify_checkout(CommandRunner& runner, const Env& env, const AgentClone& author,
                                                const VerifyCheckout& checkout, const std::string& head) {
  const fs::path& folder = checkout.folder;
  const auto failed = [&](std::string_view why) { return "the verify checkout " + folder.string() + ": " + std::string(why); };
  std::error_code ec;
  remove_tree(folder, ec);
  if (ec) return failed(ec.message());
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return failed(ec.message());
  // no-agent-clone: the loop's own checkout, made afresh where no run reaches
  if (!git_succeeds(runner, std::nullopt, {"init", "-q", folder.string()})) return failed("git init failed");
  if (const fs::path objects = fs::weakly_canonical(checkout.shared / ".git" / "objects", ec);
      !checkout.shared.empty() && !ec && fs::is_directory(objects, ec)) {
    if (!write_state_file(folder / ".git" / "objects" / "info" / "alternates", objects.string() + "\n"))
      return failed("its alternates could not be written");
  }
  // hooks-ok: through the AgentClone, whose configuration the receiving side takes too
  const auto pushed = author.run(runner, {"push", "-q", "--no-verify", folder.string(), head + ":refs/heads/verified"});
  if (!pushed || !pushed->success) return author.folder().string() + " does not hold " + head;
  // The author's tree names its attributes, and a filter or a diff driver by its name runs what
  // the configuration gives that name: the checkout reads none but its own, fresh one (neither the
  // person's global configuration nor the system's), runs no hook, and keeps nothing of the loop's
  // environment but what a confined run keeps.
  RunRequest checkout_head;
  // no-agent-clone: the loop's own checkout, made afresh where no run reaches
  checkout_head.program = "git";
  checkout_head.args = {"-c", "core.hooksPath=/dev/null", "-c", "advice.detachedHead=false", "checkout", "-q", "--detach", head};
  checkout_head.cwd = folder;
  for (const auto& [name, value] : env.vars())
    if (!confined_env_keeps(name, false)) checkout_head.env_remove.push_back(name);
  checkout_head.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  checkout_head.time_limit = git_transfer_limit();
  // no-agent-clone: the loop's own checkout, made afresh where no run reaches
  const auto checked = runner.run(checkout_head);
  if (!checked || !checked->success || run_git_output(runner, folder, {"rev-parse", "HEAD"}) != head)
    return failed("the head could not be checked out");
  return std::nullopt;
}

// The shell words that write the head's stamp once the run passed: a temporary file in the
// stamp folder renamed over the stamp, so a reader sees a whole one or none.
std::string stamp_writing(const VerifyStampFolder& stamps, std::string_view head, std::string_view base) {
  const std::string file = (stamps.path() / std::string(head)).string();
  const std::string part = (stamps.path() / ("." + std::string(head) + ".part")).string();
  return "; if [ \"$code\" = 0 ]; then printf '%s' " + shell_quote(loop_verify_stamp_text(head, base)) + " > " +
         shell_quote(part) + " && mv -f " + shell_quote(part) + " " + shell_quote(file) + "; fi";
}

// Which run works in a verify checkout, kept beside the verify log, where no sandbox reaches: the
// process group it leads, its leader's start stamp, and the head and base it verifies.
struct RecordedRun {
  std::uint32_t group = 0;
  std::string stamp, head, base;
};


std::optional<fs::path> beside_the_journal(const Env& env, const VerifyCheckout& checkout, std::string_view what,
                                           std::string_view extension) {
  const auto journal = resolve_dispatch_journal_path(env);
  if (!journal || checkout.folder.filename().empty()) return std::nullopt;
  return journal->parent_path() / ("ci-verify-" + std::string(what) + "-" + checkout.folder.filename().string() + std::string(extension));
}

std::optional<fs::path> run_record_path(const Env& env, const VerifyCheckout& checkout) {
  return beside_the_journal(env, checkout, "run", ".json");
}

std::optional<RecordedRun> read_run_record(const fs::path& file) {
  const auto text = read_file_text(file, 4096);
  if (!text) return std::nullopt;
  const auto value = records::parse_json_value(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const json group = value->value("group", json());
  if (!group.is_number_unsigned() || group.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return RecordedRun{group.get<std::uint32_t>(), text_member(*value, "stamp"), text_member(*value, "head"),
                     text_member(*value, "base")};
}

// Whether the recorded run still works: its leader is the process recorded, or, the leader gone,
// its group is still there (no new process takes a number that a group still holds).
bool still_working(const RecordedRun& run) {
  if (run.group <= 1) return false;
  if (const auto stamp = process_start_stamp(run.group)) return *stamp == run.stamp;
  return process_group_alive(run.group);
}

// The run's whole group at once: the loop's shell, the time bound and the sandbox, whose end
// takes every process inside with it.
void end_group(std::uint32_t group) {
  (void)signal_process_group(group, true);
  for (int i = 0; i < 250 && process_group_alive(group); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Keeps which run now works in the checkout; nothing when it ended already.
std::optional<std::string> keep_run_record(const fs::path& record, std::uint32_t group, std::string_view head,
                                            std::string_view base) {
  const auto stamp = process_start_stamp(group);
  if (!stamp) return std::nullopt;
  const json kept{{"group", group}, {"stamp", *stamp}, {"head", head}, {"base", base}};
  if (auto written = write_state_file(record, kept.dump(), StateFileMode::kOwnerOnly); !written)
    return written.error().message;
  return std::nullopt;
}

}  // namespace

std::optional<VerifySandboxFiles> verify_sandbox_files(const Env& env, const VerifyCheckout& checkout) {
  const auto plan = beside_the_journal(env, checkout, "sandbox", ".json");
  const auto network = beside_the_journal(env, checkout, "net", "");
  if (!plan || !network) return std::nullopt;
  return VerifySandboxFiles{*plan, *network};
}

VerifyRunEnd end_verify_run(const Env& env, const VerifyCheckout& checkout) {
  VerifyRunEnd done;
  if (const auto record = run_record_path(env, checkout)) {
    if (const auto run = read_run_record(*record); run && still_working(*run)) {
      end_group(run->group);
      done.ended = true;
    }
    std::error_code ec;
    fs::remove(*record, ec);
  }
  for (const fs::path* folder : {&checkout.folder, &checkout.home, &checkout.tmpdir}) {
    std::error_code ec;
    if (!folder->empty() && remove_tree(*folder, ec) > 0) done.removed = true;
  }
  if (const auto files = verify_sandbox_files(env, checkout))
    for (const fs::path* file : {&files->plan, &files->network}) {
      std::error_code ec;
      remove_tree(*file, ec);
    }
  return done;
}

std::optional<std::string> start_ci_verify_fallback(const Env& env, const AgentClone& author,
                                                    const VerifyCheckout& checkout, const json& merge_request,
                                                    std::uint64_t iid, const CodeSandbox& sandbox,
                                                    const ThreadStarter& start_thread, std::chrono::seconds time_bound) {
  const std::string head = text_member(merge_request, "sha");
  // The sha goes to git and names the stamp: nothing but a full commit id may stand there.
  if (!is_full_commit_sha(head)) return markdown_code(head) + " is not a full commit sha";

  // The base goes to the script as an argument: only a commit id may stand there, never a word
  // the script could read as an option.
  std::string base = text_member(merge_request.is_object() ? merge_request.value("diff_refs", json()) : json(),
                                 "base_sha");
  const bool proving = is_full_commit_sha(base);
  if (!proving) base = "origin/main";

  const auto journal = resolve_dispatch_journal_path(env);
  if (!journal) return "no state directory for the verify log";
  const std::filesystem::path log = journal->parent_path() / ("ci-verify-fallback-" + std::to_string(iid) + ".log");
  // The stamp folder is made by the loop, owner-only, before any run sees it.
  const auto stamps = resolve_verify_stamp_dir(env);
  if (stamps && proving) {
    std::error_code ec;
    if (fs::create_directories(stamps->path(), ec); !ec) fs::permissions(stamps->path(), fs::perms::owner_all, ec);
  }
  // One run at a time works in the checkout: the one for this head and base is left to finish,
  // any other is superseded, and ends before its checkout and folders are replaced.
  const auto record = run_record_path(env, checkout);
  if (record)
    if (const auto running = read_run_record(*record);
        running && running->head == head && running->base == base && still_working(*running))
      return std::nullopt;
  end_verify_run(env, checkout);
  LocalRunner runner(env);
  if (auto unmade = make_verify_checkout(runner, env, author, checkout, head)) return unmade;

  // no-agent-clone: the author's script, which runs only sandboxed
  ChildSpec bash = build_command(env.vars(), "bash", {"infra/check/verify.sh", "--base", base});
  bash.env.erase("TAVREL_VERIFY_IN_CI");
  bash.cwd = checkout.folder;
  // The script is the author's code: it runs only sandboxed, never as the loop.
  auto sandboxed = sandbox(bash);
  if (!sandboxed) return "no sandbox for the verify run: " + sandboxed.error();
  // The run's result is its exit code as seen from here, written after everything it printed
  // by a shell of the loop's outside the sandbox: the script reaches neither this log's folder
  // nor the stamp folder, so it forges neither: the stamp is the loop's, from that exit code.
  // Nothing of the run starts before the loop has kept which run it is: a loop that ends first
  // (a kill -9 of the pass) leaves a shell that reads the end of its input and stops.
  // The time bound ends the sandbox alone (the shell records its end), and that takes every
  // process inside along.
  // (A bound of 0 would be none to timeout.)
  const auto seconds = std::max<std::chrono::seconds::rep>(time_bound.count(), 1);
  std::string script = "IFS= read -r go && [ \"$go\" = go ] || exit 0; exec </dev/null; " + std::string(kTimeBound) +
                       " --foreground --signal=KILL " + std::to_string(seconds) +
                       " \"$0\" \"$@\"; code=$?; printf '\\n%s%s\\n' '" + std::string(kVerifyEndLine) + "' \"$code\"";
  if (stamps && proving) script += stamp_writing(*stamps, head, base);
  ChildSpec recorded{std::string(kRecordingShell),
                     {"-c", script, sandboxed->program},
                     sandboxed->env,
                     sandboxed->cwd};
  recorded.args.insert(recorded.args.end(), sandboxed->args.begin(), sandboxed->args.end());
  std::optional<std::string> unkept;
  const auto keep = [&](std::uint32_t group) {
    if (record) unkept = keep_run_record(*record, group, head, base);
    return !unkept;
  };
  auto started = spawn_watched_child(recorded, log, keep, start_thread);
  if (started) {
    if (!unkept) return std::nullopt;
    // A run that could not be kept could not be ended later either: it never goes on, and its
    // shell is ended.
    end_group(*started);
    return record->string() + ": " + *unkept;
  }
  switch (started.error().step) {
    case WatchedChildError::Step::kLog: return log.string() + ": " + std::strerror(started.error().error);
    case WatchedChildError::Step::kStart: return "bash: " + std::string(std::strerror(started.error().error));
    case WatchedChildError::Step::kWatch: break;
  }
  return "the verify run could not be watched";
}

}  // namespace tavrel
