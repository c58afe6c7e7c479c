// The programs of `push`: git lists the changes, a local tar streams a copy of the files (read
// through the checkout's folders held) straight into ssh, which unpacks them with tar on the
// Windows machine, and a second ssh runs msbuild there.
// Every child gets exactly the run's environment, and only the NUL-separated file list passes
// through this program.
#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "cli/src/base/host/git_child_env.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/staged_copy.hpp"
#include "cli/src/push/push.hpp"
#include "cli/src/push/push_plan.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

ChildSpec child(const Env& env, std::string program, std::vector<std::string> args,
                std::optional<fs::path> cwd = std::nullopt) {
  return ChildSpec{std::move(program), std::move(args), env.vars(), std::move(cwd)};
}

std::string system_error_text() { return std::error_code(errno, std::generic_category()).message(); }

// git's standard output as bytes; exit 1 when git cannot start, exit 2 when it fails.
std::expected<std::string, CommandError> run_push_git(const fs::path& folder, const Env& env,
                                                      const std::vector<std::string>& args) {
  auto run = run_captured(child(env, "git", args, folder),
                          CaptureOptions{.limit = kCapturedRunLimit, .max_output = kCapturedOutputCap});
  if (!run) return fail(exit_code::kUnexpected, "cannot run git: " + system_error_text());
  if (run->overflowed)
    return fail(exit_code::kUnexpected, fmt::format("git {}: its answer passed {} MiB", args.front(), kCapturedOutputCap >> 20));
  if (run->exit_code != 0)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage,
                          fmt::format("git {}: {}", args.front(), last_error_line(run->err).value_or("failed"))),
        "run it inside a git repository, with --since naming an existing revision"));
  return std::move(run->out);
}

std::string trimmed_text(std::string_view bytes) { return std::string(trim_unicode_space(utf8_lossy(bytes))); }

// A revision that begins with "-" would be read by git as an option.
std::expected<void, CommandError> check_since(const std::string& since) {
  if (since.starts_with('-')) return fail(exit_code::kUsage, "--since must be a revision");
  return {};
}

// Whether `root / path` (a name git lists) or a folder on its way below `root` is a link.
bool reached_through_link(const fs::path& root, const std::string& path) {
  fs::path at = root;
  for (const fs::path& part : fs::path(path)) {
    at /= part;
    std::error_code ec;
    if (is_link(link_status(at, ec))) return true;
  }
  return false;
}

std::expected<PushChanges, CommandError> list_changed_files(const fs::path& top, const Env& env,
                                                            const std::string& since) {
  TAVREL_TRY_VOID(check_since(since));
  const fs::path root = trimmed_text(TAVREL_TRY(run_push_git(top, env, {"rev-parse", "--show-toplevel"})));
  const std::string changed = TAVREL_TRY(run_push_git(root, env, {"diff", "--name-only", "-z", "--no-renames", since, "--"}));
  const std::string untracked = TAVREL_TRY(run_push_git(root, env, {"ls-files", "--others", "--exclude-standard", "-z"}));
  PushChanges changes;
  // The test follows symbolic links: a link that leads nowhere or to a folder is gone. A link
  // to a regular file is skipped, since tar would carry the link itself, not the file; so is a
  // file below a folder that is a link, which lies outside the checkout, wherever it leads.
  auto take = [&](const std::string& path) {
    std::error_code ec;
    const fs::path full = root / path;
    auto& list = !fs::is_regular_file(full, ec) ? changes.gone
                 : reached_through_link(root, path) ? changes.skipped
                                                    : changes.files;
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
    if (is_build_input(path)) changes.needs_build = true;
  };
  for (const std::string& path : split_nul_list(changed)) take(path);
  for (const std::string& path : split_nul_list(untracked)) take(path);
  return changes;
}

// ssh to the Windows machine without prompts, with a bounded connection attempt and the
// keep-alive git's ssh has, so that a machine that goes silent (its network gone, a peer that
// stops after its greeting) ends the copy or the build within a minute, where nothing else
// bounds them; "--" keeps the host from being read as an option. The remote command line is the
// last argument.
ChildSpec prepare_windows_ssh(const Env& env, const std::string& host, std::string remote) {
  return child(env, "ssh",
               {"-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-o",
                "ServerAliveInterval=" + std::to_string(kGitSshAliveSeconds), "-o",
                "ServerAliveCountMax=" + std::to_string(kGitSshAliveCount), "--", host, std::move(remote)});
}

