/*
 * Turns free text and repository/branch pairs into short names of lowercase ASCII letters, digits
 * and dashes. slugify_title is the base of the others: issue branches put a number before it, and
 * worktree_label compares its input with legacy_agent_name to decide between the readable form and
 * a hashed one.
 */
#include "cli/src/work/work_labels.hpp"

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/text/hex.hpp"

namespace tavrel {

namespace {
void trim_dashes_end(std::string& text) {
  while (!text.empty() && text.back() == '-') text.pop_back();
}
}  // namespace

std::string slugify_title(std::string_view title) {
  std::string slug;
  for (const char raw : title) {
    const unsigned char c = static_cast<unsigned char>(raw);
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (slug.empty() || slug.back() != '-') {
      // Every byte of a non-ASCII character lands here, and a run of them is one dash.
      slug.push_back('-');
    }
  }
  // Text that starts with other characters leaves one dash in front, and text made only of them is
  // a lone dash, which becomes the empty slug.
  std::size_t start = slug.find_first_not_of('-');
  slug = start == std::string::npos ? std::string() : slug.substr(start);
  trim_dashes_end(slug);
  if (slug.size() > 40) {
    slug.resize(40);
    if (auto dash = slug.rfind('-'); dash != std::string::npos) slug.resize(dash);
    trim_dashes_end(slug);
  }
  return slug;
}

std::string make_issue_branch_name(std::uint64_t iid, std::string_view title) {
  const std::string slug = slugify_title(title);
  return slug.empty() ? std::to_string(iid) : std::to_string(iid) + "-" + slug;
}

std::string legacy_agent_name(std::string_view repo, std::string_view branch) {
  const std::string slug = slugify_title(std::string(repo) + "-" + std::string(branch));
  // A slug starting with a digit, or an empty one, gets the prefix: "7zip" and "main" give
  // "w-7zip-main".
  std::string name = !slug.empty() && slug.front() >= 'a' && slug.front() <= 'z' ? slug : "w-" + slug;
  if (name.size() > 32) {
    name.resize(32);
    trim_dashes_end(name);
  }
  return name;
}

std::string worktree_label(std::string_view repo, std::string_view branch) {
  const std::string raw = std::string(repo) + "-" + std::string(branch);
  const std::string legacy = legacy_agent_name(repo, branch);
  // Without the dash test, ("a-b", "c") and ("a", "b-c") would both be labelled "a-b-c"; the first
  // is hashed instead.
  if (raw == legacy && raw.size() <= 32 && repo.find('-') == std::string_view::npos) return raw;
  // At most 15 bytes, a dash and 16 digits keep the label within 32.
  std::string prefix = legacy.substr(0, 15);
  trim_dashes_end(prefix);
  // The length of the repository name keeps (ab, c) and (a, bc) apart.
  std::string input(8, '\0');
  std::uint64_t length = repo.size();
  for (int i = 7; i >= 0; --i) {
    input[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  input += repo;
  input += branch;
  const std::string digest = sha256_hex(input);
  return prefix + "-" + digest.substr(0, 16);
}

}  // namespace tavrel
