#pragma once
// What one health reading takes from GitLab and from the checkout's git history: the paged
// listings with their cut at 1000 items, the merge requests' closed issues and claim times, the
// pipelines of main, and git run in the checkout. Problems that leave a value unknown are kept
// as warnings in the reading's notes; the ones that end the reading are failures.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel::health {

/// Decimal digits with one optional leading "+" that fit in 64 bits; none for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

/// The RFC 3339 time under `key` of a JSON object in Unix seconds; none when missing or
/// unreadable.
std::optional<std::int64_t> json_time(const nlohmann::json& object, std::string_view key);

/// A positive JSON integer; none for anything else.
std::optional<std::uint64_t> positive_integer(const nlohmann::json& value);

/// The most items one listing keeps: 10 pages of 100.
inline constexpr std::size_t kListingLimit = 1000;
/// Items asked for per page.
inline constexpr std::size_t kPageSize = 100;
/// The next hint of every failed git read.
inline constexpr std::string_view kGitNext =
    "run it in a checkout of the repository that has main fetched, or pass --ref";

/// Put before the revisions of every git call, so that a ref never reads as an option.
inline constexpr std::string_view kEndOfOptions = "--end-of-options";

/// The warnings met so far, in order, and whether any listing was cut.
struct ReadingNotes {
  std::vector<std::string> warnings;
  bool truncated = false;
};

/// A half-open interval of Unix seconds [from, to).
struct Window {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

/// True when `t` lies in [from, to).
inline bool in_window(const Window& window, std::int64_t t) { return window.from <= t && t < window.to; }

/// The two windows of a reading and the lower bound of every time-filtered read.
struct ReadingWindows {
  Window current;
  Window previous;
  std::int64_t start = 0;
};

/// The current window is the last `days` days before `now`, the previous one the same length
/// before it; the reading starts where the previous one does.
ReadingWindows reading_windows(std::int64_t now, std::uint64_t days);

/// YYYY-MM-DDTHH:MM:SSZ in UTC; a time before 1970 gives 1970-01-01T00:00:00Z.
std::string gitlab_time(std::int64_t seconds);

/// Every item of the listing at `path` (project-relative), `query` followed by per_page=100 and
/// page=N for N = 1..10, until a page holds fewer than 100. A full tenth page stops there, sets
/// `notes.truncated` and appends "<path>: more than 1000 items, the listing is cut". A page
/// that is not a JSON array fails with exit 7 ("GitLab: <path> did not answer a list").
std::expected<std::vector<nlohmann::json>, CommandError> read_gitlab_listing(const GitLabApi& api,
                                                                             std::string_view path,
                                                                             const QueryPairs& query,
                                                                             ReadingNotes& notes);

/// The open issues carrying `label`, as a listing.
std::expected<std::vector<nlohmann::json>, CommandError> read_open_issues_by_label(const GitLabApi& api,
                                                                                   std::string_view label,
                                                                                   ReadingNotes& notes);

/// The number before the first "-" of a branch name ("12-fix-login" gives 12; one leading "+"
/// allowed); none without a "-" or when that part is not a number.
std::optional<std::uint64_t> issue_number_of_branch(std::string_view branch);

/// True when `description` closes issue `number` as the loop reads a closing reference
/// (`closes_issue_reference`: Unicode lower case, a closing word, white space, "#<number>").
bool description_closes_issue(std::string_view description, std::uint64_t number);

/// The issue a merge request closes: its branch's number, else the first "#N" of its
/// description that a closing word precedes.
std::optional<std::uint64_t> closing_issue_of_merge_request(const nlohmann::json& merge_request);

/// The earliest "created_at" of the label events adding "agent::working"; none without one.
std::optional<std::int64_t> claim_time(const std::vector<nlohmann::json>& label_events);

/// One finished pipeline of main.
struct MainPipeline {
  std::string sha;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool ok = false;
};

/// The finished pipelines of main and the ids of every pipeline answered, newest first.
struct MainPipelines {
  std::vector<MainPipeline> pipelines;
  std::vector<std::uint64_t> candidates;
};

/// Success and manual count as passed, failed as broken; other statuses are skipped. A
/// finished pipeline without a sha or readable times is left out, and the count of those is
/// one warning. Pipelines without a positive id are ignored altogether.
MainPipelines parse_main_pipelines(const std::vector<nlohmann::json>& answer, ReadingNotes& notes);

/// `git -C <checkout> args...`: its standard output, or exit 2 with "git <args>: <stderr>"
/// ("git: <error>" when git cannot start) and the checkout hint. With `no_match_is_empty`, an
/// exit code 1 without a word on standard error (`git grep` finding nothing) is an empty output.
std::expected<std::string, CommandError> run_git_in_checkout(CommandRunner& runner,
                                                             const std::filesystem::path& checkout,
                                                             const std::vector<std::string>& args,
                                                             bool no_match_is_empty = false);

/// `git log <ref> --since <time> extra...` in the checkout.
std::expected<std::string, CommandError> git_log_since(CommandRunner& runner, const std::filesystem::path& checkout,
                                                       std::string_view ref, std::int64_t since,
                                                       const std::vector<std::string>& extra);

}  // namespace tavrel::health
