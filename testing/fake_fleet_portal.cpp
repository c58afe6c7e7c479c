/*
 * Plays the portal's fleet and ephemeral-host routes on a loopback server, answering from one
 * State that the test sets up and the requests change. A fleet call is first recorded, then
 * matched against the fixed answers, the kept schedules and the kept changes in that order, and
 * gets a 404 when none of them takes it. The host routes follow a host from its reservation
 * through joining and registering to deletion. Handlers and the test's own methods take the same
 * mutex, so each sees the other's changes whole.
 */
#include "testing/fake_fleet_portal.hpp"

#include <nlohmann/json.hpp>

namespace tavrel::testing {

using nlohmann::json;

// A named namespace, not an anonymous one: the portal's state, declared in the header, holds it.
namespace fleet_portal_detail {

// One environment's windows and freezes, as `keep_schedule` keeps them.
struct Schedule {
  json windows = json::array();
  std::string time_zone = "Europe/Paris";
  json freezes = json::array();
  // Not worked out from the windows: the list stays empty until set_openings fills it.
  json openings = json::array();
  // Goes up only, so the id of an ended freeze is not given out again.
  int next_freeze = 1;
};

}  // namespace fleet_portal_detail

using fleet_portal_detail::Schedule;

// Held through a shared_ptr that the route handlers copy, so it lives as long as the longest-lived
// of them. The helpers that take a State expect its mutex to be held already.
struct FakeFleetPortal::State {
  mutable std::mutex mutex;
  std::optional<bool> enabled = true;
  std::string next_host = "eph-0001";
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::map<std::string, Host> hosts;
  std::vector<std::string> joins;
  std::function<void(const std::string&, const std::string&)> join_hook;
  // Keyed by method and raw target, query included, so "/x" and "/x?a=1" are two different
  // answers.
  std::map<std::pair<std::string, std::string>, Reply> answers;
  std::map<std::string, Schedule> schedules;
  std::vector<FakeFleetPortal::FleetCall> calls;
  struct Environment {
    FakeFleetPortal::ChangeEnvironment settings;
    std::string requester;
    std::vector<json> changes;  // in the order requested; id = place + 1
  };
  // Like the schedules, looked up by the path segment as sent, before any percent-decoding.
  std::map<std::string, Environment> environments;
};

namespace {

json status_of(const std::string& name, const FakeFleetPortal::Host& host) {
  json status = {{"host", name},          {"env", "eph"}, {"domain", name + ".eph.example"},
                 {"state", host.state},   {"expires_at", host.expires_at}, {"host_yaml", nullptr}};
  // The YAML stays null until the host is registered, which lets a caller tell a finished join
  // from one under way.
  if (host.state == "registered") status["host_yaml"] = "host: " + name + "\n";
  if (host.error) status["error"] = *host.error;
  return status;
}

json change_entry(const json& change);
std::string decode(const std::string& segment);

// The value of `name` in the query of `target`, decoded; none when it is not there.
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
  const auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string query = target.substr(mark + 1);
  std::size_t start = 0;
  // For "to" in "?from=a&to=b" the first pair is "from=a", then start moves to 7 and "to=b" gives
  // "b". After the last pair start is one past the size, which ends the loop.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    // The "=" is part of the match, so looking for "to" does not stop at "token=1".
    if (pair.rfind(name + "=", 0) == 0) return decode(pair.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

// The schedule's answer to `method` on `target`, when it is one of an environment whose
// schedule is kept.
std::optional<Reply> schedule_reply(FakeFleetPortal::State& state, const std::string& method, const std::string& target,
                                    const std::string& body) {
  for (auto& [env, schedule] : state.schedules) {
    // The closing slash keeps an environment "prod" from taking the calls of "prod2".
    const std::string base = "/api/fleet/environments/" + env + "/";
    if (target.rfind(base, 0) != 0) continue;
    const std::string rest = target.substr(base.size());
    if (method == "GET" && (rest == "calendar" || rest.rfind("calendar?", 0) == 0)) {
      json changes = json::array();
      if (auto kept = state.environments.find(env); kept != state.environments.end()) {
        for (const json& change : kept->second.changes) {
          // The calendar shows only changes with a start of their own; one that starts at once has
          // no "schedule" and is left out.
          if (change.contains("schedule") && change["schedule"].is_object()) changes.push_back(change_entry(change));
        }
      }
      json calendar = {{"environment", env},       {"time_zone", schedule.time_zone}, {"windows", schedule.windows},
                       {"freezes", schedule.freezes}, {"holidays", json::array()},    {"changes", changes},
                       {"openings", schedule.openings}, {"can_edit", true}};
      for (const char* bound : {"from", "to"}) {
        // The bounds are echoed back but filter nothing: the same windows, freezes and changes
        // come back for any range.
        if (auto value = query_value(target, bound)) calendar[bound] = *value;
      }
      return Reply{200, calendar.dump()};
    }
    // Parsed without exceptions: malformed text gives a discarded value and an empty body gives
    // null. Neither is an object, so the PUT and POST branches below pass it by.
    const json sent = json::parse(body.empty() ? "null" : body, nullptr, false);
    if (method == "PUT" && rest == "windows" && sent.is_object()) {
      // Replaces the whole list, and a body without "windows" empties it, whereas a missing time
      // zone leaves the old one in place.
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
        // Copied first, because the erase invalidates the iterator and the answer still has to
        // carry the ended freeze.
        json ended = *it;
        schedule.freezes.erase(it);
        return Reply{200, ended.dump()};
      }
      return Reply{404, json{{"code", "unknown_freeze"}, {"message", "no freeze " + id}}.dump()};
    }
  }
  // No answer is not an error here: the route handler goes on to try the kept changes.
  return std::nullopt;
}

// Host routes and unmatched fleet routes put their text under "error", while refusal() below puts
// it under "message".
Reply not_found() { return Reply{404, json{{"code", "not_found"}, {"error", "no such host"}}.dump()}; }

// Who every call comes from: the person a test signs in.
constexpr const char* kCaller = "dev1";

Reply refusal(int status, const std::string& code, const std::string& message) {
  return Reply{status, json{{"code", code}, {"message", message}}.dump()};
}

std::string decode(const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // A "%" needs two characters after it to count as an escape: "%41" becomes "A", but a trailing
    // "%4" is copied as it stands. A "+" is not turned into a space.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      out += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

// Splits the path without its query and leaves the parts encoded.
// "/api/fleet/environments/prod/changes/3/approve?x=1" gives seven parts, with "prod" at index 3,
// "3" at 5 and "approve" at 6. A trailing slash adds an empty last part.
std::vector<std::string> segments(const std::string& target) {
  std::vector<std::string> parts;
  std::string path = target.substr(0, target.find('?'));
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The short form used in lists and in the calendar. The summary is lifted out of the plan, and
// approvals, progress and the original request are left out.
json change_entry(const json& change) {
  json entry = json::object();
  for (const char* key : {"id", "kind", "environment", "state", "requested_by", "requested_at"}) entry[key] = change[key];
  entry["summary"] = change["plan"]["summary"];
  if (change.contains("schedule")) entry["schedule"] = change["schedule"];
  return entry;
}

// A requested change's summary as the portal words it: its kind as the code, what it names as
// the parameters.
json summary_of(const json& body, const std::string& env) {
  json params = {{"environment", env}};
  for (const char* key : {"application", "version", "servers", "role"}) {
    // An empty list counts as not given, so "servers": [] leaves no parameter behind.
    if (body.contains(key) && body[key] != json::array()) params[key] = body[key];
  }
  return {{"code", body["kind"]}, {"params", params},
          {"text", body["kind"].get<std::string>() + " " + body.value("application", "")}};
}

// A change's start for `when` in an environment whose kept schedule is `schedule` (none when it
// keeps none): "next_window" starts at the first opening listed, and so does a start now where
// there are windows; none is a start now.
json schedule_of(const json& when, const Schedule* schedule) {
  // An explicit time wins over the environment's windows; no check is made that it falls inside
  // one.
  if (when.is_object() && when.contains("at")) return json{{"how", "at"}, {"at", when["at"]}};
  const bool windows = schedule != nullptr && !schedule->windows.empty();
  // Null stands for a start now, and both callers then keep no "schedule" on the change.
  if (when != "next_window" && !windows) return nullptr;
  // Without a listed opening the change still waits for the next window, but with a null time.
  json at = schedule != nullptr && !schedule->openings.empty() ? schedule->openings[0]["starts_at"] : json();
  return json{{"how", "next_window"}, {"at", at}};
}

// Points into the map, so use it only while the state's mutex is held.
const Schedule* schedule_in(const FakeFleetPortal::State& state, const std::string& env) {
  auto it = state.schedules.find(env);
  return it == state.schedules.end() ? nullptr : &it->second;
}

// A kept change as the portal answers it to the caller: with what the caller may do with it now.
json answered(const json& change) {
  json out = change;
  const std::string state = change["state"];
  const bool waiting = state == "awaiting_approval" || state == "approved";
  // A change requested by the caller stays closed to their own approval, but they may cancel or
  // move it while it waits.
  out["can_approve"] = state == "awaiting_approval" && change["requested_by"] != kCaller;
  out["can_cancel"] = waiting;
  out["can_move"] = waiting;
  return out;
}

// A call on /api/fleet/environments/<env>/changes...; none when the fake keeps no such environment.
std::optional<Reply> change_call(FakeFleetPortal::State& state, const std::string& method, const RecordedRequest& r) {
  const auto parts = segments(r.target);  // api fleet environments <env> changes [id [action]]
  // Five parts address the list, six a single change and seven an action on it. Other shapes are
  // left to the handler's 404.
  if (parts.size() < 5 || parts.size() > 7 || parts[2] != "environments" || parts[4] != "changes") return std::nullopt;
  auto found = state.environments.find(parts[3]);
  if (found == state.environments.end()) return std::nullopt;
  auto& env = found->second;
  const json body = json::parse(r.body.empty() ? "null" : r.body, nullptr, false);
  if (parts.size() == 5 && method == "GET") {
    json list = json::array();
    // Newest first, though the vector keeps them in the order requested.
    for (auto it = env.changes.rbegin(); it != env.changes.rend(); ++it) list.push_back(change_entry(*it));
    return Reply{200, list.dump()};
  }
  if (parts.size() == 5 && method == "POST") {
    if (!body.is_object() || !body.contains("kind")) return refusal(400, "bad_request", "a change needs its kind");
    // A freeze stops every kind of change except "back".
    if (env.settings.frozen && body["kind"] != "back") {
      json frozen = {{"code", "frozen"}, {"message", "the environment is frozen"}};
      if (!env.settings.frozen_until.empty()) {
        frozen["message"] = "frozen until " + env.settings.frozen_until;
        frozen["detail"] = {{"params", {{"until", env.settings.frozen_until}, {"reason", env.settings.frozen_reason}}}};
      }
      return Reply{409, frozen.dump()};
    }
    // With two changes kept the new one gets id 3. Nothing removes a change from the list, so id
    // minus one stays its index.
    json change = {{"id", static_cast<int>(env.changes.size()) + 1},
                   {"kind", body["kind"]},
                   {"environment", decode(parts[3])},
                   {"plan", {{"summary", summary_of(body, decode(parts[3]))}, {"needs_approvals", env.settings.needs_approvals}}},
                   {"requested_by", env.requester},
                   {"requested_at", "2026-03-07T01:00:00Z"},
                   {"state", env.settings.needs_approvals == 0 ? "approved" : "awaiting_approval"},
                   {"approvals", json::array()},
                   {"rejection", nullptr},
                   {"progress", json::array()},
                   {"request", body}};
    // The key is added only for a real start, because the calendar picks out changes by its
    // presence.
    if (json start = schedule_of(body.value("when", json()), schedule_in(state, parts[3])); !start.is_null())
      change["schedule"] = start;
    env.changes.push_back(change);
    return Reply{201, answered(change).dump()};
  }
  const std::string id = decode(parts[5]);
  std::size_t place = 0;
  try {
    place = std::stoul(id);
  } catch (const std::exception&) {
  }
  // Comparing the number written back with the text refuses ids that std::stoul would let through:
  // "3x" and "03" both parse as 3 but do not read "3". Text that is not a number, or is too large,
  // leaves place at 0 and gets the same 404.
  if (place == 0 || place > env.changes.size() || std::to_string(place) != id)
    return refusal(404, "unknown_change", "no change " + id);
  json& change = env.changes[place - 1];
  const std::string action = parts.size() == 7 ? parts[6] : "";
  // A copy, so the checks below test the state as it was when the call came in, whatever is
  // written to the change afterwards.
  const std::string current = change["state"];
  auto wrong_state = [&] { return refusal(409, "wrong_state", "the change is " + current); };
  if (method == "GET" && action.empty()) return Reply{200, answered(change).dump()};
  if (method == "GET" && action == "process")
    return Reply{200, json{{"live", current == "running" || current == "approved"}}.dump()};
  if (method != "POST") return std::nullopt;
  if (action == "approve") {
    if (current != "awaiting_approval") return wrong_state();
    if (change["requested_by"] == kCaller)
      return refusal(409, "same_person", "you requested it: another person approves it");
    // No call gets a waiting change approved here. A test that needs one approved sets it with
    // set_change_state.
    return refusal(403, "forbidden", "approval needs a person on the web page");
  }
  if (action == "reject") {
    if (current != "awaiting_approval") return wrong_state();
    change["state"] = "rejected";
    change["rejection"] = {{"by", kCaller}, {"reason", body.value("reason", "")}};
  } else if (action == "cancel") {
    // A running change gets its own code, so a client can tell "too late to cancel" from a change
    // that has already ended.
    if (current == "running") return refusal(409, "reaching_servers", "it already reaches the servers");
    if (current != "awaiting_approval" && current != "approved") return wrong_state();
    change["state"] = "cancelled";
  } else if (action == "retry") {
    if (current != "failed") return wrong_state();
    change["state"] = "running";
  } else if (action == "move") {
    if (current != "awaiting_approval" && current != "approved") return wrong_state();
    const json when = body.is_object() ? body.value("when", json()) : json();
    // A move to a start now drops the old start. Where the environment has windows, leaving out
    // "when" still gives the next window.
    if (json start = schedule_of(when, schedule_in(state, parts[3])); start.is_null()) change.erase("schedule");
    else change["schedule"] = start;
    // Moving an approved change takes its approval away when the environment asks for any. With
    // needs_approvals at 1 it goes back to awaiting_approval; with 0 it stays approved.
    if (current == "approved" && env.settings.needs_approvals > 0) {
      change["state"] = "awaiting_approval";
      change["waiting"] = {{"code", "moved_needs_approval"}, {"text", "moved: it needs a new approval"}};
    }
  } else {
    return std::nullopt;
  }
  return Reply{200, answered(change).dump()};
}

}  // namespace

FakeFleetPortal::FakeFleetPortal(LoopbackServer& server) : state_(std::make_shared<State>()) {
  // The handlers capture this shared pointer and not the object itself, so they can still answer
  // after the FakeFleetPortal is gone.
  auto state = state_;
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const char* prefix : {"/api/fleet/", "/api/installers", "/api/recipes/", "/api/applications", "/api/dependencies"}) {
      server.on_prefix(method, prefix, [state, method = std::string(method)](const RecordedRequest& r) {
        std::lock_guard lock(state->mutex);
        // Recorded before any answer is chosen, so calls that end in a 404 are listed too. The
        // /api/devvm/eph routes are not recorded here.
        state->calls.push_back({method, r.target, r.body});
        auto it = state->answers.find({method, r.target});
        // A fixed answer hides the kept state for its target and is given again on each later
        // call.
        if (it != state->answers.end()) return it->second;
        if (auto kept = schedule_reply(*state, method, r.target, r.body)) return *kept;
        if (auto kept = change_call(*state, method, r)) return *kept;
        return Reply{404, json{{"code", "not_found"}, {"error", "no such fleet route"}}.dump()};
      });
    }
  }
  server.on("GET", "/api/devvm/eph", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    // An unset value plays a portal without this route, which differs from one that answers
    // "enabled": false.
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
    // Runs before the host is looked up, so it also sees joins for unknown hosts. The mutex is
    // held and is not recursive: a hook that calls a method of this object would block for good.
    if (state->join_hook) state->join_hook(name, r.body);
    auto it = state->hosts.find(name);
    if (it == state->hosts.end()) return not_found();
    state->joins.push_back(r.body);
    // With no reads to wait for, the join itself already answers with the final state.
    it->second.state = it->second.registering_reads > 0 ? "registering" : it->second.then;
    return Reply{200, status_of(name, it->second).dump()};
  });
  server.on_prefix("GET", "/api/devvm/eph/", [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const std::string name = r.path.substr(std::string("/api/devvm/eph/").size());
    auto it = state->hosts.find(name);
    if (it == state->hosts.end()) return not_found();
    Host& host = it->second;
    // Built before the countdown, so the read that uses up the count still says "registering".
    // With registering_reads at 2, the first and second reads answer "registering" and the third
    // shows the state in `then`.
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
  // The lookup alone creates an empty schedule, and one already kept is left as it is.
  state_->schedules[env];
}

void FakeFleetPortal::set_openings(const std::string& env, const std::string& openings_json) {
  std::lock_guard lock(state_->mutex);
  // Also starts keeping a schedule for the environment if there was none.
  state_->schedules[env].openings = json::parse(openings_json);
}

void FakeFleetPortal::add_change_environment(const std::string& env, ChangeEnvironment settings, std::string requester) {
  std::lock_guard lock(state_->mutex);
  // Adding the same environment again drops its changes, so ids start from 1 once more.
  state_->environments[env] = State::Environment{settings, std::move(requester), {}};
}

void FakeFleetPortal::set_change_state(const std::string& env, const std::string& id, const std::string& state) {
  std::lock_guard lock(state_->mutex);
  // Writes the state directly, without the checks a client's call goes through. An unknown
  // environment or id throws from at(); id "0" wraps round to a huge index and throws as well.
  state_->environments.at(env).changes.at(std::stoul(id) - 1)["state"] = state;
}

void FakeFleetPortal::set_change_fields(const std::string& env, const std::string& id, const std::string& fields_json) {
  std::lock_guard lock(state_->mutex);
  json& change = state_->environments.at(env).changes.at(std::stoul(id) - 1);
  const json fields = json::parse(fields_json);
  // Each top-level key is replaced whole, not merged: a new "plan" must bring its own "summary",
  // which the lists read.
  for (const auto& [key, value] : fields.items()) change[key] = value;
}

// Prepares the event stream and applies its outcome at once: progress and end state are on the
// change before a client reads the first event.
void FakeFleetPortal::stream_change(const std::string& env, const std::string& id,
                                    const std::vector<std::string>& steps, const std::string& end_state, bool cut) {
  std::lock_guard lock(state_->mutex);
  json& change = state_->environments.at(env).changes.at(std::stoul(id) - 1);
  Reply reply{200, "", "text/event-stream"};
  for (const auto& step : steps) {
    change["progress"].push_back(json::parse(step));
    reply.chunks.push_back("event: progress\ndata: " + json::parse(step).dump() + "\n\n");
  }
  // Set before the end event is built, since that event carries the change in its final state.
  change["state"] = end_state;
  // A cut stream has no end event, so the client has to read the change again to learn the end
  // state.
  if (cut) reply.cut = true;
  else reply.chunks.push_back("event: end\ndata: " + answered(change).dump() + "\n\n");
  // Stored as a fixed answer, so a later stream for the same change replaces this one. The
  // environment and id must be written as the client sends them in the path.
  state_->answers[{"GET", "/api/fleet/environments/" + env + "/changes/" + id + "/events"}] = std::move(reply);
}

std::optional<std::string> FakeFleetPortal::change(const std::string& env, const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->environments.find(env);
  if (it == state_->environments.end()) return std::nullopt;
  const std::size_t place = std::stoul(id);
  if (place == 0 || place > it->second.changes.size()) return std::nullopt;
  // The change as kept, without the can_approve, can_cancel and can_move flags that a client's
  // answer carries.
  return it->second.changes[place - 1].dump();
}

std::vector<FakeFleetPortal::FleetCall> FakeFleetPortal::fleet_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace tavrel::testing
