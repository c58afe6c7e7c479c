/*
 * Computes the scorecard from GitLab's answers and the list of files at the ref. read_scorecard
 * drives the rest: it asks GitLab about the main branch and the approval rules, reads Dockerfiles
 * and CI files through the callback it is given, and judges lockfiles and update tools from paths
 * alone. The image readers go line by line instead of parsing the formats. A failed GitLab read
 * leaves its check empty with a warning, so unknown stays apart from false or 0.
 */
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/health/supply.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool under_node_modules(std::string_view path) {
  for (const auto part : split_at(path, '/')) {
    if (part == "node_modules") return true;
  }
  return false;
}

// The image a CI value names, after its comment, anchors and quotes; none when it names none
// that can be judged (an alias, a variable).
std::optional<std::string> ci_image_reference(std::string_view value) {
  // YAML starts a comment at # only after a blank, so a # inside a word stays. With this cut, &img
  // "alpine:3" # note gives alpine:3.
  if (const auto comment = value.find(" #"); comment != std::string_view::npos) value = value.substr(0, comment);
  for (std::string_view word : split_blank_fields(value)) {
    // An anchor stands before the value it labels, so the image is looked for in the next word.
    if (word.starts_with('&')) continue;
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
    if (word.empty() || word.starts_with('*') || word.find('$') != std::string_view::npos) return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
}

// A tag can be moved to another image, while a digest names the content itself.
bool pinned(std::string_view reference) { return reference.find("@sha256:") != std::string_view::npos; }

}  // namespace

// True only when direct push is closed to everyone and force push is explicitly off. A field that
// is missing or of the wrong type counts as not protected.
bool branch_is_protected(const json& answer) {
  if (!answer.is_object()) return false;
  const auto levels = answer.find("push_access_levels");
  if (levels == answer.end() || !levels->is_array()) return false;
  for (const auto& level : *levels) {
    if (!level.is_object()) return false;
    const auto access = level.find("access_level");
    // In GitLab, access level 0 means no one; a single other level, such as 40 for maintainers,
    // lets somebody push and ends the check.
    if (access == level.end() || !access->is_number_integer() || access->get<std::int64_t>() != 0) return false;
  }
  const auto force = answer.find("allow_force_push");
  return force != answer.end() && force->is_boolean() && !force->get<bool>();
}

// The highest single rule counts, not the sum: 2 and 1 give 2. Entries without an unsigned number
// are skipped, so a list with none gives 0, while an answer that is no list gives nullopt.
std::optional<std::uint64_t> required_approvals(const json& rules) {
  if (!rules.is_array()) return std::nullopt;
  std::uint64_t most = 0;
  for (const auto& rule : rules) {
    if (!rule.is_object()) continue;
    const auto value = rule.find("approvals_required");
    if (value == rule.end() || !value->is_number_unsigned()) continue;
    most = std::max(most, value->get<std::uint64_t>());
  }
  return most;
}

// Gives one entry for each image taken from outside, true when it is pinned by digest, so the
// caller can count both the total and the pinned ones.
std::vector<bool> dockerfile_image_pins(std::string_view text) {
  std::vector<bool> pins;
  std::vector<std::string_view> stages;
  for (const std::string_view raw : text_lines(text)) {
    const auto words = split_blank_fields(trim_ascii_space(raw));
    if (words.size() < 2 || !ascii_iequal(words[0], "FROM")) continue;
    const std::string_view reference = words[1];
    bool is_stage = false;
    // Docker compares stage names without regard to case, so FROM Build finds the stage "build".
    for (const auto stage : stages) is_stage = is_stage || ascii_iequal(stage, reference);
    // scratch has no content to pin, and a reference with a $ is known only at build time, so
    // neither is counted.
    if (!is_stage && reference != "scratch" && reference.find('$') == std::string_view::npos) {
      pins.push_back(pinned(reference));
    }
    // The stage is recorded after its own line is judged; otherwise FROM debian AS debian would
    // hide the outside image behind its own name.
    if (words.size() >= 4 && ascii_iequal(words[2], "AS")) stages.push_back(words[3]);
  }
  return pins;
}

std::vector<bool> ci_image_pins(std::string_view text) {
  std::vector<bool> pins;
  // Set by a bare "image:" line, whose reference follows on a later "name:" line. Without it, the
  // name of an environment or an artifact would be counted as an image.
  bool expect_name = false;
  for (const std::string_view raw : text_lines(text)) {
    const std::string_view line = trim_ascii_space(raw);
    std::optional<std::string_view> value;
    if (line.starts_with("image:")) {
      value = line.substr(6);
      expect_name = trim_ascii_space(*value).empty();
    } else if (line.starts_with("name:") && expect_name) {
      value = line.substr(5);
      expect_name = false;
    }
    if (!value) continue;
    // An alias or a variable gives no reference and so adds no entry, rather than an unpinned one.
    if (const auto reference = ci_image_reference(*value)) pins.push_back(pinned(*reference));
  }
  return pins;
}

