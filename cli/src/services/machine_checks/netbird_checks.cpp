/*
 * Turns Netbird's state into ok, warn, fail or skip lines and returns what was learnt.
 * `check_netbird` walks from installation through connection and session to login expiry, and
 * stops at the first stage that leaves nothing further to ask. The range and route test is split:
 * `verify_netbird_range_and_routes` only computes verdicts, and `check_netbird_routes` writes them
 * as lines. Both writers skip inside a workspace before they ask the host anything. Addresses are
 * compared as 32-bit numbers under a prefix mask.
 */
#include "cli/src/services/machine_checks/netbird_checks.hpp"

#include <variant>

#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kConnectHint = "tavrel connect --no-workspace";
constexpr std::string_view kDefaultRange = "10.229.0.0/16";

// A Netbird that is not on PATH: installed where this terminal cannot see it yet, or missing.
void not_installed_line(Output& out, const CheckContext& context, StepList& steps, std::string_view name) {
  // Callers come here after `has_program` or a status probe failed to see Netbird. If
  // `find_program` still locates it, a new terminal is the remedy; otherwise the hint is the
  // install command for this system.
  if (context.host.runner.find_program("netbird")) {
    check_line(out, steps, name, "fail", "Netbird is installed but this terminal cannot find it yet: open a new terminal",
         "tavrel doctor");
  } else {
    check_line(out, steps, name, "fail", "Netbird is not installed", netbird_install_command(context.host.windows));
  }
}

// A source without a wording of its own is returned unchanged, so it still appears in the expiry
// line.
std::string source_text(std::string_view source) {
  if (source == "management") return "from the VPN's management server";
  if (source == "recorded_login") return "an estimate: 7 days after the last login tavrel saw";
  return std::string(source);
}

std::uint32_t as_number(const std::array<std::uint8_t, 4>& a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

// Length 16 gives 0xFFFF0000. Length 0 needs its own case because shifting a 32-bit value by 32 is
// undefined; `length` must not exceed 32.
std::uint32_t mask_of(std::uint8_t length) { return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length); }

bool prefixes_overlap(std::uint32_t a, std::uint8_t a_len, std::uint32_t b, std::uint8_t b_len) {
  const std::uint32_t mask = mask_of(std::min(a_len, b_len));
  return (a & mask) == (b & mask);
}

bool is_netbird_interface(std::string_view name) {
  std::string lower = ascii_lower(name);
  return lower.starts_with("wt") || lower.find("netbird") != std::string::npos;
}

}  // namespace

NetbirdCheckOutcome check_netbird(Output& out, const CheckContext& context, StepList& steps) {
  NetbirdCheckOutcome outcome{std::nullopt, nullptr, false};
  if (context.in_workspace) {
    check_line(out, steps, "netbird_installed", "skip", kManagedByWorkspace);
    check_line(out, steps, "netbird_connected", "skip", kManagedByWorkspace);
    return outcome;
  }
  CommandRunner& runner = context.host.runner;
  const std::string url = context.facts ? context.facts->netbird_management_url : "";
  if (context.facts) {
    // `connected` is set from this first probe only. The later probes replace `status` but leave
    // `connected` alone, so the two can differ if Netbird's state changes during the run.
    outcome.status = probe_netbird(runner, url);
    outcome.connected = std::holds_alternative<netbird::Connected>(*outcome.status);
  }

  if (runner.has_program("netbird")) {
    check_line(out, steps, "netbird_installed", "ok", "Netbird is installed");
  } else {
    not_installed_line(out, context, steps, "netbird_installed");
  }

  // The installed line above needs no facts, but the probes need the management URL from
  // setup.json, so without it the remaining stages end here and `status` stays empty.
  if (!context.facts) {
    check_line(out, steps, "netbird_connected", "skip", kNeedsSetupJson);
    check_line(out, steps, "netbird_session", "skip", "needs Netbird running");
    return outcome;
  }
  outcome.status = probe_netbird(runner, url);
  if (std::holds_alternative<netbird::NotInstalled>(*outcome.status)) {
    not_installed_line(out, context, steps, "netbird_connected");
  } else if (auto* problem = std::get_if<netbird::Problem>(&*outcome.status)) {
    check_line(out, steps, "netbird_connected", "fail", problem->message, netbird_up_command(url));
  } else if (auto* login = std::get_if<netbird::NeedsLogin>(&*outcome.status)) {
    check_line(out, steps, "netbird_connected", "fail", "Netbird is not signed in (" + login->status + ")",
         std::string(kConnectHint));
  } else {
    check_line(out, steps, "netbird_connected", "ok", "Netbird is connected to the lab");
  }

  // Probed afresh, so the session line reports the state at this moment rather than the one behind
  // the connected line. This last answer is also the `status` the caller gets.
  outcome.status = probe_netbird(runner, url);
  if (auto* login = std::get_if<netbird::NeedsLogin>(&*outcome.status)) {
    if (login->status == "SessionExpired") {
      check_line(out, steps, "netbird_session", "fail", "your Tavrel VPN session expired (it lasts 7 days)",
           std::string(kConnectHint));
    } else {
      check_line(out, steps, "netbird_session", "fail", "your Tavrel VPN needs a login (" + login->status + ")",
           std::string(kConnectHint));
    }
    return outcome;
  }
  // Not installed and problem answers end here as a skip; from this point on Netbird is known to
  // be connected.
  if (!std::holds_alternative<netbird::Connected>(*outcome.status)) {
    check_line(out, steps, "netbird_session", "skip", "needs Netbird running");
    return outcome;
  }
  check_line(out, steps, "netbird_session", "ok", "your Tavrel VPN session is valid");

  auto end = login_end(context.env, login_record_dir(context.env), runner);
  // The view is stored even when the end is unknown, so `expiry` is filled whenever the
  // netbird_expiry line is written.
  outcome.expiry = login_expiry_view(context.env, end);
  if (!end) {
    check_line(out, steps, "netbird_expiry", "skip",
         "when your Tavrel VPN login ends is not known yet (it is after the next sign-in)");
    return outcome;
  }
  const bool due = outcome.expiry["renew_due"] == true;
  // Read only after the unknown-end return above, because `get` throws when the value is not a
  // number.
  const std::int64_t left = outcome.expiry["expires_in_secs"].get<std::int64_t>();
  // Whole hours, then the whole minutes of the rest: 93784 seconds left reads "26 h 3 min", with
  // the last 4 seconds dropped. Zero or less reads as ended.
  std::string message = left <= 0 ? std::string("your Tavrel VPN login has ended")
                                  : "your Tavrel VPN login ends in " + std::to_string(left / 3600) + " h " +
                                        std::to_string((left % 3600) / 60) + " min (" + source_text(end->source) + ")";
  check_line(out, steps, "netbird_expiry", due ? "warn" : "ok", message,
       due ? std::optional<std::string>("tavrel netbird renew --if-due") : std::nullopt);
  return outcome;
}

