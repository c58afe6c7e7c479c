#include "cli/src/base/context/usage.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

CommandError usage_error(std::string message) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)),
                        "tavrel --help, or tavrel describe --json");
}

std::expected<std::string, CommandError> required_value(const grammar::Matches& matches, std::string_view id) {
  auto value = matches.value(id);
  if (!value) return fail(usage_error("the following required argument was not provided: " + std::string(id)));
  return *value;
}

std::expected<std::uint64_t, CommandError> required_count(const grammar::Matches& matches, std::string_view id) {
  auto value = matches.unsigned_value(id);
  if (!value) return fail(usage_error("the following required argument was not provided: " + std::string(id)));
  return *value;
}

std::expected<std::pair<std::string, const grammar::Matches*>, CommandError> matched_subcommand(
    const grammar::Matches& matches) {
  if (!matches.subcommand_name() || !matches.subcommand()) {
    return fail(usage_error("a subcommand is required but one was not provided"));
  }
  return std::pair<std::string, const grammar::Matches*>(*matches.subcommand_name(), matches.subcommand());
}

CommandError unknown_subcommand(std::string_view word) {
  return usage_error("the subcommand '" + std::string(word) + "' wasn't recognized");
}

// A change that cannot be undone is only made when asked for twice: without `--yes` nothing is
// sent and the hint repeats the command with the confirmation.
std::expected<void, CommandError> require_confirmation(bool yes, std::string_view action) {
  if (yes) return {};
  return fail(with_confirmation_hint(
      new_command_error(exit_code::kUsage, std::string(action) + " needs confirmation: nothing was changed")));
}

// A dot segment is the one value an encoder cannot make harmless: "." and ".." keep their text and
// climb to another route. An empty sole segment addresses the collection above it. Every other
// character, "?", "#" and control characters included, is encoded and stays inside its segment.
bool dot_segment(std::string_view value) { return value == "." || value == ".."; }

std::expected<void, CommandError> check_path_segment(std::string_view value, std::string_view what) {
  if (value.empty() || dot_segment(value)) {
    return fail(usage_error(fmt::format("{} is not a usable {}: it is empty, \".\" or \"..\"", quoted(value), what)));
  }
  return {};
}

bool holds_raw_address_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '?' || c == '#' || byte < 0x20 || byte == 0x7F;
  });
}

std::expected<void, CommandError> check_path_value(const PathValue& value) {
  if (!value.pieces) return check_path_segment(value.value, value.what);
  bool refused = value.value.empty();
  for (std::size_t start = 0; !refused;) {
    const std::size_t slash = value.value.find('/', start);
    refused = dot_segment(value.value.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!refused) return {};
  return fail(usage_error(fmt::format("{} is not a usable {}: it is empty, or one of its pieces is \".\" or \"..\"",
                                      quoted(value.value), value.what)));
}

std::expected<std::string, CommandError> request_path(std::string_view pattern,
                                                      std::initializer_list<PathValue> values) {
  std::string path;
  const PathValue* next = values.begin();
  for (std::size_t at = 0;;) {
    const std::size_t hole = pattern.find("{}", at);
    path += pattern.substr(at, hole == std::string_view::npos ? hole : hole - at);
    if (hole == std::string_view::npos) break;
    if (next == values.end()) throw std::logic_error("request_path: more holes than values");
    if (auto checked = check_path_value(*next); !checked) return fail(std::move(checked.error()));
    for (std::size_t start = 0;;) {
      const std::size_t slash =
          next->pieces && !next->one_segment ? next->value.find('/', start) : std::string_view::npos;
      const std::string_view piece = next->value.substr(start, slash == std::string_view::npos ? slash : slash - start);
      path += next->keep_tilde ? percent_encode_unreserved(piece) : percent_encode_segment(piece);
      if (slash == std::string_view::npos) break;
      path += '/';
      start = slash + 1;
    }
    ++next;
    at = hole + 2;
  }
  if (next != values.end()) throw std::logic_error("request_path: more values than holes");
  return path;
}

std::expected<std::string, CommandError> checked_path_segment(std::string_view value, std::string_view what) {
  if (auto checked = check_path_segment(value, what); !checked) return fail(std::move(checked.error()));
  return percent_encode_segment(value);
}

// Dropping the other characters, as the portal's own filter would, could name someone else's
// id; so the id goes out as typed or not at all, and the refusal names what it would have become.
std::expected<void, CommandError> check_plain_id(std::string_view value, std::string_view what) {
  std::string kept;
  for (char c : value) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (c >= '0' && c <= '9') || c == '-' || c == '_') kept += c;
  }
  if (kept == value) return {};
  if (kept.empty())
    return fail(usage_error(fmt::format("{} holds no letter, digit, \"-\" or \"_\": not a usable {}", tavrel::quoted(value), what)));
  return fail(usage_error(fmt::format("{} is not a usable {}: only letters, digits, \"-\" and \"_\" stand in one, and "
                                      "without the rest it would be {}, another {}",
                                      tavrel::quoted(value), what, tavrel::quoted(kept), what)));
}

}  // namespace tavrel
