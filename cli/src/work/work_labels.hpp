#pragma once
// Names derived from issue titles and worktrees: the branch slug of an issue, and the short,
// stable herdr label of a worktree's agent (with the older scheme still recognised).

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

/// ASCII letters lowered, digits kept, every other run one "-", no "-" at either end, at most
/// 40 characters cut before the last "-" within them.
std::string slugify_title(std::string_view title);

/// "<iid>-<slug>", or the number alone when the slug is empty.
std::string make_issue_branch_name(std::uint64_t iid, std::string_view title);

/// The older agent name: the slug of "<repo>-<branch>" (with "w-" before one that does not start
/// with a letter), at most 32 bytes.
std::string legacy_agent_name(std::string_view repo, std::string_view branch);

/// The herdr name of the worktree's agent: "<repo>-<branch>" when that is already its own
/// short slug and the repository holds no dash, else a 15-byte prefix and 16 hex digits of a
/// SHA-256 over the pair.
std::string worktree_label(std::string_view repo, std::string_view branch);

}  // namespace tavrel
