/*
 * Walks a relative path under a folder one step at a time, resolving links as they are met, and
 * gives the path reached or a refusal naming the step that left. A second check only tells whether
 * the parents on such a path are real folders. Both answer for the disk as it was when looked at
 * and hold nothing open.
 */
#include "cli/src/base/store/inside_folder.hpp"
#include "cli/src/base/host/file_identity.hpp"

#include <system_error>

namespace tavrel {
namespace fs = std::filesystem;
namespace {

// Compares names alone, so both paths must be canonical: with base /r, /r/a gives "a", /r gives
// "." and /x gives "../x", which fails.
bool within(const fs::path& base, const fs::path& target) {
  const fs::path rest = target.lexically_relative(base);
  return !rest.empty() && *rest.begin() != "..";
}

}  // namespace

std::expected<fs::path, CommandError> resolve_inside(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fail(exit_code::kUnexpected, root.string() + ": " + ec.message());
  fs::path walked;
  auto refuse = [&] {
    return fail(exit_code::kIncomplete, relative.generic_string() + " is not written: " + walked.generic_string() +
                                            " leads outside " + base.string());
  };
  if (relative.has_root_name() || relative.has_root_directory()) {
    walked = relative;
    return refuse();
  }
  fs::path current = base;
  bool missing = false;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    if (part == "..") return refuse();
    current /= part;
    if (missing) continue;
    const fs::file_status status = link_status(current, ec);
    // Tested before `ec`, so a missing step is not an error; later steps are appended without a
    // look, but ".." is still refused.
    if (status.type() == fs::file_type::not_found) {
      missing = true;
      continue;
    }
    if (ec) return fail(exit_code::kUnexpected, current.string() + ": " + ec.message());
    if (!is_link(status)) continue;
    // A link that leads nowhere cannot be shown to stay inside.
    fs::path target = fs::canonical(current, ec);
    if (ec || !within(base, target)) return refuse();
    current = std::move(target);
  }
  // An empty path or "." names only the root itself.
  if (walked.empty()) return refuse();
  return current;
}

// For a/b/c.txt this looks at a and a/b, not at c.txt.
bool ancestors_are_real_directories(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  for (const fs::path& part : relative.parent_path()) {
    at /= part;
    std::error_code ec;
    const fs::file_status status = link_status(at, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    if (status.type() != fs::file_type::directory) return false;
  }
  return true;
}

}  // namespace tavrel
