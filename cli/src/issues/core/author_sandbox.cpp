#include "cli/src/issues/core/author_sandbox.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <tuple>

#include "cli/src/agents/agents.hpp"
#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/sandbox_root.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/records/json.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// The real file behind a path, so that covering it covers every link to it too.
fs::path real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path : real;
}

// A folder the sandbox must not show whole: the root, a folder at the top of the machine or the
// other shared temporary folder, one
// that is the loop user's home folder or holds it (its keys and logins would be in it), or one of
// the home folder's base folders, which hold every program's data beside the one installed there.
bool too_wide(const fs::path& folder, const fs::path& home) {
  if (folder == folder.root_path() || std::distance(folder.begin(), folder.end()) <= 2 || folder == "/var/tmp") return true;
  if (home.empty()) return false;
  if (path_is_inside(home, folder)) return true;
  for (const char* base : {".local", ".local/share", ".local/state", ".local/lib", ".config", ".cache"})
    if (folder == home / base) return true;
  return false;
}

// A folder before those below it (a mount over it would otherwise cover theirs).
void sort_shallow_first(std::vector<fs::path>& folders) {
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    const auto depth_a = std::distance(a.begin(), a.end()), depth_b = std::distance(b.begin(), b.end());
    return depth_a != depth_b ? depth_a < depth_b : a < b;
  });
}

// The folder holding both paths ("/" when they share nothing else).
fs::path common_folder(const fs::path& a, const fs::path& b) {
  fs::path common;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) common /= *i;
  return common;
}

// The folder shown for a program `file` installed with `folder` as its tree: `folder`, unless it
// is too wide, else the first folder on the way to the file that is not (npm's lib/node_modules
// with .local as its prefix, /opt/<program> reached from /usr/local/bin); none when even the
// file's own folder is.
std::optional<fs::path> install_folder(const fs::path& folder, const fs::path& file, const fs::path& home) {
  if (!too_wide(folder, home)) return folder;
  fs::path narrower = folder;
  const fs::path rest = file.lexically_relative(folder);
  for (auto part = rest.begin(); part != rest.end() && std::next(part) != rest.end(); ++part) {
    narrower /= *part;
    if (!too_wide(narrower, home)) return narrower;
  }
  return std::nullopt;
}

// What the run reads from its search path: each folder of it that may be shown, and where the
// program the launcher starts really lies. A link from a search folder into the tree it was
// installed with (bin/claude to lib/node_modules/…) shows the folder holding both, so the
// program finds its own files too; a folder too wide for that is narrowed to the program's own.
std::expected<void, CommandError> add_search_path(std::vector<fs::path>& shown, std::string_view search_path,
                                                  std::string_view program, const fs::path& home) {
  bool found = program.empty() || program.find('/') != std::string_view::npos;
  if (const fs::path named(program); named.is_absolute()) shown.push_back(real_path(named).parent_path());
  for (const std::string& entry : split_search_path(search_path)) {
    const fs::path folder(entry);
    if (!folder.is_absolute()) continue;
    const fs::path real = real_path(folder);
    // A search folder that holds the home folder is left out: the run finds its programs in the
    // others, and in the program's own folder below.
    if (!too_wide(real, home)) shown.push_back(real);
    std::error_code ec;
    if (found || !fs::is_regular_file(folder / program, ec)) continue;
    found = true;
    const fs::path file = real_path(folder / program);
    const auto tree = install_folder(common_folder(real, file.parent_path()), file, home);
    if (!tree)
      return fail(exit_code::kUnavailable, "the agent's program " + file.string() +
                                               " lies in a folder that holds the loop user's home folder " +
                                               home.string() + ": no sandbox can show it without the home folder");
    shown.push_back(*tree);
  }
  return {};
}

// The folders the program keeps its own files in: its configuration (the person's portal
// session, the dispatcher's identity), its state (the journal), its caches and the runs' HOMEs
// and TMPDIRs, its data, this device's SSH files and the workspace's folder (its portal
// credential).
std::vector<fs::path> program_folders(const Env& env, const fs::path& home) {
  std::vector<fs::path> folders;
  if (auto config = config_dir(env)) folders.push_back(*config);
  if (auto state = state_dir(env)) folders.push_back(*state);
  if (auto cache = cache_dir(env)) folders.push_back(*cache);
  if (auto data = env.get_nonempty("XDG_DATA_HOME")) folders.push_back(fs::path(std::string(*data)) / "tavrel");
  if (!home.empty()) {
    for (const fs::path& below : {fs::path(".cache/tavrel"), fs::path(".local/share/tavrel")}) folders.push_back(home / below);
    folders.push_back(device_ssh_folder(home));
  }
  folders.push_back(workspace_credential_path(env).parent_path());
  return folders;
}

// The program herdr starts for the kind: the manifest's `binary`, else the kind itself.
std::string agent_program(const Env& env, std::string_view kind) {
  for (const AgentKind& entry : load_agents_manifest(env))
    if (entry.kind == kind && !entry.binary.empty()) return entry.binary;
  return std::string(kind);
}

