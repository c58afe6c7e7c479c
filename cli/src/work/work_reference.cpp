/*
 * Turns the words of a work target into a typed reference, and that into a checkout folder under
 * ~/src with its project path and host. `parse_work_reference` picks the form and leaves the parts
 * to `trim_project_path` and `parse_reference_number`; `resolve_work_project` then works from the
 * parsed result. Parsing is text work alone, while resolving looks at the disk and may ask git for
 * the origin. Parse errors pass through `work_usage_error`, so they share one exit code and one
 * hint.
 */
#include "cli/src/work/work_reference.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/work/work_paths.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// Gives a bare std::unexpected, so the same helper can end functions whose success types differ.
std::unexpected<CommandError> usage(std::string message) {
  return std::unexpected(work_usage_error(new_command_error(exit_code::kUsage, std::move(message))));
}

// Expects a text holding "://", which `parse_work_reference` makes sure of by testing the scheme
// first.
std::expected<WorkReference, CommandError> parse_url(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  // The query and fragment go before the path is split: "issues/12#note_3" becomes "issues/12",
  // where the number parser would otherwise get "12#note_3" and refuse it.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return usage(fmt::format("{}: no project in this URL", url));
  // A user and password pasted with the address (a token as the user, say) are no part of its
  // host: the clone and the requests go with the person's own credential.
  std::string_view host = rest.substr(0, slash);
  // The last "@" counts, so a password that holds one itself is still dropped whole. A port stays
  // part of the host.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty()) return usage(fmt::format("{}: no host in this URL", url));
  WorkReference reference;
  reference.host = std::string(host);
  const std::string_view path = rest.substr(slash + 1);
  // The first "/-/" ends the project path; a later one stays in the tail, where it can belong to a
  // branch name.
  const auto dash = path.find("/-/");
  if (dash == std::string_view::npos)
    return usage(fmt::format(
        "{}: not an issue or merge request URL (\u2026/-/issues/N, \u2026/-/merge_requests/N)", url));
  reference.project = TAVREL_TRY(trim_project_path(path.substr(0, dash)));
  std::string_view tail = path.substr(dash + 3);
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  tail = trim_trailing_slashes(tail);
  const auto segments = split_at(tail, '/');
  // For issues and merge requests the segments after the second are ignored, so
  // "merge_requests/7/diffs" still means number 7.
  if (segments.size() >= 2 && (segments[0] == "issues" || segments[0] == "work_items")) {
    reference.kind = IssueRef{TAVREL_TRY(parse_reference_number(segments[1], "the issue"))};
  } else if (segments.size() >= 2 && segments[0] == "merge_requests") {
    reference.kind =
        MergeRequestRef{TAVREL_TRY(parse_reference_number(segments[1], "the merge request"))};
  } else if (segments.size() >= 2 && segments[0] == "tree") {
    // Takes the whole tail after the 5 characters of "tree/", not `segments[1]`:
    // "tree/feature/login" must give "feature/login", slash included.
    reference.kind = BranchRef{std::string(tail.substr(5))};
  } else {
    return usage(fmt::format(
        "{}: only issues and merge requests (\u2026/-/issues/N, \u2026/-/merge_requests/N)", url));
  }
  return reference;
}

// A `.git` folder and a `.git` file (as a linked worktree has) both count, since the type is not
// looked at. An error while looking counts as no entry.
bool has_git_entry(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder / ".git", ec);
  return !ec && fs::exists(folder / ".git", ec);
}

// The host and project path read from the origin URL, in that order. A missing folder and a
// failing git both give nothing, so callers can fall back to another source.
std::optional<std::pair<std::string, std::string>> origin_of(CommandRunner& runner,
                                                             const fs::path& repo_dir) {
  std::error_code ec;
  if (!fs::is_directory(repo_dir, ec)) return std::nullopt;
  // shared-clone: the project's clone
  auto url = run_git_output(runner, repo_dir, {"remote", "get-url", "origin"});
  if (!url) return std::nullopt;
  return repo_path_from_url(*url);
}

}  // namespace

// Overwrites whatever exit code the error came with.
CommandError work_usage_error(CommandError error) {
  error.code = exit_code::kUsage;
  return with_next_hint(std::move(error), std::string(kWorkUsage));
}

std::expected<std::string, CommandError> trim_project_path(std::string_view text) {
  const std::string_view given = text;
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  // Slashes go before ".git", which is looked for at the very end: "/group/app.git/" becomes
  // "group/app". The suffix is cut as often as it repeats, and "group/.git" leaves "group/", whose
  // empty last part is refused below.
  text = trim_trailing_slashes(text);
  while (text.ends_with(".git")) text.remove_suffix(4);
  if (text.empty()) return usage("the project is empty");
  // The last part names the folder under ~/src: none may climb out of it or name nothing.
  const auto parts = split_at(text, '/');
  for (const std::string_view part : parts)
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos)
      return usage(fmt::format("{}: the project path has an empty, \".\" or \"..\" part", tavrel::quoted(given)));
  // A GitLab path is made of GitLab's names: a part beyond them ("D:x", which Windows joins to
  // ~/src as a folder of drive D, a blank, a line break) names no project, nor a folder under ~/src.
  if (parts.size() > 1)
    for (const std::string_view part : parts)
      if (!is_gitlab_path_part(part))
        return usage(fmt::format("{}: {} is no GitLab group or project name (letters, digits, \"_\", \"-\" and "
                                 "\".\", not beginning with \"-\")",
                                 tavrel::quoted(given), tavrel::quoted(part)));
  return std::string(text);
}