// Gives an empty string for a file at the root, which count_locked_manifests takes as a folder
// above all others.
std::string_view parent_directory(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool is_lockfile_of(std::string_view manifest, std::string_view path) {
  const std::string_view name = file_name_of(path);
  if (manifest == "Cargo.toml") return name == "Cargo.lock";
  if (manifest == "package.json") return name == "pnpm-lock.yaml" || name == "package-lock.json" || name == "yarn.lock";
  return false;
}

// Returns the locked count first and the total second, the order in which read_scorecard unpacks
// them. A manifest counts as locked when a fitting lockfile lies in its own folder or in one above
// it, as workspace members share the lockfile of their root.
std::pair<std::uint64_t, std::uint64_t> count_locked_manifests(const std::vector<std::string>& paths) {
  std::uint64_t locked = 0;
  std::uint64_t total = 0;
  for (const auto& manifest : paths) {
    const std::string_view name = file_name_of(manifest);
    if ((name != "Cargo.toml" && name != "package.json") || under_node_modules(manifest)) continue;
    ++total;
    const std::string_view folder = parent_directory(manifest);
    for (const auto& path : paths) {
      if (under_node_modules(path) || !is_lockfile_of(name, path)) continue;
      const std::string_view lock_folder = parent_directory(path);
      // The slash check compares whole folder names: a lockfile in web covers web/app but not
      // webapp. The length check comes first, so the index stays inside the string.
      if (lock_folder.empty() || lock_folder == folder ||
          (folder.size() > lock_folder.size() && folder.starts_with(lock_folder) && folder[lock_folder.size()] == '/')) {
        ++locked;
        // Stops at the first fit, so a manifest with two fitting lockfiles is counted once.
        break;
      }
    }
  }
  return {locked, total};
}

std::optional<std::string> dependency_update_tool(const std::vector<std::string>& paths) {
  static constexpr std::pair<std::string_view, std::string_view> kTools[] = {
      {"renovate.json", "renovate"},          {"renovate.json5", "renovate"},
      {".renovaterc", "renovate"},            {".renovaterc.json", "renovate"},
      {".gitlab/renovate.json", "renovate"},  {".github/renovate.json", "renovate"},
      {".github/renovate.json5", "renovate"}, {".github/dependabot.yml", "dependabot"},
      {".github/dependabot.yaml", "dependabot"},
  };
  // The table's order decides when several files exist, so Renovate wins over Dependabot. Whole
  // paths are compared: web/renovate.json does not match.
  for (const auto& [file, tool] : kTools) {
    if (std::find(paths.begin(), paths.end(), file) != paths.end()) return std::string(tool);
  }
  return std::nullopt;
}

ScorecardChecks read_scorecard(const GitLabApi& api, const std::vector<std::string>& paths, const ShowFile& show,
                               ReadingNotes& notes) {
  ScorecardChecks checks;
  auto branch = call_gitlab_project(api, "/protected_branches/main");
  if (!branch) {
    notes.warnings.push_back("protected_branch is null: the protection of main is unreadable (" +
                             branch.error().message + ")");
  } else {
    // An answered read without a value is GitLab's 404, which means that main is not protected:
    // false, with no warning.
    checks.protected_branch = *branch ? branch_is_protected(**branch) : false;
  }
  // A success that is no list, as a 404, names no readable rules; a failed read leaves them unread.
  auto rules = call_gitlab_project_list_or_none(api, "/approval_rules");
  if (!rules) {
    notes.warnings.push_back("review_required is null: the approval rules are unreadable (" + rules.error().message +
                             ")");
  } else {
    checks.approvals_required = *rules ? required_approvals(**rules) : std::nullopt;
    if (!checks.approvals_required) {
      notes.warnings.push_back("review_required is null: the project has no readable approval rules");
    }
  }
  for (const auto& path : paths) {
    const std::string_view name = file_name_of(path);
    std::vector<bool> pins;
    if (std::string_view(path).ends_with(".gitlab-ci.yml")) {
      // A file that cannot be read adds no images and no warning, so the totals cover only what
      // was read.
      if (auto text = show(path)) pins = ci_image_pins(*text);
    } else if (name == "Dockerfile" || (name.size() > 10 && name.ends_with(".Dockerfile"))) {
      if (auto text = show(path)) pins = dockerfile_image_pins(*text);
    }
    for (const bool pin : pins) {
      ++checks.images_total;
      if (pin) ++checks.images_pinned;
    }
  }
  std::tie(checks.manifests_locked, checks.manifests_total) = count_locked_manifests(paths);
  checks.update_tool = dependency_update_tool(paths);
  return checks;
}

}  // namespace tavrel::health
