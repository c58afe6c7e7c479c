// The human texts of `apps`: each reads the members it names and takes a default for a member
// that is missing or of another kind.

#include "cli/src/apps/apps.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel::apps {

namespace {

using nlohmann::json;

// Gives a reference, not a copy, so the answer must outlive what is read from it. A null stands in
// for what is missing, which lets lookups be nested without a check between them.
const json& member(const json& value, const char* key) { return records::member_or_null(value, key); }

// A member taken as text: its characters on one line, else the fallback.
std::string str(const json& value, const char* key, const char* fallback = "-") {
  // An empty string is still text and stays empty; the fallback is for a missing member or another
  // kind, so a number as "name" shows "-".
  const json& m = member(value, key);
  return m.is_string() ? one_line(m.get<std::string>()) : std::string(fallback);
}

// For members that are not text: the number 17 shows as 17 and a missing one as null, where str
// would give "-" for both.
std::string compact(const json& value, const char* key) { return dump_record(member(value, key)); }

// The empty fallback means a row without a reason ends in a space, which the expected texts
// include.
std::string reason_text(const json& entry) { return str(member(entry, "reason"), "text", ""); }

// The newer member name, else the old one when the newer is missing or null.
const json& current_or_old(const json& answer, const char* current, const char* old) {
  // Only null falls back. A newer member of the wrong kind still wins, so "updates":3 beside a
  // filled "deployments" counts as 0 updates.
  const json& value = member(answer, current);
  return value.is_null() ? member(answer, old) : value;
}

}  // namespace

std::string render_apps_list(const json& answer) {
  std::string text;
  if (const json& apps = member(answer, "applications"); apps.is_array()) {
    for (const json& app : apps) {
      // The reason comes last and unpadded because its length is free.
      text += pad_right(str(app, "name"), 24) + " " + pad_right(str(app, "desired_version"), 12) + " " +
              pad_right(str(app, "status"), 9) + " " + reason_text(app) + "\n";
    }
  }
  // Every application adds at least a line break, so empty text means there were no rows, whether
  // the list was empty, missing or not an array.
  return text.empty() ? "no applications\n" : text;
}

std::string render_app_show(const json& answer) {
  std::string text = str(answer, "name") + " " + str(answer, "desired_version") + " [" + str(answer, "status") + "] " +
                     reason_text(answer) + "\n";
  if (const json& hosts = member(answer, "hosts"); hosts.is_array()) {
    for (const json& host : hosts) {
      text += "  " + pad_right(str(host, "host"), 14) + " installed " + pad_right(str(host, "installed"), 12) + " " +
              str(host, "status") + "\n";
    }
  }
  const json& updates = current_or_old(answer, "updates", "deployments");
  return text + std::to_string(updates.is_array() ? updates.size() : 0) + " updates\n";
}

std::string render_app_run_events(const json& answer) {
  std::string text = str(current_or_old(answer, "update", "deployment"), "outcome") + "\n";
  if (const json& events = member(answer, "events"); events.is_array()) {
    for (const json& event : events) {
      // A missing message leaves nothing, while a missing kind shows "-" to hold its place.
      text += "  #" + compact(event, "sequence") + " " + str(event, "kind") + " " + str(event, "message", "") + "\n";
    }
  }
  return text + "next: " + compact(answer, "next") + "\n";
}

std::string render_app_timeline(const json& answer) {
  // Only the boolean true passes; a missing member or the string "true" ends here, and any events
  // in the answer are not shown.
  if (member(answer, "available") != true) return "no evidence: the server is not on the ov indexer\n";
  std::string text;
  if (const json& events = member(answer, "events"); events.is_array()) {
    for (const json& event : events) {
      text += str(event, "time") + " " + str(event, "kind") + " " + str(event, "level") + " " +
              str(event, "message", "") + "\n";
    }
  }
  const json& incidents = member(answer, "incidents");
  text += std::to_string(incidents.is_array() ? incidents.size() : 0) + " incidents\n";
  // A null or missing release drops its line entirely, unlike the incidents, which are counted as
  // 0.
  if (const json& release = member(answer, "release"); release.is_object()) {
    text += "release " + str(release, "version") + ": " + compact(release, "executions") + " executions, failure rate " +
            compact(release, "failure_rate") + ", possible regression " + compact(release, "possible_regression") + "\n";
  }
  return text + "next_before: " + compact(answer, "next_before") + "\n";
}

std::string render_migrations_issue(const json& answer) {
  // Anything but the boolean true reads as a newly opened issue.
  const char* state = member(answer, "existing") == true ? "already open, noted again" : "opened";
  return str(answer, "project") + "#" + compact(answer, "iid") + " " + state + ": " + str(answer, "url") + "\n";
}

std::string render_deps_graph(const json& answer) {
  // Without a summary this is null, and each count below then prints as null rather than as a
  // false 0.
  const json& s = member(answer, "summary");
  return compact(s, "applications") + " applications, " + compact(s, "edges") + " edges, " + compact(s, "databases") +
         " databases; " + compact(s, "errors") + " errors, " + compact(s, "warnings") + " warnings, " +
         compact(s, "infos") + " infos\n";
}

std::string render_closure_readiness(const json& answer) {
  // Doubt counts as not ready: a missing member or the string "true" gives the second text.
  return member(answer, "ready") == true ? "ready: nothing else blocks it\n" : "not ready: see the closure's findings\n";
}

}  // namespace tavrel::apps
