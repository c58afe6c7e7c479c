#pragma once
// A child program that speaks HTTP itself (a runner registering, curl, a container tool logging
// in) sends on the secret it is handed. `hand_child_secret` is the one road by which a secret
// reaches a child, through its environment or its standard input (a password, a configuration that
// holds one): it takes the address the child sends to as a `SecretDestination`, so only an address
// the secrets rule judged gets one, and a child that sends in clear goes straight to this computer.
// tests/choke_points fails on another place that hands a child a secret.

#include <string>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/http/secret_destination.hpp"

namespace tavrel {

/// What a child is handed and how.
class ChildSecret {
 public:
  /// The variable `name` of the child's environment holds `secret`.
  static ChildSecret variable(std::string name, std::string secret);
  /// The child's whole standard input is `bytes` (a password alone, or a configuration holding
  /// one); `secrets` are the values in it, masked in what the program shows.
  static ChildSecret input(std::string bytes, std::vector<std::string> secrets);

 private:
  friend void hand_child_secret(RunRequest& request, const SecretDestination& to, ChildSecret secret);
  ChildSecret(std::string name, std::string bytes, std::vector<std::string> secrets)
      : name_(std::move(name)), bytes_(std::move(bytes)), secrets_(std::move(secrets)) {}
  std::string name_;  // "" for the standard input
  std::string bytes_;
  std::vector<std::string> secrets_;
};

/// The proxy variables a child reads (curl's, the runner's, Go's and Docker's alike).
inline constexpr std::string_view kChildProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                                            "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

/// Hands `secret` to the child `request` starts, which sends it to `to` (the address in its own
/// arguments or configuration, judged by the caller with `SecretDestination::check`). The secret
/// is masked in everything the program shows from now on; a standard input is required to arrive
/// whole. When `to` is in clear (this computer's loopback), the child runs without any proxy
/// variable and with NO_PROXY "*": a proxy would read the secret, and the peer would be the proxy.
void hand_child_secret(RunRequest& request, const SecretDestination& to, ChildSecret secret);

}  // namespace tavrel
