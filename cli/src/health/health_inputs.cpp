/*
 * Turns GitLab's JSON and git's output into the plain values a health reading is computed from.
 * Listings are fetched page by page into vectors of JSON items, and the parsers then pick issue
 * numbers, claim times and pipelines out of such items. A field that is missing or has the wrong
 * type becomes an empty optional or a skipped item, while a failed request or git run comes back
 * as a CommandError. The functions keep no state between calls: warnings and the cut flag gather
 * in the ReadingNotes that the caller passes along.
 */
#include "cli/src/health/health_inputs.hpp"

#include <algorithm>
#include <charconv>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel::health {
namespace {

// Seconds in a day, signed so that the window arithmetic stays signed and may go below zero.
constexpr std::int64_t kInputDay = 86400;

}  // namespace

// `find` on a value that is no object returns `end()`, so any JSON value may be passed in.
std::optional<std::int64_t> json_time(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto seconds = parse_rfc3339_seconds(found->get_ref<const std::string&>());
  if (!seconds) return std::nullopt;
  return static_cast<std::int64_t>(*seconds);
}

// Parsed JSON stores non-negative integers as unsigned, while values built from a C++ int are
// signed, so both kinds are tried. Unsigned comes first because a number above the signed maximum
// would not survive the signed read. A zero fails both tests, and a float such as 5.0 is neither
// kind.
std::optional<std::uint64_t> positive_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > 0) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// `from_chars` takes no plus sign, so one is removed by hand; "++5" still fails. It also stops
// quietly at the first other character, so the comparison of `end` is what rejects "12a". A number
// too large for 64 bits is reported through `error`.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The end of the previous window is the start of the current one, and as windows are half-open, a
// time on that border counts only in the current one. With `now` at 1000000 and one day, they are
// [913600, 1000000) and [827200, 913600).
ReadingWindows reading_windows(std::int64_t now, std::uint64_t days) {
  const std::int64_t span = static_cast<std::int64_t>(days) * kInputDay;
  return {.current = {now - span, now}, .previous = {now - 2 * span, now - span}, .start = now - 2 * span};
}