// A credential's folder as the sandbox shows it: empty, then every other entry of it put back,
// read-only as the folder was shown.
// Covering the file alone would not do: a new copy renamed over it outside (a rotation, a
// renewed session) takes the cover off it in the sandbox too.
void cover_folder(std::vector<std::string>& args, const fs::path& folder, const std::vector<fs::path>& hidden) {
  args.insert(args.end(), {"--tmpfs", folder.string()});
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (std::find(hidden.begin(), hidden.end(), entry) != hidden.end()) continue;
    std::error_code link_ec;
    if (is_link(link_status(*it, link_ec))) {
      const fs::path target = fs::read_symlink(entry, link_ec);
      if (!link_ec) args.insert(args.end(), {"--symlink", target.string(), entry.string()});
    } else {
      // Gone by the time the launcher runs (a lock, a file written in place): nothing to show.
      args.insert(args.end(), {"--ro-bind-try", entry.string(), entry.string()});
    }
  }
}

std::optional<std::string> read_small_text(const fs::path& path) {
  auto text = read_file_text(path, 4096);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// The git folders of a worktree: its own (named by its ".git" file) and the clone's common one
// (named by that folder's "commondir"); for a checkout of its own, its ".git" folder twice.
struct GitFolders {
  fs::path own, common;
};
std::optional<GitFolders> worktree_git_folders(const fs::path& worktree) {
  std::error_code ec;
  const fs::path dot_git = worktree / ".git";
  if (fs::is_directory(link_status(dot_git, ec))) return GitFolders{dot_git, dot_git};
  const auto link = read_small_text(dot_git);
  if (!link || !link->starts_with("gitdir: ")) return std::nullopt;
  fs::path own = std::string(trim_ascii_space(std::string_view(*link).substr(8)));
  if (own.is_relative()) own = worktree / own;
  own = real_path(own);
  const auto common = read_small_text(own / "commondir");
  if (!common) return std::nullopt;
  fs::path folder = std::string(trim_ascii_space(*common));
  if (folder.is_relative()) folder = own / folder;
  return GitFolders{own, real_path(folder)};
}

// An empty worktree config in the git folder of the clone `worktree` where it has none, or has
// something else of that name (a link the agent put there would be bound, and read by the loop's
// git, as what it names): written through the folder held from the clone, never through a link.
std::expected<void, CommandError> keep_worktree_config(const fs::path& worktree) {
  const auto failed = [&](std::error_code error) {
    return fail(exit_code::kUnexpected,
                "the worktree config in " + (worktree / ".git").string() + ": " + held_failure_text(error));
  };
  auto held = hold_folder_below(worktree, ".git");
  if (!held) return failed(held.error());
  const auto entry = held->look("config.worktree");
  if (!entry) return failed(entry.error());
  if (entry->kind == HeldKind::kFile) return {};
  if (entry->kind != HeldKind::kAbsent)
    if (const std::error_code ec = held->remove_entry("config.worktree")) return failed(ec);
  if (auto made = held->create_new_file("config.worktree", "", HeldMode::owner_only()); !made) return failed(made.error());
  return {};
}

// What the author writes and what in it stays fixed, for its worktree.
std::expected<void, CommandError> add_work(CommandRunner& runner, AuthorSandboxPaths& paths, const AuthorWork& work) {
  const fs::path worktree = real_path(work.worktree);
  const auto git = worktree_git_folders(worktree);
  if (!git) return fail(exit_code::kUnexpected, "the author's worktree " + worktree.string() + " names no git folder");
  // A worktree of a shared clone (an older author's, or a person's) commits into that clone's
  // objects and refs, where the loop's own git then fetches with the person's credentials and
  // no sandbox: a link its agent put there would lead that fetch's writes anywhere.
  if (git->own != git->common)
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused,
                          "the checkout " + worktree.string() + " is a worktree of the shared clone " +
                              git->common.parent_path().string() +
                              ": an agent works only in a clone of its own, where nothing it writes reaches the "
                              "clone the loop's own git works in"),
        "commit and push what it holds, then remove it (" + shown_command({"tavrel", "work", "rm", worktree.string()}) +
            "): the next start makes a clone of its own"));
  paths.writable.push_back(worktree);
  // A clone of its own: its ".git" a mount of its own (never renamed or replaced), and what the
  // loop's git reads there fixed.
  paths.writable.push_back(git->own);
  // The loop's git reads a worktree config there once it sets an identity per worktree.
  TAVREL_TRY_VOID(keep_worktree_config(worktree));
  if (auto kept = keep_own_clone_record(worktree); !kept) return fail(exit_code::kUnexpected, kept.error());
  // A clone made by an older start may name its remote with the person's token in it: the agent
  // reads the clone's configuration, so the address goes without it before the agent runs.
  if (auto dropped = AgentClone(worktree).drop_address_credentials(runner); !dropped)
    return fail(exit_code::kUnexpected, "the clone " + worktree.string() + ": " + dropped.error());
  for (fs::path& file : own_clone_fixed_paths(worktree)) paths.fixed.push_back(std::move(file));
  // The objects a clone of its own borrows: the shared clone's, as the loop made it. Its own
  // alternates are not asked, though fixed: what they name would be shown to every later run.
  if (!work.shared.empty()) paths.shown.push_back(real_path(work.shared / ".git" / "objects"));
  for (const fs::path& folder : {work.tmpdir, work.author_home}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
    if (ec) return fail(exit_code::kUnexpected, "could not make the author's folder " + folder.string() + ": " + ec.message());
  }
  paths.writable.push_back(real_path(work.tmpdir));
  paths.author_home = real_path(work.author_home);
  if (!work.worktrees.empty()) paths.concealed.push_back(real_path(work.worktrees));
  return {};
}

