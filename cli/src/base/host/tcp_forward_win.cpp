// The forward on Windows: Winsock's listener on the host-only address, and every relayed
// connection with it on one loop (the relay both forms share) woken by the sockets that moved:
// each socket's event object, watched by a wait of the system's thread pool, posts the socket to
// one I/O completion port, so that a connection costs its two sockets and no thread, and a turn
// costs what moves, never the idle connections beside it.

#include "cli/src/base/host/tcp_forward.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "cli/src/base/host/tcp_forward_relay.hpp"

namespace tavrel {

namespace {

std::string socket_error_text(int error) { return std::system_category().message(error); }

// Winsock as the relay speaks to it: every socket non-blocking, none inherited by a child.
struct WinSockets {
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
  /// A socket is a handle of its own, not an entry of a table with a fixed limit: nothing is kept
  /// in reserve.
  struct Reserve {
    static bool room_for(std::size_t, std::size_t, Socket) { return true; }
  };

  static int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max())); }
  static long send(Socket s, const char* data, std::size_t size) {
    const int n = ::send(s, data, clamp(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  static long recv(Socket s, char* data, std::size_t size) {
    const int n = ::recv(s, data, clamp(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  static bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
  static bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }
  static void shutdown_send(Socket s) { ::shutdown(s, SD_SEND); }
  static void close(Socket s) { ::closesocket(s); }
  /// The loop's wait: an event object per socket (WSAEventSelect records what changed on it and
  /// sets the event), and a one-shot wait of the thread pool on that event that posts the socket's
  /// number to the loop's completion port. The loop waits on the port alone; a socket it was told
  /// of is read for what changed (which resets its event) and handed to the pool's wait again.
  class Waiter {
   public:
    struct Ready {
      void* key;
      unsigned events;
    };
    Waiter() : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      while (!by_socket_.empty()) unwatch(by_socket_.begin()->first);
      if (port_ != nullptr) ::CloseHandle(port_);
    }
    bool usable() const { return port_ != nullptr; }

    bool watch(Socket s, void* key) {
      auto watched = std::make_unique<Watched>();
      watched->socket = s;
      watched->key = key;
      watched->port = port_;
      watched->number = ++last_number_;
      watched->event = ::WSACreateEvent();
      if (watched->event == WSA_INVALID_EVENT) return false;
      if (::WSAEventSelect(s, watched->event, FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE) != 0) {
        ::WSACloseEvent(watched->event);
        return false;
      }
      watched->wait = ::CreateThreadpoolWait(&Waiter::signalled, watched.get(), nullptr);
      if (watched->wait == nullptr) {
        ::WSAEventSelect(s, nullptr, 0);
        ::WSACloseEvent(watched->event);
        return false;
      }
      arm(*watched);
      by_number_[watched->number] = watched.get();
      by_socket_[s] = std::move(watched);
      return true;
    }

    // The pool's wait ends before the event goes, and the socket forgets the event while it is
    // still open; a number already posted finds nothing and is passed over.
    void unwatch(Socket s) {
      const auto it = by_socket_.find(s);
      if (it == by_socket_.end()) return;
      Watched& watched = *it->second;
      ::SetThreadpoolWait(watched.wait, nullptr, nullptr);
      ::WaitForThreadpoolWaitCallbacks(watched.wait, TRUE);
      ::CloseThreadpoolWait(watched.wait);
      ::WSAEventSelect(s, nullptr, 0);
      ::WSACloseEvent(watched.event);
      by_number_.erase(watched.number);
      by_socket_.erase(it);
    }

    int wait(Ready* ready, int most, int timeout_ms) {
      OVERLAPPED_ENTRY posted[64];
      ULONG count = 0;
      if (!::GetQueuedCompletionStatusEx(port_, posted, static_cast<ULONG>(std::clamp(most, 1, 64)), &count,
                                         timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms), FALSE))
        return ::GetLastError() == WAIT_TIMEOUT ? 0 : -1;
      int n = 0;
      for (ULONG i = 0; i < count; ++i) {
        const auto it = by_number_.find(static_cast<std::uint64_t>(posted[i].lpCompletionKey));
        if (it == by_number_.end()) continue;  // a socket that left the wait since
        Watched& watched = *it->second;
        ready[n++] = {watched.key, what_changed(watched)};
        arm(watched);
      }
      return n;
    }

    std::uint64_t handed() const { return handed_; }

   private:
    struct Watched {
      Socket socket = INVALID_SOCKET;
      void* key = nullptr;
      HANDLE port = nullptr;
      std::uint64_t number = 0;
      WSAEVENT event = WSA_INVALID_EVENT;
      PTP_WAIT wait = nullptr;
    };

    static void CALLBACK signalled(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
      const auto* watched = static_cast<const Watched*>(context);
      ::PostQueuedCompletionStatus(watched->port, 0, static_cast<ULONG_PTR>(watched->number), nullptr);
    }

    void arm(Watched& watched) {
      ::SetThreadpoolWait(watched.wait, watched.event, nullptr);
      ++handed_;
    }

    // What Winsock recorded on the socket since it was last asked; the event is reset. A read
    // that comes back short, a send that would block and an accept make Winsock record again.
    static unsigned what_changed(Watched& watched) {
      WSANETWORKEVENTS changed{};
      if (::WSAEnumNetworkEvents(watched.socket, watched.event, &changed) != 0) return host_detail::kReadyError;
      unsigned events = 0;
      if ((changed.lNetworkEvents & (FD_READ | FD_ACCEPT)) != 0) events |= host_detail::kReadyRead;
      if ((changed.lNetworkEvents & FD_WRITE) != 0) events |= host_detail::kReadyWrite;
      if ((changed.lNetworkEvents & FD_CONNECT) != 0)
        events |= changed.iErrorCode[FD_CONNECT_BIT] != 0 ? host_detail::kReadyError : host_detail::kReadyWrite;
      if ((changed.lNetworkEvents & FD_CLOSE) != 0)
        events |= changed.iErrorCode[FD_CLOSE_BIT] != 0 ? host_detail::kReadyError : host_detail::kReadyRead;
      return events;
    }

    HANDLE port_;
    std::uint64_t last_number_ = 0;
    std::uint64_t handed_ = 0;
    std::unordered_map<std::uint64_t, Watched*> by_number_;
    std::unordered_map<Socket, std::unique_ptr<Watched>> by_socket_;
  };
  static bool non_blocking(Socket s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
  }
  static void no_delay(Socket s) {
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  static Socket accept(Socket listener) {
    for (;;) {
      const Socket client = ::accept(listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) {
        if (::WSAGetLastError() == WSAECONNRESET) continue;  // one that went before it was taken: the next
        return kNone;
      }
      // An accepted socket takes the listener's non-blocking mode; the inheritance is its own.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
      no_delay(client);
      return client;
    }
  }
  static Socket connect_loopback(std::uint16_t port, bool& connected) {
    const Socket s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNone;
    if (!non_blocking(s)) {
      ::closesocket(s);
      return kNone;
    }
    no_delay(s);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    if (!connected && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      ::closesocket(s);
      return kNone;
    }
    return s;
  }
  static int pending_error(Socket s) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return ::WSAGetLastError();
    return error;
  }
  // The wake-up: a datagram socket on the loopback address that the stopper sends one byte to.
  static Socket open_wake() {
    const Socket s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return kNone;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (!non_blocking(s) || ::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
      ::closesocket(s);
      return kNone;
    }
    return s;
  }
  static void wake(Socket s) { ::send(s, "", 1, 0); }
  static void drain(Socket s) {
    char bytes[64];
    while (::recv(s, bytes, sizeof bytes, 0) > 0) {
    }
  }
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
  if (!WinSockets::non_blocking(s)) {
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, socket_error_text(error)});
  }
  auto loop = host_detail::ReadyLoop<WinSockets>::open(s, port);
  if (!loop)
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, "the forward cannot make its wait or wake-up socket: " +
                                                                         socket_error_text(::WSAGetLastError())});
  auto forward = std::make_unique<host_detail::LoopForward<host_detail::ReadyLoop<WinSockets>>>(std::move(loop), bound);
  if (!forward->serving())
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, "the system has no thread left for the forward"});
  return forward;
}

}  // namespace tavrel
