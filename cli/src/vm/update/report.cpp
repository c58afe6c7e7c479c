// The human text shared by the results of `vm update` and `vm rollback`.

#include <limits>

#include "cli/src/vm/update/rollback.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel {

namespace {

// An absent key, a value that is no string and an `object` that is no object all give an empty
// string, so a partial result still renders instead of throwing on a missing member.
std::string text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Padded to `width` characters (UTF-8 code points), so a name beyond ASCII keeps the column.
std::string padded(std::string text, std::size_t width) {
  // Only short text is filled: "abc" at width 16 gains 13 spaces, while a name of 16 or more
  // characters goes out whole, since cutting it would hide which application is meant.
  const std::size_t chars = utf8_char_count(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

}  // namespace

std::string render_update_report(const nlohmann::json& data) {
  const bool is_object = data.is_object();
  // The two results differ in their key: an `updated` array marks an update, and everything else
  // is read as a rollback with `rolled_back`.
  const bool update = is_object && data.contains("updated") && data["updated"].is_array();
  const char* verb = update ? "taken" : "restored";
  nlohmann::json entries;
  // The null default makes a missing list take the same branch as an empty one. A rollback to a
  // plain `vm checkpoint` changes no application, so it prints "nothing to change" followed by the
  // restored checkpoint.
  if (is_object) entries = data.value(update ? "updated" : "rolled_back", nlohmann::json());
  std::string out = text_of(data, "name") + ":\n";
  if (entries.is_array() && !entries.empty()) {
    for (const auto& entry : entries) {
      out += "  " + padded(text_of(entry, "app"), 16) + " " + recorded_version_line(text_of(entry, "from")) + " -> " +
             recorded_version_line(text_of(entry, "to")) +
             ": " + text_of(entry, "outcome");
      if (entry.is_object() && entry.contains("reason") && entry["reason"].is_string())
        out += " (" + entry["reason"].get<std::string>() + ")";
      out += "\n";
    }
  } else {
    out += "  nothing to change\n";
  }
  if (is_object && data.contains("checkpoint") && data["checkpoint"].is_object()) {
    const auto& checkpoint = data["checkpoint"];
    auto at = checkpoint.find("taken_at");
    if (at != checkpoint.end() && (at->is_number_integer())) {
      const bool fits = at->is_number_unsigned()
                            ? at->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            : true;
      if (fits)
        out += "  checkpoint " + text_of(checkpoint, "name") + " " + verb + " (" +
               format_utc_time(at->get<std::int64_t>()) + ")\n";
    }
  }
  // `rollback_vm` writes this key as null when there is no problem, hence the type test and not
  // just `contains`.
  if (is_object && data.contains("site_problem") && data["site_problem"].is_string())
    out += "  site: " + data["site_problem"].get<std::string>() + "\n";
  if (is_object && data.contains("site") && data["site"].is_object()) {
    const std::string hint = text_of(data["site"], "hint");
    if (!hint.empty()) out += "  site: " + hint + "\n";
  }
  out += "next: " + text_of(data, "next") + "\n";
  return out;
}

}  // namespace tavrel
