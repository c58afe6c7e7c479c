#include "testing/fake_fleet_portal.hpp"

#include <nlohmann/json.hpp>

namespace tavrel::testing {

using nlohmann::json;

namespace {

// One environment's windows and freezes, as `keep_schedule` keeps them.
struct Schedule {
  json windows = json::array();
  std::string time_zone = "Europe/Paris";
  json freezes = json::array();
  int next_freeze = 1;
};

}  // namespace

struct FakeFleetPortal::State {
  mutable std::mutex mutex;
  std::optional<bool> enabled = true;
  std::string next_host = "eph-0001";
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::map<std::string, Host> hosts;
  std::vector<std::string> joins;
  std::function<void(const std::string&, const std::string&)> join_hook;
  std::map<std::pair<std::string, std::string>, Reply> answers;
  std::map<std::string, Schedule> schedules;
  std::vector<FakeFleetPortal::FleetCall> calls;
};

namespace {

json status_of(const std::string& name, const FakeFleetPortal::Host& host) {
  json status = {{"host", name},          {"env", "eph"}, {"domain", name + ".eph.example"},
                 {"state", host.state},   {"expires_at", host.expires_at}, {"host_yaml", nullptr}};
  if (host.state == "registered") status["host_yaml"] = "host: " + name + "\n";
  if (host.error) status["error"] = *host.error;
  return status;
}

// The schedule's answer to `method` on `target`, when it is one of an environment whose
// schedule is kept.
std::optional<Reply> schedule_reply(std::map<std::string, Schedule>& schedules,
                                    const std::string& method, const std::string& target, const std::string& body) {
  for (auto& [env, schedule] : schedules) {
    const std::string base = "/api/fleet/environments/" + env + "/";
    if (target.rfind(base, 0) != 0) continue;
    const std::string rest = target.substr(base.size());
    if (method == "GET" && (rest == "calendar" || rest.rfind("calendar?", 0) == 0)) {
      return Reply{200, json{{"environment", env}, {"time_zone", schedule.time_zone}, {"windows", schedule.windows},
                             {"freezes", schedule.freezes}, {"holidays", json::array()}, {"changes", json::array()},
                             {"openings", json::array()}, {"can_edit", true}}
                            .dump()};
    }
    const json sent = json::parse(body.empty() ? "null" : body, nullptr, false);
    if (method == "PUT" && rest == "windows" && sent.is_object()) {
      schedule.windows = sent.value("windows", json::array());
      if (sent.contains("time_zone")) schedule.time_zone = sent["time_zone"];
      return Reply{200, json{{"environment", env}, {"time_zone", schedule.time_zone}, {"windows", schedule.windows},
                             {"updated_by", "ana"}}
                            .dump()};
    }
    if (method == "POST" && rest == "freezes" && sent.is_object()) {
      json freeze = {{"id", "f" + std::to_string(schedule.next_freeze++)}, {"environment", env},
                     {"starts_at", sent["starts_at"]}, {"ends_at", sent["ends_at"]}, {"reason", sent["reason"]},
                     {"created_by", "ana"}, {"held", json::array()}};
      schedule.freezes.push_back(freeze);
      return Reply{200, freeze.dump()};
    }
    if (method == "DELETE" && rest.rfind("freezes/", 0) == 0) {
      const std::string id = rest.substr(8);
      for (auto it = schedule.freezes.begin(); it != schedule.freezes.end(); ++it) {
        if ((*it)["id"] != id) continue;
        json ended = *it;
        schedule.freezes.erase(it);
        return Reply{200, ended.dump()};
      }
      return Reply{404, json{{"code", "unknown_freeze"}, {"message", "no freeze " + id}}.dump()};
    }
  }
  return std::nullopt;
}

Reply not_found() { return Reply{404, json{{"code", "not_found"}, {"error", "no such host"}}.dump()}; }

}  // namespace

FakeFleetPortal::FakeFleetPortal(LoopbackServer& server) : state_(std::make_shared<State>()) {
  auto state = state_;
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const char* prefix : {"/api/fleet/", "/api/installers", "/api/recipes/", "/api/applications", "/api/dependencies"}) {
      server.on_prefix(method, prefix, [state, method = std::string(method)](const RecordedRequest& r) {
        std::lock_guard lock(state->mutex);
        state->calls.push_back({method, r.target, r.body});
        auto it = state->answers.find({method, r.target});
        if (it != state->answers.end()) return it->second;
        if (auto kept = schedule_reply(state->schedules, method, r.target, r.body)) return *kept;
        return Reply{404, json{{"code", "not_found"}, {"error", "no such fleet route"}}.dump()};
      });
    }
  }
  server.on("GET", "/api/devvm/eph", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    if (!state->enabled) return Reply{404, "{}"};
    return Reply{200, json{{"enabled", *state->enabled}, {"note", 1}}.dump()};
  });
  server.on("POST", "/api/devvm/eph", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    const std::string name = state->next_host;
    // A host the test set up keeps how it will register; a new one registers after one read.
    Host& host = state->hosts[name];
    host.state = "reserved";
    if (host.expires_at == 0) host.expires_at = state->expires_at;
    return Reply{200, json{{"host", name},
                           {"env", "eph"},
                           {"domain", name + ".eph.example"},
                           {"created_at", state->created_at},
                           {"expires_at", state->expires_at},
                           {"bootstrap_host_yaml", "host: " + name + "\nbootstrap: true\n"},
                           {"enrollment_robot", {{"username", "robot$eph"}, {"password", "robot-secret-1"}}}}
                          .dump()};
  });
  server.on_prefix("PUT", "/api/devvm/eph/", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const std::string name = r.path.substr(std::string("/api/devvm/eph/").size());
    if (state->join_hook) state->join_hook(name, r.body);
    auto it = state->hosts.find(name);
    if (it == state->hosts.end()) return not_found();
    state->joins.push_back(r.body);
    it->second.state = it->second.registering_reads > 0 ? "registering" : it->second.then;
    return Reply{200, status_of(name, it->second).dump()};
  });
  server.on_prefix("GET", "/api/devvm/eph/", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const std::string name = r.path.substr(std::string("/api/devvm/eph/").size());
    auto it = state->hosts.find(name);
    if (it == state->hosts.end()) return not_found();
    Host& host = it->second;
    json answer = status_of(name, host);
    if (host.state == "registering" && --host.registering_reads <= 0) host.state = host.then;
    return Reply{200, answer.dump()};
  });
  server.on_prefix("DELETE", "/api/devvm/eph/", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const std::string name = r.path.substr(std::string("/api/devvm/eph/").size());
    if (state->hosts.erase(name) == 0) return not_found();
    return Reply{204, ""};
  });
}