std::expected<void, CommandError> push_to_windows(const Env& env, const fs::path& top, const std::string& host,
                                                  const std::string& dest, const std::vector<std::string>& files) {
  // tar packs by path: it is handed a copy of this run's own, each file read through the
  // checkout's folders held, so a file or a folder swapped for a link since the listing takes
  // nothing outside the checkout along.
  auto source = hold_folder_below(top, "");
  if (!source) return fail(exit_code::kUnexpected, fmt::format("{}: {}", top.string(), held_failure_text(source.error())));
  StagedCopy copy("tavrel-push-");
  if (auto copied = copy.add(*source, files, std::numeric_limits<std::size_t>::max()); !copied) {
    const StagedCopyFailure& failure = copied.error();
    return fail(exit_code::kUnexpected,
                failure.path.empty() ? failure.why : fmt::format("{} was not pushed: {}", failure.path, failure.why));
  }
  std::string list;
  for (const std::string& file : files) {
    list += file;
    list += '\0';
  }
  const PipedRun run = run_piped(child(env, "tar", {"-c", "-f", "-", "--null", "-T", "-"}, *copy.path()), std::move(list),
                                 prepare_windows_ssh(env, host, fmt::format("tar -x -f - -C \"{}\"", dest)),
                                 PipeBounds{});
  if (!run.producer_error.empty()) return fail(exit_code::kUnexpected, "cannot run tar: " + run.producer_error);
  if (!run.consumer) return fail(exit_code::kUnexpected, "cannot run ssh: " + run.consumer_error);
  if (run.consumer->exit_code == 255) return fail(unreachable_over_ssh_error(host, run.consumer->err));
  if (run.consumer->exit_code != 0)
    return fail(with_next_hint(
        new_command_error(exit_code::kUnexpected,
                          fmt::format("copy to {} failed: {}", dest,
                                      last_error_line(run.consumer->err).value_or("tar failed there"))),
        "is the folder there? tavrel ws windows ps -- New-Item -ItemType Directory -Force <folder>"));
  if (run.producer && run.producer->exit_code != 0)
    return fail(exit_code::kUnexpected,
                "tar here failed: " + last_error_line(run.producer->err).value_or("no message"));
  return {};
}

Outcome build_on_windows(const PushPlan& plan, Output& out, const Env& env) {
  const std::string& host = plan.args.host;
  const std::string& project = plan.paths.project;
  out.emit_step("msbuild " + project);
  // A build takes what it takes and prints what it prints: its output is judged as it streams and
  // only its end is kept, so a long build is judged by how it ended, in bounded memory.
  std::string start_error;
  auto child = spawn_supervised_child(
      prepare_windows_ssh(env, host, fmt::format("msbuild \"{}/{}\" /nologo /verbosity:minimal", plan.paths.dest, project)),
      start_error);
  if (!child) return fail(exit_code::kUnexpected, "cannot run ssh: " + start_error);
  BuildOutputTail streamed;
  ChildLines lines;
  std::optional<ChildEnd> end;
  for (;;) {
    const bool ended_before = end.has_value();
    if (!child->wait_for_lines(std::chrono::milliseconds(200))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    child->take_stream_lines(lines);
    for (const ChildLine line : lines) streamed.add_line(line.text, line.from_stderr);
    if (!end) end = child->poll();
    // Its output may be held open by what it left behind: once the child has ended, the run
    // ends when the output did, or when a wait after the end brought nothing more.
    if (end && (child->output_done() || (ended_before && lines.empty()))) break;
  }
  if (end->exit_code == 255) return fail(unreachable_over_ssh_error(host, streamed.error_tail()));
  // A death by signal has no exit code of its own: it counts as a failed build.
  const std::int32_t code = end->exit_code.value_or(-1);
  const BuildOutcome outcome{code, streamed.tail()};
  if (code != 0) {
    if (streamed.msbuild_missing())
      return fail(with_next_hint(
          new_command_error(exit_code::kUnexpected, fmt::format("msbuild is not available on {}", host)),
          "install the Build Tools in the Windows image, or push with --no-build"));
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kUnexpected,
                                         fmt::format("msbuild {} failed on {} (exit {})", project, host, code)),
                       "fix the errors below and push again"),
        push_result_data(plan, true, outcome)));
  }
  return out.emit_result(push_result_data(plan, true, outcome),
                         fmt::format("pushed {} file(s) to {}:{}\nmsbuild {}: exit 0\n{}\n", plan.changes.files.size(),
                                     host, plan.paths.dest, project, outcome.tail));
}

