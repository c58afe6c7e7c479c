#pragma once
// The "tavrel/verify" commit status that shows GitLab and its readers a head proven by a local
// verification, set once per project and head.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// Sets the bot's success status on the merge request's head when the head's stamp is valid
/// (a head proven only by a CI pipeline gets none), the journal has no "verify_status" event of
/// the project and head yet, and the head carries no success status of the bot's own; then
/// journals it. GitLab's failures are warnings on `journal.out` and journal nothing, so the next
/// pass tries again; nothing fails the caller.
void publish_verify_status(std::optional<std::uint64_t> bot_user_id, JournalContext& journal, const GitLabApi& gitlab,
                           const std::vector<nlohmann::json>& events, std::string_view project,
                           const nlohmann::json& merge_request, std::uint64_t iid);

}  // namespace tavrel
