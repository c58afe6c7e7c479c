/*
 * Rates repository paths by an ordered rule table in which the first match wins, and finds the
 * paths in free text that are rated other than ordinary. A path is split once into directory and
 * file name, and a rule looks at the whole path, at one of these parts or at a mix of them. The
 * text search cuts out tokens, tidies them and puts them through the same classification, so a
 * change to the table or its order changes both results.
 */
#include "cli/src/services/loop_gitlab/path_risk.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

enum class PathMatch : std::uint8_t {
  kExact,
  kPrefix,
  kSuffix,
  kDirectory,
  kNameContains,
  kPrefixAndSuffix,
  kPrefixDirectoryAndExtension,
};

// `pattern` is read by every kind of match, `prefixes` by the last two kinds and `endings` by the
// last alone, so the other rules leave the spans empty. The spans own nothing and need arrays that
// outlive the table.
struct PathRiskRule {
  PathMatch match;
  std::string_view pattern;  // the one text, the suffix, or the directory name
  std::uint8_t tier;
  PathClass path_class;
  std::span<const std::string_view> prefixes = {};
  std::span<const std::string_view> endings = {};
};

constexpr std::string_view kCiRoots[] = {"portal/", "lab/", "infra/"};
constexpr std::string_view kPowerShellEndings[] = {".ps1", ".psd1"};

using C = PathClass;
// The order is the meaning: documentation is settled before the file-name rules can see it, the
// person-only and protected rules come before the broad area rules, and "targets/" is person-only
// at tier 2. The command module's own source file beside its folder (the ".rs" of the critical
// paths) is protected like the folder.
const std::array<PathRiskRule, 33> kRules = {{
    {PathMatch::kPrefix, "docs/", 0, C::kOrdinary},
    {PathMatch::kPrefix, "infra/secrets/", 3, C::kPersonOnly},
    {PathMatch::kPrefix, "infra/identity/", 3, C::kPersonOnly},
    {PathMatch::kPrefix, "infra/network/", 3, C::kPersonOnly},
    {PathMatch::kNameContains, "vault", 3, C::kPersonOnly},
    {PathMatch::kNameContains, "keycloak", 3, C::kPersonOnly},
    {PathMatch::kNameContains, "CODEOWNERS", 3, C::kPersonOnly},
    {PathMatch::kPrefix, "infra/platform/merge-gate/", 3, C::kPersonOnly},
    {PathMatch::kExact, "infra/tavrel-lab-ci/agents.tf", 3, C::kPersonOnly},
    {PathMatch::kPrefix, "images/devvm/", 3, C::kPersonOnly},
    {PathMatch::kExact, "infra/ci/devvm-set.gitlab-ci.yml", 3, C::kPersonOnly},
    {PathMatch::kExact, "infra/ci/devvm-build.tf", 3, C::kPersonOnly},
    {PathMatch::kExact, "infra/host/devvm-runner.yml", 3, C::kPersonOnly},
    {PathMatch::kPrefix, "infra/host/inventory/", 3, C::kPersonOnly},
    {PathMatch::kExact, "CLAUDE.md", 3, C::kProtected},
    {PathMatch::kExact, ".gitlab-ci.yml", 3, C::kProtected},
    {PathMatch::kPrefix, "infra/check/", 3, C::kProtected},
    {PathMatch::kPrefix, "portal/cli/prompts/", 3, C::kProtected},
    {PathMatch::kPrefix, "portal/cli/src/issues/", 3, C::kProtected},
    {PathMatch::kExact, "portal/cli/src/issues.rs", 3, C::kProtected},
    {PathMatch::kPrefixAndSuffix, ".gitlab-ci.yml", 3, C::kOrdinary, kCiRoots},
    {PathMatch::kPrefixDirectoryAndExtension, "ci", 3, C::kOrdinary, kCiRoots, kPowerShellEndings},
    {PathMatch::kPrefix, "targets/", 2, C::kPersonOnly},
    {PathMatch::kPrefix, "lab/scenarios/", 0, C::kOrdinary},
    {PathMatch::kDirectory, "tests", 0, C::kOrdinary},
    {PathMatch::kNameContains, "_test", 0, C::kOrdinary},
    {PathMatch::kPrefix, "infra/", 2, C::kOrdinary},
    {PathMatch::kPrefix, "images/", 2, C::kOrdinary},
    {PathMatch::kPrefix, "lab/vm/", 2, C::kOrdinary},
    {PathMatch::kSuffix, ".tf", 2, C::kOrdinary},
    {PathMatch::kDirectory, "ansible", 2, C::kOrdinary},
    {PathMatch::kPrefix, "portal/", 1, C::kOrdinary},
    {PathMatch::kPrefix, "lab/", 1, C::kOrdinary},
}};

