#pragma once
// A TCP forward for the life of a development run: connections accepted on one address of this
// computer at a port are relayed, byte for byte in both directions, to 127.0.0.1 at the same
// port. The listener binds only the given address; dropping the forward stops accepting, and
// relays already running end with their connections.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"

namespace tavrel {

/// What each direction of a relayed connection holds between reading and writing, in bytes.
inline constexpr std::size_t kForwardBufferBytes = std::size_t{8} << 10;

/// Why a forward could not be opened.
struct ForwardError {
  enum class Kind { kInUse, kNoAddress, kOther };
  Kind kind = Kind::kOther;
  /// The system's text (for kOther).
  std::string text;
};

/// The reason a person reads for `error` when listening on `address` at `port` failed.
inline std::string forward_error_reason(const ForwardError& error, const std::string& address, std::uint16_t port) {
  switch (error.kind) {
    case ForwardError::Kind::kInUse: {
      // The socket address as it is written: an IPv6 address in brackets before its port.
      const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
      return "something else listens on " + host + ":" + std::to_string(port) + " already";
    }
    case ForwardError::Kind::kNoAddress:
      return "this PC has no address " + address + " (the host-only network of the local site is not up)";
    case ForwardError::Kind::kOther: break;
  }
  return error.text;
}

/// An open forward; its destructor stops the listener.
class TcpForward {
 public:
  virtual ~TcpForward() = default;
  /// The address and port it listens on ("127.0.0.2:8080").
  virtual std::string bound() const = 0;
};

/// Listens on `address` (IPv4 or IPv6 text) at `port` and relays each connection to 127.0.0.1 at
/// `port` for as long as both its ends stay open, however many there are and however long they
/// send nothing.
std::expected<std::unique_ptr<TcpForward>, ForwardError> open_tcp_forward(const std::string& address,
                                                                          std::uint16_t port);

namespace host_detail {

/// Runs `relay` (one connection's, or a loop that relays many) on a detached thread of its own,
/// counted in `running` while it runs; false, with nothing started, when `limit` relays already
/// run or no thread can be made. A relay that cannot get memory (or fails otherwise) ends there:
/// `relay` must own its connections so that unwinding closes them.
inline bool start_counted_relay(const std::shared_ptr<std::atomic<int>>& running, int limit,
                                std::function<void()> relay) {
  if (running->fetch_add(1) >= limit) {
    running->fetch_sub(1);
    return false;
  }
  std::expected<std::thread, std::string> started;
  try {
    started = start_guarded_thread("a relayed connection", [running, relay = std::move(relay)] {
      struct Counted {
        std::atomic<int>& n;
        ~Counted() { n.fetch_sub(1); }
      } counted{*running};
      relay();
    });
  } catch (const std::bad_alloc&) {
    started = std::unexpected(std::string());
  }
  if (!started) {
    running->fetch_sub(1);
    return false;
  }
  started->detach();
  return true;
}

/// The thread that accepts a listener's connections: `accept_one` is called again and again,
/// each call taking one connection and handing it to `start_counted_relay`, until it returns
/// false. An exception out of one call (no memory for that client) costs that client alone; the
/// listener goes on. The system's reason, with nothing started, when no thread can be made.
inline std::expected<std::thread, std::string> start_guarded_acceptor(std::function<bool()> accept_one) {
  try {
    return start_guarded_thread("a listener", [accept_one = std::move(accept_one)] {
      for (bool go_on = true; go_on;) {
        if (!run_guarded_unit("an accepted connection", [&] { go_on = accept_one(); })) go_on = true;
      }
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("no memory for the listener's thread"));
  }
}

}  // namespace host_detail

}  // namespace tavrel
