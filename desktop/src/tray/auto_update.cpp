/*
 * Keeps a small JSON record of the automatic component update and works out what follows when its
 * task ends. A finished task goes to keep_auto_update_record, which loads the record, changes it
 * and writes it back, so the file is the only state shared between calls. The remaining functions
 * read a components answer and pick out the rows whose update may start alone. Values from JSON
 * are checked for their type first, so a damaged record gives the defaults and an unsuitable row
 * gives no id.
 */
#include "desktop/src/tray/auto_update.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {
namespace {

// Counted in the unit of `now` and `tried`: with failing_since at 1,000,000 the person is told
// from 1,259,200 on, but not at 1,259,199.
constexpr std::uint64_t kToldAfter = 259'200;

// Once this holds, at(key) and a string get cannot throw, which the callers below rely on.
bool is_text(const nlohmann::json& value, std::string_view key) {
  return value.is_object() && value.contains(key) && value.at(key).is_string();
}

}  // namespace

std::filesystem::path auto_update_path(const std::filesystem::path& settings) {
  return settings.parent_path() / "auto-update.json";
}

// The ordered JSON type keeps the keys in the order they are set here, so equal records give equal
// text.
std::string auto_update_text(const AutoUpdate& record) {
  nlohmann::ordered_json out;
  out["tried"] = record.tried;
  out["task"] = record.task;
  out["failing_since"] = record.failing_since ? nlohmann::ordered_json(*record.failing_since) : nullptr;
  out["told"] = record.told;
  return out.dump();
}

// One value of the wrong type discards the whole record, including what was already read, so a mix
// of old and default values never comes out. A missing key keeps its default, and a null
// failing_since counts as missing. A `tried` of -1 or 1.5 is not an unsigned number and so gives
// the defaults.
AutoUpdate load_auto_update(const std::filesystem::path& path) {
  const auto text = read_own_file(path);
  if (!text) return {};
  const nlohmann::json value = read_file_value(*text);
  if (!value.is_object()) return {};
  AutoUpdate record;
  if (const auto it = value.find("tried"); it != value.end()) {
    if (!it->is_number_unsigned()) return {};
    record.tried = it->get<std::uint64_t>();
  }
  if (const auto it = value.find("task"); it != value.end()) {
    if (!it->is_string()) return {};
    record.task = it->get<std::string>();
  }
  if (const auto it = value.find("failing_since"); it != value.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return {};
    record.failing_since = it->get<std::uint64_t>();
  }
  if (const auto it = value.find("told"); it != value.end()) {
    if (!it->is_boolean()) return {};
    record.told = it->get<bool>();
  }
  return record;
}

void save_auto_update(const AutoUpdate& record, const std::filesystem::path& path) {
  (void)make_private_dirs(path.parent_path());
  if (!write_file_atomically(path, auto_update_text(record), Durability::kSynced)) {
    log_line("the automatic update's day could not be written down");
  }
}

AutoUpdateEnd keep_auto_update_record(const Task& final, const std::filesystem::path& path, std::uint64_t now) {
  AutoUpdate record = load_auto_update(path);
  // The empty check keeps a record without a task from matching a task whose id is empty too.
  if (record.task.empty() || record.task != final.id || final.state == TaskState::kRunning) return {};
  if (final.state == TaskState::kDone) {
    // Success ends the run of failures: clearing `told` lets a later run be reported again, while
    // `tried` stays as it was.
    record.failing_since.reset();
    record.task.clear();
    record.told = false;
    save_auto_update(record, path);
    return {};
  }
  AutoUpdateEnd end{.handled = true};
  // The run of failures starts when the failed update was tried, not when its end was seen, and
  // later failures keep that first time.
  if (!record.failing_since) record.failing_since = record.tried;
  // A clock set back must not wrap the unsigned difference: since 1000 and now 400 give 0, not a
  // huge number that would pass the limit.
  const std::uint64_t failing = now > *record.failing_since ? now - *record.failing_since : 0;
  if (!record.told && failing >= kToldAfter) {
    record.told = true;
    end.tell = true;
  }
  save_auto_update(record, path);
  const nlohmann::json ids = final.args.is_object() && final.args.contains("ids") ? final.args.at("ids") : nullptr;
  const std::string reason = final.detail.empty() ? "no reason given" : final.detail.back();
  const std::string text = fmt::format("the automatic update of {} failed: {}", ids.dump(), reason);
  log_line(text);
  // Characters, not bytes: a cut inside one would send error tracking text that is not UTF-8.
  end.warning = std::string(first_utf8_chars(text, 1000));
  return end;
}

// A row qualifies only when it is outdated or broken, is not marked as needing an administrator,
// and has an update command run through `tavrel` itself. A VM image that is tied to a VM is left
// out.
std::optional<std::string> component_auto_update_id(const nlohmann::json& row) {
  if (!row.is_object() || !is_text(row, "id")) return std::nullopt;
  const std::string state = is_text(row, "state") ? row.at("state").get<std::string>() : "";
  if (state != "outdated" && state != "broken") return std::nullopt;
  if (const auto admin = row.find("needs_admin"); admin != row.end() && admin->is_boolean() && admin->get<bool>()) {
    return std::nullopt;
  }
  const auto update = row.find("update");
  if (update == row.end() || !is_text(*update, "command")) return std::nullopt;
  const std::string command = update->at("command").get<std::string>();
  if (command.size() <= 6 || !command.starts_with("tavrel ")) return std::nullopt;
  const std::string id = row.at("id").get<std::string>();
  if (id.starts_with("vm-image:") && row.contains("vm") && !row.at("vm").is_null()) return std::nullopt;
  return id;
}

std::optional<AnswerList> component_rows(const nlohmann::json& data) {
  auto rows = answer_list(data, "components", "id", true);
  if (!rows) return std::nullopt;
  return *rows;
}

// Goes into inner lists depth first, so ["a", ["b", 3], "c"] gives a, b, c; a number or an object
// adds nothing.
std::vector<std::string> collect_texts(const nlohmann::json& list) {
  std::vector<std::string> texts;
  const auto items = read_list(list, Members::values());
  if (!items) return texts;
  for (const nlohmann::json& item : *items) {
    if (item.is_string()) {
      texts.push_back(item.get<std::string>());
    } else if (holds_list(item, Members::values())) {
      for (std::string& inner : collect_texts(item)) texts.push_back(std::move(inner));
    }
  }
  return texts;
}

}  // namespace tavrel::desktop
