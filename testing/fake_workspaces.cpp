/*
 * Plays the portal's workspace calls from two maps keyed by workspace id, one for workspaces and
 * one for their Windows machines. The test scripts records and states beforehand, and requests
 * then read and advance them. answer() takes the mutex, splits the path and hands the call to the
 * workspace or the Windows handler, both of which rely on that lock being held. Workspace GETs
 * step before they answer, whereas Windows GETs answer before they step.
 */
#include "testing/fake_workspaces.hpp"

#include "testing/fake_replies.hpp"

namespace tavrel::testing {

namespace {

Reply not_found(std::string_view what) {
  return json_reply(404, {{"error", "no workspace " + std::string(what)}});
}

}  // namespace

// The handlers keep a pointer to this object, so it must outlive the server's use of them.
FakeWorkspacePortal::FakeWorkspacePortal(LoopbackServer& server, std::string user) : user_(std::move(user)) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    server.on_prefix(method, "/api/workspaces", [this](const RecordedRequest& r) { return answer(r); });
  }
}

nlohmann::json FakeWorkspacePortal::workspace_record(std::string_view user, std::string_view name,
                                                     std::string_view state) {
  // The id is derived from user and name, so "u1" and "demo" give "ws-u1-demo". Creating the same
  // name twice therefore meets the same entry.
  const std::string id = "ws-" + std::string(user) + "-" + std::string(name);
  return {{"id", id},
          {"name", name},
          {"owner", user},
          {"project", "dev-" + std::string(user)},
          {"host", "host1"},
          {"template", "standard"},
          {"state", state},
          {"limits", {{"cpu", 4}, {"memory", "8GiB"}, {"disk", "50GiB"}}},
          {"access",
           {{"host", "host1.lab"},
            {"user", std::string(user)},
            {"ssh", "ssh -t " + std::string(user) + "@host1.lab"},
            {"herdr", "herdr --remote " + id},
            {"herdr_machine", id},
            {"vscode", "vscode-remote://" + id}}},
          {"herdr_session", "main"},
          {"idle_stop_minutes", 120},
          {"created_at", "2026-12-01T10:00:00Z"},
          {"repos", 0},
          {"worktrees", 0},
          {"credential", {{"active", false}}}};
}

nlohmann::json FakeWorkspacePortal::windows_record(std::string_view id, std::string_view state) {
  return {{"workspace", id},
          {"state", state},
          {"logs", {{"environment", "win-" + std::string(id)}, {"sources", {"iis", "eventlog"}}}}};
}

void FakeWorkspacePortal::add(std::string_view name, std::string_view state, std::vector<std::string> then) {
  std::lock_guard lock(mutex_);
  auto record = workspace_record(user_, name, state);
  // The id is copied out first because the record is moved away on the next line. Adding a name
  // again replaces the whole entry, including its step and any scripted odd answers or keys.
  const std::string id = record["id"];
  workspaces_[id] = Entry{std::move(record), std::move(then)};
}

void FakeWorkspacePortal::create_goes_through(std::vector<std::string> states) {
  std::lock_guard lock(mutex_);
  // Each new workspace copies this list when it is created, so a change affects only those created
  // afterwards.
  create_states_ = std::move(states);
}

void FakeWorkspacePortal::answer_with(std::string_view id, nlohmann::json body, int status) {
  std::lock_guard lock(mutex_);
  // An unknown id gets a new entry here, so a test can script an answer for a workspace it never
  // added. Its record stays null, and the list shows it that way.
  auto& entry = workspaces_[std::string(id)];
  entry.odd = std::move(body);
  entry.odd_status = status;
}

nlohmann::json FakeWorkspacePortal::record(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = workspaces_.find(id);
  return it == workspaces_.end() ? nlohmann::json(nullptr) : it->second.record;
}

void FakeWorkspacePortal::set(std::string_view id, std::string_view pointer, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  // The pointer "/access/host" reaches the host inside "access". Members missing along the way are
  // created, as is an entry for an unknown id.
  workspaces_[std::string(id)].record[nlohmann::json::json_pointer(std::string(pointer))] = std::move(value);
}

void FakeWorkspacePortal::host_keys(std::string_view id, nlohmann::json body, int status) {
  std::lock_guard lock(mutex_);
  auto& entry = workspaces_[std::string(id)];
  entry.host_keys = std::move(body);
  entry.host_keys_status = status;
}

nlohmann::json FakeWorkspacePortal::host_keys_record(std::string_view id, std::string_view host,
                                                     std::string_view type, std::string_view key) {
  return {{"workspace", id},
          {"host", host},
          {"aliases", nlohmann::json::array()},
          {"user", "u1"},
          {"keys", {{{"type", type}, {"key", key}}}}};
}

std::vector<nlohmann::json> FakeWorkspacePortal::posted_keys(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = workspaces_.find(id);
  return it == workspaces_.end() ? std::vector<nlohmann::json>{} : it->second.posted_keys;
}

void FakeWorkspacePortal::refuse_keys(std::string_view id, int status, nlohmann::json body) {
  std::lock_guard lock(mutex_);
  // While a refusal is set, posted keys are answered with it and not recorded.
  workspaces_[std::string(id)].keys_refusal = std::make_pair(status, std::move(body));
}

void FakeWorkspacePortal::add_windows(std::string_view id, std::vector<nlohmann::json> records) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier machine of this workspace and starts again at the first record.
  windows_[std::string(id)] = Windows{std::move(records)};
}

