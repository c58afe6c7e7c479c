/*
 * Starts a person's agent in a Git worktree on their own terminal, here or inside a VM guest over
 * ssh. `run_work_session` picks the road: a VM login, a worktree chosen from a menu, a given
 * folder or the current one. The local roads meet in `open_work_session`, which finds the
 * registered worktree, takes its lock and then either reports or launches. The guest road checks
 * the login, the VM and its host key file, then has ssh run this same command in the guest with
 * the menu on. Both end in `launch_attached`.
 */
#include "cli/src/work/work_session.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/work/work_paths.hpp"
#include "cli/src/work/worktree_list.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `guest_ssh_args` connects to this address whichever VM is named, so the known_hosts file of the
// VM is what ties the connection to the right guest.
constexpr std::string_view kGuestAddress = "172.31.250.10";

// An absolute path is required because the child is started in the worktree's folder, where a
// relative one could name another file or none.
std::expected<fs::path, CommandError> agent_program(const Env& env, const std::string& kind) {
  auto found = resolve_program(env, kind);
  if (!found || !found->is_absolute())
    return fail(exit_code::kUnavailable, fmt::format("{} is not on this machine's PATH.", kind));
  return *found;
}

}  // namespace

// Waits for the child and passes its exit code on as this command's outcome; an error is returned
// just when the child could not be run. Without a folder the child's `cwd` stays unset.
Outcome launch_attached(const Env& env, const fs::path& program, std::vector<std::string> args,
                        const std::optional<fs::path>& folder) {
  // no-agent-clone: the person's agent program, no git
  ChildSpec child = build_command(env.vars(), program.string(), args);
  child.cwd = folder;
  // The person's agent on their terminal: theirs to end, not this program's.
  child.life = ChildLife::kOutlivesProgram;
  // Made before the start attempt and asked for its text after a failed one, so keep the two lines
  // in this order.
  const StartReason why;
  auto status = run_attached_child(child);
  if (!status) return fail(io_command_error(why.text()));
  return status->exit_code;
}

// Shows the local worktrees numbered from 1, reads one line and returns the chosen path. It waits
// for an answer, so `run_work_session` makes sure of an interactive terminal first.
std::expected<fs::path, CommandError> pick_worktree(RunContext& ctx) {
  const fs::path home = TAVREL_TRY(home_folder(ctx.env));
  const auto worktrees = list_local_worktrees(ctx.services.runner, home);
  // Past this point the list has an entry, so the range in the prompt starts at a number that can
  // be chosen.
  if (worktrees.empty())
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete,
                                                 "No worktrees under ~/src on this machine."),
                               "tavrel work PROJECT BRANCH --no-agent"));
  std::string menu;
  for (std::size_t i = 0; i < worktrees.size(); ++i)
    menu += fmt::format("{}  {}  {}  ({} changed)\n", i + 1, one_line(path_text(worktrees[i].path)),
                        one_line(worktrees[i].branch), worktrees[i].changed);
  menu += fmt::format("Choose a worktree [1-{}]: ", worktrees.size());
  ctx.out.write_human(Output::Stream::out, menu);
  // A menu that could not be written ends the command here, rather than leaving it waiting for an
  // answer to a question nobody saw.
  if (const Writer& shown = ctx.out.stdout_writer(); shown.failed())
    return fail(io_command_error(shown.failure_text()));
  std::string answer;
  // Cleared so that a stale value from an earlier call is not reported as the reason for a failed
  // read; EIO stands in when the read sets none.
  errno = 0;
  // End of input is no read error: the empty answer goes on to `parse_worktree_choice`, which
  // refuses it as no selection.
  if (!std::getline(run_stdin(), answer) && !run_stdin().eof()) {
    const int error = errno != 0 ? errno : EIO;
    return fail(io_command_error(std::generic_category().message(error)));
  }
  const std::size_t index = TAVREL_TRY(parse_worktree_choice(answer, worktrees.size()));
  return worktrees[index].path;
}

CommandError io_command_error(std::string_view text) {
  return new_command_error(exit_code::kUnavailable, std::string(text));
}

// Both streams must be terminals, as the person types to the agent and reads it there, and --json
// is refused because the agent's screen would mix with the record.
std::expected<void, CommandError> require_interactive_launch(const Env& env, bool json) {
  if (!json && stdin_and_stdout_are_terminals() && !process_is_elevated(env)) return {};
  return fail(exit_code::kRefused, "Use --launch in a non-elevated interactive terminal without --json.");
}

// Turns the menu's number into an index: with 5 worktrees, "3" gives 2 and "+1" gives 0, while
// "0", "6", "2a" and an empty answer select nothing.
std::expected<std::size_t, CommandError> parse_worktree_choice(std::string_view answer,
                                                               std::size_t count) {
  std::string_view text = trim_unicode_space(answer);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The lower bound must be tested before the subtraction, since 0 - 1 would wrap to a huge
    // index. A number too large for 64 bits fails on `ec`.
    if (ec == std::errc() && ptr == text.data() + text.size() && value >= 1 && value <= count)
      return static_cast<std::size_t>(value - 1);
  }
  return fail(exit_code::kUsage, "No worktree selected.");
}

