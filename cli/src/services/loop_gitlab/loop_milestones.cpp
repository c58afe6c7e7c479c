/*
 * Puts milestones in one fixed order and picks from them by position, exact title or prefix. The
 * default milestone is simply the front of the ordered active list, so a change to the sort key
 * changes which one is picked. Prefix lookup tests each element on its own, then insists on a
 * single match across the list. Malformed elements are passed over, while an empty or ambiguous
 * choice becomes a usage error with a hint.
 */
#include "cli/src/services/loop_gitlab/loop_milestones.hpp"

#include <algorithm>
#include <tuple>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

CommandError usage(std::string message, std::string hint) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)), std::move(hint));
}


}  // namespace

std::vector<std::string> order_milestones(const json& milestones) {
  struct Key {
    std::string due;
    std::uint64_t id;
    std::string title;
  };
  std::vector<Key> keys;
  if (milestones.is_array()) {
    for (const json& m : milestones) {
      if (!m.is_object() || !m.contains("title") || !m["title"].is_string()) continue;
      const json due = m.value("due_date", json());
      // Dates written year-month-day sort correctly as text, and this filler sorts after any real
      // one, which puts undated milestones last. An unreadable id becomes 0 and so leads among
      // equal dates.
      keys.push_back(Key{due.is_string() ? due.get<std::string>() : "9999-99-99",
                         json_non_negative(m.value("id", json())).value_or(0), m["title"].get<std::string>()});
    }
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tie(a.due, a.id, a.title) < std::tie(b.due, b.id, b.title);
  });
  std::vector<std::string> titles;
  for (Key& key : keys) titles.push_back(std::move(key.title));
  return titles;
}

std::expected<std::vector<std::string>, CommandError> list_active_milestones(const GitLabApi& api) {
  const json page = TAVREL_TRY(get_gitlab_project_array(api, "/milestones", {{"state", "active"}, {"per_page", "100"}}));
  return order_milestones(page);
}

std::expected<std::optional<std::string>, CommandError> default_loop_milestone(const GitLabApi& api) {
  std::vector<std::string> titles = TAVREL_TRY(list_active_milestones(api));
  // Having no active milestone is a normal result here; `resolve_loop_milestone` is what turns it
  // into an error.
  if (titles.empty()) return std::nullopt;
  return std::move(titles.front());
}

std::expected<std::string, CommandError> resolve_loop_milestone(const GitLabApi& api,
                                                                const std::optional<std::string>& given) {
  // A given title is returned before any request, so it is not checked against GitLab's list.
  if (given) return *given;
  auto current = TAVREL_TRY(default_loop_milestone(api));
  if (!current) return fail(usage("no active milestone: name one", "--milestone <title>"));
  return std::move(*current);
}

std::optional<json> find_by_title(const json& milestones, std::string_view title) {
  if (!milestones.is_array()) return std::nullopt;
  for (const json& m : milestones) {
    if (m.is_object() && m.contains("title") && m["title"].is_string() && m["title"].get<std::string>() == title)
      return m;
  }
  return std::nullopt;
}

std::optional<MilestoneRef> find_milestone_by_prefix(const json& milestone, std::string_view prefix) {
  if (!milestone.is_object()) return std::nullopt;
  const auto id = json_non_negative(milestone.value("id", json()));
  const auto title = milestone.find("title");
  if (!id || title == milestone.end() || !title->is_string()) return std::nullopt;
  const std::string& text = title->get_ref<const std::string&>();
  if (!text.starts_with(prefix)) return std::nullopt;
  // Keeps M01 from naming "M010" or "M01a", while "M01 First" and "M01-hotfix" pass. The size test
  // guards the index when the title equals the prefix.
  if (text.size() > prefix.size() && is_ascii_alnum(text[prefix.size()])) return std::nullopt;
  return MilestoneRef{*id, text};
}

std::expected<MilestoneRef, CommandError> resolve_milestone_by_prefix(const json& milestones, std::string_view prefix) {
  std::vector<MilestoneRef> matches;
  if (milestones.is_array()) {
    for (const json& m : milestones) {
      if (auto match = find_milestone_by_prefix(m, prefix)) matches.push_back(std::move(*match));
    }
  }
  if (matches.empty())
    return fail(usage("no active milestone starts with " + std::string(prefix),
                      "check the milestone's prefix and that it is active"));
  // Refuses instead of taking the first match, and lists the titles so that the user can pick a
  // longer prefix.
  if (matches.size() > 1) {
    std::string titles;
    for (const MilestoneRef& m : matches) titles += (titles.empty() ? "" : ", ") + m.title;
    return fail(usage("several active milestones start with " + std::string(prefix) + ": " + titles,
                      "use a longer prefix"));
  }
  return std::move(matches.front());
}

}  // namespace tavrel
