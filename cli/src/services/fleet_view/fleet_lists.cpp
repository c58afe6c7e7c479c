// The fleet's item and member-text readers.

#include "cli/src/services/fleet_view/fleet_lists.hpp"

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::expected<FleetItem, std::string> read_fleet_item(const nlohmann::ordered_json& value) {
  if (value.is_string()) return FleetItem{true, value.get<std::string>(), {}};
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    std::string text(bytes.begin(), bytes.end());
    // Text that the lossy conversion leaves unchanged was valid UTF-8. Other bytes fall through to
    // the refusal at the end.
    if (utf8_lossy(text) == text) return FleetItem{true, std::move(text), {}};
  }
  if (value.is_array()) {
    FleetItem list{false, {}, {}};
    for (const auto& element : value) {
      auto item = read_fleet_item(element);
      // One unreadable element refuses the whole list at any depth: in `[a, [b, 5]]` the 5 fails
      // the inner list, whose error is passed on here.
      if (!item) return item;
      list.items.push_back(std::move(*item));
    }
    return list;
  }
  return std::unexpected("data did not match any variant of untagged enum Item");
}

std::vector<std::string> collect_member_texts(const nlohmann::json& array, std::string_view member) {
  std::vector<std::string> texts;
  if (!array.is_array()) return texts;
  for (const auto& element : array) {
    // Stays null when the element is no object or lacks the member. Such an element still gets a
    // text, so position i in the result belongs to element i of the array.
    const nlohmann::json* value = nullptr;
    if (element.is_object()) {
      auto it = element.find(member);
      if (it != element.end()) value = &*it;
    }
    if (!value || value->is_null()) texts.emplace_back("-");
    else if (value->is_string()) texts.push_back(value->get<std::string>());
    else texts.push_back(dump_record(*value));
  }
  return texts;
}

}  // namespace tavrel
