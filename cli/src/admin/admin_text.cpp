// The human text of the admin answers, the plan id of a group change, the invitation's link kept
// out of the data, the path form of identifiers and the refusal wording. No I/O.

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/admin/admin.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

namespace {

using records::member_or_null;
using records::text_member;

// Keeps the order and any duplicates of the list. A member that is no array gives an empty list,
// and items that are not text are skipped without an error.
std::vector<std::string> string_items(const nlohmann::json& value, std::string_view name) {
  std::vector<std::string> items;
  const nlohmann::json& list = member_or_null(value, name);
  if (!list.is_array()) return items;
  for (const auto& item : list)
    // peer-text-ok: the names as given, for the plan's id; shown only through join_string_list
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : std::string(separator)) + items[i];
  return text;
}

std::string lab_group_line(const nlohmann::json& group) {
  const nlohmann::json& path = member_or_null(group, "gitlab_path");
  // A null path is shown as "unlinked", so the line has its three parts with or without a GitLab
  // group.
  const std::string link = path.is_null() ? std::string("unlinked") : one_line_field(group, "gitlab_path");
  return fmt::format("{} — {} — GitLab: {}", one_line_field(group, "slug"), one_line_field(group, "display_name"), link);
}

}  // namespace

// Tabs, line feeds and carriage returns each become one space, so a value from the portal cannot
// start a new line or column in the text. The length stays the same: "a\r\nb" becomes "a", two
// spaces, "b".
std::string one_line_field(const nlohmann::json& value, std::string_view name) {
  std::string text = text_member(value, name);  // peer-text-ok: made one line below
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string user_row(const nlohmann::json& user) {
  const nlohmann::json& enabled = member_or_null(user, "enabled");
  // Only an explicit false counts as disabled; an "enabled" that is null or not a boolean is shown
  // as enabled.
  const bool disabled = enabled.is_boolean() && !enabled.get<bool>();
  // The row brings its own newline, so callers put the next part straight after it.
  return pad_right(one_line_field(user, "username"), 16) + " " + pad_right(one_line_field(user, "id"), 24) + " " +
         (disabled ? "disabled" : "enabled") + "\n";
}

std::string lab_groups_text(const nlohmann::json& answer) {
  std::string text;
  const nlohmann::json& groups = member_or_null(answer, "lab_groups");
  if (groups.is_array()) {
    for (const auto& group : groups) {
      text += lab_group_line(group) + "\n";
      const nlohmann::json& members = member_or_null(group, "members");
      // The lab's own line is already written here, so a lab without a member list still shows.
      if (!members.is_array()) continue;
      for (const auto& person : members) {
        text += fmt::format("  {} ({}, {})\n", one_line_field(person, "username"), one_line_field(person, "id"),
                            one_line_field(person, "role"));
      }
    }
  }
  return text.empty() ? "no labs\n" : text;
}

std::string lab_group_change_text(std::string_view what, const nlohmann::json& lab_group, const nlohmann::json& audited) {
  // The bare value is wrapped in an object because one_line_field looks a value up by name.
  return fmt::format("{}: {}\naudited: {}\n", what, lab_group_line(lab_group), one_line_field(nlohmann::json{{"audited", audited}}, "audited"));
}

std::string join_string_list(const nlohmann::json& value, std::string_view name) {
  const auto items = string_items(value, name);
  // For display only: the names are joined as they are, so the plan id is built by plan_key_list
  // instead. An empty side shows as "-".
  return items.empty() ? std::string("-") : one_line(joined(items, ", "));
}

std::string plan_key_list(const nlohmann::json& value, std::string_view name) {
  // Each name encoded, so that a name holding "," or "/" cannot read as two names or as the
  // other side: ["a,b"] and ["a","b"] give two ids.
  auto items = string_items(value, name);
  // Sorting makes the id independent of the order in which the portal lists the names. Duplicates
  // stay, so a name listed twice gives another id than the same name once.
  std::stable_sort(items.begin(), items.end());
  for (auto& item : items) item = percent_encode_segment(item);
  return joined(items, ",");
}

std::string group_change_text(const nlohmann::json& plan) {
  return fmt::format("join: {}\nleave: {}\n", join_string_list(plan, "join"), join_string_list(plan, "leave"));
}

// Join ["b","a"] with an empty leave gives "join:a,b/leave:". The preview prints this id and the
// set command computes it again and compares the two as text, so any change to the format makes
// ids already handed out fail.
std::string group_change_plan_id(const nlohmann::json& plan) {
  return fmt::format("join:{}/leave:{}", plan_key_list(plan, "join"), plan_key_list(plan, "leave"));
}

// Reads only the first entry of "next". The "next: " prefix and the closing newline are part of
// the result, and map_admin_refusal cuts them off by length.
std::string next_command_line(const nlohmann::json& answer) {
  const nlohmann::json& next = member_or_null(answer, "next");
  // The emptiness test must come before front(), which is undefined on an empty array.
  if (!next.is_array() || next.empty()) return {};
  const nlohmann::json& command = member_or_null(next.front(), "command");
  return command.is_string() ? fmt::format("next: {}\n", one_line_field(next.front(), "command")) : std::string();
}

// Gives an empty string when there is no text password, so callers can place it in their format
// without a check of their own.
std::string temporary_password_line(const nlohmann::json& answer) {
  const nlohmann::json& password = member_or_null(answer, "temporary_password");
  // peer-text-ok: the password shown whole, as it must be typed
  return password.is_string() ? fmt::format("temporary password (shown once): {}\n", password.get<std::string>())
                              : std::string();
}

std::string invitation_copied_text(const nlohmann::json& link) {
  const nlohmann::json& replaced = member_or_null(link, "replaced");
  const bool was_replaced = replaced.is_boolean() && replaced.get<bool>();
  return fmt::format("invitation for {} (valid until {}{}): message copied to the clipboard\n",
                     one_line_field(link, "username"), one_line_field(link, "expires_at"),
                     was_replaced ? "; the previous link no longer works" : "");
}

nlohmann::json without_invitation_link(const nlohmann::json& link) {
  nlohmann::json copy = link;
  // Erasing by key throws on a JSON value that is not an object, so any other value is returned as
  // it came. The caller's link is left unchanged, since only the copy loses its members.
  if (copy.is_object()) {
    copy.erase("url");
    copy.erase("message");
  }
  return copy;
}

CommandError map_admin_refusal(CommandError failure) {
  // Both the exit code and the group's name in the message must match; other refusals keep their
  // own wording.
  if (failure.code == exit_code::kRefused && failure.message.find("tavrel-devs") != std::string::npos) {
    failure.message = "the portal refused: tavrel admin needs the tavrel-admins group";
    failure.next = "ask an admin";
  }
  // Runs after the rewrite above, so a next command carried in the failure's data replaces "ask an
  // admin".
  if (failure.data) {
    const std::string next = next_command_line(*failure.data);
    // Drops the 6 characters of "next: " and the final newline, 7 in all: "next: ls\n" is 9 long,
    // so 2 characters from position 6 give "ls". A new prefix in next_command_line needs new
    // numbers here.
    if (!next.empty()) failure.next = next.substr(6, next.size() - 7);
  }
  return failure;
}

}  // namespace tavrel
