/*
 * Answers the admin portal's HTTP routes from records held in memory, so that a client can be
 * tested against a loopback server. Each request under /api/admin/ reaches one handler, which logs
 * the call, splits the raw path into decoded segments and picks a route by the first segment, the
 * method and the number of segments. Routes read and change shared maps of users, lab groups and
 * link counts, and many changes also add an audit entry that later audit requests return. One
 * mutex guards this state, because tests seed and inspect it while the server may be answering.
 * Identifiers, dates and passwords are fixed or built from the username, so tests can predict
 * them.
 */
#include "testing/fake_admin_portal.hpp"

#include <algorithm>

#include "testing/fake_replies.hpp"

namespace tavrel::testing {

namespace {

using nlohmann::json;

Reply not_found(const std::string& what) { return json_reply(404, json{{"error", "no " + what}}); }

std::string decoded(const std::string& segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // An escape needs two characters after the "%", so one cut short at the end is copied as it
    // stands. For "a%2Fb", i is 1 at the "%", "2F" becomes "/", and i moves past both digits,
    // giving "a/b".
    if (segment[i] == '%' && i + 2 < segment.size()) {
      out += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

// The raw path's segments, each decoded, so that an encoded "/" stays inside its segment.
std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes path.size() so that an empty path still gives one empty segment, which lets
  // the handler read parts[0] without a check. A trailing slash likewise gives a last empty
  // segment: "users/" becomes "users" and "".
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(decoded(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Anything but an array gives an empty list, and items that are not strings are dropped, so
// callers can pass a field without checking its type.
std::vector<std::string> strings(const json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& item : list)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

// The handlers capture this object's address, so it must stay alive and in place for as long as
// the server may call them.
FakeAdminPortal::FakeAdminPortal(LoopbackServer& server) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    server.on_prefix(method, "/api/admin/", [this](const RecordedRequest& request) { return answer(request); });
}

void FakeAdminPortal::add_user(const std::string& id, const std::string& username, std::vector<std::string> groups,
                               bool enabled) {
  std::lock_guard lock(mutex_);
  // A second call with the same id replaces the whole record. No role is stored, which matters to
  // the invite route's comparison.
  users_[id] = json{{"id", id}, {"username", username}, {"enabled", enabled}, {"groups", groups}};
}

// Returns a copy, or JSON null for an unknown id, so a test can still look at the result after
// later requests change the record.
json FakeAdminPortal::user(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(id);
  return it == users_.end() ? json(nullptr) : it->second;
}

void FakeAdminPortal::refuse_everything() {
  std::lock_guard lock(mutex_);
  refuse_ = true;
}

std::vector<FakeAdminPortal::Call> FakeAdminPortal::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeAdminPortal::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// The lock is held for the whole request, so a route's reads, changes and audit entry form one
// step. The helpers below rely on it and take no lock; calling user() or calls() from here would
// lock the mutex again.
Reply FakeAdminPortal::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Logged before the refusal check, so tests can see the requests that were answered with 403
  // too.
  calls_.push_back({request.method, request.target, request.body});
  if (refuse_) return Reply{403, ""};
  // Parsing is told not to throw: malformed text gives a discarded value, and an empty body gives
  // null. Routes that call body.value() need an object, since that call throws on other types.
  const json body = request.body.empty() ? json(nullptr) : json::parse(request.body, nullptr, false);
  const std::string& m = request.method;
  // The query is cut off here, and a target without "?" is kept whole. Splitting comes before
  // decoding, so "people/a%2Fb/extend" has three segments, not four.
  const std::string raw_path = request.target.substr(0, request.target.find('?'));
  const auto parts = path_parts(raw_path.substr(std::string("/api/admin/").size()));
  // Adds one entry and returns its reference for the reply. The sequence number is taken before
  // the entry is added, so the first is 1. Call it once per change, after any dry-run exit.
  const auto audited = [&](const std::string& action, const std::string& target) {
    const std::string ref = "audit-" + std::to_string(++serial_);
    audit_.push_back(json{{"seq", audit_.size() + 1}, {"at", "2026-12-28T00:00:00Z"}, {"actor", "admin"},
                          {"action", action}, {"target", target}, {"outcome", "ok"}});
    return ref;
  };
  // Accepts either an id or a username. The pointer refers to the stored record, so writing
  // through it changes the portal's state, and it must not be used once that record is erased.
  const auto find_person = [&](const std::string& who) -> json* {
    for (auto& [id, u] : users_)
      if (id == who || u["username"] == who) return &u;
    return nullptr;
  };

  if (parts[0] == "people") {
    if (m == "POST" && parts.size() == 2 && parts[1] == "invite") {
      const std::string username = body.value("username", "");
      // Returns before anything is stored or audited, so a dry run leaves the state as it was.
      if (body.value("dry_run", false)) {
        return json_reply(200, json{{"result", "dry_run"},
                                    {"would", json{{"invite", username}, {"role", body.value("role", "")}}},
                                    {"next", json::array({json{{"command", "tavrel admin invite " + username}}})}});
      }
      json* person = find_person(username);
      // The same username with the same role changes nothing. A person with another role, or one
      // seeded without a role, goes on to the full invite below, which writes the record under
      // "kc-" plus the username.
      if (person && (*person)["role"] == body.value("role", "")) {
        return json_reply(200, json{{"result", "already"}, {"person", json{{"username", username}}}});
      }
      const std::string id = "kc-" + username;
      users_[id] = json{{"id", id}, {"username", username}, {"enabled", true}, {"groups", json::array()},
                        {"role", body.value("role", "")}, {"email", body.value("email", "")}};
      audited("invite", username);
      return json_reply(200, json{{"result", "invited"},
                                  {"person", json{{"username", username}, {"id", id}}},
                                  {"role", body.value("role", "")},
                                  {"expires_at", "2027-01-27"},
                                  {"temporary_password", "Temp-" + username + "-1"},
                                  {"next", json::array({json{{"command", "tavrel admin invite-link " + username}}})}});
    }
    if (m == "POST" && parts.size() == 2 && parts[1] == "tick") {
      // A fixed reply that neither reads nor changes the records.
      return json_reply(200, json{{"started", json::array()}, {"reminded", json::array({"ext1", "ext2"})}});
    }
    if (parts.size() >= 3) {
      json* person = find_person(parts[1]);
      if (!person) return not_found("person " + parts[1]);
      const std::string username = (*person)["username"];
      if (m == "POST" && parts[2] == "invite-link") {
        // Links are counted per username, whether the person was named by id or by username. For
        // ada the first link ends in "ada-1" with replaced false, the second in "ada-2" with
        // replaced true.
        const int made = ++links_[username];
        const std::string url = "https://portal.test/invite/" + username + "-" + std::to_string(made);
        const std::string lang = body.is_object() && body["lang"].is_string() ? body["lang"].get<std::string>() : "fr";
        return json_reply(200, json{{"username", username}, {"url", url}, {"expires_at", "2026-12-31T00:00:00Z"},
                                    {"replaced", made > 1}, {"message", "[" + lang + "] " + username + ": " + url}});
      }
      if (m == "POST" && parts[2] == "extend") {
        if (body.value("dry_run", false)) return json_reply(200, json{{"would", "extend " + username}});
        (*person)["enabled"] = true;
        return json_reply(200, json{{"expires_at", "2027-01-27"}, {"audited", audited("extend", username)}});
      }
      // The plan id depends on the username alone, so the preview and the later request agree
      // without anything being stored between them.
      const std::string plan = "plan-" + username;
      if (m == "POST" && parts[2] == "offboard" && parts.size() == 4 && parts[3] == "preview") {
        return json_reply(200, json{{"plan_id", plan},
                                    {"steps", json::array({json{{"name", "disable the account"}, {"phase", "now"}},
                                                           json{{"name", "delete workspaces"}, {"phase", "after_grace"}}})},
                                    {"delete_after", "2027-01-04"},
                                    {"next", json::array({json{{"command", "tavrel admin offboard " + username +
                                                                               " --plan " + plan}}})}});
      }
      if (m == "POST" && parts[2] == "offboard" && parts.size() == 3) {
        // A missing plan_id reads as null, which differs from the plan, so it gets the same 409 as
        // a wrong one and the account stays enabled.
        if (body.value("plan_id", json()) != plan) {
          return json_reply(409, json{{"error", "the plan changed"},
                                      {"next", json::array({json{{"command", "tavrel admin offboard " + username}}})}});
        }
        (*person)["enabled"] = false;
        return json_reply(200, json{{"operation", json{{"id", "off-1"}, {"state", "running"}, {"failing", json::array()}}},
                                    {"already", false}});
      }
    }
    return not_found("people route");
  }

  if (parts[0] == "users") {
    if (parts.size() == 1 && m == "GET") {
      json list = json::array();
      for (const auto& [id, u] : users_) list.push_back(u);
      return json_reply(200, json{{"users", list}});
    }
    if (parts.size() == 1 && m == "POST") {
      const std::string username = body.value("username", "");
      const std::string id = "kc-" + username;
      users_[id] = json{{"id", id}, {"username", username}, {"enabled", true}, {"groups", body.value("groups", json::array())}};
      return json_reply(200, json{{"user", users_[id]}, {"temporary_password", "Temp-" + username + "-1"},
                                  {"audited", audited("create", username)}});
    }
    // These routes look up by id only, unlike the people routes, which also accept a username.
    const auto it = users_.find(parts[1]);
    if (it == users_.end()) return not_found("user " + parts[1]);
    json& u = it->second;
    const std::string rest = parts.size() > 2 ? parts[2] : "";
    if (rest.empty() && m == "GET") return json_reply(200, json{{"user", u}, {"groups", u["groups"]}});
    if (rest.empty() && m == "PATCH") {
      // Each key sent overwrites or adds that field, and the others stay. The audit entry is made
      // afterwards, so a changed username appears there in its new form.
      for (const auto& [key, value] : body.items()) u[key] = value;
      return json_reply(200, json{{"user", u}, {"audited", audited("update", u["username"])}});
    }
    if (rest.empty() && m == "DELETE") {
      const bool purge = request.query == "purge=1";
      // Copied before the erase, because u refers into the record that a purge removes and the
      // audit entry still needs the name.
      const std::string username = u["username"];
      if (purge) users_.erase(it);
      else u["enabled"] = false;
      return json_reply(200, json{{"result", purge ? "deleted" : "disabled"}, {"audited", audited("delete", username)}});
    }
    if (rest == "reset-password" && m == "POST") {
      return json_reply(200, json{{"temporary_password", "Temp-" + u["username"].get<std::string>() + "-2"},
                                  {"sessions_ended", 2},
                                  {"audited", audited("reset-password", u["username"])}});
    }
    if (rest == "logout" && m == "POST") {
      return json_reply(200, json{{"sessions_ended", 1}, {"audited", audited("logout", u["username"])}});
    }
    if (rest == "groups") {
      const auto wanted = strings(body.value("groups", json::array()));
      const auto current = strings(u["groups"]);
      if (m == "POST" && parts.size() == 4 && parts[3] == "preview") {
        // With current groups a and b and wanted groups b and c, join is c and leave is a. Nothing
        // is stored; the PUT below replaces the list.
        json join = json::array(), leave = json::array();
        for (const auto& g : wanted)
          if (std::find(current.begin(), current.end(), g) == current.end()) join.push_back(g);
        for (const auto& g : current)
          if (std::find(wanted.begin(), wanted.end(), g) == wanted.end()) leave.push_back(g);
        return json_reply(200, json{{"join", join}, {"leave", leave}});
      }
      if (m == "PUT" && parts.size() == 3) {
        u["groups"] = wanted;
        return json_reply(200, json{{"groups", wanted}, {"audited", audited("groups", u["username"])}});
      }
    }
    return not_found("users route");
  }

  if (parts[0] == "groups" && m == "GET") {
    // Counts come from the users' own lists, so a group without members is not listed, and
    // disabled users still count. The map returns the groups sorted by name.
    std::map<std::string, int> counts;
    for (const auto& [id, u] : users_)
      for (const auto& g : strings(u["groups"])) ++counts[g];
    json groups = json::array();
    for (const auto& [name, count] : counts) groups.push_back(json{{"group", json{{"name", name}}}, {"member_count", count}});
    return json_reply(200, json{{"groups", groups}});
  }

  if (parts[0] == "lab-groups") {
    if (parts.size() == 1 && m == "GET") {
      json list = json::array();
      for (const auto& [slug, lab] : labs_) list.push_back(lab);
      return json_reply(200, json{{"lab_groups", list}});
    }
    if (parts.size() == 1 && m == "POST") {
      const std::string slug = body.value("slug", "");
      // Creating a slug that exists starts it afresh, without members or a linked path.
      labs_[slug] = json{{"slug", slug}, {"display_name", body.value("display_name", "")}, {"gitlab_path", nullptr},
                         {"members", json::array()}};
      return json_reply(200, json{{"lab_group", labs_[slug]}, {"audited", audited("lab-create", slug)}});
    }
    const auto lab = labs_.find(parts[1]);
    if (lab == labs_.end()) return not_found("lab group " + parts[1]);
    if (parts.size() == 3 && parts[2] == "members" && m == "POST") {
      json member{{"id", body.value("id", "")}, {"role", body.value("role", "viewer")}};
      // An id that matches nobody is still added, just without a username. Adding the same member
      // twice gives two entries.
      if (json* person = find_person(body.value("id", ""))) member["username"] = (*person)["username"];
      lab->second["members"].push_back(member);
      return json_reply(200, json{{"lab_group", lab->second}, {"audited", audited("lab-member-add", parts[1])}});
    }
    if (parts.size() == 3 && parts[2] == "gitlab") {
      // PUT stores the path; another method on this route clears it to null. Both are audited as
      // lab-link.
      lab->second["gitlab_path"] = m == "PUT" ? json(body.value("path", "")) : json(nullptr);
      return json_reply(200, json{{"lab_group", lab->second}, {"audited", audited("lab-link", parts[1])}});
    }
    return not_found("lab-groups route");
  }

  if (parts[0] == "audit" && m == "GET") {
    if (parts.size() == 2 && parts[1] == "verify") {
      // The verdict is fixed; just the number of entries comes from the recorded audit list.
      return json_reply(200, json{{"verification", json{{"ok", true}, {"entries", audit_.size()}, {"first_bad", nullptr}}}});
    }
    return json_reply(200, json{{"entries", audit_}});
  }
  return not_found("admin route");
}

}  // namespace tavrel::testing
