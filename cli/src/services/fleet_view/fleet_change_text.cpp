#include "cli/src/services/fleet_view/fleet_change_text.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/fleet_view/fleet_view_lines.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

const json* member(const json* object, const char* key) { return fleet_member(object, key); }
const json* member(const json& object, const char* key) { return fleet_member(object, key); }
std::string vt(const json* value) { return json_value_text(value); }
std::optional<std::string> text_of(const json* value) { return fleet_text(value); }
std::string sentence(const json* value) { return fleet_sentence(value); }

bool is_object(const json* value) { return value && value->is_object(); }
bool is_array(const json* value) { return value && value->is_array(); }
bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::string summary_of(const json& change) { return sentence(member(member(change, "plan"), "summary")); }

void append_word(std::string& command, const std::string& word) { command += " " + word; }

}  // namespace

const json* fleet_member(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}
const json* fleet_member(const json& object, const char* key) { return fleet_member(&object, key); }

std::optional<std::string> fleet_text(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return one_line(value->get_ref<const std::string&>());
}

std::string fleet_sentence(const json* value) {
  if (auto text = fleet_text(fleet_member(value, "text"))) return *text;
  return json_value_text(value);
}

std::string fleet_change_wait_suffix(const json& change) {
  std::string suffix;
  if (auto at = text_of(member(member(change, "schedule"), "at"))) suffix += " at " + *at;
  if (const json* waiting = member(change, "waiting"); is_object(waiting))
    suffix += " (waiting: " + sentence(waiting) + ")";
  return suffix;
}

std::string fleet_progress_line(const json& step) {
  return "  [" + vt(member(step, "status")) + "] " + sentence(&step) + "\n";
}

std::string fleet_undo_command(const json& change) {
  const json* undo = member(change, "undo");
  const std::string kind = vt(member(undo, "kind"));
  std::string command = "tavrel fleet change request";
  std::optional<std::string> env = text_of(member(change, "environment"));
  if (text_of(member(undo, "kind")) == "move")
    if (auto to = text_of(member(member(change, "plan"), "to_environment"))) env = to;
  append_word(command, env.value_or(""));
  append_word(command, kind);
  const json* servers = member(undo, "servers");
  if (kind == "update" || kind == "back") {
    for (const char* key : {"application", "version"})
      if (auto word = text_of(member(undo, key))) append_word(command, *word);
    if (is_array(servers))
      for (const auto& server : *servers) append_word(command, "--server " + vt(&server));
    for (const char* key : {"level", "site", "reason", "until"})
      if (auto word = text_of(member(undo, key))) append_word(command, std::string("--") + key + " " + *word);
    return command;
  }
  if (is_array(servers))
    for (const auto& server : *servers) append_word(command, vt(&server));
  if (const json* apps = member(undo, "applications"); is_array(apps))
    for (const auto& app : *apps) {
      std::string item = "--app " + vt(member(app, "name"));
      if (auto version = text_of(member(app, "version")); version && kind == "add") item += "@" + *version;
      append_word(command, item);
    }
  if (auto role = text_of(member(undo, "role"))) append_word(command, "--role " + *role);
  if (auto to = text_of(member(undo, "to_environment"))) append_word(command, "--to " + *to);
  return command;
}

std::string render_fleet_change(const json& change) {
  std::string text = vt(member(change, "id")) + " " + vt(member(change, "state")) + ": " + summary_of(change) +
                     fleet_change_wait_suffix(change) + " (requested by " + vt(member(change, "requested_by")) +
                     ")\n";
  if (const json* approvals = member(change, "approvals"); is_array(approvals))
    for (const auto& approval : *approvals) text += "  approved by " + vt(member(approval, "by")) + "\n";
  const json* rejection = member(change, "rejection");
  if (auto reason = text_of(member(rejection, "reason")))
    text += "  rejected by " + vt(member(rejection, "by")) + ": " + *reason + "\n";
  if (const json* progress = member(change, "progress"); is_array(progress))
    for (const auto& step : *progress) text += fleet_progress_line(step);
  if (const json* servers = member(member(change, "result"), "servers"); is_array(servers))
    for (const auto& server : *servers) {
      text += "  " + pad_right(vt(member(server, "name")), 14) + " " + (is_true(member(server, "ok")) ? "ok" : "FAILED");
      if (auto code = text_of(member(server, "code"))) text += " [" + *code + "]";
      text += ": " + vt(member(server, "text")) + "\n";
    }
  if (auto url = text_of(member(member(change, "details"), "merge_request_url")))
    text += "  merge request: " + *url + "\n";
  if (is_true(member(change, "can_approve"))) text += "  you may approve it on the portal's web page\n";
  if (is_object(member(change, "undo"))) text += "  undo: " + fleet_undo_command(change) + "\n";
  return text;
}

