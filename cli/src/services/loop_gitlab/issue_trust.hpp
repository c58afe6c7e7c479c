#pragma once
// Who the loop trusts, and why an issue may be worked on: the configured human authorities and
// monitoring producers by GitLab user id, a member's access level, who last added
// `agent::ready` (read from GitLab's own label events, never from the label), the parent of a
// split issue, and the approval that combines them. Refusals are sentences the callers show or
// journal; text taken from issues is only compared, never followed.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// The two lists of trusted people, as read for one pass.
struct AuthorityIds {
  std::set<std::uint64_t> human_ids;  ///< empty when `human_error` or `overlap_error` is set
  std::optional<std::string> human_error;
  std::set<std::uint64_t> monitoring_ids;  ///< empty when `monitoring_error` or `overlap_error` is set
  std::optional<std::string> monitoring_error;
  std::optional<std::string> overlap_error;  ///< an id stands in both lists
  /// The issues (project path, iid) the loop's own refill labelled `plan::split`, each with the
  /// label-event floor of every "refill" line of its journal (0 for a line that names none): the
  /// only split of the bot's account a child may rest on is the first bot add above a floor.
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint64_t>> refill_parents;

  bool human_usable() const { return !human_error && !overlap_error; }
  bool monitoring_usable() const { return !monitoring_error && !overlap_error; }
};

/// Notes one journal event in `ids.refill_parents` when it is a "refill" line (of `project`, when
/// one is named); anything else is passed over.
void note_refill_line(AuthorityIds& ids, const nlohmann::json& event, std::optional<std::string_view> project = {});
/// The issues the loop's refill labelled `plan::split`, from the "refill" events of the journal
/// `env` names (for a step that has not read it already).
std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint64_t>> read_refill_parents(const Env& env);


inline constexpr std::string_view kHumanIdsVariable = "TAVREL_DISPATCH_HUMAN_IDS";
inline constexpr std::string_view kMonitoringIdsVariable = "TAVREL_DISPATCH_MONITORING_IDS";

/// The ids of `variable`, or why they are unusable (then the set is empty): not configured,
/// empty, not a list of positive 64-bit ids, or a duplicate. `noun` names the people in messages.
std::pair<std::optional<std::string>, std::set<std::uint64_t>> parse_user_id_list(const Env& env,
                                                                                 std::string_view variable,
                                                                                 std::string_view noun);
/// Both lists and their overlap; never fails, the errors are inside.
AuthorityIds read_authority_ids(const Env& env);
/// The human authorities that may be trusted now (the lists read again); empty when unusable.
std::set<std::uint64_t> usable_human_authorities(const Env& env);

/// Nothing when `user_id` is a usable human authority, else the refusal text.
std::optional<std::string> check_human_authority(const AuthorityIds& ids, std::uint64_t user_id);
/// Nothing when `user_id` is a usable monitoring producer, else the refusal text.
std::optional<std::string> check_monitoring_producer(const AuthorityIds& ids, std::uint64_t user_id);
/// True when the monitoring list is usable and holds `user_id`.
bool is_monitoring_producer(const AuthorityIds& ids, std::uint64_t user_id);
/// True for an issue labelled `alert` whose author is a monitoring producer.
bool is_monitoring_alert(const IssueRecord& issue, const AuthorityIds& ids);
/// Nothing when the author is a human authority, else "untrusted author: needs triage (...)"; an
/// `alert` issue whose author is no monitoring producer either is refused with that text instead.
std::optional<std::string> untrusted_author_reason(const AuthorityIds& ids, const IssueRecord& issue);
/// The note that holds an issue back for a person's triage.
std::string untrusted_skip_note(std::string_view reason);
/// The issue's owner areas joined by "+" (corvexa, portal, miltrane order), or the skip reason.
std::expected<std::string, std::string> require_owner_area(const IssueRecord& issue);
/// The smallest `priority::<n>` (an optional "+", a 32-bit decimal); none when no label qualifies.
std::optional<std::uint32_t> issue_priority(const IssueRecord& issue);

/// Access levels by user id, kept for one pass so each member is asked for once.
using AccessLevelMemo = std::map<std::uint64_t, std::uint64_t>;
inline constexpr std::uint64_t kDeveloperAccess = 30;
inline constexpr std::uint64_t kMaintainerAccess = 40;

/// The user's access level in the project (0 for a non-member, a 404); request errors pass up
/// and nothing is kept.
std::expected<std::uint64_t, CommandError> read_member_access_level(AccessLevelMemo& memo, const GitLabApi& api,
                                                                    std::uint64_t user_id);

