// DBDelve's own settings file, written back in the file's order with its self-updater off.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

using Position = std::pair<std::uint32_t, std::uint32_t>;
// The largest line number there is, so in the pair's order, line first and then column, it sorts
// behind every place a parsed file can give.
constexpr Position kNew = {std::numeric_limits<std::uint32_t>::max(), 0};

// Where a node stood in the file; a node made here has no place and goes last.
Position position_of(const toml::node& node) {
  const auto begin = node.source().begin;
  if (begin.line == 0) return kNew;
  return {begin.line, begin.column};
}

// The characters TOML allows in a key without quotes. The empty key is ruled out here because TOML
// accepts it only in quotes.
bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Writes one part of a section header. Quoting matters most for a dot: the single key a.b must
// become "a.b" in quotes, or the header would name a table b inside a table a.
std::string key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string quoted = "\"";
  // Read as unsigned, the bytes of a UTF-8 sequence are 0x80 and up and pass through unchanged. As
  // a signed char they would be negative, fall under 0x20 and be escaped one by one.
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

// The keys of `table` in the order they stood in the file (`first` names one whose place a
// replaced node keeps).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table,
                                                                     const std::map<std::string, Position>& kept) {
  // The index is the second sort key. toml++ walks a table by key name, so several nodes without a
  // place, all equal to kNew, come out in name order.
  std::vector<std::tuple<Position, std::size_t, std::string, const toml::node*>> entries;
  std::size_t index = 0;
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    const auto held = kept.find(name);
    // A place held in `kept` wins over the node's own, because a node put in for another has no
    // source position and would move to the end.
    entries.emplace_back(held != kept.end() ? held->second : position_of(node), index++, name, &node);
  }
  // Only place and index are compared. No two indexes are equal, so the order is fully determined
  // and never depends on pointer values.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
  std::vector<std::pair<std::string, const toml::node*>> ordered;
  for (auto& [position, i, name, node] : entries) ordered.emplace_back(std::move(name), node);
  return ordered;
}

// Tells what is written under a header of its own from what fits in a "key = value" line. Inline
// tables and empty arrays are values: an empty array has no element to carry a [[name]] header, so
// as a section it would vanish from the output.
bool is_section(const toml::node& node) {
  if (const auto* table = node.as_table()) return !table->is_inline();
  if (const auto* array = node.as_array()) return array->is_array_of_tables() && !array->empty();
  return false;
}

// One "key = value" line as toml++ writes it.
std::string value_line(const std::string& key, const toml::node& node) {
  // toml++ formats whole tables, so the node is copied into a table of one entry and the formatter
  // does the quoting of key and value. The node must not be a section, or the text would begin
  // with a header instead of the key.
  toml::table one;
  node.visit([&](const auto& value) { one.insert(key, value); });
  std::ostringstream text;
  text << toml::toml_formatter{one, toml::format_flags::none};
  std::string line = text.str();
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Appends the table's content to `out`; the caller has already written its header. `path` is the
// full name of the table with its parts already quoted, and is empty for the root. `kept` applies
// to this level only, so the calls for inner tables pass an empty map.
void write_table(std::string& out, const toml::table& table, const std::string& path,
                 const std::map<std::string, Position>& kept) {
  const auto ordered = in_file_order(table, kept);
  // Plain values must all come before the first inner section: in TOML a key after a header
  // belongs to that header's table, so a later value would change its owner.
  for (const auto& [key, node] : ordered)
    if (!is_section(*node)) out += value_line(key, *node) + "\n";
  for (const auto& [key, node] : ordered) {
    if (!is_section(*node)) continue;
    // Only the new part is quoted, as `path` was quoted on the way down. Under settings, a key
    // my.key gives settings."my.key".
    const std::string name = path.empty() ? key_text(key) : path + "." + key_text(key);
    if (const auto* sub = node->as_table()) {
      out += (out.empty() ? "" : "\n") + std::string("[") + name + "]\n";
      write_table(out, *sub, name, {});
    } else {
      // Each element repeats the same [[name]] header, which starts a new element in TOML. Inner
      // sections of an element use the plain name as their path and are read as part of the latest
      // element, so they must follow it directly.
      for (const auto& element : *node->as_array()) {
        out += (out.empty() ? "" : "\n") + std::string("[[") + name + "]]\n";
        write_table(out, *element.as_table(), name, {});
      }
    }
  }
}

}  // namespace

// Returns the new text and writes nothing itself. When the file does not exist the text starts
// empty, parses to an empty table and comes out as a [settings] line followed by check_for_updates
// = false. A file that cannot be read or parsed gives an error rather than fresh settings, so the
// person's own are not replaced.
std::expected<std::string, CommandError> dbdelve_settings_without_updates(const fs::path& path) {
  std::string text;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto read = read_file_text(path);
    if (!read) return fail(exit_code::kUnexpected, "cannot read " + read.error().message);
    text = std::move(*read);
  }
  // Broken TOML gets its own exit code and a next step the person can take; the read failures
  // around it end as unexpected errors without one.
  auto broken = [&path](std::string_view why) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kIncomplete, path.string() + " is not valid TOML: " + std::string(why)),
        "open DBDelve once (it moves a broken file aside), then run tavrel db dbdelve again"));
  };
  // Bytes that are not UTF-8 are a file that cannot be read as text, not broken TOML.
  if (!is_valid_utf8(text)) return fail(exit_code::kUnexpected, "cannot read " + path.string() + ": it is not UTF-8 text");
  toml::table table;
  try {
    table = toml::parse(text, path.string());
  } catch (const toml::parse_error& error) {
    return broken(error.description());
  }
  // Stays empty unless a `settings` of another type is replaced below, so an ordinary file is
  // ordered by its own positions alone.
  std::map<std::string, Position> kept;
  toml::node* settings = table.get("settings");
  if (!settings || !settings->is_table()) {
    // A `settings` that is no table becomes one in the same place.
    if (settings) kept["settings"] = position_of(*settings);
    // This destroys the old node, so its place has to be noted before, and `settings` must not be
    // used afterwards. That is why the next statement looks the table up again.
    table.insert_or_assign("settings", toml::table{});
  }
  // Replaces a value that is there, of whatever type, or adds the key. The new node has no place
  // in the file, so in a [settings] section it is written after the section's other plain values.
  table.get("settings")->as_table()->insert_or_assign("check_for_updates", false);
  std::string out;
  write_table(out, table, "", kept);
  return out;
}

// True only when the file holds an explicit boolean false. A file that cannot be read, broken
// TOML, an absent key or a value of another type all give false, so the updater is never reported
// off on a guess.
bool dbdelve_updater_off(const fs::path& settings_dir) {
  const auto text = read_file_text(settings_dir / "profiles.toml");
  if (!text) return false;
  try {
    const toml::table table = toml::parse(*text);
    // The boolean itself: a number 0 would read as false through the lenient conversion.
    const auto value = table["settings"]["check_for_updates"].value_exact<bool>();
    return value.has_value() && !*value;
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace tavrel
