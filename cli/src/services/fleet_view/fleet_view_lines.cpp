/*
 * Turns the fleet's JSON answers into lines for people: application rows, a list of changes, named
 * values and a source that was not read. An application row is read through helpers that give
 * nothing for a missing or wrongly typed member, so an odd row loses a piece of its line instead
 * of failing. Changes are formatted by a function the caller passes in.
 */
#include "cli/src/services/fleet_view/fleet_view_lines.hpp"

#include <optional>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A string member on one line, as the lines show it.
std::optional<std::string> text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return one_line(value->get_ref<const std::string&>());
}

}  // namespace

std::string fleet_app_line(const json& row) {
  std::string line = json_value_text(member(row, "application"));
  std::string running;
  // Tracks whether a version was read instead of testing the text, since a version can itself be
  // an empty string. ["1.4","1.5"] gives `1.4/1.5`, and a list without strings gives `unread`.
  bool any_running = false;
  if (const json* list = member(row, "running"); list && list->is_array())
    for (const auto& version : *list)
      if (version.is_string()) {
        running += (any_running ? "/" : "") + one_line(version.get_ref<const std::string&>());
        any_running = true;
      }
  line += " " + (any_running ? running : std::string("unread"));

  const json* at_desired = member(row, "at_desired");
  // Only JSON true hides the desired version; an `at_desired` that is false, missing or of another
  // type shows it.
  if (const auto desired = text_member(row, "desired"); desired && !(at_desired && *at_desired == true))
    line += " (fleet: " + *desired + ")";
  if (const auto behind = text_member(row, "behind")) line += " behind " + *behind;
  if (const json* latest = member(row, "latest"); latest && latest->is_object()) {
    // A published version comes first: `unread` is looked at only when `available` is no string.
    if (const auto available = text_member(*latest, "available"))
      line += " (" + *available + " published)";
    else if (const auto unread = text_member(*latest, "unread"))
      line += " (newer versions unread: " + *unread + ")";
  }
  return line;
}

std::vector<std::string> fleet_app_lines(const json& rows) {
  std::vector<std::string> lines;
  if (rows.is_array())
    for (const auto& row : rows) lines.push_back(fleet_app_line(row));
  return lines;
}

std::string fleet_changes_text(const json& changes, const FleetChangeLine& change_line) {
  std::string text;
  if (changes.is_array())
    for (const auto& change : changes) text += change_line(change);
  // Judged by the text, not the array, so changes whose lines all come out empty also read `no
  // changes`.
  return text.empty() ? "no changes\n" : text;
}

std::vector<std::string> named_value_items(const json& object) {
  std::vector<std::string> items;
  if (!object.is_object()) return items;
  // nlohmann::json keeps its members sorted by key.
  for (const auto& [key, value] : object.items())
    if (value.is_string()) items.push_back(one_line(key) + " (" + one_line(value.get_ref<const std::string&>()) + ")");
  return items;
}

std::string not_read_line(const nlohmann::json& record) {
  // The test comes first because `[]` on a const nlohmann::json object is undefined for an absent
  // key. A null takes the place of the reason, and `member` finds no `text` in it.
  const nlohmann::json reason = record.is_object() && record.contains("reason") ? record["reason"] : nlohmann::json();
  return "  " + pad_right("", 14) + " not read: " + json_value_text(member(record, "source")) + " (" +
         json_value_text(member(reason, "text")) + ")\n";
}

}  // namespace tavrel
