#pragma once
// Which CI runners the loop trusts for a project, and which of them are online: the ids an
// operator configured and those that people lent to the project through the portal. Also the
// wait after which a `verify` job that no runner takes is run locally instead.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/http/secret_destination.hpp"

namespace tavrel {

/// Runner ids of a comma-separated list, and the tokens that were no id.
struct RunnerIdList {
  std::vector<std::uint64_t> ids;
  std::vector<std::string> ignored;
};

/// Each token trimmed of blanks and read as an unsigned decimal with an optional "+"; empty
/// tokens are skipped, the others that are no id are listed as ignored (in order).
RunnerIdList parse_runner_ids(std::string_view text);

/// TAVREL_GATE_TRUSTED_RUNNERS read by `parse_runner_ids`; unset or empty means no ids.
RunnerIdList read_configured_runner_ids(const Env& env);

/// How the loop reaches the portal's list of lent runners: its base address, a client that
/// trusts the lab's authority, and the machine identity's credentials file it signs in with.
struct RunnerPortalAccess {
  SecretDestination base;
  std::shared_ptr<HttpClient> client;
  std::filesystem::path credentials_file;
};

/// The portal's answer: the lent runner ids (empty when unknown) and, when it gave one, the
/// list of those online.
struct TrustedRunners {
  std::vector<std::uint64_t> runner_ids;
  std::optional<std::vector<std::uint64_t>> online;
  bool operator==(const TrustedRunners&) const = default;
};

/// The trust context of one run; the portal is asked at most once.
struct RunnerTrust {
  std::vector<std::uint64_t> configured_ids;
  std::optional<RunnerPortalAccess> portal_access;
  std::string project;
  std::optional<TrustedRunners> answer;
};

/// A fresh context with no answer yet.
RunnerTrust new_runner_trust(std::vector<std::uint64_t> configured_ids,
                             std::optional<RunnerPortalAccess> portal_access, std::string project);

/// The portal's answer for the context's project, asked on the first call (GET
/// "/api/workers/trusted?project=…" with the machine identity's token) and kept. It never
/// fails: no access, a credentials file that does not load, a refused token, any status
/// outside 2xx, a transport failure or a body that is not JSON all give the empty answer.
const TrustedRunners& check_trusted_runner(RunnerTrust& trust);

/// The member "online" of an object, else null.
nlohmann::json json_online(const nlohmann::json& value);
/// The member "runner_ids" of an object, else null.
nlohmann::json json_runner_ids(const nlohmann::json& value);

/// Both values when both are present, else none.
template <typename A, typename B>
std::optional<std::pair<A, B>> pair_if_both(std::optional<A> a, std::optional<B> b) {
  if (!a || !b) return std::nullopt;
  return std::pair<A, B>(std::move(*a), std::move(*b));
}

/// The ids to ask GitLab about, ascending and without repeats: with the portal's online list
/// only the configured ids the portal does not lend, else the configured ids and the lent ones.
std::vector<std::uint64_t> runner_ids_to_look_up(const std::vector<std::uint64_t>& configured,
                                                 const TrustedRunners& portal);

/// The seconds a head's `verify` job may stay pending before the local run replaces it:
/// TAVREL_CI_VERIFY_WAIT (trimmed, optional "+"), else 600 (also for a number past 64 bits).
std::uint64_t ci_verify_wait_seconds(const Env& env);

/// True when the merge request's head pipeline status is exactly "success".
bool head_pipeline_succeeded(const std::optional<std::string>& head_pipeline_status);

}  // namespace tavrel
