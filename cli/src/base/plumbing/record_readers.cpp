/*
 * Reads loosely typed JSON records and one line format, and answers with an empty optional
 * wherever the input lacks the expected shape. whole_number and text_member do the type checks
 * that the record readers build on, so a wrong member type does not throw. The failure lists keep
 * the input order and fill in missing texts.
 */
#include "cli/src/base/plumbing/record_readers.hpp"

#include <charconv>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

std::optional<std::uint64_t> whole_number(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // Only a number written without sign, fraction or exponent reads as unsigned here.
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing member and one of another type both give none. An empty optional equals no string, so
// callers can compare the result with a literal directly.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // `from_chars` accepts no plus sign, so one is removed here; a second one, as in "++5", fails
  // the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only overflow can still fail here: 18446744073709551615 is accepted, and one more gives none.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<PipelineIdAndSha> read_pipeline_id_and_sha(const json& value) {
  auto id = whole_number(value, "id");
  auto sha = text_member(value, "sha");
  if (!id || !sha) return std::nullopt;
  return PipelineIdAndSha{*id, *sha};
}

std::optional<std::uint64_t> pick_finished_job_id(std::string_view name, const json& value) {
  if (text_member(value, "name") != name) return std::nullopt;
  const auto status = text_member(value, "status");
  // A job that is still running, or has no status, differs from both texts and gives none.
  if (status != "failed" && status != "success") return std::nullopt;
  return whole_number(value, "id");
}

std::optional<ProjectListingEntry> parse_project_listing_line(std::string_view line) {
  // The marker is taken as a single byte, so a first character of several bytes is refused rather
  // than cut apart. Any ASCII marker other than "*" means not current.
  if (line.empty() || static_cast<unsigned char>(line[0]) >= 0x80) return std::nullopt;
  ProjectListingEntry entry;
  entry.current = line[0] == '*';
  std::string_view rest = line.substr(1);
  while (!rest.empty()) {
    auto [cp, len] = decode_utf8(rest, 0);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    rest.remove_prefix(len);
  }
  std::size_t word_end = 0;
  while (word_end < rest.size()) {
    auto [cp, len] = decode_utf8(rest, word_end);
    // A zero length counts as one byte of the word; without this the loop would never advance.
    if (len == 0) len = 1;
    if (is_unicode_white_space(cp)) break;
    word_end += len;
  }
  if (word_end == 0) return std::nullopt;
  entry.name = std::string(rest.substr(0, word_end));
  // The last "  [" is used, so an earlier bracket does no harm. For "* api  [3 folder(s)]", `rest`
  // is "api  [3 folder(s)]", the bracket is at 3, and the tail without its ending is "3".
  const auto bracket = rest.rfind("  [");
  if (bracket == std::string_view::npos) return std::nullopt;
  const std::string_view head = rest.substr(0, bracket);
  std::string_view tail = rest.substr(bracket + 3);
  constexpr std::string_view kEnding = " folder(s)]";
  if (!tail.ends_with(kEnding) || tail.size() == kEnding.size()) return std::nullopt;
  auto folders = parse_unsigned_decimal(tail.substr(0, tail.size() - kEnding.size()));
  if (!folders) return std::nullopt;
  entry.folders = *folders;
  entry.archived = head.ends_with(" (archived)");
  return entry;
}

CommandError make_backup_read_error(std::string error_text) {
  return new_command_error(exit_code::kUnexpected, "cannot read the local backup: " + error_text);
}

bool is_failed_outcome(const json& value) { return text_member(value, "outcome") == "failed"; }

std::vector<std::string> list_failed_app_texts(const std::vector<json>& results) {
  std::vector<std::string> texts;
  for (const json& result : results) {
    if (!is_failed_outcome(result)) continue;
    // {"outcome":"failed"} alone gives ": failed", as a missing app name becomes empty text.
    texts.push_back(text_member(result, "app").value_or("") + ": " +
                    text_member(result, "reason").value_or("failed"));
  }
  return texts;
}

bool is_failed_check_json(const json& value) {
  if (!value.is_object()) return false;
  auto ok = value.find("ok");
  // A missing "ok", a null or the text "false" is not a failure; only the boolean counts.
  return ok != value.end() && ok->is_boolean() && !ok->get<bool>();
}

// Records that did not fail are removed for good, so calling again continues after the last
// failure until the queue is empty.
std::optional<json> take_next_failed_check(std::deque<json>& rest) {
  while (!rest.empty()) {
    json value = std::move(rest.front());
    rest.pop_front();
    if (is_failed_check_json(value)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> list_failed_check_texts(std::optional<std::vector<json>> checks) {
  std::vector<std::string> texts;
  if (!checks) return texts;
  // `checks` was passed by value, so its elements can be moved into the queue.
  std::deque<json> rest(std::make_move_iterator(checks->begin()), std::make_move_iterator(checks->end()));
  while (auto failed = take_next_failed_check(rest))
    texts.push_back(text_member(*failed, "name").value_or("?") + ": " +
                    text_member(*failed, "error").value_or("failed"));
  return texts;
}

}  // namespace tavrel