std::string fleet_change_list_line(const json& entry) {
  return vt(member(entry, "id")) + " " + pad_right(vt(member(entry, "state")), 17) + " " +
         sentence(member(entry, "summary")) + fleet_change_wait_suffix(entry) + " (by " +
         vt(member(entry, "requested_by")) + ")\n";
}

std::string render_fleet_change_list(const json& list) { return fleet_changes_text(list, fleet_change_list_line); }

std::string fleet_job_line(const json& job) {
  std::string line = vt(member(job, "name")) + " " + vt(member(job, "status"));
  if (auto stage = text_of(member(job, "stage"))) line += " (" + *stage + ")";
  if (const json* duration = member(job, "duration"); duration && duration->is_number()) {
    std::string seconds;
    if (duration->is_number_float()) {
      const double value = duration->get<double>();
      seconds = std::isfinite(value) ? std::to_string(std::llround(value)) : "-";
    } else {
      seconds = duration->dump();
    }
    line += ", " + seconds + "s";
  }
  return line;
}

std::string render_fleet_change_process(const json& process) {
  if (!is_true(member(process, "live"))) return "not read: the change ended more than a day ago, or has not started\n";
  std::string text;
  if (const json* merged = member(process, "merged"); is_object(merged))
    text += "merged by " + vt(member(merged, "by")) + " at " + vt(member(merged, "at")) + "\n";
  if (const json* guard = member(process, "guard"); is_object(guard)) text += "merge guard: " + fleet_job_line(*guard) + "\n";
  if (const json* jobs = member(process, "jobs"); is_array(jobs))
    for (const auto& job : *jobs) text += "  job " + fleet_job_line(job) + "\n";
  if (const json* apply = member(process, "apply"); is_object(apply)) {
    text += "apply: " + fleet_job_line(*apply) + "\n";
    if (const json* log = member(apply, "log"); is_array(log))
      for (const auto& line : *log) text += "  | " + text_of(&line).value_or("") + "\n";
  }
  if (const json* servers = member(process, "servers"); is_array(servers))
    for (const auto& server : *servers) {
      text += vt(member(server, "name")) + " " + vt(member(server, "state")) + "\n";
      if (const json* apps = member(server, "applications"); is_array(apps))
        for (const auto& app : *apps) {
          const json* reason = member(app, "reason");
          text += "  " + vt(member(app, "name")) + " " + text_of(member(app, "version")).value_or("-") + " (" +
                  vt(member(app, "state")) + "): " + (is_object(reason) ? vt(member(reason, "text")) : "-") + "\n";
        }
    }
  if (const json* unread = member(process, "unread"); is_array(unread))
    for (const auto& what : *unread) text += "not read now: " + vt(&what) + "\n";
  return text.empty() ? "nothing to show yet\n" : text;
}

std::string fleet_app_state_text(const json& app) {
  std::string text = vt(member(app, "name")) + " ";
  if (auto version = text_of(member(app, "version"))) return text + *version;
  return text + (text_of(member(app, "state")) == "missing" ? "not installed" : "unread");
}

std::string fleet_exception_line(const json& exception) {
  return vt(member(exception, "application")) + " on " + vt(member(exception, "target")) + " (until " +
         vt(member(exception, "until")) + ")";
}

std::string fleet_pin_text(const json& pin) {
  std::string text = vt(member(pin, "app")) + " " + vt(member(pin, "version"));
  if (text_of(member(pin, "source")) == "newest_published") text += " (newest published)";
  return text;
}

std::string fleet_window_line(const json& window) {
  std::string days;
  if (const json* list = member(window, "days"); is_array(list))
    for (const auto& day : *list) days += (days.empty() ? "" : ",") + vt(&day);
  return "  window " + days + " " + vt(member(window, "start")) + "-" + vt(member(window, "end")) + "\n";
}

}  // namespace tavrel
