#pragma once
// The two questions the select phase asks of every candidate issue, in this order: may the loop
// take it at all (open, no state label, written or approved by someone it trusts, a known owner
// area), and is it ready now (the definition of ready, every dependency closed by a merged merge
// request). Both only read GitLab; what selection writes because of the answers is
// ready_selection.hpp's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/ready_sections.hpp"

namespace tavrel {

/// What selection reads with: the project, the authority lists and the pass's access memo.
struct TrustContext {
  const GitLabApi& api;
  const AuthorityIds& ids;
  AccessLevelMemo& memo;
};

/// Go on with the readiness check; the issue's owner area.
struct TrustTrusted {
  std::string owner_area;
};
/// Pass the issue over; with `hold`, put it on hold for a person.
struct TrustSkip {
  std::string reason;
  bool hold = false;
};
/// Take `agent::ready` away and block the issue.
struct TrustRevoke {
  std::string reason;
};
using TrustVerdict = std::variant<TrustTrusted, TrustSkip, TrustRevoke>;

/// The first rule that applies, from "not open" to the owner area; a GitLab error of an access,
/// setter, parent or approval read is the error. A label history too long to read holds the
/// issue with "label history is incomplete" and never revokes it.
std::expected<TrustVerdict, CommandError> check_issue_trust(TrustContext& ctx, std::optional<std::uint64_t> bot_user_id,
                                                            const IssueRecord& issue);

/// Why an issue is not ready; `needs_spec` when its description misses required sections.
struct NotReady {
  std::string reason;
  bool needs_spec = false;
  bool operator==(const NotReady&) const = default;
};

/// The iids of the issues blocking this one by its links, or why they cannot be known.
std::expected<std::vector<std::uint64_t>, std::string> read_blocking_links(const GitLabApi& api, const IssueRecord& issue);
/// Nothing when every listed and linked dependency is closed by a merged merge request, else
/// the reason of the first (ascending) that is not.
std::optional<std::string> check_dependencies(const GitLabApi& api, const IssueRecord& issue,
                                              const IssueSections& sections);
/// Nothing when ready; read failures are reasons, never errors.
std::optional<NotReady> check_issue_readiness(const GitLabApi& api, const IssueRecord& issue);

}  // namespace tavrel