// The folders between the writable mounts and the fixed paths below them, a folder before
// those below it.
std::vector<fs::path> folders_above_fixed(const AuthorSandboxPaths& paths) {
  std::vector<fs::path> mounts = paths.writable;
  if (!paths.author_home.empty()) mounts.push_back(paths.author_home);
  std::vector<fs::path> between;
  for (const fs::path& file : paths.fixed) {
    // The deepest writable mount holding it: the folders below that one are what it could rename.
    const fs::path* holder = nullptr;
    for (const fs::path& mount : mounts)
      if (path_is_inside(file, mount) && (!holder || path_is_inside(mount, *holder))) holder = &mount;
    if (!holder) continue;
    for (fs::path folder = file.parent_path(); folder != *holder && path_is_inside(folder, *holder);
         folder = folder.parent_path())
      if (std::find(between.begin(), between.end(), folder) == between.end()) between.push_back(folder);
  }
  sort_shallow_first(between);
  return between;
}

}  // namespace

fs::path author_launcher_folder(const fs::path& own) { return own / "sandbox"; }

std::vector<std::string> author_sandbox_args(const AuthorSandboxPaths& paths, SandboxClosing closing) {
  // An empty root with the system's programs; then only what the run is given.
  std::vector<std::string> args = sandbox_root_args();
  // The loop user's home folder empty: below /tmp (the sandbox's own, writable) it would
  // otherwise be made there for the folders bound in it, and what the run wrote in it kept.
  if (!paths.home.empty()) args.insert(args.end(), {"--tmpfs", paths.home.string()});
  // What the run reads, read-only, a folder before those below it; the concealed folders and the
  // credentials' covers then go over them.
  std::vector<fs::path> wanted;
  std::copy_if(paths.shown.begin(), paths.shown.end(), std::back_inserter(wanted),
               [](const fs::path& folder) { return !sandbox_root_shows(folder); });
  sort_shallow_first(wanted);
  // A folder inside one shown before it is there already.
  std::vector<fs::path> shown;
  for (const fs::path& folder : wanted)
    if (std::none_of(shown.begin(), shown.end(), [&](const fs::path& above) { return path_is_inside(folder, above); }))
      shown.push_back(folder);
  for (const fs::path& folder : shown) args.insert(args.end(), {"--ro-bind-try", folder.string(), folder.string()});
  // Only what lies in a folder the run is given is there at all: a credential or a concealed
  // folder elsewhere needs no cover.
  auto bound = [&](const fs::path& path) {
    auto holds = [&](const fs::path& folder) { return !folder.empty() && path != folder && path_is_inside(path, folder); };
    return std::any_of(shown.begin(), shown.end(), holds) ||
           std::any_of(paths.writable.begin(), paths.writable.end(), holds) || holds(paths.author_home) ||
           holds(paths.own);
  };
  // A concealed folder the run is given itself (the runtime folder named on the search path) is
  // concealed too: bound whole it would show every socket and every run's token in it.
  auto given = [&](const fs::path& folder) {
    return bound(folder) || std::find(shown.begin(), shown.end(), folder) != shown.end();
  };
  std::vector<fs::path> concealed;
  std::copy_if(paths.concealed.begin(), paths.concealed.end(), std::back_inserter(concealed), given);
  // Whether a concealed folder hides `path`: only a folder the run is shown below that folder
  // gives it back.
  auto concealed_holds = [&](const fs::path& path) {
    return std::any_of(concealed.begin(), concealed.end(), [&](const fs::path& folder) {
      return path_is_inside(path, folder) && std::none_of(shown.begin(), shown.end(), [&](const fs::path& back) {
               return back != folder && path_is_inside(back, folder) && path_is_inside(path, back);
             });
    });
  };
  // The credentials' folders: the runtime folder and the author's own may lie below one.
  // A folder the author's own work lies in keeps its entries, its credential covered alone.
  auto writes_in = [&](const fs::path& folder) {
    if (folder == folder.root_path() || (!paths.home.empty() && path_is_inside(paths.home, folder)) ||
        (!paths.own.empty() && path_is_inside(paths.own, folder)) || path_is_inside(paths.runtime, folder) ||
        (!paths.author_home.empty() && path_is_inside(paths.author_home, folder)))
      return true;
    return std::any_of(paths.writable.begin(), paths.writable.end(),
                       [&](const fs::path& written) { return path_is_inside(written, folder); });
  };
  std::vector<fs::path> folders, alone;
  for (const fs::path& file : paths.hidden) {
    if (!bound(file) || concealed_holds(file)) continue;
    if (writes_in(file.parent_path())) alone.push_back(file);
    else if (std::find(folders.begin(), folders.end(), file.parent_path()) == folders.end())
      folders.push_back(file.parent_path());
  }
  // What goes over the shown folders, a folder before those below it (a cover put over a folder
  // takes away every mount made below it before): the credentials' folders covered, the
  // concealed folders emptied, and the folders the run is shown inside a concealed one given
  // back, read-only.
  enum class Mask { kCover, kConceal, kGiveBack };
  std::vector<std::pair<fs::path, Mask>> masks;
  for (const fs::path& folder : folders) masks.emplace_back(folder, Mask::kCover);
  for (const fs::path& folder : concealed) masks.emplace_back(folder, Mask::kConceal);
  for (const fs::path& folder : shown)
    if (std::any_of(concealed.begin(), concealed.end(),
                    [&](const fs::path& above) { return folder != above && path_is_inside(folder, above); }))
      masks.emplace_back(folder, Mask::kGiveBack);
  std::stable_sort(masks.begin(), masks.end(), [](const auto& a, const auto& b) {
    const auto depth_a = std::distance(a.first.begin(), a.first.end()), depth_b = std::distance(b.first.begin(), b.first.end());
    return depth_a != depth_b ? depth_a < depth_b : a.second < b.second;
  });
  for (const auto& [folder, mask] : masks) {
    if (mask == Mask::kCover) cover_folder(args, folder, paths.hidden);
    else if (mask == Mask::kConceal) args.insert(args.end(), {"--tmpfs", folder.string()});
    else args.insert(args.end(), {"--ro-bind-try", folder.string(), folder.string()});
  }
  for (const fs::path& file : alone) args.insert(args.end(), {"--ro-bind", "/dev/null", file.string()});
  // Its own work, writable, over the concealed folders it lies in; then what in it stays fixed.
  for (const fs::path& folder : paths.writable) args.insert(args.end(), {"--bind", folder.string(), folder.string()});
  if (!paths.author_home.empty())
    args.insert(args.end(), {"--bind", paths.author_home.string(), paths.author_home.string()});
  // Each folder between a writable mount and a fixed path is a mount of its own: a mount cannot
  // be renamed, so no folder of the fixed path's is moved away and made again with a file of
  // the author's in its place.
  for (const fs::path& folder : folders_above_fixed(paths))
    args.insert(args.end(), {"--bind", folder.string(), folder.string()});
  for (const fs::path& file : paths.fixed) args.insert(args.end(), {"--ro-bind", file.string(), file.string()});
  for (const fs::path& file : paths.shown_files) args.insert(args.end(), {"--ro-bind", file.string(), file.string()});
  // The forwarder's sockets, the run's one way out, where nothing the run is given shows them.
  if (!paths.network.empty() && !path_is_inside(paths.network, paths.own))
    args.insert(args.end(), {"--ro-bind", paths.network.string(), paths.network.string()});
  // The loop's run of the author's code has no bot folder: no credential at all. The run's own
  // is read-only, as every folder the loop writes a credential into, but for glab's folder:
  // glab writes its configuration back where it read it.
  if (!paths.own.empty()) {
    const std::string glab = (paths.own / kGlabFolder).string();
    args.insert(args.end(), {"--ro-bind", paths.own.string(), paths.own.string(), "--bind-try", glab, glab});
  }
  // The concealed folders' covers read-only once every mount below them is made (those keep
  // theirs), as the root is: what the run writes there would land nowhere, yet fill memory.
  for (const fs::path& folder : concealed) args.insert(args.end(), {"--remount-ro", folder.string()});
  if (!paths.home.empty()) args.insert(args.end(), {"--remount-ro", paths.home.string()});
  const std::vector<std::string> ending = sandbox_closing_args(closing);
  args.insert(args.end(), ending.begin(), ending.end());
  return args;
}