/// Who made the newest "add" of `agent::ready`.
struct LabelSetter {
  std::uint64_t user_id = 0;  ///< 0 when the event names no valid id
  std::string username = "?";
};
/// What the label history says: no add, its setter, or that the history is longer than the
/// loop reads, so nobody can be named.
struct LabelEventsRead {
  std::optional<LabelSetter> setter;
  bool incomplete = false;
  std::vector<nlohmann::json> events;  ///< the whole history in GitLab's order; empty when incomplete
};
/// The refusal for a label history past the page limit: such an issue is held, never revoked.
inline constexpr std::string_view kIncompleteLabelHistory = "label history is incomplete";

/// The issue's whole label history (pages of 100, up to 20) and its newest "add" of
/// `agent::ready`. A failed request or a malformed page is the error; past the limit it is
/// `incomplete`.
std::expected<LabelEventsRead, CommandError> read_label_events(const GitLabApi& api, std::uint64_t iid);
/// The newest label event id of a history read whole: what the loop journals before it writes
/// labels, so that its own adds are the ones above it in GitLab's order whatever the clocks say.
/// None for a history past the limit.
std::optional<std::uint64_t> label_event_floor(const LabelEventsRead& read);

/// A refusal of a check; `incomplete` when it comes from a label history past the limit.
struct TrustRefusal {
  std::string reason;
  bool incomplete = false;
};
/// Accepted (no value), refused, or a request error.
using TrustCheck = std::expected<std::optional<TrustRefusal>, CommandError>;

/// Whether the setter of `agent::ready` may approve: a human authority, not the bot nor a
/// monitoring producer, with Maintainer access.
TrustCheck check_label_setter(AccessLevelMemo& memo, const GitLabApi& api, std::uint64_t iid,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids);
/// The same check on a history already read.
TrustCheck check_label_setter(AccessLevelMemo& memo, const GitLabApi& api, const LabelEventsRead& read,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids);

/// The issue's labels with every `owner::` label nobody trusted gave it left out, and why each
/// of those does not count. An owner label widens the paths an agent may change, so it counts
/// only when it came with the issue (no add in the history, or the author's add at the issue's
/// creation) or when its newest add passes the setter check; on the bot's own incident the bot's
/// adds count too, on its ledger only for the one owner label a sync gives it (any other needs a
/// person's add). A bot's issue linked to one parent (a split's child, filed by a planner that
/// holds the bot's token) keeps of the labels it came with, or the bot added, only those its
/// parent's counted owner labels hold. A history past the limit names nobody: no owner label counts.
struct TrustedLabels {
  std::vector<std::string> labels;
  std::vector<std::string> refused;
};
std::expected<TrustedLabels, CommandError> trusted_owner_labels(AccessLevelMemo& memo, const GitLabApi& api,
                                                                const LabelEventsRead& read, const IssueRecord& issue,
                                                                std::optional<std::uint64_t> bot_user_id,
                                                                const AuthorityIds& ids);
/// Refused when the issue's newest removal of `agent::hold`, made after the newest add of
/// `agent::ready`, is by someone who fails the setter check: a hold lifts only by a person
/// trusted to approve the issue (or by that person's later `agent::ready`).
TrustCheck check_hold_removal(AccessLevelMemo& memo, const GitLabApi& api, const LabelEventsRead& read,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids);
/// The trust of a bot-filed child through its one parent link: a non-bot human authority with
/// Developer access wrote the parent, and the child was created while the parent carried a
/// `plan::split` that a person trusted to approve added, or the bot as the loop's own refill of
/// that parent (the first bot add above a refill line's floor, `AuthorityIds::refill_parents`,
/// each line counting one add); a split removed before the child, or one any other
/// holder of the bot's token added, counts for none.
TrustCheck check_parent_trust(AccessLevelMemo& memo, const GitLabApi& api, const IssueRecord& issue,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids);
/// Whether the issue is approved: the bot's incident or ledger, a producer's alert, `agent::ready`
/// set by a qualified setter (or by the bot after a qualified setter's earlier add: anything
/// else of the bot's is refused "agent::ready set by the bot <name> without a person's approval
/// before it"), or a bot issue with a trusted parent.
TrustCheck read_issue_approval(AccessLevelMemo& memo, const GitLabApi& api, std::optional<std::uint64_t> bot_user_id,
                               const AuthorityIds& ids, const IssueRecord& issue);
/// The same approval on the issue's history already read.
TrustCheck read_issue_approval(AccessLevelMemo& memo, const GitLabApi& api, std::optional<std::uint64_t> bot_user_id,
                               const AuthorityIds& ids, const IssueRecord& issue, const LabelEventsRead& read);

}  // namespace tavrel
