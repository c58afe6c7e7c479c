/*
 * Turns the portal's JSON about workspaces into typed records, checking types, ranges and words on
 * the way. A record's reader opens an ObjectReader on its node, takes the fields one after another
 * and passes the filled record to finish, which gives it back or gives none once a field has
 * failed; nested records and lists are read by smaller readers in the same way. The order of the
 * reads is part of the format, because an answer may be an array whose values are matched by
 * position. Nothing is kept between calls.
 */
#include "cli/src/services/ws_core/ws_records.hpp"

#include "cli/src/services/workspace_env/workspace_env.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// Lets {"cpu": 2, "memory": "4G", "disk": "10G"} and [2, "4G", "10G"] give the same Limits. In the
// array the place of a value decides its field, so swapping two reads in a reader would swap their
// values or fail on their types.
constexpr auto kForm = ObjectReader::Form::object_or_array;

// Words are matched by exact spelling, so "Standard" is refused, and the refusal lists the words
// in the order of this table.
constexpr records::Variant<TemplateId> kTemplateIds[] = {
    {"standard", TemplateId::kStandard},
    {"minimal", TemplateId::kMinimal},
    {"operator", TemplateId::kOperator},
};

// A state without a row here fails the whole record that carries it, so a new state needs a row as
// well as an enum value.
constexpr records::Variant<WorkspaceState> kStates[] = {
    {"running", WorkspaceState::kRunning}, {"stopped", WorkspaceState::kStopped},
    {"busy", WorkspaceState::kBusy},       {"error", WorkspaceState::kError},
    {"missing", WorkspaceState::kMissing}, {"creating", WorkspaceState::kCreating},
    {"failed", WorkspaceState::kFailed},
};

// Counts of things are named as the portal's own schema names them.
constexpr records::IntegerAs<std::uint64_t> kCount{"usize"};

template <class Fn>
auto list_of(Fn read) {
  // The element reader is captured by value because the lambda is used after list_of has returned.
  // One element that does not read fails the whole list: a single bad template is enough to refuse
  // a WorkspaceList.
  return [read](const Node& n) { return records::decode_sequence(n, read); };
}

// A workspace's id goes into paths, hints and the SSH files: only the form ids have is read.
std::optional<std::string> read_workspace_id(const Node& node) {
  // A value that is no string leaves id empty with the problem already on the node; the form check
  // is then skipped, so that first problem stands.
  std::optional<std::string> id = records::decode<std::string>(node);
  if (id && !is_workspace_id(*id)) {
    node.fail(records::invalid_value_message(node.value().type(), kWorkspaceIdForm));
    return std::nullopt;
  }
  return id;
}

// Shared by workspaces and templates. cpu must be a whole number from 0 to 4294967295: 2.0 is
// refused for its type and 4294967296 for its value. Memory and disk stay text whose units are not
// read here.
std::optional<Limits> read_limits(const Node& node) {
  ObjectReader r(node, "Limits", kForm);
  Limits limits;
  limits.cpu = r.required<std::uint32_t>("cpu");
  limits.memory = r.required<std::string>("memory");
  limits.disk = r.required<std::string>("disk");
  return r.finish(std::move(limits));
}

std::optional<Access> read_access(const Node& node) {
  ObjectReader r(node, "Access", kForm);
  Access access;
  access.host = r.required<std::string>("host");
  access.user = r.required<std::string>("user");
  access.ssh = r.required<std::string>("ssh");
  access.herdr = r.required<std::string>("herdr");
  access.herdr_machine = r.required<std::string>("herdr_machine");
  access.vscode = r.required<std::string>("vscode");
  return r.finish(std::move(access));
}

// A workspace may come without an image, but an image that is given must have a fingerprint: one
// with just a serial fails the workspace.
std::optional<ImageInfo> read_image(const Node& node) {
  ObjectReader r(node, "ImageInfo", kForm);
  ImageInfo image;
  image.fingerprint = r.required<std::string>("fingerprint");
  image.serial = r.optional<std::string>("serial");
  image.description = r.optional<std::string>("description");
  return r.finish(std::move(image));
}

std::optional<Backend> read_backend(const Node& node) {
  ObjectReader r(node, "Backend", kForm);
  Backend backend;
  backend.mode = r.required<std::string>("mode");
  backend.simulated = r.required<bool>("simulated");
  backend.persistence = r.required<std::string>("persistence");
  backend.note = r.optional<std::string>("note");
  return r.finish(std::move(backend));
}

std::optional<HostInfo> read_host_info(const Node& node) {
  ObjectReader r(node, "HostInfo", kForm);
  HostInfo host;
  host.name = r.required<std::string>("name");
  host.domain = r.required<std::string>("domain");
  host.enabled = r.required<bool>("enabled");
  host.reason = r.optional<std::string>("reason");
  return r.finish(std::move(host));
}

std::optional<Template> read_template(const Node& node) {
  ObjectReader r(node, "Template", kForm);
  Template t;
  t.id = r.required("id", records::variants(kTemplateIds));
  t.title = r.required<std::string>("title");
  t.description = r.required<std::string>("description");
  t.claude_code = r.required<bool>("claude_code");
  t.agents = r.required<std::vector<std::string>>("agents");
  t.admin_only = r.required<bool>("admin_only");
  t.limits = r.required("limits", read_limits);
  t.idle_stop_minutes = r.required<std::uint32_t>("idle_stop_minutes");
  // A list of pairs rather than an object, so an entry must be an array of exactly two strings,
  // such as ["node", "22"].
  t.tools = r.required<std::vector<std::pair<std::string, std::string>>>("tools");
  return r.finish(std::move(t));
}