std::vector<std::string_view> agent_run_env_names(std::string_view kind) {
  // What finds programs, reads text and draws the terminal, and who the user is: no token, agent
  // socket, session bus or state folder of the caller's.
  std::vector<std::string_view> names{"PATH", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE",
                                      "LC_NUMERIC", "LC_TIME", "TERM", "COLORTERM", "TZ", "USER", "LOGNAME", "SHELL",
                                      "GIT_TERMINAL_PROMPT", "TAVREL_AGENT"};
  // The vendor's own program signs in by its own variable where the person gave it one.
  if (kind == "claude") names.push_back("ANTHROPIC_API_KEY");
  if (kind == "codex") names.push_back("OPENAI_API_KEY");
  if (kind == "gemini") names.insert(names.end(), {"GEMINI_API_KEY", "GOOGLE_API_KEY"});
  return names;
}

std::expected<std::vector<std::pair<std::string, std::string>>, CommandError> agent_run_entries(
    const std::vector<std::string>& entries) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq == std::string::npos ? 0 : eq);
    const bool word = !name.empty() && !is_ascii_digit(name.front()) &&
                      std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
    if (!word) return fail(exit_code::kUnexpected, "the agent's environment entry " + one_line(entry) + " names no variable");
    pairs.emplace_back(std::string(name), entry.substr(eq + 1));
  }
  return pairs;
}