std::pair<NetVerdict, NetVerdict> verify_netbird_range_and_routes(SetupHost& host, const Facts& facts) {
  // Both verdicts start as skip, and this one stays so when no address is found or the address
  // does not parse.
  NetVerdict range{"skip", "Netbird's address cannot be read"};
  const std::string lab_range = facts.netbird_range.value_or(std::string(kDefaultRange));
  if (auto address = netbird_ip(host.runner)) {
    // The bare address gets a /32 so that the CIDR parser can read it.
    auto peer = parse_ipv4_cidr(*address + "/32");
    auto net = parse_ipv4_cidr(lab_range);
    if (peer && !net) {
      range = {"skip", "setup.json's netbird_range " + lab_range + " cannot be read"};
    } else if (peer && net) {
      const bool inside = (as_number(peer->first) & mask_of(net->second)) == (as_number(net->first) & mask_of(net->second));
      range = inside ? NetVerdict{"ok", ""}
                     : NetVerdict{"fail", "this peer's address " + *address + " is outside the lab's Netbird range " +
                                              lab_range + ": it keeps the old range until it reconnects"};
    }
  }

  NetVerdict routes{"skip", "setup.json has no lab_networks"};
  if (facts.lab_networks && !facts.lab_networks->empty()) {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> networks;
    // Entries that do not parse are dropped; the test runs on the rest and becomes a skip only if
    // none remain or the route table is empty.
    for (const auto& text : *facts.lab_networks)
      if (auto net = parse_ipv4_cidr(text)) networks.push_back({as_number(net->first), net->second});
    std::vector<Ipv4Route> table = host.runner.ipv4_routes();
    if (table.empty() || networks.empty()) {
      routes = {"skip", "the routes cannot be read"};
    } else {
      // One overlapping route on a Netbird interface is enough for ok; not every lab network has
      // to be reached.
      bool through_netbird = false;
      for (const auto& route : table) {
        if (!is_netbird_interface(route.interface_alias)) continue;
        for (const auto& [net, len] : networks)
          through_netbird = through_netbird || prefixes_overlap(as_number(route.network), route.prefix_length, net, len);
      }
      std::string joined;
      for (const auto& text : *facts.lab_networks) joined += (joined.empty() ? "" : ", ") + text;
      routes = through_netbird ? NetVerdict{"ok", ""}
                               : NetVerdict{"fail", "no route to the lab's networks (" + joined + ") goes through Netbird"};
    }
  }
  return {range, routes};
}

void check_netbird_routes(Output& out, const CheckContext& context, StepList& steps, bool connected) {
  if (context.in_workspace) {
    check_line(out, steps, "netbird_range", "skip", kManagedByWorkspace);
    check_line(out, steps, "netbird_routes", "skip", kManagedByWorkspace);
    return;
  }
  // The facts test also guards the dereference in the call below.
  if (!connected || !context.facts) {
    check_line(out, steps, "netbird_range", "skip", "needs Netbird connected");
    check_line(out, steps, "netbird_routes", "skip", "needs Netbird connected");
    return;
  }
  auto [range, routes] = verify_netbird_range_and_routes(context.host, *context.facts);
  // An ok verdict carries an empty message, so its wording comes from the caller; fail and skip
  // bring their own, and only fail adds the connect hint.
  auto write = [&](std::string_view name, const NetVerdict& verdict, std::string_view ok_message) {
    if (verdict.state == "ok") {
      check_line(out, steps, name, "ok", ok_message);
    } else if (verdict.state == "fail") {
      check_line(out, steps, name, "fail", verdict.message, std::string(kConnectHint));
    } else {
      check_line(out, steps, name, "skip", verdict.message);
    }
  };
  write("netbird_range", range, "this peer's address is in the lab's Netbird range");
  write("netbird_routes", routes, "a route to the lab's networks goes through Netbird");
}

std::pair<NetbirdCheckOutcome, StepList> run_netbird_checks(Output& out, const Env& env,
                                                            const std::filesystem::path& config_dir,
                                                            SetupHost& host) {
  // No probes are passed, so the context uses the ones that cannot tell; the Netbird lines never
  // consult them.
  CheckContext context = build_check_context(env, config_dir, host);
  StepList steps;
  NetbirdCheckOutcome outcome = check_netbird(out, context, steps);
  return {std::move(outcome), std::move(steps)};
}

}  // namespace tavrel
