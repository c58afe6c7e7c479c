#pragma once
// Sharing the local VM's site: the local connector on 127.0.0.1:39751 starts, reports and stops
// an invitation; `tavrel share` is its command-line face, and a development run stops an active
// share of its own VM before it changes that VM's site.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The connector's base address.
inline constexpr std::string_view kShareConnector = "http://127.0.0.1:39751";

/// One request to the connector.
struct ShareStart {
  std::string emails;
  std::uint32_t minutes = 30;
};
struct ShareStatusRequest {};
struct ShareStop {};
using ShareCommand = std::variant<ShareStart, ShareStatusRequest, ShareStop>;

/// What the connector reports.
struct ShareStatus {
  /// A name that passed the VM-name rule: the connector is a local peer that any process could be.
  std::string vm;
  bool active = false;
  std::optional<std::string> until;
};

/// No connection to the connector could be made.
struct ShareUnreachable {};

/// The status, unreachable, or the failure (refusal exit 5, anything else exit 7).
using ShareAnswer = std::variant<ShareStatus, ShareUnreachable, CommandError>;

/// One exchange with the connector at `base`, within `time_left` when given (25 s otherwise).
ShareAnswer run_share(HttpClientFactory& http, const ShareCommand& command, std::string_view base,
                      std::optional<std::chrono::milliseconds> time_left = std::nullopt);

/// The status of a 200 answer's body; none when it is not one.
std::optional<ShareStatus> parse_share_status(std::string_view body);

/// The refusal of a 409 answer's body (null when it is not JSON): exit 5.
CommandError share_refusal_error(const nlohmann::json& body, std::string_view base);

/// "Local NG connector unavailable on 127.0.0.1:39751. ...", exit 7.
CommandError connector_unavailable_error();

/// What a development run passes: its VM, and the connector only when its site is the shared one.
struct ShareTarget {
  std::string vm;
  std::optional<std::string> connector;
};

/// Stops an active share of the target's VM, all within 5 s of the fake or real clock; fails
/// exit 5 "Could not confirm that Tavrel NG sharing stopped. ..." when it cannot say.
std::expected<void, CommandError> stop_sharing_before_site_change(Output& out, HttpClientFactory& http, Clock& clock,
                                                                  const ShareTarget& target);

/// The same, with a failure given as a warning.
void stop_sharing_or_warn(Output& out, HttpClientFactory& http, Clock& clock, const ShareTarget& target);

/// `share start|status|stop`.
void add_share_grammar(grammar::Command& share);
Outcome run_share_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