std::optional<WorktreeStatus> read_worktree_status(const Node& node) {
  ObjectReader r(node, "WorktreeStatus", kForm);
  WorktreeStatus status;
  status.head = r.optional<std::string>("head");
  status.ahead = r.optional<std::uint32_t>("ahead");
  status.behind = r.optional<std::uint32_t>("behind");
  status.changed = r.required<std::uint32_t>("changed");
  status.dirty = r.required<bool>("dirty");
  status.missing = r.required<bool>("missing");
  return r.finish(std::move(status));
}

}  // namespace

// Uses the same table as the reader, so a value read from an answer is written back as the word it
// came from.
std::string_view template_id_word(TemplateId id) { return records::variant_word(kTemplateIds, id); }

std::string_view workspace_state_word(WorkspaceState state) { return records::variant_word(kStates, state); }

std::optional<CredentialInfo> read_credential_info(const Node& node) {
  ObjectReader r(node, "CredentialInfo", kForm);
  CredentialInfo info;
  info.active = r.required<bool>("active");
  info.issued_at = r.optional<std::string>("issued_at");
  info.last_used_at = r.optional<std::string>("last_used_at");
  return r.finish(std::move(info));
}

// The 21 reads below are the 21 elements an array answer is measured against; a field put in the
// middle shifts the place of those after it.
std::optional<Workspace> read_workspace(const Node& node) {
  ObjectReader r(node, "Workspace", kForm);
  Workspace w;
  w.id = r.required("id", read_workspace_id);
  w.name = r.required<std::string>("name");
  w.owner = r.required<std::string>("owner");
  w.project = r.required<std::string>("project");
  w.host = r.required<std::string>("host");
  w.template_id = r.required("template", records::variants(kTemplateIds));
  w.state = r.required("state", records::variants(kStates));
  // Missing and null both leave this empty, so a caller has three cases to handle: true, false and
  // not said.
  w.ready = r.optional<bool>("ready");
  w.image = r.optional("image", read_image);
  w.limits = r.required("limits", read_limits);
  w.ipv4 = r.optional<std::string>("ipv4");
  w.access = r.required("access", read_access);
  w.herdr_session = r.required<std::string>("herdr_session");
  w.herdr_version = r.optional<std::string>("herdr_version");
  w.idle_stop_minutes = r.required<std::uint32_t>("idle_stop_minutes");
  w.created_at = r.required<std::string>("created_at");
  // A number, not the clones themselves, which come through read_repo_list. A wrong type is
  // reported as "expected usize", whereas the plain std::uint64_t of mr in a worktree says "u64".
  w.repos = r.required("repos", kCount);
  w.worktrees = r.required("worktrees", kCount);
  w.credential = r.required("credential", read_credential_info);
  w.progress = r.optional<std::string>("progress");
  w.failure = r.optional<std::string>("failure");
  return r.finish(std::move(w));
}

std::optional<WorkspaceList> read_workspace_list(const Node& node) {
  ObjectReader r(node, "WorkspaceList", kForm);
  WorkspaceList list;
  // An id of another form fails the list through read_workspace_id, so such elements have to be
  // taken out of the JSON before it is read here.
  list.workspaces = r.required("workspaces", list_of(read_workspace));
  list.backend = r.required("backend", read_backend);
  list.templates = r.required("templates", list_of(read_template));
  list.max_per_owner = r.required("max_per_owner", kCount);
  list.hosts = r.required("hosts", list_of(read_host_info));
  return r.finish(std::move(list));
}

std::optional<Worktree> read_worktree(const Node& node) {
  ObjectReader r(node, "Worktree", kForm);
  Worktree w;
  w.id = r.required<std::string>("id");
  w.repo = r.required<std::string>("repo");
  w.branch = r.required<std::string>("branch");
  w.mr = r.optional<std::uint64_t>("mr");
  w.path = r.required<std::string>("path");
  w.environment = r.optional<std::string>("environment");
  w.created_at = r.required<std::string>("created_at");
  // A worktree reads without a status, but a fault inside one that is given fails the worktree,
  // and with it the repository that holds it.
  w.status = r.optional("status", read_worktree_status);
  return r.finish(std::move(w));
}

std::optional<Repo> read_repo(const Node& node) {
  ObjectReader r(node, "Repo", kForm);
  Repo repo;
  repo.repo = r.required<std::string>("repo");
  repo.dir = r.required<std::string>("dir");
  repo.path = r.required<std::string>("path");
  repo.web_url = r.optional<std::string>("web_url");
  repo.default_branch = r.optional<std::string>("default_branch");
  repo.cloned_at = r.required<std::string>("cloned_at");
  repo.worktrees = r.required("worktrees", list_of(read_worktree));
  return r.finish(std::move(repo));
}

std::optional<RepoList> read_repo_list(const Node& node) {
  ObjectReader r(node, "RepoList", kForm);
  RepoList list;
  list.workspace = r.required<std::string>("workspace");
  list.state = r.required("state", records::variants(kStates));
  list.live = r.required<bool>("live");
  list.note = r.optional<std::string>("note");
  list.repos = r.required("repos", list_of(read_repo));
  return r.finish(std::move(list));
}

std::optional<StartedAgent> read_started_agent(const Node& node) {
  ObjectReader r(node, "StartedAgent", kForm);
  StartedAgent agent;
  agent.name = r.required<std::string>("name");
  agent.worktree = r.required<std::string>("worktree");
  agent.pane = r.required<std::string>("pane");
  agent.attach = r.required<std::string>("attach");
  agent.attach_remote = r.required<std::string>("attach_remote");
  return r.finish(std::move(agent));
}

}  // namespace tavrel