void FakeFleetPortal::set_enabled(std::optional<bool> enabled) {
  std::lock_guard lock(state_->mutex);
  state_->enabled = enabled;
}

void FakeFleetPortal::next_identity(std::string host, std::uint64_t created_at, std::uint64_t expires_at) {
  std::lock_guard lock(state_->mutex);
  state_->next_host = std::move(host);
  state_->created_at = created_at;
  state_->expires_at = expires_at;
}

void FakeFleetPortal::add_host(const std::string& name, Host host) {
  std::lock_guard lock(state_->mutex);
  state_->hosts[name] = std::move(host);
}

std::optional<FakeFleetPortal::Host> FakeFleetPortal::host(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->hosts.find(name);
  if (it == state_->hosts.end()) return std::nullopt;
  return it->second;
}

void FakeFleetPortal::on_join(std::function<void(const std::string& host, const std::string& body)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->join_hook = std::move(hook);
}

std::vector<std::string> FakeFleetPortal::joins() const {
  std::lock_guard lock(state_->mutex);
  return state_->joins;
}

void FakeFleetPortal::answer(const std::string& method, const std::string& target, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->answers[{method, target}] = std::move(reply);
}

void FakeFleetPortal::keep_schedule(const std::string& env) {
  std::lock_guard lock(state_->mutex);
  state_->schedules[env];
}

std::vector<FakeFleetPortal::FleetCall> FakeFleetPortal::fleet_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace tavrel::testing
