#pragma once
// Incident-intake records in Vault: the record an operator writes for an incident-intake merge
// request before the merge gate may merge it. One Vault login per call, one read per merge
// request, the token revoked before the call returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/vault/vault_client.hpp"

namespace tavrel {

/// Who wrote the intake record.
struct IntakeActor {
  std::string username;
  std::uint64_t gitlab_user_id = 0;
};
/// The agent that is to write the fix.
struct IntakeAuthor {
  std::string vendor;
  std::string model;
};
/// The incident the fix is for.
struct IntakeIncident {
  std::string ref;
  std::string severity;
  std::string summary;
};
/// One intake record as stored (members in their declared order).
struct IntakeRecord {
  std::string id;
  std::uint64_t version = 0;
  std::uint64_t project_id = 0;
  std::uint64_t issue_iid = 0;
  std::uint64_t mr_iid = 0;
  std::string head_sha;
  IntakeActor actor;
  IntakeAuthor author;
  std::vector<std::string> allowed_paths;
  std::uint8_t max_tier = 0;
  IntakeIncident incident;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
};

/// What the read of one merge request's entry found.
enum class IntakeStatus { kAbsent, kUnreadable, kRefused, kMalformed, kPresent };

/// The result for one merge request; version and record only when present.
struct IntakeRead {
  std::uint64_t iid = 0;
  IntakeStatus status = IntakeStatus::kAbsent;
  std::optional<std::uint64_t> version;
  std::optional<IntakeRecord> record;
};

/// "incident-intake/<project>-<iid>".
std::string intake_entry_name(std::uint64_t project_id, std::uint64_t iid);

/// The record of `text` when it is one JSON object with exactly the record's members, each of its
/// type and range, and an id of lower-case hexadecimal digits (the only ids an intake marker
/// carries); else none. Whether the record lets its merge request through (its version, head,
/// paths, tier, times) is the gate's judgement, with a reason for each refusal.
std::optional<IntakeRecord> validate_intake_record(std::string_view text);

/// The merge gate's view of the intake records.
class IntakeRecordReader {
 public:
  virtual ~IntakeRecordReader() = default;
  /// One result per iid, in the given order. Never fails as a whole.
  virtual std::vector<IntakeRead> read_intake_records(std::uint64_t project_id,
                                                      std::span<const std::uint64_t> iids) = 0;
};

/// The reader over Vault: the settings, the token the login presents, the HTTP client.
class IntakeStore final : public IntakeRecordReader {
 public:
  IntakeStore(VaultConfig config, std::string token, std::shared_ptr<HttpClient> http)
      : config_(std::make_shared<const VaultConfig>(std::move(config))),
        token_(std::move(token)),
        http_(std::move(http)) {}

  /// Logs in once (every result is refused when that fails), reads each entry, then revokes the
  /// token (a failed revocation is ignored).
  std::vector<IntakeRead> read_intake_records(std::uint64_t project_id,
                                              std::span<const std::uint64_t> iids) override;

 private:
  std::shared_ptr<const VaultConfig> config_;
  std::string token_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace tavrel