// The caller has to keep the returned lock for as long as the session runs. The worktree's path
// must resolve, or there is no name to lock under.
std::expected<SessionLock, CommandError> lock_work_session(const Env& env, const fs::path& worktree) {
  const fs::path home = TAVREL_TRY(home_folder(env));
  const fs::path folder = home / ".cache" / "tavrel" / "work-sessions";
  std::error_code ec;
  // A folder that already exists is no error here, so later sessions pass straight through.
  fs::create_directories(folder, ec);
  if (ec) return fail(io_command_error(ec.message()));
  const fs::path canonical = resolved_path(worktree, ec);
  if (ec) return fail(io_command_error(ec.message()));
  // One file per worktree whatever spelling reached it: the name is the digest of the system's
  // resolved path, as UTF-8.
  const std::u8string name = canonical.u8string();
  // The hex digest holds no path separators and has a fixed length, so a worktree path of whatever
  // depth fits into one file name.
  const fs::path file = folder / (sha256_hex(std::string(name.begin(), name.end())) + ".lock");
  auto attempt = try_lock_file(file, LockSharing::kReadWriteDelete);
  if (attempt.lock) return std::move(*attempt.lock);
  // A lock held elsewhere is told apart from a failure to lock: it gets its own exit code and the
  // "worktree_busy" code that a reader of the JSON can test, while other failures carry the
  // system's text.
  if (attempt.take == LockTake::kBusy)
    return fail(with_error_data(
        new_command_error(exit_code::kRefused, "A Tavrel terminal session already uses this worktree."),
        json{{"code", "worktree_busy"}}));
  return fail(io_command_error(attempt.error));
}

// Works from the folder in `env`, not from a path argument, which is why `run_work_session` passes
// a changed `Env` for a chosen worktree. The terminal check comes before the program lookup, the
// git calls and the lock.
Outcome open_work_session(RunContext& ctx, const Env& env, const std::string& kind, bool launch) {
  if (launch) TAVREL_TRY_VOID(require_interactive_launch(env, ctx.out.is_json()));
  const fs::path program = TAVREL_TRY(agent_program(env, kind));
  const fs::path cwd = env.cwd();
  // no-agent-clone: the folder the person stands in, asked for its repository (git_place neutralises an agent's
  // checkout there)
  auto top = run_git_output(ctx.services.runner, cwd, {"rev-parse", "--show-toplevel"});
  if (!top) return fail(exit_code::kUsage, "Run this command inside a registered Git worktree.");
  // checkouts-ok: a person's session, in a worktree git registers
  auto entry = find_worktree_by_path(parse_worktree_list(ctx.services.runner, cwd), fs::path(*top));
  // Git found a top folder, but its registry must list that folder too. Started in a subfolder,
  // the session still matches, because the top folder is what is compared.
  if (!entry) return fail(exit_code::kUsage, "Run this command inside a registered Git worktree.");
  // Taken for the report as well as for a launch, so a busy worktree is refused in both cases. The
  // local variable holds the lock until this function returns.
  SessionLock lock = TAVREL_TRY(lock_work_session(env, entry->path));
  if (!launch) {
    const json data{{"agent", kind},
                    {"branch", entry->branch ? json(*entry->branch) : json()},
                    {"launched", false},
                    {"worktree", path_text(entry->path)}};
    const std::string text =
        fmt::format("{} \u00b7 {} \u00b7 {}\nTo start here: {}", kind, entry->branch.value_or("detached"),
                    path_text(entry->path), shown_command({"tavrel", "work", "session", "--agent", kind, "--launch"}));
    return ctx.out.emit_result(data, text);
  }
  std::vector<std::string> args;
  if (kind == "agy") args = {"--model", "gemini-4-neon-medium"};
  // Starts at the worktree's root even if the person stood in a subfolder. The call returns after
  // the agent has ended, so the lock covers the whole session.
  return launch_attached(env, program, args, entry->path);
}

