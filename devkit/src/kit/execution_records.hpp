#pragma once
// The records of the portal's execution-claim protocol as the program reads them: strictly (a
// closed key set, every required member, integers of the right kind and range, enumeration names
// exact), from an object or from the array of the values in declaration order. What the program
// sends (a reservation, a transition, a grant) is read from a person's request file with the same
// rules and written anew in its one canonical shape. Only a grant's reading says what failed, in
// the record reader's words; the callers of every reader show fixed words of their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/src/kit/checks.hpp"
#include "devkit/src/kit/execution_task.hpp"

namespace tavrel::kit {

/// Why an execution slot is wanted.
struct IntentInitialAuthor {};
struct IntentFix {
  std::string review_publication_id;
};
struct IntentReview {
  std::string author_publication_id;
  ExecutionPublicationLens lens = ExecutionPublicationLens::general;
};
using ExecutionClaimIntent = std::variant<IntentInitialAuthor, IntentFix, IntentReview>;

/// The body of a reservation of one fenced execution slot.
struct ExecutionClaimReserve {
  ExecutionClaimIntent intent;
  std::string delegation_id;
  std::string target_host;
  std::string expected_epoch;
  std::string request_id;
  std::uint64_t project_id = 0;
  std::uint64_t issue_iid = 0;
  ExecutionClaimRole role = ExecutionClaimRole::author;
  std::string head;
};

/// One trusted machine of the inventory.
struct ExecutionClaimHost {
  std::string host;
  std::vector<ExecutionClaimRole> roles;
  bool enabled = false;
};

/// The complete trusted machine inventory.
struct ExecutionClaimInventory {
  std::string epoch;
  std::vector<ExecutionClaimReceipt> claims;
  std::vector<ExecutionClaimHost> hosts;
};

/// One grant as the portal returns it.
struct ExecutionGrant {
  std::string id;
  std::uint64_t project_id = 0;
  std::uint64_t issue_iid = 0;
  std::vector<std::string> hosts;
  std::vector<ExecutionClaimRole> roles;
  std::string coordinator_id;
  std::uint64_t revision = 0;
  ExecutionDelegationState state = ExecutionDelegationState::active;
  std::int64_t created_ms = 0;
};

/// The readers of the portal's answers, over a parsed value; none on any failure.
std::optional<ExecutionClaimReceipt> read_claim_receipt(const nlohmann::json& value);
std::optional<ExecutionClaimInventory> read_claim_inventory(const nlohmann::json& value);
std::optional<ExecutionClaimTask> read_claim_task(const nlohmann::json& value);
/// One grant, or the reader's first problem in its own words ("missing field `created_ms`").
std::expected<ExecutionGrant, std::string> read_execution_grant(const nlohmann::json& value);
/// A JSON array whose every element reads as a grant (empty included).
std::optional<std::vector<ExecutionGrant>> read_execution_grant_list(const nlohmann::json& value);

/// The readers of the request files, over their whole text: one JSON value, white space around
/// it, nothing else; none on any failure.
std::optional<ExecutionClaimReserve> read_claim_reserve(std::string_view text);
std::optional<ExecutionClaimTransition> read_claim_transition(std::string_view text);
std::optional<ExecutionGrantCreate> read_grant_create(std::string_view text);

/// True when the reservation may be sent: canonical UUIDs for the delegation, the expected epoch,
/// the request and the intent's publication (where it has one), a host name as the target, the
/// project and issue in 1 .. 2^53-1, a head of 40 or 64 lower-case hexadecimal digits.
bool validate_claim_reserve(const ExecutionClaimReserve& reserve);

/// The bodies as sent: every member, `invocation` null when there is none.
nlohmann::json claim_reserve_to_json(const ExecutionClaimReserve& reserve);
nlohmann::json claim_transition_to_json(const ExecutionClaimTransition& transition);
nlohmann::json grant_create_to_json(const ExecutionGrantCreate& grant);

}  // namespace tavrel::kit
