#pragma once
// Small helpers and stored forms that other command families use: the gateway settings of one agent run, the automatic check record of the
// development readiness checks, the kept state of the VM site certificate and the regeneration
// part kinds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {

/// The gateway of an agent run.
struct GatewaySettings {
  std::string model;
  bool operator==(const GatewaySettings&) const = default;
};

/// The gateway (the given text, else TAVREL_DISPATCH_GATEWAY) and its model (given, else
/// TAVREL_DISPATCH_GATEWAY_MODEL): none without a gateway; only pellow with a claude author,
/// and a Pellow model name, are accepted (exit 2 otherwise).
std::expected<std::optional<GatewaySettings>, CommandError> read_gateway_settings(
    const std::optional<std::string>& gateway, const std::optional<std::string>& model, const Env& env,
    std::string_view agent_kind);

/// `read_gateway_settings`, except that with `only_claude` an agent other than "claude" has none.
std::expected<std::optional<GatewaySettings>, CommandError> gateway_for_agent_run(
    const Env& env, const std::optional<std::string>& gateway, const std::optional<std::string>& model,
    bool only_claude, std::string_view agent_kind);

/// {"automatic": true, "blocking": false, "hint", "id", "ok": false}: a readiness check that
/// starting the run puts right.
nlohmann::json automatic_check_record(std::string_view id, std::string_view hint);

/// The VM site certificate's kept state.
struct KeptCertificate {
  std::string label;
  std::vector<std::string> names;
  std::string ca_cert;
  std::string ca_key;
  std::int64_t ca_not_after = 0;
  std::string leaf_cert;
  std::string leaf_key;
  std::int64_t leaf_not_after = 0;
  bool operator==(const KeptCertificate&) const = default;
};
/// Its JSON form, keys in the declared order.
nlohmann::ordered_json kept_certificate_json(const KeptCertificate& kept);
/// Reads an object with the eight keys (others ignored) or an array of the values in order.
std::optional<KeptCertificate> read_kept_certificate(const records::Node& node);

/// What a regeneration restores: "checkpoint", "sql_login" or "ruriva" (exact).
enum class RegenerationPart { kCheckpoint, kSqlLogin, kRuriva };
std::string_view regeneration_part_name(RegenerationPart part);
std::optional<RegenerationPart> read_regeneration_part(const records::Node& node);

}  // namespace tavrel
