#pragma once
// A TCP listener on 127.0.0.1 at a port the system chooses, and its accepted connections: the
// socket calls of the program's local servers. The POSIX form lives in
// loopback_listener_posix.cpp, the Windows form in loopback_listener_win.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// One accepted connection; closed when released.
class LoopbackConnection {
 public:
  virtual ~LoopbackConnection() = default;
  /// Up to `size` bytes into `buffer`: how many arrived (0 at the peer's end), none on an
  /// error or when nothing arrived within `limit`.
  virtual std::optional<std::size_t> read(char* buffer, std::size_t size, std::chrono::milliseconds limit) = 0;
  /// Writes all of `bytes`; false when the connection broke.
  virtual bool write_all(std::string_view bytes) = 0;
};

/// The listening socket.
class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  /// The port the system gave.
  virtual std::uint16_t port() const = 0;
  /// Waits for the next connection; null when accepting failed or the listener was closed.
  virtual std::unique_ptr<LoopbackConnection> accept() = 0;
  /// Closes the listener: a waiting `accept` returns, new connections are refused.
  virtual void close() = 0;
  /// True once `close` was called.
  virtual bool closed() const = 0;
};

/// Listens on 127.0.0.1:0; the system's error text when binding or naming the address fails,
/// prefixed "listen: " or "address: ".
std::expected<std::unique_ptr<LoopbackListener>, std::string> listen_on_loopback();

}  // namespace tavrel
