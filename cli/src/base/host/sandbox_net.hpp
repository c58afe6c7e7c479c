#pragma once
// The ways out of a sandbox that has a network of its own. Inside, the sandbox has its own
// loopback and nothing else: no socket of the machine's (an abstract Unix socket, a display, a
// session bus, a service on the machine's loopback) is there to connect to, and no name resolves.
// Two small relays listen on that loopback (`SandboxRelays`, run inside): the agent gateway's
// port and the proxy port the run's HTTPS_PROXY and HTTP_PROXY name. Each passes its connections
// over a Unix socket in a folder bound into the sandbox to the forwarder the loop runs outside
// (`SandboxForwarder`): the gateway's socket reaches the gateway on this computer's loopback; the
// proxy's speaks HTTP CONNECT (and plain HTTP in absolute form), resolves names itself, reaches
// hosts off this computer on any port, directly or through the proxy the person's tab names, and
// refuses every address of this computer. Nothing else leaves the sandbox: no ssh, no other
// protocol but through the proxy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// The agent gateway's port, on this computer's loopback and, through the relay, on a sandbox's.
inline constexpr std::uint16_t kGatewayPort = 3425;
/// The proxy's port on a sandbox's loopback.
inline constexpr std::uint16_t kSandboxProxyPort = 3128;
/// The names of the forwarder's two sockets in its folder.
inline constexpr std::string_view kGatewaySocketName = "gateway";
inline constexpr std::string_view kProxySocketName = "proxy";

/// A proxy the person's tab names for the way out: its host and port, and the user and password
/// of its address, if any.
struct OutwardProxyAddress {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> user_and_password;
};

/// The proxy settings of the environment the forwarder starts in (the person's tab):
/// HTTPS_PROXY or https_proxy for tunnels, HTTP_PROXY or http_proxy for plain HTTP, NO_PROXY or
/// no_proxy for the hosts reached directly. A setting that is no plain http:// address of a host
/// and a port is left out, and named in `unusable`.
struct OutwardProxy {
  std::optional<OutwardProxyAddress> https;
  std::optional<OutwardProxyAddress> http;
  std::vector<std::string> no_proxy;
  std::vector<std::string> unusable;
};
OutwardProxy outward_proxy_of(const Env::Vars& env);

/// True when NO_PROXY's entries send `host` past the proxy: "*", the host itself or a domain it
/// lies in (".example.com" and "example.com" both hold "a.example.com"), ignoring case, or an
/// IPv4 range ("10.0.0.0/8") that holds the address `host` is.
bool bypasses_outward_proxy(const OutwardProxy& proxy, std::string_view host);

/// What a client asked the sandbox's proxy for, read from its request head.
struct ProxyAsk {
  /// A tunnel (CONNECT) rather than one plain HTTP request.
  bool tunnel = false;
  std::string host;
  std::uint16_t port = 0;
  /// For plain HTTP: the request as the host itself is sent it (its line in origin form, the
  /// headers but the proxy's own and Connection, then "Connection: close").
  std::string origin_request;
  /// For plain HTTP: the request as an outward proxy is sent it (its absolute form kept).
  std::string proxy_request;
};

/// Reads one request head (up to and with its empty line); the words of why it is refused.
std::expected<ProxyAsk, std::string> read_proxy_ask(std::string_view head);

/// What the forwarder is told besides its folder.
struct ForwarderSettings {
  /// Where the gateway listens on this computer's loopback.
  std::uint16_t gateway_port = kGatewayPort;
  OutwardProxy outward;
  /// Addresses (as text, "127.0.0.1") the proxy counts as off this computer although they are its
  /// own: a test's stand-in for a host elsewhere. Nothing outside the tests sets it.
  std::vector<std::string> counted_off;
};

/// Listens while it lives; dropping it stops taking connections.
class SandboxForwarder {
 public:
  virtual ~SandboxForwarder() = default;
};

/// The forwarder of one sandbox: the sockets `kGatewaySocketName` and `kProxySocketName` made
/// anew in `folder` (made, owner-only, when missing; a stale socket there is replaced, anything
/// else refuses), each there only once it takes connections. The words of why not.
std::expected<std::unique_ptr<SandboxForwarder>, std::string> open_sandbox_forwarder(
    const std::filesystem::path& folder, const ForwarderSettings& settings);

/// One relay inside a sandbox: the port on its loopback, and the socket it passes each
/// connection to.
struct RelayListen {
  std::uint16_t port = 0;
  std::filesystem::path socket;
};

/// Listens while it lives.
class SandboxRelays {
 public:
  virtual ~SandboxRelays() = default;
};

/// Listens on 127.0.0.1 at each relay's port (bound before it returns) and passes each
/// connection to its socket. The words of why not.
std::expected<std::unique_ptr<SandboxRelays>, std::string> open_sandbox_relays(const std::vector<RelayListen>& relays);

/// The "PORT=SOCKET" word of a relay, and its reading.
std::string relay_listen_word(const RelayListen& relay);
std::optional<RelayListen> read_relay_listen_word(std::string_view word);

}  // namespace tavrel
