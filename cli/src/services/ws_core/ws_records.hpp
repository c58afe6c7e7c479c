#pragma once
// The portal's answers about workspaces, read into typed records: the workspace list, one
// workspace, its repositories and worktrees, its Git credential's state and a started agent.
// Unknown keys are skipped at every level; a record may also come as an array of its values in
// declaration order. Commands check an answer against its record and then pass the portal's own
// JSON on, so keys that a newer portal adds still reach `--json` callers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {

/// The template a workspace is made from.
enum class TemplateId { kStandard, kMinimal, kOperator };

/// A workspace's state as the portal reports it.
enum class WorkspaceState { kRunning, kStopped, kBusy, kError, kMissing, kCreating, kFailed };

/// "standard", "minimal" or "operator".
std::string_view template_id_word(TemplateId id);
/// "running", "stopped", "busy", "error", "missing", "creating" or "failed".
std::string_view workspace_state_word(WorkspaceState state);

/// A workspace's or a template's resources.
struct Limits {
  std::uint32_t cpu = 0;
  std::string memory;
  std::string disk;
};

/// How the computer reaches a workspace.
struct Access {
  std::string host;
  std::string user;
  std::string ssh;
  std::string herdr;
  std::string herdr_machine;
  std::string vscode;
};

/// The image a workspace was made from.
struct ImageInfo {
  std::string fingerprint;
  std::optional<std::string> serial;
  std::optional<std::string> description;
};

/// How the portal runs workspaces.
struct Backend {
  std::string mode;
  bool simulated = false;
  std::string persistence;
  std::optional<std::string> note;
};

/// A host that workspaces run on.
struct HostInfo {
  std::string name;
  std::string domain;
  bool enabled = false;
  std::optional<std::string> reason;
};

/// A template a workspace can be made from.
struct Template {
  TemplateId id = TemplateId::kStandard;
  std::string title;
  std::string description;
  bool claude_code = false;
  std::vector<std::string> agents;
  bool admin_only = false;
  Limits limits;
  std::uint32_t idle_stop_minutes = 0;
  std::vector<std::pair<std::string, std::string>> tools;
};

/// The state of a workspace's Git credential; its value never reaches this program.
struct CredentialInfo {
  bool active = false;
  std::optional<std::string> issued_at;
  std::optional<std::string> last_used_at;
};

/// One workspace.
struct Workspace {
  std::string id;
  std::string name;
  std::string owner;
  std::string project;
  std::string host;
  TemplateId template_id = TemplateId::kStandard;
  WorkspaceState state = WorkspaceState::kStopped;
  std::optional<bool> ready;
  std::optional<ImageInfo> image;
  Limits limits;
  std::optional<std::string> ipv4;
  Access access;
  std::string herdr_session;
  std::optional<std::string> herdr_version;
  std::uint32_t idle_stop_minutes = 0;
  std::string created_at;
  std::uint64_t repos = 0;
  std::uint64_t worktrees = 0;
  CredentialInfo credential;
  std::optional<std::string> progress;
  std::optional<std::string> failure;
};

/// The answer that lists workspaces, with the templates, the quota and the hosts.
struct WorkspaceList {
  std::vector<Workspace> workspaces;
  Backend backend;
  std::vector<Template> templates;
  std::uint64_t max_per_owner = 0;
  std::vector<HostInfo> hosts;
};

/// The Git state of a worktree, passed on as the portal last read it.
struct WorktreeStatus {
  std::optional<std::string> head;
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  std::uint32_t changed = 0;
  bool dirty = false;
  bool missing = false;
};

/// One worktree of a clone.
struct Worktree {
  std::string id;
  std::string repo;
  std::string branch;
  std::optional<std::uint64_t> mr;
  std::string path;
  std::optional<std::string> environment;
  std::string created_at;
  std::optional<WorktreeStatus> status;
};

/// One GitLab project cloned into a workspace.
struct Repo {
  std::string repo;
  std::string dir;
  std::string path;
  std::optional<std::string> web_url;
  std::optional<std::string> default_branch;
  std::string cloned_at;
  std::vector<Worktree> worktrees;
};

/// The clones of one workspace.
struct RepoList {
  std::string workspace;
  WorkspaceState state = WorkspaceState::kStopped;
  bool live = false;
  std::optional<std::string> note;
  std::vector<Repo> repos;
};

/// The answer to starting an agent in a workspace.
struct StartedAgent {
  std::string name;
  std::string worktree;
  std::string pane;
  std::string attach;
  std::string attach_remote;
};

/// Readers for `read_portal_answer`: each records its first problem on the node (worded as
/// "missing field `x`", "invalid type: ..., expected ...") and gives none. A workspace's `id`
/// must be a workspace id (`is_workspace_id`), else "invalid value: string, expected <the form>".
std::optional<WorkspaceList> read_workspace_list(const records::Node& node);
std::optional<Workspace> read_workspace(const records::Node& node);
std::optional<RepoList> read_repo_list(const records::Node& node);
std::optional<Repo> read_repo(const records::Node& node);
std::optional<Worktree> read_worktree(const records::Node& node);
std::optional<CredentialInfo> read_credential_info(const records::Node& node);
std::optional<StartedAgent> read_started_agent(const records::Node& node);

}  // namespace tavrel