// Clamped before the cast, since a negative number would turn into a huge unsigned one.
std::string gitlab_time(std::int64_t seconds) {
  return format_unix_time(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

std::expected<std::vector<nlohmann::json>, CommandError> read_gitlab_listing(const GitLabApi& api,
                                                                             std::string_view path,
                                                                             const QueryPairs& query,
                                                                             ReadingNotes& notes) {
  constexpr std::size_t kLastPage = kListingLimit / kPageSize;
  PeerPages pages = TAVREL_TRY(read_gitlab_pages(path, kPageSize, kLastPage, [&](std::uint64_t page) {
    // A copy for each page, so that the page parameters do not pile up on the caller's query.
    // `page` goes last.
    QueryPairs paged = query;
    paged.emplace_back("per_page", std::to_string(kPageSize));
    paged.emplace_back("page", std::to_string(page));
    return get_gitlab_project_array(api, path, paged);
  }));
  std::vector<nlohmann::json> items = std::move(pages.items);
  if (pages.end == PeerPagesEnd::kShortPage) return items;
  // The minimum keeps `resize` from growing the vector, which would fill it with null items.
  items.resize(std::min(items.size(), kListingLimit));
  // Only ever set here and never cleared, so the flag covers all listings that share these notes.
  notes.truncated = true;
  notes.warnings.push_back(std::string(path) + ": more than " + std::to_string(kListingLimit) +
                           " items, the listing is cut");
  return items;
}

std::expected<std::vector<nlohmann::json>, CommandError> read_open_issues_by_label(const GitLabApi& api,
                                                                                   std::string_view label,
                                                                                   ReadingNotes& notes) {
  return read_gitlab_listing(api, "/issues", {{"labels", std::string(label)}, {"state", "opened"}}, notes);
}

// Whatever stands before the first dash has to be a number as a whole: "v2-x" and "-x" give none,
// but "2026-cleanup" gives 2026.
std::optional<std::uint64_t> issue_number_of_branch(std::string_view branch) {
  auto dash = branch.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_decimal(branch.substr(0, dash));
}

bool description_closes_issue(std::string_view description, std::uint64_t number) {
  return closes_issue_reference(description, number);
}

std::optional<std::uint64_t> closing_issue_of_merge_request(const nlohmann::json& merge_request) {
  if (auto branch = merge_request.find("source_branch"); branch != merge_request.end() && branch->is_string()) {
    if (auto number = issue_number_of_branch(branch->get_ref<const std::string&>())) return number;
  }
  auto description = merge_request.find("description");
  if (description == merge_request.end() || !description->is_string()) return std::nullopt;
  std::string_view text = description->get_ref<const std::string&>();
  // Each "#" is tried in turn. In "see #3, then RESOLVES #44." the 3 is read first, but no closing
  // word precedes it, so the scan moves on and returns 44. A "#" without digits yields an empty
  // text, which `parse_decimal` refuses.
  for (auto at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    auto number = parse_decimal(text.substr(at + 1, end - at - 1));
    if (number && description_closes_issue(text, *number)) return number;
  }
  return std::nullopt;
}

// Takes the minimum instead of the first match, so the events may come in any order and a later
// second claim does not move the start.
std::optional<std::int64_t> claim_time(const std::vector<nlohmann::json>& label_events) {
  std::optional<std::int64_t> earliest;
  for (const auto& event : label_events) {
    // `value` throws on anything but an object, so the type is checked first. With a JSON default
    // it does no conversion, and an action that is not a string simply compares unequal.
    if (!event.is_object() || event.value("action", nlohmann::json()) != "add") continue;
    auto label = event.find("label");
    if (label == event.end() || !label->is_object() || label->value("name", nlohmann::json()) != "agent::working") continue;
    auto at = json_time(event, "created_at");
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  return earliest;
}

MainPipelines parse_main_pipelines(const std::vector<nlohmann::json>& answer, ReadingNotes& notes) {
  MainPipelines out;
  std::size_t left_out = 0;
  for (const auto& pipeline : answer) {
    if (!pipeline.is_object()) continue;
    auto id = positive_integer(pipeline.value("id", nlohmann::json()));
    if (!id) continue;
    // Recorded before the status is looked at, so running and canceled pipelines are candidates
    // too, as are those left out below.
    out.candidates.push_back(*id);
    const auto status = pipeline.value("status", nlohmann::json());
    const bool ok = status == "success" || status == "manual";
    if (!ok && status != "failed") continue;
    auto sha = pipeline.find("sha");
    auto created = json_time(pipeline, "created_at");
    auto updated = json_time(pipeline, "updated_at");
    if (sha == pipeline.end() || !sha->is_string() || !created || !updated) {
      ++left_out;
      continue;
    }
    out.pipelines.push_back({sha->get<std::string>(), *created, *updated, ok});
  }
  // Highest id first, which is newest first, as GitLab's ids grow. `pipelines` keeps the order of
  // the answer.
  std::sort(out.candidates.begin(), out.candidates.end(), std::greater<>());
  if (left_out > 0) {
    notes.warnings.push_back(std::to_string(left_out) +
                             " finished main pipelines have no readable sha or time and are left out");
  }
  return out;
}

// Both kinds of failure, git not starting and git exiting with an error, end in the same exit code
// and hint and differ only in the message.
std::expected<std::string, CommandError> run_git_in_checkout(CommandRunner& runner,
                                                             const std::filesystem::path& checkout,
                                                             const std::vector<std::string>& args,
                                                             bool no_match_is_empty) {
  // "-C" is an option of git itself and has to stand before the subcommand. The error message
  // joins `args` and not `full`, so the checkout path is not in it.
  std::vector<std::string> full = {"-C", checkout.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_git_capture_or_reason(runner, std::nullopt, "git", full);
  std::string message;
  if (!run) {
    message = "git: " + run.error();
  } else if (no_match_is_empty && run->status == "exit code: 1" && run->stderr_text.empty()) {
    return std::string();
  } else if (!run->success) {
    message = "git " + join_texts(args, " ") + ": " + run->stderr_text;
  } else {
    return std::move(run->stdout_text);
  }
  CommandError error = new_command_error(exit_code::kUsage, std::move(message));
  error.next = std::string(kGitNext);
  return std::unexpected(std::move(error));
}

std::expected<std::string, CommandError> git_log_since(CommandRunner& runner, const std::filesystem::path& checkout,
                                                       std::string_view ref, std::int64_t since,
                                                       const std::vector<std::string>& extra) {
  // git reads a number of nine digits or more as Unix seconds, which every reading start is.
  std::vector<std::string> args = {"log", "--since", std::to_string(since)};
  // `extra` holds options and must precede the end-of-options mark; after it git would take them
  // for revisions. The ref follows the mark, so one that begins with a dash is not read as an
  // option.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::string(kEndOfOptions));
  args.push_back(std::string(ref));
  return run_git_in_checkout(runner, checkout, args);
}

}  // namespace tavrel::health