// The VM road returns before a local worktree is looked for, because the worktree is chosen inside
// the guest.
Outcome run_work_session(VmContext& vms, const SessionArgs& args) {
  RunContext& ctx = vms.run;
  if (args.vm && args.user) {
    if (args.launch) TAVREL_TRY_VOID(require_interactive_launch(ctx.env, ctx.out.is_json()));
    return ssh_into_vm_guest(vms, *args.vm, *args.user, args.agent, args.launch);
  }
  fs::path root;
  if (args.pick) {
    // Needed even without --launch, as the menu itself reads an answer from the terminal.
    TAVREL_TRY_VOID(require_interactive_launch(ctx.env, ctx.out.is_json()));
    root = TAVREL_TRY(pick_worktree(ctx));
  } else if (args.dir) {
    root = *args.dir;
  } else {
    // Skips the root check below: the current folder may lie deep inside a worktree, and
    // `open_work_session` finds the root itself. A folder given by path must be the root, so its
    // "docs" subfolder would be refused.
    return open_work_session(ctx, ctx.env, args.agent, args.launch);
  }
  // checkouts-ok: a person's session, in a worktree git registers
  if (!root.is_absolute() ||
      !find_worktree_by_path(parse_worktree_list(ctx.services.runner, root), root))
    return fail(exit_code::kUsage, "Choose an absolute Git worktree root.");
  // The same variables with the chosen root as current folder, so the rest runs as if the person
  // stood there.
  const Env at_root(ctx.env.vars(), root.string());
  return open_work_session(ctx, at_root, args.agent, args.launch);
}

std::vector<std::string> guest_ssh_args(const SshPath& known_hosts, const std::string& user,
                                        const std::string& kind) {
  // ssh gives a remote command no terminal by itself, and the menu in the guest needs one, hence
  // "-t". "-F none" keeps the person's ssh configuration out, and with no global file and strict
  // checking the key must match the VM's own file, which ssh is told not to update. The remote
  // command is a single quoted string because the guest's shell splits it again.
  return {"-F", "none", "-t", "-a", "-x",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "GlobalKnownHostsFile=none",
          "-o", "UpdateHostKeys=no",
          "-o", "ConnectTimeout=10",
          "-o", ssh_file_option("UserKnownHostsFile", known_hosts),
          "-l", user,
          std::string(kGuestAddress),
          shown_command({"tavrel", "work", "session", "--agent", kind, "--pick", "--launch"})};
}

Outcome ssh_into_vm_guest(VmContext& vms, const std::string& vm, const std::string& user, const std::string& kind,
                          bool launch) {
  const fs::path root = TAVREL_TRY(vms.require_root());
  // From here on the name in the VM's record is used for the folder, the hypervisor and the
  // messages, not the one typed.
  const std::string recorded = TAVREL_TRY(require_vm_record(root, vm)).name;
  const fs::path known_hosts = vm_dir(root, recorded) / "known_hosts";
  // A leading "-" could be read by ssh as an option. The character list also shuts out "@" and
  // backslash, so a login with a host or domain in it is refused, and "Administrator" is refused
  // in whatever case it is written.
  const bool user_ok = !user.empty() && !user.starts_with('-') && !ascii_iequal(user, "administrator") &&
                       user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
                           std::string::npos;
  if (!user_ok) return fail(exit_code::kUsage, "Choose a personal Windows login.");
  // The kind becomes part of a command line in the guest, so it is limited to lower-case ASCII
  // letters.
  if (kind.empty() || kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
    return fail(exit_code::kUsage, "Invalid terminal agent.");
  // A quote, a line break, "$" and "%" are refused whole; Windows' separators go as forward
  // slashes, and elsewhere a backslash stays a character of the name, escaped for ssh.
  const std::string hosts_text = known_hosts.generic_string();
  const auto hosts = is_valid_utf8(hosts_text) && hosts_text.find_first_of("\"\r\n$%") == std::string::npos
                         ? SshPath::read(hosts_text)
                         : std::nullopt;
  if (!hosts) return fail(exit_code::kUsage, "Invalid VM host key path.");
  const auto args = guest_ssh_args(*hosts, user, kind);
  const auto status = vms.hypervisor.status(recorded);
  // A status that cannot be read is treated like a stopped VM and gets the same hint.
  if (!status || !status->running)
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused, fmt::format("{} is not running", recorded)),
        shown_command({"tavrel", "vm", "up", "--name", recorded})));
  std::error_code ec;
  // An unknown answer about the adapter refuses just as a no does. The key file has to be there
  // already, because strict checking would turn down a host without a recorded key.
  if (vms.hypervisor.has_hostonly_adapter(recorded) != Tristate::kYes ||
      !fs::is_regular_file(link_status(known_hosts, ec)))
    return fail(exit_code::kRefused, "A host-only adapter and a known SSH host key are required.");
  auto ssh = resolve_program(vms.env(), "ssh");
  if (!ssh || !ssh->is_absolute()) return fail(exit_code::kIncomplete, "Install the OpenSSH client.");
  // The checks above have run by now, so this report fails for the same reasons a launch would; no
  // connection is made for it.
  if (!launch) {
    const json data{{"agent", kind}, {"launched", false}, {"user", user}, {"vm", recorded}};
    return vms.out().emit_result(
        data, fmt::format("{} on {}: choose a worktree in Windows with --launch. SSH sign-in has not "
                          "been tested.",
                          user, recorded));
  }
  // No folder is given, since ssh needs no worktree on this side.
  return launch_attached(vms.env(), *ssh, args, std::nullopt);
}

}  // namespace tavrel