bool is_gitlab_path_part(std::string_view part) { return is_plain_path_segment(part) && !part.starts_with('-'); }

// "+12" gives 12 and "007" gives 7; an empty text, "++12", "-3", "12a" and "000" are refused.
std::expected<std::uint64_t, CommandError> parse_reference_number(std::string_view text,
                                                                  std::string_view what) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number past 64 bits, such as 18446744073709551616, comes back with an error code and falls
    // through to the same refusal.
    if (ec == std::errc() && ptr == digits.data() + digits.size() && value != 0) return value;
  }
  return usage(fmt::format("{} must be a number, not {}", what, text));
}

std::expected<WorkReference, CommandError> parse_work_reference(const std::vector<std::string>& words) {
  if (words.size() == 2) {
    // With a branch as second word, a "#" or "!" in the first would name two targets at once, so
    // neither is chosen.
    if (words[0].find_first_of("#!") != std::string::npos)
      return usage(fmt::format("{}: give either `project#N` or `project branch`", words[0]));
    return WorkReference{TAVREL_TRY(trim_project_path(words[0])), std::nullopt, BranchRef{words[1]}};
  }
  if (words.size() != 1) return usage("give one target (or a project and a branch)");
  const std::string& word = words[0];
  // URLs must be tested before "#": a URL with a fragment would otherwise be split there and read
  // as `project#N`.
  if (word.starts_with("http://") || word.starts_with("https://")) return parse_url(word);
  if (auto hash = word.rfind('#'); hash != std::string::npos) {
    // The project is checked before the number, so "#5" fails for its empty project.
    auto project = TAVREL_TRY(trim_project_path(std::string_view(word).substr(0, hash)));
    auto number = TAVREL_TRY(parse_reference_number(std::string_view(word).substr(hash + 1), "the issue"));
    return WorkReference{std::move(project), std::nullopt, IssueRef{number}};
  }
  if (auto bang = word.rfind('!'); bang != std::string::npos) {
    auto project = TAVREL_TRY(trim_project_path(std::string_view(word).substr(0, bang)));
    auto number = TAVREL_TRY(parse_reference_number(std::string_view(word).substr(bang + 1), "the merge request"));
    return WorkReference{std::move(project), std::nullopt, MergeRequestRef{number}};
  }
  return usage(fmt::format(
      "{}: not an issue or merge request URL, project#N or project!N (a branch needs its "
      "project: `tavrel work <project> {}`)",
      word, word));
}

// A GitLab path need not have a checkout yet, as `run_work` clones after this call; a short name
// must have one, since nothing else tells which project it means.
std::expected<WorkProject, CommandError> resolve_work_project(
    CommandRunner& runner, const fs::path& home, const WorkReference& reference,
    const std::optional<std::string>& context_host) {
  WorkProject project;
  if (reference.project.find('/') != std::string::npos) {
    // The last part alone names the folder: "group/sub/app" lives in ~/src/app.
    project.repo = reference.project.substr(reference.project.rfind('/') + 1);
    project.repo_dir = src_worktree_path(home, project.repo);
    project.project = reference.project;
    // A GitLab path prefers the workspace's GitLab over whatever the checkout's origin says.
    project.host = reference.host ? reference.host : context_host;
    // Git is asked for the origin just when neither the URL nor the workspace gave a host; the
    // host may still be unset afterwards.
    if (!project.host) {
      if (auto origin = origin_of(runner, project.repo_dir)) project.host = origin->first;
    }
    return project;
  }
  project.repo = reference.project;
  project.repo_dir = src_worktree_path(home, project.repo);
  if (!has_git_entry(project.repo_dir))
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage,
                          fmt::format("no checkout {} (a short name must be a repository in ~/src)",
                                      path_text(project.repo_dir))),
        fmt::format("use the GitLab path: tavrel work <group>/\u2026/{} \u2026", reference.project)));
  const auto origin = origin_of(runner, project.repo_dir);
  // Without a readable origin the project path stays unset, and `run_work` reports the repository
  // name in its place.
  if (origin) project.project = origin->second;
  // Here the origin outranks the workspace's host, the reverse of the order for a GitLab path: the
  // short name picked this very checkout, so its own origin says more about it.
  project.host = reference.host ? reference.host
                 : origin       ? std::optional<std::string>(origin->first)
                                : context_host;
  return project;
}

// "branch" is the fallthrough, so a new alternative in the variant would be reported as a branch
// until it gets a test here.
std::string_view reference_kind_name(const WorkReference& reference) {
  if (std::holds_alternative<IssueRef>(reference.kind)) return "issue";
  if (std::holds_alternative<MergeRequestRef>(reference.kind)) return "merge_request";
  return "branch";
}

}  // namespace tavrel