PushArgs read_push_args(const grammar::Matches& m) {
  PushArgs args;
  args.application = m.value("application").value_or("");
  args.host = m.value("host").value_or("win");
  args.dest = m.value("dest");
  args.project = m.value("project");
  args.since = m.value("since").value_or("HEAD");
  args.build = m.flag("build");
  args.no_build = m.flag("no_build");
  return args;
}

}  // namespace

void add_push_grammar(grammar::Command& push) {
  using grammar::Arg;
  push.placeholder = false;
  // A value of --host, --dest, --project or --since that looks like an option is still that
  // option's value: it reaches the check that names it.
  push.with_arg(Arg::positional_arg("application", "APPLICATION",
                                    "The application (a name like `tavrelng`): its folder on the Windows machine is "
                                    "`<root>/<application>`")
                    .with_required())
      .with_arg(Arg::option("host", "host", "HOST",
                            "The ssh host of the Windows machine (default: `win`, the alias of your workspace's own "
                            "machine)")
                    .with_default("win")
                    .with_hyphen_values())
      .with_arg(Arg::option("dest", "dest", "DEST",
                            "The folder on the Windows machine, which must exist (default: `C:/src/<application>`)")
                    .with_hyphen_values())
      .with_arg(Arg::option("project", "project", "PROJECT",
                            "The solution or project to build, relative to the folder (default: `<application>.sln`)")
                    .with_hyphen_values())
      .with_arg(Arg::option("since", "since", "SINCE",
                            "Changes since this revision (default: HEAD: staged, unstaged and untracked files)")
                    .with_default("HEAD")
                    .with_hyphen_values())
      .with_arg(Arg::flag("build", "build", "Always run msbuild, whatever changed").with_conflicts({"no_build"}))
      .with_arg(Arg::flag("no_build", "no-build", "Never run msbuild").with_conflicts({"build"}));
}

Outcome run_push_command(const grammar::Matches& matches, RunContext& ctx) {
  const PushArgs args = read_push_args(matches);
  Output& out = ctx.out;
  const Env& env = ctx.env;
  auto paths = TAVREL_TRY(resolve_push_paths(args));
  PushPlan plan{args, std::move(paths), {}};
  out.emit_step("reading the changes");
  // A revision that reads as an option is refused before any git runs, even the top folder's.
  TAVREL_TRY_VOID(check_since(args.since));
  const fs::path top = trimmed_text(TAVREL_TRY(run_push_git(env.cwd(), env, {"rev-parse", "--show-toplevel"})));
  plan.changes = TAVREL_TRY(list_changed_files(top, env, args.since));
  const std::string& host = args.host;
  const std::string& dest = plan.paths.dest;
  const auto& files = plan.changes.files;
  const auto& gone = plan.changes.gone;
  if (files.empty() && !args.build)
    return out.emit_result(push_result_data(plan, false, std::nullopt),
                           fmt::format("nothing to push for {} ({} file(s) gone locally, not removed on {})\n",
                                       args.application, gone.size(), host));
  if (!files.empty()) {
    out.emit_step(fmt::format("copying {} file(s) to {}:{}", files.size(), host, dest));
    TAVREL_TRY_VOID(push_to_windows(env, top, host, dest, files));
  }
  if (const auto& skipped = plan.changes.skipped; !skipped.empty())
    out.emit_warning(fmt::format("{} symbolic link(s) skipped: not copied to {}", skipped.size(), host));
  if (!gone.empty()) out.emit_warning(fmt::format("{} file(s) are gone locally and were not removed on {}", gone.size(), host));
  if ((args.build || plan.changes.needs_build) && !args.no_build) return build_on_windows(plan, out, env);
  return out.emit_result(push_result_data(plan, true, std::nullopt),
                         fmt::format("pushed {} file(s) to {}:{} (no build needed)\n", files.size(), host, dest));
}

}  // namespace tavrel
