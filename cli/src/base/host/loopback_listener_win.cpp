// The program's local servers' sockets on Windows, through Winsock.

#include "cli/src/base/host/loopback_listener.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <system_error>

namespace tavrel {
namespace {

// Reads the calling thread's last Winsock error, so it has to run before any other socket call
// that could replace that value.
std::string last_socket_error() { return std::system_category().message(::WSAGetLastError()); }

class WindowsConnection final : public LoopbackConnection {
 public:
  explicit WindowsConnection(SOCKET s) : s_(s) {}
  ~WindowsConnection() override { ::closesocket(s_); }
  std::optional<std::size_t> read(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s_, &readable);
    // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
    // Winsock ignores the first argument. The result counts ready sockets, so with one in the set
    // anything but 1 is a time-out or an error.
    if (::select(0, &readable, nullptr, nullptr, &wait) != 1) return std::nullopt;
    // The length parameter is an int, so a larger buffer is capped at the greatest int and simply
    // filled less; a result of 0 means the peer closed its side.
    const int got = ::recv(s_, buffer, static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size), 0);
    if (got == SOCKET_ERROR) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // Sends take an int length too, so longer data goes out in several rounds of the loop.
      const int chunk = static_cast<int>(bytes.size() > 0x7fffffff ? 0x7fffffff : bytes.size());
      const int sent = ::send(s_, bytes.data(), chunk, 0);
      if (sent == SOCKET_ERROR || sent == 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  SOCKET s_;
};

class WindowsListener final : public LoopbackListener {
 public:
  WindowsListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
  ~WindowsListener() override { close(); }
  std::uint16_t port() const override { return port_; }
  std::unique_ptr<LoopbackConnection> accept() override {
    // After close the handle value is no longer this listener's, so accept must not be tried on
    // it.
    if (closed_) return nullptr;
    const SOCKET client = ::accept(s_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return nullptr;
    return std::make_unique<WindowsConnection>(client);
  }
  void close() override {
    // The exchange lets just the first caller through. The destructor calls close as well, and a
    // second closesocket could hit a handle the system has since given to another socket.
    if (closed_.exchange(true)) return;
    // Ends a waiting accept; the port stops taking connections at once.
    ::closesocket(s_);
  }
  bool closed() const override { return closed_; }

 private:
  SOCKET s_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<std::unique_ptr<LoopbackListener>, std::string> listen_on_loopback() {
  WSADATA data;
  // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before it has
  // succeeded.
  if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0)
    return std::unexpected("listen: " + std::system_category().message(started));
  // The flag keeps child processes from inheriting the listening socket, which would otherwise
  // hold the port open after this program closes it.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected("listen: " + last_socket_error());
  // Exclusive use stops another socket from binding the same address and port through
  // SO_REUSEADDR; it has to be set before bind to count.
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 64) != 0) {
    // Fetched before closesocket, which may set an error of its own.
    const std::string error = last_socket_error();
    ::closesocket(s);
    return std::unexpected("listen: " + error);
  }
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string error = last_socket_error();
    ::closesocket(s);
    return std::unexpected("address: " + error);
  }
  // The port comes back in network byte order: 8080 is stored as the bytes 1F 90, which a
  // little-endian machine would read as 36895 without ntohs.
  return std::make_unique<WindowsListener>(s, ntohs(address.sin_port));
}

}  // namespace tavrel
