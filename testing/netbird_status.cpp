/*
 * Builds a compact JSON status document around a fixed device address, taking the daemon state,
 * connection flag and URL from the caller.
 */
#include "testing/netbird_status.hpp"

#include <nlohmann/json.hpp>

namespace tavrel::testing {

std::string netbird_status_json(std::string_view daemon, bool connected, std::string_view url) {
  return nlohmann::json{{"daemonStatus", daemon},
                        {"netbirdIp", "10.229.0.7/16"},
                        {"management", {{"connected", connected}, {"url", url}}}}
      .dump();
}

}  // namespace tavrel::testing
