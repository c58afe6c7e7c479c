/*
 * Drains the events a loop command queued in its Output, posts them to the portal in batches, and
 * wraps a gate pass so that a merging one runs under a lock. The relay settles whether the events
 * may leave, empties the queue either way, finds or builds a portal client and sends batch after
 * batch until one fails. Failures on that path end as warnings on the Output, so the caller's own
 * result stands. The gate wrapper takes its lock before the pass, relays after it and releases the
 * lock last.
 */
#include "cli/src/issues/core/loop_telemetry.hpp"

#include <fmt/format.h>

#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/services/loop_run/run_lock.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_errors.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// A plain-HTTP address of this machine's loopback interface with the path "/" (or none), no
// user, password, query or fragment: the secrets rule's in-clear form, and nothing after it.
bool is_loopback_relay_url(std::string_view url) {
  auto to = SecretDestination::check(url);
  return to && to->in_clear() && (to->after_authority().empty() || to->after_authority() == "/");
}

constexpr std::string_view kEventsPath = "/api/observability/events";

// The answer is an object whose "rejected" list counts the events refused: an empty object, or
// one of an empty "rejected" list alone, when none was, else one shown whole; anything else, a
// refusal too, is no answer.
std::expected<std::size_t, CommandError> rejected_count(json answer) {
  // is_object() has to come first, since null and an empty array are empty() too and would pass
  // for an answer with nothing rejected.
  const bool none_rejected = answer.is_object() && (answer.empty() || (answer.size() == 1 && answer.contains("rejected") &&
                                                                        answer["rejected"] == json::array()));
  if (none_rejected) return 0;
  const ShownChange taken = TAVREL_TRY(ShownChange::read(std::move(answer), kEventsPath));
  if (!taken.whole().is_object()) return std::unexpected(unexpected_answer_error(kEventsPath, "no object"));
  const json& rejected = records::member_or_null(taken.whole(), "rejected");
  // A "rejected" that is no list counts as 0 in an otherwise good answer: {"rejected":2} adds
  // nothing to the sum.
  return rejected.is_array() ? rejected.size() : 0;
}

}  // namespace

bool telemetry_relay_permitted(const Env& env, const PortalClient* client, bool gate_identity) {
  // Only the exact text "1" turns isolation on; with "0", "true" or no value the other variables
  // are not even read.
  if (env.get("TAVREL_TEST_EVENT_ISOLATION") != std::optional<std::string_view>("1")) return true;
  auto relay = env.get_nonempty("TAVREL_TEST_RELAY_URL");
  if (!relay || !is_loopback_relay_url(*relay)) return false;
  const std::string_view relay_base = trim_trailing_slashes(*relay);
  auto portal = env.get("TAVREL_PORTAL");
  if (!portal || trim_trailing_slashes(*portal) != relay_base) return false;
  // A given client carries its portal in its session, so no credentials are loaded for it.
  if (client != nullptr) return trim_trailing_slashes(client->session.portal) == relay_base;
  std::expected<std::optional<MachineCredentials>, CommandError> credentials;
  if (auto gate_file = env.get_nonempty("TAVREL_GATE_CREDENTIALS"); gate_identity && gate_file)
    credentials = load_machine_credentials(std::filesystem::path(std::string(*gate_file)), "merge gate");
  else
    credentials = load_dispatcher_credentials(env);
  // The outer layer is a failed load, which refuses. No credentials, or credentials that name no
  // portal, permit, because TAVREL_PORTAL has already been matched to the relay above.
  if (!credentials) return false;
  if (!*credentials || !(*credentials)->portal) return true;
  return trim_trailing_slashes(*(*credentials)->portal) == relay_base;
}

void relay_loop_telemetry(Output& out, const Env& env, const std::filesystem::path& config_dir, PortalClient* client,
                          bool gate_identity, PortalHost host) {
  // The queue is emptied before the answer is acted on, so events that may not leave are dropped
  // and do not wait for a later relay of the same Output.
  const bool permitted = telemetry_relay_permitted(env, client, gate_identity);
  std::vector<json> events = std::move(out.telemetry_events());
  out.telemetry_events().clear();
  if (!permitted || events.empty()) return;
  constexpr std::string_view kNotRelayed = "the telemetry was not relayed through the portal: ";

  // Declared outside the block below because client points into it during the whole send loop.
  std::optional<PortalClient> own;
  if (client == nullptr) {
    auto credentials = gate_identity ? load_gate_credentials(env) : load_dispatcher_credentials(env);
    if (!credentials) {
      out.emit_warning(std::string(kNotRelayed) + credentials.error().message);
      return;
    }
    auto built = build_dispatch_portal_client(detect_calling_agent(env), env, config_dir, *credentials, host);
    if (!built) {
      out.emit_warning(std::string(kNotRelayed) + built.error().message);
      return;
    }
    own.emplace(std::move(*built));
    client = &*own;
  }
  std::size_t rejected = 0;
  // The last batch may be short: 250 events go as 0 to 99, 100 to 199 and 200 to 249.
  for (std::size_t start = 0; start < events.size(); start += kTelemetryBatch) {
    const std::size_t end = std::min(events.size(), start + kTelemetryBatch);
    json batch = json::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(std::move(events[i]));
    auto counted = send_portal_change_read_by(
        *client, PortalChange{ChangeMethod::kPost, kEventsPath, json{{"events", std::move(batch)}}}, rejected_count);
    // The first failed batch ends the relay. Later batches are not sent, and refusals counted so
    // far go unreported, which leaves a single warning.
    if (!counted) {
      out.emit_warning(std::string(kNotRelayed) + counted.error().message);
      return;
    }
    rejected += *counted;
  }
  if (rejected > 0) out.emit_warning(fmt::format("the portal rejected {} telemetry events", rejected));
}

Outcome run_gate_locked(const GateArgs& args, Output& out, const Env& env, const std::filesystem::path& config_dir,
                        PortalHost host, const GatePass& pass) {
  std::optional<LockFile> lock;
  if (args.merge) {
    // A busy or missing lock returns from this block, so the pass does not run and nothing is
    // relayed.
    RuntimeLock taken = try_lock_runtime_file(env, host.clock, kGateLockName);
    if (taken.take == LockTake::kBusy)
      return report_lock_busy(out, env, host.clock, kGateLockName, json::object(), "another gate run is merging");
    // Two merging passes side by side would arm and merge on each other's reading.
    // A watching gate always merges: its dry run is one pass without --watch and --merge.
    if (taken.take == LockTake::kNoLock)
      return std::unexpected(no_run_lock_error(
          taken, args.watch.watch ? "leave out --watch and --merge for a dry run" : "leave out --merge for a dry run"));
    // Moved out of the block so that the lock covers both the pass and the relay.
    lock = std::move(taken.file);
  }
  // A failed pass is held like a good one, so its telemetry still goes out and the lock is still
  // released before the result is returned.
  Outcome result = pass(args);
  relay_loop_telemetry(out, env, config_dir, nullptr, args.merge, host);
  if (lock) lock->release();
  return result;
}

}  // namespace tavrel
