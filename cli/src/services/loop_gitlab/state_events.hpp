#pragma once
// An issue's close and reopen history from GitLab's resource state events, read all or nothing:
// the incident handling decides from whole histories only.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// One close or reopen of an issue.
struct IssueStateEvent {
  std::uint64_t id = 0;
  std::int64_t created_at = 0;  ///< Unix seconds
  std::uint64_t user_id = 0;
  bool reopened = false;  ///< false for a close
  bool operator==(const IssueStateEvent&) const = default;
};

/// The events of `events` in its order; none when it is no array or any element is not a
/// "closed" or "reopened" object with a non-negative `id`, an RFC 3339 `created_at` and a
/// `user` with a non-negative `id`.
std::optional<std::vector<IssueStateEvent>> read_issue_state_events(const nlohmann::json& events);

}  // namespace tavrel
