#pragma once
// The once-a-day automatic update of the components: its small record (auto-update.json beside
// settings.json), what the end of its task changes in it, and the pass that decides whether to
// start it, to wait, or to offer the desktop program's own update.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/answer_lists.hpp"
#include "desktop/src/tray/task.hpp"

namespace tavrel::desktop {

/// What the tray remembers of its automatic updates.
struct AutoUpdate {
  std::uint64_t tried = 0;
  std::string task;
  std::optional<std::uint64_t> failing_since;
  bool told = false;
  bool operator==(const AutoUpdate&) const = default;
};

/// auto-update.json in the folder of `settings`.
std::filesystem::path auto_update_path(const std::filesystem::path& settings);
/// The record; the defaults when the file is missing or any value has the wrong type.
AutoUpdate load_auto_update(const std::filesystem::path& path);
/// Writes the record as a whole (one object, no spaces); a failure is logged.
void save_auto_update(const AutoUpdate& record, const std::filesystem::path& path);
/// The record's file text.
std::string auto_update_text(const AutoUpdate& record);

/// What the end of the automatic update's task asks of the tray.
struct AutoUpdateEnd {
  /// The ordinary end notice is not shown.
  bool handled = false;
  /// The person is told that automatic updates keep failing.
  bool tell = false;
  /// The warning for error tracking (logged already), when the update failed.
  std::optional<std::string> warning;
};
/// Keeps the end of task `final` in the record at `path` when it is the automatic update's.
AutoUpdateEnd keep_auto_update_record(const Task& final, const std::filesystem::path& path, std::uint64_t now);

/// The id of a component row the tray may update alone, or none.
std::optional<std::string> component_auto_update_id(const nlohmann::json& row);

/// The rows of a `components` answer's data: its `components` list, or the data itself when it
/// is a list, each row an object with a text id; none otherwise.
std::optional<AnswerList> component_rows(const nlohmann::json& data);
std::optional<AnswerList> component_rows(nlohmann::json&& data) = delete;

/// The text elements of a list and of the lists inside it, in order.
std::vector<std::string> collect_texts(const nlohmann::json& list);

}  // namespace tavrel::desktop
