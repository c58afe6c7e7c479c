#include <set>

#include <fmt/format.h>

#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr int kPages = 20;
constexpr std::size_t kPageSize = 100, kCandidates = 50, kArchivedPerRun = 10;

std::optional<std::string> text_at(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

bool flag_at(const json& value, std::string_view key) {
  return value.is_object() && value.value(key, json()) == true;
}

std::optional<std::string> head_of(const json& branch) {
  return branch.is_object() ? text_at(branch.value("commit", json()), "id") : std::nullopt;
}

// One listing read page by page; whether its last page read was still full.
std::expected<std::pair<std::vector<json>, bool>, CommandError> read_pages(const GitLabApi& api, std::string_view path,
                                                                           QueryPairs query) {
  PeerPages pages = TAVREL_TRY(read_gitlab_pages(path, kPageSize, kPages, [&](std::uint64_t page) {
    QueryPairs paged = query;
    paged.emplace_back("page", std::to_string(page));
    return get_gitlab_project_array(api, path, paged);
  }));
  return std::pair{std::move(pages.items), pages.end == PeerPagesEnd::kCapped};
}

// The whole name is one segment, each of its pieces checked: its "/" travel as "%2F".
std::expected<std::string, CommandError> branch_path(std::string_view name) {
  return request_path("/repository/branches/{}", {{name, "branch name", true, true}});
}

// A name git takes whole as the branch "refs/heads/<name>", as its own rules for ref names have
// it: components joined by single slashes, none empty, none beginning with "." or ending in
// ".lock", each of letters, digits, the punctuation below and UTF-8 text beyond ASCII; no "..",
// no "@{", no "." at the end. Anything else would be read as more than the branch once it stands
// in a fetch or a push: a ":" names the ref the fetch writes, a "*" a pattern, a "^" or "~" a
// commit beside it.
bool plain_branch_name(std::string_view name) {
  // The grave accent, which git takes too, is the last one.
  static constexpr std::string_view kPunctuation = "!\"#$%&'()+,-.;<=>@]_{|}\x60";
  if (name.empty() || name == "@" || name.ends_with('.') || !is_valid_utf8(name)) return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  for (const std::string_view component : split_at(name, '/')) {
    if (component.empty() || component.starts_with('.') || component.ends_with(".lock")) return false;
    for (const char c : component)
      if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alnum(c) && kPunctuation.find(c) == std::string_view::npos)
        return false;
  }
  return true;
}

}  // namespace

std::expected<void, CommandError> delete_gitlab_branch(const GitLabApi& api, std::string_view name) {
  const std::string path = TAVREL_TRY(branch_path(name));
  const auto answer = TAVREL_TRY(send_gitlab_request(api, "DELETE", gitlab_project_url(api, path), {}, std::nullopt));
  if (answer.status < 200 || answer.status > 299) return fail(gitlab_answer_error(answer, path));
  return {};
}

std::vector<StaleBranch> select_stale_branches(const std::vector<json>& listing, const std::set<std::string>& keep) {
  std::string default_head;
  for (const json& branch : listing)
    if (flag_at(branch, "default")) {
      default_head = head_of(branch).value_or("");
      break;
    }
  std::vector<StaleBranch> candidates;
  for (const json& branch : listing) {
    const auto name = text_at(branch, "name");
    const auto head = head_of(branch);
    if (!flag_at(branch, "merged") || flag_at(branch, "default") || flag_at(branch, "protected") || !name ||
        !plain_branch_name(*name) || name->starts_with("archive/") || !head || *head == default_head ||
        keep.contains(*name))
      continue;
    candidates.push_back({*name, *head, default_head});
  }
  return candidates;
}

std::expected<std::vector<json>, CommandError> archive_board_branches(HousekeepingContext& ctx) {
  std::set<std::string> keep;
  const auto [open, more] = TAVREL_TRY(
      read_pages(ctx.gitlab, "/merge_requests", {{"state", "opened"}, {"per_page", std::to_string(kPageSize)}}));
  if (more) return fail(exit_code::kUnexpected, "more open merge requests than the pages read: no branch is archived");
  for (const json& mr : open)
    for (const char* key : {"source_branch", "target_branch"})
      if (auto name = text_at(mr, key)) keep.insert(std::move(*name));
  const auto listing =
      TAVREL_TRY(read_pages(ctx.gitlab, "/repository/branches", {{"per_page", std::to_string(kPageSize)}})).first;

  const auto checkout = project_checkout_path(ctx.journal.env, ctx.project);
  std::vector<json> entries;
  std::size_t counted = 0, looked = 0;
  for (const StaleBranch& branch : select_stale_branches(listing, keep)) {
    if (++looked > kCandidates) break;
    if (counted >= kArchivedPerRun) continue;
    const json compare = TAVREL_TRY(get_gitlab_project_list(
        ctx.gitlab, "/repository/compare", {{"from", branch.default_head}, {"to", branch.head}, {"straight", "false"}}));
    const json commits = compare.is_object() ? compare.value("commits", json()) : json();
    if (!commits.is_array() || !commits.empty()) continue;
    if (!ctx.apply) {
      ++counted;
      entries.push_back(json{{"action", "would_archive_branch"}, {"branch", branch.name}, {"sha", branch.head}});
      continue;
    }
    std::expected<std::string, std::string> archive = std::unexpected(std::string("no HOME: no checkout to push from"));
    if (checkout && !ctx.bot) archive = std::unexpected(std::string("the bot's identity is not loaded: no archive can be pushed"));
    if (checkout && ctx.bot) {
      const PushSettings bot{ctx.bot->username, ctx.bot->token};
      archive = fetch_with_bot(ctx.journal.runner, *checkout, "refs/heads/" + branch.name, bot);
      if (archive && *archive != branch.head)
        archive = std::unexpected(fmt::format("{} moved to {} meanwhile", branch.name, *archive));
      if (archive)
        archive = push_shared_branch_with_bot(ctx.journal.runner, *checkout, branch.head, "refs/heads/archive/" + branch.name, bot);
    }
    if (!archive) {
      ctx.journal.out.emit_warning(fmt::format("branch {}: kept, {}", branch.name, archive.error()));
      entries.push_back(json{{"action", "branch_not_archived"}, {"branch", branch.name}, {"reason", archive.error()}});
      continue;
    }
    // The branch goes only while it still points where the archive does.
    const std::string path = TAVREL_TRY(branch_path(branch.name));
    const auto now = TAVREL_TRY(call_gitlab_project(ctx.gitlab, path));
    if (!now || head_of(*now) != branch.head) {
      ctx.journal.out.emit_warning(fmt::format("branch {}: kept, it moved while archiving", branch.name));
      continue;
    }
    TAVREL_TRY_VOID(delete_gitlab_branch(ctx.gitlab, branch.name));
    ++counted;
    append_dispatch_event(ctx.journal, json{{"event", "branch_archived"}, {"project", ctx.project},
                                            {"branch", branch.name}, {"sha", branch.head}, {"archive", *archive}});
    entries.push_back(json{{"action", "branch_archived"}, {"branch", branch.name}, {"sha", branch.head}, {"archive", *archive}});
  }
  return entries;
}

}  // namespace tavrel
