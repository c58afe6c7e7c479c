/*
 * Decides whether the environment can route to a service on this machine, builds the route, and
 * tests it afterwards. Before a route is made, the port is held against the laptop ranges and the
 * replaced services' own ports, and this machine's Netbird address is found. The later check looks
 * at the local port first and then requests the service's paths through the environment's URL, so
 * a failure tells which side is at fault.
 */
#include <fmt/format.h>

#include "cli/src/dev/lab/lab.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "devkit/src/kit/small.hpp"

namespace tavrel::lab {

namespace {

// Writes ranges for a message: 3000 to 3000 and 5000 to 5010 become "3000,5000-5010".
std::string ranges_text(const std::vector<kit::PortRange>& ranges) {
  std::string text;
  for (const auto& r : ranges) {
    if (!text.empty()) text += ",";
    text += r.low == r.high ? std::to_string(r.low) : fmt::format("{}-{}", r.low, r.high);
  }
  return text;
}

bool replaced_service_port(const DefinitionInfo& definition, const devkit::Service& service) {
  for (const auto& [name, info] : definition.replaceable)
    if (replaced_service_for_port(name, info, service)) return true;
  return false;
}

}  // namespace

// Both conditions must hold for the same entry: the service replaces this exact name, and the
// entry's site port is the service's port. With replaces "api" and port 5000, an "api" entry on
// 5000 matches; "Api", or an "api" entry on 5001, does not.
std::optional<std::string> replaced_service_for_port(const std::string& name, const ReplaceableInfo& entry,
                                                     const devkit::Service& service) {
  bool replaced = false;
  for (const auto& r : service.replaces) replaced = replaced || r == name;
  if (replaced && entry.site_port && *entry.site_port == service.port) return name;
  return std::nullopt;
}

std::expected<void, CommandError> check_port_policy(PortalClient& client, const CliConfig& config,
                                                    std::string_view definition, const devkit::Service& service) {
  // The policy concerns traffic from the environment, so a service without routes is not bound by
  // it.
  if (service.routes.empty() || !config.laptop_ports) return {};
  auto ranges = kit::parse_port_ranges(*config.laptop_ports);
  if (!ranges) return {};
  if (kit::port_in_ranges(service.port, *ranges)) return {};
  // The definitions are fetched after the range test has failed, so a port inside the ranges costs
  // no portal request.
  auto definitions = TAVREL_TRY(get_portal_json(client, "/api/dev/definitions", read_dev_definitions));
  for (const auto& d : definitions.definitions)
    if (d.id == definition && replaced_service_port(d, service)) return {};
  const std::string shown = ranges_text(*ranges);
  return fail(with_next_hint(
      new_command_error(exit_code::kUsage,
                        fmt::format("port {} cannot be reached from the environment: a laptop serves on {} (the "
                                    "Netbird policy), or on a replaced service's own port",
                                    service.port, shown)),
      fmt::format("run the service on a port in {}: set `port` in {} and the service's own port setting, then "
                  "tavrel dev with --target lab again",
                  shown, ".tavrel/dev.yaml")));
}

std::expected<std::string, CommandError> machine_lab_address(CommandRunner& runner,
                                                             const std::optional<std::string>& address) {
  // An address given by the person wins, and Netbird is not asked at all.
  if (address) return *address;
  // A lab run waits for Netbird's answer 10 seconds, half of what setup allows it.
  if (auto found = netbird_ip(runner, std::chrono::seconds(10))) return *found;
  return fail(with_next_hint(new_command_error(exit_code::kNetbirdDown, "Netbird is not up on this machine"),
                             "netbird up (then run the same command again), or pass --address <netbird ip>"));
}

RouteRequest route_request_for(const devkit::Service& service, std::string address) {
  RouteRequest request;
  for (const auto& p : service.routes) request.paths.push_back(RoutePath{p.path, p.strip_prefix, p.except});
  request.address = std::move(address);
  request.port = service.port;
  request.replaces = service.replaces;
  return request;
}

// Returns a record, or an error at the first path that fails, in which case the answers gathered
// so far are dropped.
std::expected<nlohmann::json, CommandError> check_lab_route(HttpClient& http, const DevEnvironment& environment,
                                                            const devkit::Service& service) {
  // This counts as success with "checked" false, so a caller must read that field before it claims
  // that anything answers.
  if (environment.simulated)
    return nlohmann::json{{"checked", false}, {"why", "simulated environment: nothing answers behind it"}};
  // Tested before any request, so that a service that is not running is reported as such and not
  // as a broken route.
  if (!local_port_open(service.port))
    return fail(with_next_hint(
        new_command_error(exit_code::kPathUnreachable, fmt::format("nothing listens on port {} here", service.port)),
        fmt::format("start it ({}), then tavrel dev <service> --target lab --check", service.run)));
  const std::string hint = "check `netbird status` and that the environment is ready (tavrel env ls), then --check again";
  auto unreachable = [&](std::string message) {
    return fail(with_next_hint(new_command_error(exit_code::kPathUnreachable, std::move(message)), hint));
  };
  nlohmann::json answers = nlohmann::json::array();
  for (const auto& route : service.routes) {
    const std::string address = environment.url + route.path + "/";
    HttpRequest request;
    request.url = address;
    auto answer = http.send(request);
    if (!answer) return unreachable(fmt::format("{}: {}", address, answer.error().text()));
    const std::uint16_t status = answer->status;
    // These gateway statuses get their own message, which points to the link between the
    // environment and this machine.
    if (status == 502 || status == 503 || status == 504)
      return unreachable(fmt::format(
          "{} answers {}: the environment cannot reach this machine (Netbird route, or the service is not listening)",
          address, status_text(status)));
    // Other 5xx answers fail too. Anything below 500 counts as an answer: a 404 on the path still
    // passes and is recorded with its status.
    if (status >= 500 && status <= 599) return unreachable(fmt::format("{} answers {}", address, status_text(status)));
    answers.push_back({{"path", route.path}, {"status", status}});
  }
  // A service without routes gets an empty answers list here; its check rests on the local port
  // alone.
  return nlohmann::json{{"checked", true}, {"answers", std::move(answers)}};
}

// Has the shape that the supervisor's wait for a listening port takes as its probe, with one
// second allowed for a try.
bool local_port_open(std::uint16_t port) { return loopback_port_open(port, std::chrono::seconds(1)); }

}  // namespace tavrel::lab
