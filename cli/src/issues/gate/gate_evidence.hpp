#pragma once
// What the gate knows about the author and the reviews of one merge request from its notes
// alone: the dispatcher bot's claim note says which agent (vendor, model) wrote it, the trusted
// reviewer accounts' REVIEW notes say who approved the head. Any doubt about the author gives no
// vendor; the rules then say so.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/issues/gate/gate_rules.hpp"
#include "cli/src/issues/review/issues_review.hpp"

namespace tavrel {

/// The bot's note that claimed the issue for an agent kind.
struct ClaimNote {
  std::uint64_t note_id = 0;
  std::string body;
  std::string agent;
};

/// The agent kind after "Dispatcher: claimed by the dispatcher … with "; none without one.
std::optional<std::string> claimed_agent(std::string_view body);
/// The first later segment's "model <name>" with a valid name.
std::optional<std::string> claimed_model(std::string_view body);
/// True when a later segment says the run went through the local agent gateway.
bool claimed_via_gateway(std::string_view body);
/// 1 to 128 bytes of letters, digits, "-", "." and "_", at most once split by "/".
bool is_valid_model_name(std::string_view text);
/// The bot's earliest claim note; none when it was edited or the bot's id is not known.
std::optional<ClaimNote> find_claim_note(const std::vector<nlohmann::json>& notes, std::optional<std::uint64_t> bot_id);
/// The vendor of the claimed agent when every later claim of the bot agrees and none ran
/// through the gateway.
std::optional<std::string> claimed_author_vendor(const std::vector<nlohmann::json>& notes,
                                                 std::optional<std::uint64_t> bot_id);
/// The model the bot's first claim names.
std::optional<std::string> claimed_author_model(const std::vector<nlohmann::json>& notes,
                                                std::optional<std::uint64_t> bot_id);

/// The path prefixes of the owner areas among `labels` (`owner::<area>`); none without one.
std::optional<std::vector<std::string>> owner_prefixes(const std::vector<std::string>& labels);

/// The votes on `head` of each trusted reviewer account (vendor → user id), in vendor order.
std::vector<ReviewVote> head_votes(const std::vector<nlohmann::json>& notes,
                                   const std::map<std::string, std::uint64_t>& reviewers, std::string_view head);

}  // namespace tavrel
