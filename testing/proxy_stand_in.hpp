#pragma once
// A forward proxy on 127.0.0.1 for tests of what a proxy gets to read: every request head it is
// handed is kept; a CONNECT is tunnelled to its loopback target byte for byte (TLS stays end to
// end), anything else is answered 502 by the proxy itself.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

class ProxyStandIn {
 public:
  /// Listens on an OS-chosen port until destruction.
  ProxyStandIn();
  ~ProxyStandIn();
  ProxyStandIn(const ProxyStandIn&) = delete;
  ProxyStandIn& operator=(const ProxyStandIn&) = delete;

  /// "http://127.0.0.1:<port>", the value for http_proxy, https_proxy and all_proxy.
  std::string url() const;
  /// Each request head received so far (request line and headers), in order of arrival.
  std::vector<std::string> heads() const;

 private:
  void serve(int client);
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tavrel::testing
