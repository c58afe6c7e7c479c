#pragma once
// The execution task that the issue loop hands to a coding agent, the canonical bytes its
// SHA-256 is taken over (reproduced byte for byte by every party that checks a task), and the
// checks made before a claim transition is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devkit/src/kit/findings.hpp"

namespace tavrel::kit {

/// The coding agent a task is for: "codex" or "claude".
enum class AgentKind { codex, claude };
/// What the claim lets its holder do: "author" or "reviewer".
enum class ExecutionClaimRole { author, reviewer };
/// The model provider of an attestation: "openai", "anthropic", "google".
enum class ExecutionNativeProvider { openai, anthropic, google };
/// The lens of a review publication: "general" or "security-scope".
enum class ExecutionPublicationLens { general, security_scope };
/// The state of a claim, as the portal names it; the program never branches on it.
enum class ExecutionClaimState { reserved, start_intent, running, ambiguous, succeeded, failed, stopped, cancelled };
/// The state of a delegation or a grant: "active", "revoking", "revoked".
enum class ExecutionDelegationState { active, revoking, revoked };
/// A reviewer's verdict: "approve" or "changes".
enum class ExecutionReviewVerdict { approve, changes };

/// The attestation variants, tagged by "status".
struct AttestationUnknown {};
struct AttestationPinnedConfig {
  ExecutionNativeProvider provider;
  std::string model;
  std::string config_sha256;
};
struct AttestationNativeTelemetry {
  ExecutionNativeProvider provider;
  std::string model;
  std::string telemetry_sha256;
};
using ExecutionNativeAttestation =
    std::variant<AttestationUnknown, AttestationPinnedConfig, AttestationNativeTelemetry>;

/// Where the author's work under review came from.
struct ExecutionClaimProvenance {
  std::string epoch;
  std::string run_id;
  std::uint64_t generation = 0;
  std::string nonce;
  std::string host;
  AgentKind agent = AgentKind::codex;
  std::string invocation;
  std::string task_sha256;
  std::string template_sha256;
  ExecutionNativeAttestation attestation;
};

/// The claim context variants, tagged by "kind".
struct ContextInitialAuthor {
  std::string branch;
};
struct ContextFixAuthor {
  std::string branch;
  std::uint64_t merge_request_iid = 0;
  std::string review_publication_id;
  std::string expected_old_head;
  std::string review_snapshot_sha256;
};
struct ContextReviewer {
  ExecutionClaimProvenance author_provenance;
  std::string branch;
  std::uint64_t merge_request_iid = 0;
  std::string author_publication_id;
  ExecutionPublicationLens lens = ExecutionPublicationLens::general;
};
using ExecutionClaimContext = std::variant<ContextInitialAuthor, ContextFixAuthor, ContextReviewer>;

/// The delegation a claim was made under.
struct ExecutionDelegationReceipt {
  std::string owner_key;      ///< 64 lower-case hexadecimal digits
  std::string delegation_id;  ///< a canonical UUID
  std::uint64_t revision = 0;
  ExecutionDelegationState state = ExecutionDelegationState::active;
};

/// The portal's receipt of a claim.
struct ExecutionClaimReceipt {
  std::optional<ExecutionClaimContext> context;
  std::optional<ExecutionDelegationReceipt> delegation;
  std::string epoch;
  std::string run_id;
  std::uint64_t project_id = 0;
  std::uint64_t issue_iid = 0;
  ExecutionClaimRole role = ExecutionClaimRole::author;
  std::string head;
  std::string host;
  std::uint64_t generation = 0;
  std::string nonce;
  std::uint64_t revision = 0;
  ExecutionClaimState state = ExecutionClaimState::reserved;
  std::optional<std::string> invocation;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

/// The review a fix task answers.
struct ExecutionReviewSnapshot {
  std::string head;
  ExecutionPublicationLens lens = ExecutionPublicationLens::general;
  ExecutionReviewVerdict verdict = ExecutionReviewVerdict::changes;
  std::string model;
  std::vector<std::string> available;
  std::uint64_t note_id = 0;
  std::vector<Finding> findings;
};

/// A task given to an agent, with its own digest in `sha256`.
struct ExecutionClaimTask {
  AgentKind agent = AgentKind::codex;
  ExecutionClaimReceipt claim;
  std::string title;
  std::string description;
  std::string sha256;
  std::optional<ExecutionReviewSnapshot> review;
};

/// The body of a claim transition.
struct ExecutionClaimTransition {
  std::string expected_epoch;
  std::string request_id;
  std::uint64_t expected_generation = 0;
  std::uint64_t expected_revision = 0;
  std::string nonce;
  ExecutionClaimState state = ExecutionClaimState::reserved;
  std::optional<std::string> invocation;
};

/// The canonical bytes of `task`: a compact JSON array of its 16 digested values in fixed order
/// (nested objects in declared key order). None when the task lacks a delegation or a context,
/// the delegation's key, id or revision is malformed, the title exceeds 4096 bytes or the
/// description 262144 bytes, or a text is not valid UTF-8.
std::optional<std::string> task_seal_text(const ExecutionClaimTask& task);

/// The SHA-256 of `task_seal_text` as 64 lower-case hexadecimal digits; none when it has none.
std::optional<std::string> task_digest(const ExecutionClaimTask& task);

/// True when the task's `sha256` equals its recomputed digest; a task without one never matches.
bool task_digest_matches(const ExecutionClaimTask& task);

/// 36 characters, "-" at 9, 14, 19 and 24 (from 1), lower-case hexadecimal elsewhere.
bool is_canonical_uuid(std::string_view text);

/// Exactly 32 characters, each a digit or a lower-case "a" to "f": an invocation identifier.
bool is_hex_id32(std::string_view text);

/// True when the epoch, request id and nonce are canonical UUIDs, both expected numbers are in
/// 1 .. 2^53-1, and an invocation, when given, is 32 lower-case hexadecimal digits.
bool validate_claim_transition(const ExecutionClaimTransition& transition);

}  // namespace tavrel::kit