// Components of the directory part, empty ones included; an empty directory part is one empty
// component, which no rule names.
bool has_component(std::string_view directory, std::string_view name) {
  // Compares whole components: "tests" is found in "a/tests/b" but not in "a/mytests/b".
  for (std::size_t start = 0;;) {
    const std::size_t slash = directory.find('/', start);
    if (directory.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == name)
      return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool starts_with_any(std::string_view path, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return path.starts_with(p); });
}

bool ends_with_any(std::string_view text, std::span<const std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return text.ends_with(e); });
}

bool rule_matches(const PathRiskRule& rule, std::string_view path, std::string_view directory, std::string_view name) {
  switch (rule.match) {
    case PathMatch::kExact: return path == rule.pattern;
    case PathMatch::kPrefix: return path.starts_with(rule.pattern);
    case PathMatch::kSuffix: return path.ends_with(rule.pattern);
    case PathMatch::kDirectory: return has_component(directory, rule.pattern);
    // Looks at the file name alone: "infra/app/vault.yml" matches "vault", while
    // "infra/vault/app.yml" does not and falls through to the broad "infra/" rule.
    case PathMatch::kNameContains: return name.find(rule.pattern) != std::string_view::npos;
    case PathMatch::kPrefixAndSuffix: return starts_with_any(path, rule.prefixes) && path.ends_with(rule.pattern);
    // All three parts must hold. "infra/ci/build.ps1" meets them and gets tier 3; without this
    // rule it would reach "infra/" and get tier 2.
    case PathMatch::kPrefixDirectoryAndExtension:
      return starts_with_any(path, rule.prefixes) && has_component(directory, rule.pattern) &&
             ends_with_any(name, rule.endings);
  }
  return false;
}

bool is_token_separator(char32_t cp) {
  switch (cp) {
    case '"': case '\'': case '(': case ')': case '*': case ',': case ';':
    case '<': case '>': case '[': case ']': case '`':
      return true;
    default:
      return is_unicode_white_space(cp);
  }
}

bool is_protected(std::string_view path) { return classify_repo_path(path).path_class != PathClass::kOrdinary; }

}  // namespace

PathRisk classify_repo_path(std::string_view path) {
  // The directory loses its last slash and is empty for a path at the root. A path that ends in a
  // slash has an empty name, so the file-name rules cannot match it.
  const std::size_t slash = path.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Order decides: "infra/tests/main.tf" gets tier 0 from its "tests" directory before "infra/" or
  // ".tf" could give it 2.
  for (const PathRiskRule& rule : kRules)
    if (rule_matches(rule, path, directory, name)) return {rule.tier, rule.path_class};
  return {};
}

// Tests and type declarations share the plain endings, so their longer endings have to be ruled
// out one by one.
bool is_web_source_path(std::string_view path) {
  return path.starts_with("portal/web/src/") && (path.ends_with(".ts") || path.ends_with(".tsx")) &&
         !path.ends_with(".test.ts") && !path.ends_with(".test.tsx") && !path.ends_with(".d.ts");
}

std::vector<std::string> protected_paths_in_text(std::string_view text) {
  std::vector<std::string> found;
  auto consider = [&](std::string_view token) {
    while (token.starts_with("./")) token.remove_prefix(2);
    while (token.starts_with('/')) token.remove_prefix(1);
    // Drops the punctuation that closes a sentence or clause: "infra/check/." becomes
    // "infra/check/".
    while (!token.empty() && std::string_view(".:!?").find(token.back()) != std::string_view::npos)
      token.remove_suffix(1);
    if (token.empty()) return;
    // Without this, a bare word such as "vault" in prose would match a file-name rule and be
    // reported as a path. The two root files have no slash either, so they are let through by
    // name.
    if (token.find('/') == std::string_view::npos && token != "CLAUDE.md" && token != ".gitlab-ci.yml") return;
    // A directory written without its slash misses its own prefix rule: "infra/check" alone is
    // ordinary under "infra/", but protected once the slash is added. The token is still stored as
    // written.
    if (!is_protected(token) && !is_protected(std::string(token) + "/")) return;
    if (std::find(found.begin(), found.end(), token) == found.end()) found.emplace_back(token);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    if (is_token_separator(cp)) {
      consider(text.substr(start, i - start));
      // Skips the whole separator, which may be several bytes long. Two in a row give an empty
      // token, which `consider` drops.
      start = i + length;
    }
    i += length;
  }
  // The last token has no separator after it, so the loop has not handed it over.
  consider(text.substr(start));
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace tavrel
