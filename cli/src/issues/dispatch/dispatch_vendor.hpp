#pragma once
// How much room the agent vendors have in a pass: the local gateway's quota answer, the claims
// pauses the journal holds, and the choice of the author vendor (or a pause of claims) that
// follows from them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/dispatch/dispatch_setup.hpp"
#include "cli/src/issues/reconcile/issues_reconcile.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace tavrel {

struct QuotaWindow {
  std::string name;
  std::optional<std::uint64_t> remaining;
  std::optional<std::uint64_t> resets_at;
};

struct ProviderQuota {
  std::string provider;
  std::vector<QuotaWindow> windows;
  std::optional<std::uint64_t> until;
};

enum class Room { kOk, kLow, kExhausted };
std::string_view room_word(Room room);

struct VendorStatus {
  std::optional<std::uint64_t> remaining;
  Room room = Room::kOk;
  std::optional<std::uint64_t> until;
  std::string name;
  bool usage_limit = false;  ///< the pause comes from a limit a live run's transcript logged now
  std::uint64_t usage_limit_end = 0;
  bool room_read = false;            ///< the gateway's reading this pass had room for the vendor
  bool logged_pause_lifted = false;  ///< and that reading ended a logged pause in force
};

struct VendorReport {
  std::vector<VendorStatus> vendors;
  bool quotas_read = false;
  const VendorStatus* find(std::string_view name) const;
};

/// TAVREL_QUOTAS_URL when set and not empty, else the gateway's loopback endpoint.
std::string read_quotas_url(const Env& env);

/// An array, or an object whose "data" is one: its entries that carry a string "provider";
/// none for anything else.
std::optional<std::vector<ProviderQuota>> parse_quota_list(const nlohmann::json& value);

/// One GET of the quota endpoint within 3 s in all; the failure text names the endpoint.
std::expected<std::vector<ProviderQuota>, std::string> read_vendor_quotas(HttpClient& client, const Env& env);

/// TAVREL_QUOTA_LOW, a whole percentage 0 to 100 (a leading "+" allowed); 15 otherwise.
std::uint64_t quota_threshold(const Env& env);

/// The room one provider's entry leaves at `now`.
VendorStatus judge_provider_quota(const ProviderQuota& quota, std::uint64_t now, std::uint64_t threshold);

/// The end of the latest "claims_paused" of `kind` (and that gateway model, or none) still in
/// force at `now`. A pause an agent's transcript logged (`kClaimsPauseLoggedMember`) is over once
/// the gateway read room: in this pass (`room_read`) or in a pass whose reading journaled that
/// (`kClaimsPauseRoomMember`) after it.
std::optional<std::uint64_t> vendor_claims_pause_end(const std::vector<nlohmann::json>& journal, std::string_view kind,
                                                     const std::optional<std::string>& gateway_model,
                                                     std::uint64_t now, bool room_read = false);
/// The same, where a pause that names no kind holds for every kind.
std::optional<std::uint64_t> claims_pause_end(const std::vector<nlohmann::json>& journal, std::string_view kind,
                                              const std::optional<std::string>& gateway_model, std::uint64_t now,
                                              bool room_read = false);

/// Each vendor's status from the journal's pauses, the agents' logged usage limits (in the pass's
/// one reading of their transcripts) and, when the pass read them, the gateway's quotas (claude
/// judged with the pass's gateway model). A gateway reading with room for a vendor outweighs the
/// limits its agents logged, and the logged pauses of the journal.
VendorReport assess_vendors(const Env& env, UsageLimitReading& transcripts, const std::vector<nlohmann::json>& journal,
                            std::string_view project,
                            const std::optional<std::vector<ProviderQuota>>& quotas,
                            const std::vector<std::string>& vendors, const std::optional<std::string>& gateway_model,
                            std::uint64_t now);

/// The vendors' statuses as the journal and the pass report show them.
nlohmann::json quotas_json(const std::vector<VendorStatus>& vendors);

/// Hands the pass's report to its review rounds, whose reviewer's vendor choice journals the
/// report's quota object and whether the quotas were read, as the author's choice does.
void carry_vendor_report(const VendorReport& report, ReviewRoundOptions& options);

/// No claims until `until`, and why.
struct ClaimsPause {
  std::uint64_t until = 0;
  std::string reason;
  bool operator==(const ClaimsPause&) const = default;
};

/// What the vendor choice reads of its run besides the report.
struct VendorChoiceRun {
  JournalContext& journal_out;
  const std::vector<nlohmann::json>& journal;
  std::string_view project;
  const DispatchArgs& args;
  bool live = false;
  std::uint64_t now = 0;
};

/// With one author kind: a pause when its usage limit or quota forbids claims. With several: the
/// first kind with room (else the low one with the most), announced as a step and journaled in
/// a live run; the setup switches to it (its gateway read again for claude), or all are out and
/// claims pause.
std::expected<std::optional<ClaimsPause>, CommandError> choose_author_vendor(VendorChoiceRun& run,
                                                                             const VendorReport& report,
                                                                             DispatchSetup& setup);

/// In a live run, one "claims_paused" per vendor whose agents hit their usage limit in this
/// pass, unless the pass already sent one of its issues back ("requeued") for that vendor.
void record_vendor_claim_pauses(JournalContext& ctx, std::string_view project, const VendorReport& report,
                                const std::optional<std::string>& gateway_model, bool live,
                                const nlohmann::json& reconciled);

}  // namespace tavrel