std::string author_launcher_script(const fs::path& program, const fs::path& plan, std::string_view command) {
  // Nothing of the run's environment is on a command line: the plan holds it, and what the tab
  // has of it is read there by the program the launcher starts.
  return "#!/bin/sh\nexec " + shell_quote(program.string()) + " issues sandbox-run --plan " + shell_quote(plan.string()) +
         " -- " + shell_quote(command) + " \"$@\"\n";
}

namespace {

using json = nlohmann::json;

std::optional<std::vector<std::string>> text_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string sandbox_plan_text(const SandboxPlan& plan) {
  json set = json::array();
  for (const auto& [name, value] : plan.set) set.push_back(json::array({name, value}));
  return json{{"sandbox", plan.sandbox},
              {"forward", plan.forward},
              {"set", set},
              {"off_search_path", plan.off_search_path.string()},
              {"network", plan.network.string()},
              {"gateway", plan.gateway}}
      .dump();
}

std::expected<SandboxPlan, std::string> read_sandbox_plan_text(std::string_view text) {
  const auto value = records::parse_json_value(text);
  if (!value || !value->is_object()) return std::unexpected(std::string("the sandbox's plan is no JSON object"));
  SandboxPlan plan;
  auto sandbox = text_list(value->value("sandbox", json()));
  auto forward = text_list(value->value("forward", json()));
  const json set = value->value("set", json());
  const json off = value->value("off_search_path", json());
  const json network = value->value("network", json());
  const json gateway = value->value("gateway", json());
  if (!sandbox || !forward || !set.is_array() || !off.is_string() || !network.is_string() || !gateway.is_boolean())
    return std::unexpected(std::string("the sandbox's plan lacks a member of its shape"));
  for (const json& pair : set) {
    auto words = text_list(pair);
    if (!words || words->size() != 2) return std::unexpected(std::string("the sandbox's plan holds an entry of no shape"));
    plan.set.emplace_back(std::move((*words)[0]), std::move((*words)[1]));
  }
  plan.sandbox = std::move(*sandbox);
  plan.forward = std::move(*forward);
  plan.off_search_path = off.get<std::string>();
  plan.network = network.get<std::string>();
  plan.gateway = gateway.get<bool>();
  if (!plan.network.is_absolute()) return std::unexpected(std::string("the sandbox's plan names no folder for its way out"));
  return plan;
}

std::optional<std::string> sandbox_problem(CommandRunner& runner, const std::vector<std::string>& args) {
  RunRequest request;
  request.program = std::string(kSandboxProgram);
  request.args = args;
  request.args.insert(request.args.end(), {"--", "true"});
  request.time_limit = std::chrono::seconds(20);
  const auto run = runner.run(request);
  if (!run) return std::string(kSandboxProgram) + " cannot be started";
  if (run->success) return std::nullopt;
  const std::string said = one_line(run->stderr_text.substr(0, 300));
  return std::string(kSandboxProgram) + " could not make one" + (said.empty() ? "" : ": " + said);
}

CommandError no_sandbox_error(std::string_view problem) {
  return with_next_hint(
      new_command_error(exit_code::kUnavailable,
                        "the author's sandbox cannot be made here (" + std::string(problem) +
                            "); no author starts outside it, where it could read the reviewers' and the loop's "
                            "credentials"),
      "install bubblewrap (apt-get install bubblewrap) and allow unprivileged user namespaces");
}

namespace {

// The folder an entry of the loop's names, where it is an absolute path.
std::optional<fs::path> entry_path(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view name) {
  for (const auto& [key, value] : entries)
    if (key == name && fs::path(value).is_absolute()) return fs::path(value);
  return std::nullopt;
}

// The build folders the run's entries name: the build folder and the compiler cache, each the
// run's own below the shared folder they name, named after its worktree (as the housekeeping finds
// a worktree's build folder), made and writable; the entries then name them. A folder shared by
// the runs would run one agent's outputs in another's sandbox, beside that agent's credentials.
std::expected<void, CommandError> add_build_places(AuthorSandboxPaths& paths, const AuthorWork& work,
                                                   std::vector<std::pair<std::string, std::string>>& entries) {
  for (auto& [name, value] : entries) {
    if ((name != "CARGO_TARGET_DIR" && name != "SCCACHE_DIR") || !fs::path(value).is_absolute()) continue;
    const fs::path given = fs::path(value) / work.worktree.filename();
    std::error_code ec;
    // The shared folder as the person made it (a link of theirs to another disk is followed);
    // the run's own in it never a link, which would have the sandbox bind what it leads to.
    fs::create_directories(value, ec);
    const fs::path folder = real_path(value) / work.worktree.filename();
    if (!ec) fs::create_directory(folder, ec);
    if (ec) return fail(exit_code::kUnexpected, "could not make the run's " + name + " " + given.string() + ": " + ec.message());
    if (!is_real_directory(folder))
      return fail(with_next_hint(
          new_command_error(exit_code::kIncomplete, "the run's " + name + " " + given.string() +
                                                        " is a link or no folder: its sandbox binds no folder through it"),
          "remove " + given.string() + ", then start the run again"));
    value = folder.string();
    paths.writable.push_back(folder);
  }
  if (const auto wrapper = entry_path(entries, "RUSTC_WRAPPER")) {
    std::error_code ec;
    if (fs::is_regular_file(*wrapper, ec)) paths.shown_files.push_back(real_path(*wrapper));
  }
  return {};
}

// What the search path's build tools run beside their shims: a version manager's own folder
// behind its shims (pyenv's root, mise's data folder, asdf's), and rustup's home where its
// proxies are on the path (never CARGO_HOME whole, which holds the registry's credentials: its
// `bin` is on the path already). Shown read-only, each named by the variable its manager reads
// where it reads one (its default lies in the loop user's HOME, which is not the run's; pyenv's
// and rbenv's shims name their root themselves).
struct ToolTrees {
  std::vector<fs::path> shown;
  std::vector<std::pair<std::string, std::string>> roots;
};
constexpr std::pair<std::string_view, std::string_view> kShimRoots[] = {{"mise", "MISE_DATA_DIR"},
                                                                        {".asdf", "ASDF_DATA_DIR"}};

ToolTrees tool_trees(std::string_view search_path, const Env& env, const fs::path& home) {
  ToolTrees trees;
  const auto add = [&](const fs::path& tree, std::string_view variable) {
    std::error_code ec;
    if (!fs::is_directory(tree, ec) || too_wide(tree, home)) return;
    trees.shown.push_back(tree);
    if (!variable.empty() && std::none_of(trees.roots.begin(), trees.roots.end(),
                                          [&](const auto& root) { return root.first == variable; }))
      trees.roots.emplace_back(std::string(variable), tree.string());
  };
  for (const std::string& entry : split_search_path(search_path)) {
    const fs::path folder(entry);
    if (!folder.is_absolute()) continue;
    const fs::path real = real_path(folder);
    std::error_code ec;
    if (real.filename() == "shims") {
      const fs::path root = real.parent_path();
      std::string_view variable;
      for (const auto& [name, named] : kShimRoots)
        if (root.filename() == name) variable = named;
      add(root, variable);
    }
    if (fs::is_regular_file(real / "rustup", ec)) {
      if (auto named = env.get_nonempty("RUSTUP_HOME")) add(real_path(std::string(*named)), "RUSTUP_HOME");
      else if (!home.empty()) add(home / ".rustup", "RUSTUP_HOME");
    }
  }
  return trees;
}

// The program that starts a run's sandbox and relays inside it: this program, as the agents'
// git helper names it (on the search path, else the one running), and never anything else by
// that road.
std::expected<fs::path, CommandError> sandbox_starter(const Env& env) {
  const fs::path program = loop_program(env, running_executable());
  if (!program.is_absolute() || program.filename() != "tavrel")
    return fail(no_sandbox_error("no tavrel program to start it was found (" + program.string() + ")"));
  return program;
}

// The shell the run's commands and its tab run: the loop user's where the sandbox shows it, else
// the system's own.
std::string run_shell(const Env& env, const AuthorSandboxPaths& paths) {
  if (const auto shell = env.get_nonempty("SHELL"); shell && fs::path(std::string(*shell)).is_absolute()) {
    const fs::path real = real_path(std::string(*shell));
    std::error_code ec;
    const bool shown = sandbox_root_shows(real.parent_path()) ||
                       std::any_of(paths.shown.begin(), paths.shown.end(), [&](const fs::path& folder) { return path_is_inside(real, folder); });
    if (shown && fs::is_regular_file(real, ec)) return std::string(*shell);
  }
  return "/bin/sh";
}

// What the sandbox for `work` hides and keeps; `own` the bot folder it sees, or none; `program`
// what it starts, found on `search_path`.
std::expected<AuthorSandboxPaths, CommandError> sandbox_paths(CommandRunner& runner, const Env& env, const fs::path& own,
                                                              const AuthorWork& work, std::string_view program,
                                                              std::string_view search_path, const fs::path& starter,
                                                              std::vector<std::pair<std::string, std::string>>& entries) {
  const auto runtime = env.get_nonempty("XDG_RUNTIME_DIR");
  if (!runtime) return fail(no_sandbox_error("XDG_RUNTIME_DIR is not set"));
  AuthorSandboxPaths paths;
  paths.runtime = real_path(std::string(*runtime));
  if (!own.empty()) paths.own = real_path(own);
  if (auto home = env.get_nonempty("HOME")) {
    paths.home = real_path(std::string(*home));
    // Never shown whole: a home folder that is the machine's root cannot be kept out.
    if (paths.home == paths.home.root_path())
      return fail(no_sandbox_error("HOME is " + paths.home.string() + ", which cannot be hidden"));
    // The other runs' HOMEs (a reviewer's agent login among them) and TMPDIRs (its drafts).
    for (const RunFolder kind : {RunFolder::kHome, RunFolder::kTmp})
      paths.concealed.push_back(real_path(run_folders_root(paths.home, kind)));
  }
  // The loop's state (its journal first) is the loop's, never the author's to write or read; the
  // runtime folder holds the reviewers' tokens beside the run's own folder.
  if (auto journal = resolve_dispatch_journal_path(env)) paths.concealed.push_back(real_path(journal->parent_path()));
  paths.concealed.push_back(paths.runtime);
  TAVREL_TRY_VOID(add_work(runner, paths, work));
  TAVREL_TRY_VOID(add_search_path(paths.shown, search_path, program, paths.home));
  TAVREL_TRY_VOID(add_build_places(paths, work, entries));
  for (fs::path& tree : tool_trees(search_path, env, paths.home).shown) paths.shown.push_back(std::move(tree));
  // The loop's own stamps, which prove heads: read-only (a run's own stamps lie in its HOME and
  // prove nothing).
  if (auto stamps = resolve_verify_stamp_dir(env)) paths.shown.push_back(real_path(stamps->path()));
  // This program answers the agent's git for its credential: its folder is shown, and one that
  // holds the home folder would show the home folder with it.
  // So does the program that starts the sandbox, which relays the run's connections inside it.
  std::error_code ec;
  std::vector<fs::path> programs{starter};
  if (const fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) programs.push_back(self);
  for (const fs::path& self : programs) {
    if (!self.is_absolute()) continue;
    const fs::path folder = real_path(self).parent_path();
    if (!paths.home.empty() && path_is_inside(paths.home, folder))
      return fail(with_next_hint(
          new_command_error(exit_code::kUnavailable,
                            "this program lies in " + folder.string() + ", which holds the loop user's home folder " +
                                paths.home.string() + ": an agent's sandbox shows the program's folder, and would "
                                                      "show the home folder with it"),
          "install tavrel outside the home folder's parents (for example in /usr/local/bin), or give the loop a "
          "HOME outside the program's folder"));
    paths.shown.push_back(folder);
  }
  // Whatever else is shown or written, never a folder that holds the home folder.
  for (const auto* list : {&paths.shown, &paths.writable})
    for (const fs::path& folder : *list)
      if (!paths.home.empty() && path_is_inside(paths.home, folder))
        return fail(exit_code::kUnavailable, "an agent's sandbox would show " + folder.string() +
                                                 ", which holds the loop user's home folder " + paths.home.string());
  // Every folder the program keeps its own files in, whole: what it writes there later (a new
  // login, a key, a record) is out of the run's sight without anyone naming it. What the run
  // needs inside one (the stamps, its own HOME and TMPDIR) is given back by its name.
  for (fs::path& folder : program_folders(env, paths.home)) paths.concealed.push_back(real_path(folder));
  // A folder not there has nothing to conceal, and in a read-only machine none is made.
  std::erase_if(paths.concealed, [](const fs::path& folder) {
    std::error_code ec;
    return !fs::is_directory(folder, ec);
  });
  // The credentials a setting may put outside the program's folders (in those, they are hidden
  // with their folder).
  if (auto dispatcher = resolve_dispatcher_credentials_path(env)) paths.hidden.push_back(*dispatcher);
  if (auto gate = env.get_nonempty("TAVREL_GATE_CREDENTIALS")) paths.hidden.emplace_back(std::string(*gate));
  // Only files that are there: covering a missing one would make it, outside the sandbox too.
  std::erase_if(paths.hidden, [](fs::path& file) {
    std::error_code ec;
    file = real_path(file);
    return !fs::exists(file, ec);
  });
  return paths;
}

}  // namespace

std::expected<std::vector<std::string>, CommandError> prepare_author_sandbox(CommandRunner& runner, const Env& env,
                                                                             const fs::path& own, std::string_view kind,
                                                                             const AuthorWork& work,
                                                                             const std::vector<std::string>& entries) {
  const std::string program = agent_program(env, kind);
  if (program.find('/') != std::string::npos || program.starts_with("."))
    return fail(exit_code::kUnexpected, "the agent's program " + program + " is no plain name");
  const auto path = env.get("PATH");
  const fs::path starter = TAVREL_TRY(sandbox_starter(env));
  std::vector<std::pair<std::string, std::string>> set = TAVREL_TRY(agent_run_entries(entries));
  AuthorSandboxPaths paths = TAVREL_TRY(sandbox_paths(runner, env, own, work, program, path.value_or(""), starter, set));
  set.insert(set.begin(), {"HOME", paths.author_home.string()});
  for (auto& root : tool_trees(path.value_or(""), env, paths.home).roots)
    if (std::none_of(set.begin(), set.end(), [&](const auto& pair) { return pair.first == root.first; }))
      set.push_back(std::move(root));
  // What the agent runs a command with is the shell itself, never the tab's shell's launcher.
  set.emplace_back("SHELL", run_shell(env, paths));
  const fs::path folder = author_launcher_folder(paths.own);
  SandboxPlan agent;
  agent.sandbox = author_sandbox_args(paths);
  for (std::string_view name : agent_run_env_names(kind)) agent.forward.emplace_back(name);
  agent.set = set;
  agent.off_search_path = folder;
  agent.network = paths.own / "net";
  agent.gateway = true;
  // The tab's own shell: the same sandbox, but in the tab's session, where its jobs own the
  // terminal the person types into.
  SandboxPlan shell = agent;
  shell.sandbox = author_sandbox_args(paths, SandboxClosing{.caller_session = true});
  const BotFolder bot = TAVREL_TRY(BotFolder::open(paths.own));
  const std::string launchers = folder.filename().string() + "/";
  for (const auto& [name, command, plan] : {std::tuple{program, program, &agent},
                                            std::tuple{std::string(kShellLauncher), set.back().second, &shell}}) {
    TAVREL_TRY_VOID(bot.write(launchers + name + ".json", sandbox_plan_text(*plan)));
    TAVREL_TRY_VOID(bot.write(launchers + name, author_launcher_script(starter, folder / (name + ".json"), command),
                              HeldMode::exactly(0700)));
  }
  if (auto problem = sandbox_problem(runner, agent.sandbox)) return fail(no_sandbox_error(*problem));
  return std::vector<std::string>{
      "PATH=" + folder.string() + (path && !path->empty() ? ":" + std::string(*path) : std::string()),
      "SHELL=" + (folder / kShellLauncher).string()};
}

std::expected<ChildSpec, CommandError> sandbox_author_code(CommandRunner& runner, const Env& env,
                                                           const AuthorWork& work, const VerifySandboxFiles& files,
                                                           const ChildSpec& run) {
  const auto path = run.env.find("PATH");
  const fs::path starter = TAVREL_TRY(sandbox_starter(env));
  std::vector<std::pair<std::string, std::string>> no_entries;
  AuthorSandboxPaths paths = TAVREL_TRY(sandbox_paths(
      runner, env, fs::path(), work, run.program, path == run.env.end() ? std::string_view() : path->second, starter, no_entries));
  std::error_code ec;
  if (fs::create_directories(files.network, ec); !ec) fs::permissions(files.network, fs::perms::owner_all, ec);
  if (ec) return fail(exit_code::kUnexpected, "could not make " + files.network.string() + ": " + ec.message());
  paths.network = real_path(files.network);
  // Nothing of the loop's environment but what the agents' runs get: its tokens, its state
  // folders and its sockets stay out of the run, and its way out is the proxy alone.
  SandboxPlan plan;
  plan.sandbox = author_sandbox_args(paths);
  for (std::string_view name : agent_run_env_names("")) plan.forward.emplace_back(name);
  plan.set = {{"HOME", paths.author_home.string()}, {"TMPDIR", real_path(work.tmpdir).string()}};
  // Its build tools find their trees as an agent's do: a version manager's root and rustup's home
  // are named to it, their defaults lying in the loop user's HOME, which is not the run's.
  for (auto& root : tool_trees(path == run.env.end() ? std::string_view() : path->second, env, paths.home).roots)
    plan.set.push_back(std::move(root));
  plan.network = paths.network;
  if (auto problem = sandbox_problem(runner, plan.sandbox)) return fail(no_sandbox_error(*problem));
  if (auto written = write_state_file(files.plan, sandbox_plan_text(plan), StateFileMode::kOwnerOnly); !written)
    return fail(std::move(written.error()));
  ChildSpec sandboxed{starter.string(), {"issues", "sandbox-run", "--plan", files.plan.string(), "--", run.program}, run.env,
                      run.cwd};
  sandboxed.args.insert(sandboxed.args.end(), run.args.begin(), run.args.end());
  return sandboxed;
}

VerifyRunPlaces verify_run_places(const fs::path& home, std::string_view project, std::uint64_t iid) {
  const std::string name = run_folder_name(project, std::to_string(iid) + "-verify");
  const fs::path shared = home / "src" / repo_name_of_project(project);
  const VerifyCheckout checkout{run_folders_root(home, RunFolder::kTmp) / (name + ".head"), shared,
                                run_folders_root(home, RunFolder::kHome) / name, run_folders_root(home, RunFolder::kTmp) / name};
  return {checkout, AuthorWork{checkout.folder, checkout.home, checkout.tmpdir,
                               home / "src" / (repo_name_of_project(project) + ".worktrees"), shared}};
}

}  // namespace tavrel
