// The forward on Windows: Winsock's listener on the host-only address; each relayed connection
// moves bytes both ways, a thread for each way, until both sides ended.

#include "cli/src/base/host/tcp_forward.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <limits>
#include <system_error>
#include <optional>
#include <thread>
#include <vector>

namespace tavrel {

namespace {

constexpr std::size_t kBufferSize = kForwardBufferBytes;

std::string socket_error_text(int error) { return std::system_category().message(error); }

void no_delay(SOCKET s) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Writes all of `size` bytes; false when the peer is gone.
bool send_all(SOCKET s, const char* data, int size) {
  while (size > 0) {
    const int sent = ::send(s, data, size, 0);
    if (sent == SOCKET_ERROR || sent == 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

// A socket closed when its owner goes, also when a relay ends by an exception.
struct OwnedSocket {
  SOCKET s;
  explicit OwnedSocket(SOCKET socket) : s(socket) {}
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
};

// Moves bytes from `from` to `to` until `from` ends its sending, which is passed on as the end
// of `to`'s, so that a half-closed conversation finishes; or until a side breaks, which shuts both
// sockets and so ends the other direction's wait as well.
void pump(SOCKET from, SOCKET to) {
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    const int got = ::recv(from, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got == 0) {
      ::shutdown(to, SD_SEND);
      return;
    }
    if (got == SOCKET_ERROR || !send_all(to, buffer.data(), got)) {
      ::shutdown(from, SD_BOTH);
      ::shutdown(to, SD_BOTH);
      return;
    }
  }
}

// Relays between the two until both directions ended. Each direction runs on a thread of its
// own with its own buffer: with one thread, a write to a side that is itself busy writing to us
// would wait for a read that thread can never do, and two streams going opposite ways stopped.
void relay(SOCKET client, SOCKET upstream) {
  no_delay(client);
  no_delay(upstream);
  auto back = start_guarded_thread("a forward's relay to its client", [client, upstream] { pump(upstream, client); });
  if (!back) {
    // Without a thread to spare, that one client goes; the others stay served.
    ::shutdown(client, SD_BOTH);
    return;
  }
  pump(client, upstream);
  back->join();
}

class WindowsForward final : public TcpForward {
 public:
  WindowsForward(SOCKET listener, std::string bound, std::uint16_t port)
      : listener_(listener), bound_(std::move(bound)) {
    auto started = host_detail::start_guarded_acceptor([this, port] { return accept_once(port); });
    if (started) thread_ = std::move(*started);
    else not_serving_ = std::move(started.error());
  }
  ~WindowsForward() override {
    stop_ = true;
    // Closing the listener ends a waiting accept; running relays go on with their connections.
    ::closesocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  std::string bound() const override { return bound_; }
  /// Why the forward accepts nothing (no thread for it); none while it serves.
  const std::optional<std::string>& not_serving() const { return not_serving_; }

 private:
  // One connection accepted and handed to its relay; false once the forward stops.
  bool accept_once(std::uint16_t port) {
    if (stop_) return false;
    const SOCKET client = ::accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    }
    // Without a thread to spare, that one client goes; the others stay served.
    if (!host_detail::start_counted_relay(relays_, std::numeric_limits<int>::max(), [client, port] { relay_to(client, port); }))
      ::closesocket(client);
    return true;
  }

  static void relay_to(SOCKET client_socket, std::uint16_t port) {
    const OwnedSocket client(client_socket);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const OwnedSocket upstream(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (upstream.s == INVALID_SOCKET ||
        ::connect(upstream.s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
      return;
    relay(client.s, upstream.s);
  }

  SOCKET listener_;
  std::string bound_;
  std::atomic<bool> stop_{false};
  // Shared with the relays, which may outlive the forward.
  std::shared_ptr<std::atomic<int>> relays_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
  std::optional<std::string> not_serving_;
};

}  // namespace

std::expected<std::unique_ptr<TcpForward>, ForwardError> open_tcp_forward(const std::string& address,
                                                                          std::uint16_t port) {
  WSADATA data;
  if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0)
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(started)});
  sockaddr_storage storage{};
  int length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::InetPtonA(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::InetPtonA(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
  }
  const SOCKET s = ::WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(::WSAGetLastError())});
  // Nobody else may bind the same address and port while the forward holds it.
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(s, 128) != 0) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    if (error == WSAEADDRINUSE || error == WSAEACCES) return std::unexpected(ForwardError{ForwardError::Kind::kInUse, ""});
    if (error == WSAEADDRNOTAVAIL) return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(error)});
  }
  const std::string bound = (storage.ss_family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  auto forward = std::make_unique<WindowsForward>(s, bound, port);
  if (forward->not_serving()) return std::unexpected(ForwardError{ForwardError::Kind::kOther, *forward->not_serving()});
  return forward;
}

}  // namespace tavrel