// Takes no lock, because answer() calls it with the mutex already held and a std::mutex cannot be
// locked twice by one thread. Listing does not advance any workspace, and odd answers do not show
// here.
nlohmann::json FakeWorkspacePortal::list_body() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, entry] : workspaces_) list.push_back(entry.record);
  return {{"workspaces", list},
          {"backend", {{"mode", "lxd"}, {"simulated", true}, {"persistence", "disk"}}},
          {"templates", nlohmann::json::array()},
          {"max_per_owner", 3},
          {"hosts", nlohmann::json::array()}};
}

Reply FakeWorkspacePortal::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  constexpr std::string_view kRoot = "/api/workspaces";
  std::string_view rest = std::string_view(request.path).substr(kRoot.size());
  if (rest.empty()) {
    if (request.method == "GET") return json_reply(200, list_body());
    if (request.method != "POST") return json_reply(405, {{"error", "not allowed"}});
    auto body = nlohmann::json::parse(request.body);
    const std::string name = body.at("name");
    auto record = workspace_record(user_, name, "creating");
    const std::string id = record["id"];
    // An existing workspace is returned as it stands, with its state and remaining steps
    // untouched.
    if (auto it = workspaces_.find(id); it != workspaces_.end()) return json_reply(200, it->second.record);
    // This text lasts until the first scripted state is taken, when workspace_call erases it.
    record["progress"] = "pulling the image";
    if (body.contains("template")) record["template"] = body["template"];
    workspaces_[id] = Entry{record, create_states_};
    return json_reply(201, record);
  }
  rest.remove_prefix(1);
  // For "ws-u1-demo/windows/ssh" the id is "ws-u1-demo" and the tail "/windows/ssh". Without a
  // slash, substr up to npos takes the whole rest as the id and the tail is empty.
  const std::size_t slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string tail = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (id == "windows" || tail.starts_with("/windows")) {
    // The 8 is the length of "/windows", so the handler sees "/ssh" for the path above and an
    // empty string for the machine itself.
    return windows_call(request, id, tail.starts_with("/windows") ? tail.substr(8) : tail);
  }
  return workspace_call(request, id, tail);
}

Reply FakeWorkspacePortal::workspace_call(const RecordedRequest& request, const std::string& id,
                                          const std::string& rest) {
  auto it = workspaces_.find(id);
  if (it == workspaces_.end()) return not_found(id);
  Entry& entry = it->second;
  if (request.method == "GET" && rest.empty()) {
    // An odd answer comes before the stepping, so the scripted states do not move on while it is
    // set.
    if (entry.odd) return json_reply(entry.odd_status, *entry.odd);
    // The step is taken before the reply: with "booting" and "running" scripted, the first GET
    // answers "booting", and the second and later ones "running". The state given to add() is thus
    // seen by a GET only when nothing is scripted after it.
    if (entry.step < entry.then.size()) {
      entry.record["state"] = entry.then[entry.step++];
      entry.record.erase("progress");
    }
    return json_reply(200, entry.record);
  }
  if (request.method == "POST" && (rest == "/start" || rest == "/stop")) {
    // The change is immediate and leaves the script alone, so any states still left in it
    // overwrite this one on the following GETs.
    entry.record["state"] = rest == "/start" ? "running" : "stopped";
    return json_reply(200, entry.record);
  }
  if (request.method == "POST" && rest == "/keys") {
    if (entry.keys_refusal) return json_reply(entry.keys_refusal->first, entry.keys_refusal->second);
    entry.posted_keys.push_back(nlohmann::json::parse(request.body));
    return json_reply(200, {{"ok", true}});
  }
  if (request.method == "GET" && rest == "/host-keys") {
    if (!entry.host_keys) return json_reply(404, {{"error", "no host keys for " + id}});
    return json_reply(entry.host_keys_status, *entry.host_keys);
  }
  if (request.method == "DELETE" && rest.empty()) {
    // This destroys what entry refers to, so the reply must not use it.
    workspaces_.erase(it);
    return json_reply(200, nlohmann::json::object());
  }
  return json_reply(404, {{"error", "not a workspace call: " + request.method + " " + rest}});
}

Reply FakeWorkspacePortal::windows_call(const RecordedRequest& request, const std::string& id,
                                        const std::string& rest) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return json_reply(404, {{"error", id + " has no Windows machine"}});
  Windows& w = it->second;
  // Without this test, size() - 1 below would wrap around on an empty list and the index would be
  // out of range.
  if (w.records.empty()) return json_reply(500, {{"error", "no machine record scripted"}});
  nlohmann::json& current = w.records[std::min(w.step, w.records.size() - 1)];
  if (request.method == "GET" && rest.empty()) {
    // The answer is copied before the step, so records A and B are answered as A, B, B. The last
    // record repeats because the step stops there.
    nlohmann::json answer = w.records[std::min(w.step, w.records.size() - 1)];
    if (w.step + 1 < w.records.size()) ++w.step;
    return json_reply(200, answer);
  }
  if (request.method == "POST" && rest.empty()) return json_reply(201, current);
  if (request.method == "POST" && rest == "/ssh") {
    // The access details go into every record, not just the current one, so they are still there
    // after later GETs move on.
    for (auto& record : w.records) {
      record["ssh"] = {{"written_at", "2026-12-19T06:00:00Z"}, {"command", "ssh win"}, {"expires_at", "2026-12-19T18:00:00Z"}};
    }
    return json_reply(200, w.records[std::min(w.step, w.records.size() - 1)]);
  }
  // Both calls answer the current record and change nothing, so a deleted machine can still be
  // read afterwards.
  if ((request.method == "POST" && rest == "/touch") || (request.method == "DELETE" && rest.empty())) {
    return json_reply(200, current);
  }
  return json_reply(404, {{"error", "not a Windows call: " + request.method + " " + rest}});
}

}  // namespace tavrel::testing
