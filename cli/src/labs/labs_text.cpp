/*
 * Turns the portal's JSON into the lines and tables people read, and checks a reset and a machine
 * reference before a request. Answers are taken as they come: member gives a null pointer for a
 * missing key or a value that is no object, and field hands it on to json_value_text, so an
 * incomplete answer still gives a full line. Nothing here sends or prints; callers do that with
 * the returned text or error.
 */
#include "cli/src/labs/labs_text.hpp"

#include <vector>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

namespace {

// The pointer is into `object` and is valid no longer than it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string field(const nlohmann::json& object, const char* key) { return json_value_text(member(object, key)); }

}  // namespace

std::string lab_line(const nlohmann::json& lab) {
  std::string snapshots;
  if (const nlohmann::json* list = member(lab, "snapshots"); list && list->is_array()) {
    for (const auto& s : *list) {
      // get_ref below throws on a value that is no string, so others are dropped: "clean" and 3
      // give "clean".
      if (!s.is_string()) continue;
      if (!snapshots.empty()) snapshots += ", ";
      snapshots += one_line(s.get_ref<const std::string&>());
    }
  }
  if (snapshots.empty()) snapshots = "-";
  return pad_right(field(lab, "owner"), 16) + " " + field(lab, "project") + "/" + field(lab, "instance") + "  " +
         field(lab, "state") + "  snapshots: " + snapshots + "\n";
}

std::expected<void, CommandError> require_yes_for_reset(std::string_view action, bool yes) {
  if (action != "reset" || yes) return {};
  return fail(refused_without_yes("a reset returns the lab to its clean snapshot and loses what changed since"));
}

std::expected<std::pair<std::string, std::string>, CommandError> parse_machine_ref(std::string_view text) {
  const std::size_t slash = text.find('/');
  // For "lab/web" the slash is at 3, 4 < 7 holds and no second slash follows; "lab/" fails because
  // 4 < 4 is false.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < text.size() &&
      text.find('/', slash + 1) == std::string_view::npos) {
    return std::pair<std::string, std::string>(text.substr(0, slash), text.substr(slash + 1));
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage, "`" + std::string(text) + "` is not <project>/<name>"),
      "tavrel machines ls shows the machines as project/name"));
}

std::array<std::string, 5> machine_listing_row(const nlohmann::json& machine) {
  const nlohmann::json* ipv4 = member(machine, "ipv4");
  return {field(machine, "project") + "/" + field(machine, "name"), field(machine, "kind"), field(machine, "os"),
          field(machine, "state"), !ipv4 || ipv4->is_null() ? "NULL" : json_value_text(ipv4)};
}

std::string machines_table(const nlohmann::json& answer) {
  if (!answer.is_array() || answer.empty()) return "no machines\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& machine : answer) {
    auto cells = machine_listing_row(machine);
    rows.emplace_back(cells.begin(), cells.end());
  }
  return render_text_table({"machine", "kind", "os", "state", "address"}, rows);
}

std::string pretty_json_line(const nlohmann::json& value) {
  // With `replace`, bytes that are not valid UTF-8 come out as U+FFFD; the default handler would
  // throw.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tavrel
