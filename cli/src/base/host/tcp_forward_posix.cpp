#include "cli/src/base/host/tcp_forward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cli/src/base/host/descriptor_limit.hpp"
#include "cli/src/base/host/tcp_forward_relay.hpp"
#include "cli/src/base/host/tcp_forward_sockets_posix.hpp"

namespace tavrel {

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<Address> parse_address(const std::string& text, std::uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

using Sockets = host_detail::PosixSockets;
using Direction = host_detail::Direction<Sockets>;
constexpr int kAcceptsPerTurn = host_detail::kRelayAcceptsPerTurn;
constexpr auto kAcceptPause = host_detail::kRelayAcceptPause;

bool would_block() { return Sockets::would_block(); }

struct Relay;

// What an event of the loop is about.
struct Tag {
  enum class Kind { kWake, kListener, kClient, kUpstream };
  Kind kind;
  Relay* relay = nullptr;
};

// One relayed connection: the accepted client and its connection to the service.
struct Relay {
  Relay(int c, int u) : client(c), upstream(u) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    ::close(client);
    ::close(upstream);
  }
  int client;
  int upstream;
  bool connecting = true;
  bool dead = false;
  Direction out;   // client to service
  Direction back;  // service to client
  // What each socket is watched for; zero while it is out of the loop's set.
  std::uint32_t client_watch = 0;
  std::uint32_t upstream_watch = 0;
  Tag client_tag{Tag::Kind::kClient, this};
  Tag upstream_tag{Tag::Kind::kUpstream, this};
  std::list<Relay>::iterator self;
};

// A socket closed when its owner goes, until a relay takes it.
struct OwnedSocket {
  int fd;
  explicit OwnedSocket(int f) : fd(f) {}
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The forward's one thread: its listener and every relay of it in one epoll loop, so that a
// connection costs its sockets and no thread, and none is turned away for want of one.
class Loop : public host_detail::LoopLife<Sockets, Loop> {
 public:
  static std::expected<std::shared_ptr<Loop>, std::string> open(int listener, std::uint16_t port) {
    OwnedSocket owned(listener);
    auto loop = std::make_shared<Loop>(port);
    loop->wake_ = Sockets::open_wake();
    if (loop->epoll_ < 0 || loop->wake_ < 0) return std::unexpected(std::string(std::strerror(errno)));
    loop->listener_ = owned.release();
    if (!loop->watch(loop->wake_, loop->wake_tag_, EPOLLIN) || !loop->watch(loop->listener_, loop->listener_tag_, EPOLLIN))
      return std::unexpected(std::string(std::strerror(errno)));
    return loop;
  }

  explicit Loop(std::uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    relays_.clear();
    graveyard_.clear();
    if (epoll_ >= 0) ::close(epoll_);
  }

  /// One wait and what it brought; false once stopped and no relay is left. The loop waits
  /// asleep whenever nothing is ready: a relay that looked again and again for the next byte of a
  /// slow trickle would cost a processor for no faster answer.
  bool turn() {
    if (stopping_) {
      close_listener();
      if (relays_.empty()) return false;
    }
    int timeout = -1;
    if (paused_until_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*paused_until_ - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(left, 0));
    }
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_, events, 64, timeout);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      return true;
    }
    for (int i = 0; i < n; ++i) {
      const auto* tag = static_cast<const Tag*>(events[i].data.ptr);
      switch (tag->kind) {
        case Tag::Kind::kWake: Sockets::drain(wake_); break;
        case Tag::Kind::kListener: accept_some(); break;
        case Tag::Kind::kClient:
        case Tag::Kind::kUpstream:
          serve(*tag->relay, tag->kind == Tag::Kind::kClient, events[i].events);
          break;
      }
    }
    graveyard_.clear();
    if (paused_until_ && std::chrono::steady_clock::now() >= *paused_until_ && listener_ >= 0) {
      if (rewatch(listener_, listener_tag_, 0, EPOLLIN)) paused_until_.reset();
    }
    if (stopping_) {
      close_listener();
      return !relays_.empty();
    }
    return true;
  }

 private:
  bool watch(int fd, Tag& tag, std::uint32_t events) { return rewatch(fd, tag, 0, events); }

  // Moves `fd` from being watched for `from` to `to`; out of the set when `to` is zero, so that
  // a socket whose both ends are shut cannot wake the loop again and again.
  bool rewatch(int fd, Tag& tag, std::uint32_t from, std::uint32_t to) {
    if (from == to) return true;
    epoll_event event{};
    event.events = to;
    event.data.ptr = &tag;
    const int op = to == 0 ? EPOLL_CTL_DEL : from == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    return ::epoll_ctl(epoll_, op, fd, &event) == 0;
  }

  void accept_some() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      // A relay holds two descriptors; the process keeps its reserve for the rest of its work (a
      // child's pipes, a file), the client waiting in the backlog meanwhile.
      if (!reserve_.room_for(2, 3 + 2 * relays_.size(), listener_)) {
        if (rewatch(listener_, listener_tag_, EPOLLIN, 0))
          paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
        return;
      }
      const int client = Sockets::accept(listener_);
      if (client < 0) {
        if (would_block()) return;
        if (Sockets::interrupted()) continue;
        // Out of descriptors or memory: the connection waits in the backlog while others end.
        if (rewatch(listener_, listener_tag_, EPOLLIN, 0))
          paused_until_ = std::chrono::steady_clock::now() + kAcceptPause;
        return;
      }
      // No memory for the relay: that client goes, the others stay served.
      try {
        start_relay(client);
      } catch (const std::exception&) {
      }
    }
  }

  void start_relay(int client_fd) {
    OwnedSocket client(client_fd);
    bool connected = false;
    OwnedSocket upstream(Sockets::connect_loopback(port_, connected));
    if (upstream.fd < 0) return;  // the service does not listen: the client is closed
    Relay& relay = relays_.emplace_back(client.release(), upstream.release());
    relay.self = std::prev(relays_.end());
    if (connected) {
      relay.connecting = false;
      if (!rewatch_relay(relay)) end(relay);
    } else if (!rewatch(relay.upstream, relay.upstream_tag, 0, EPOLLOUT)) {
      end(relay);
    } else {
      relay.upstream_watch = EPOLLOUT;
    }
  }

  void serve(Relay& relay, bool client_side, std::uint32_t events) {
    if (relay.dead) return;  // ended earlier in this turn
    if (relay.connecting) {
      if (Sockets::pending_error(relay.upstream) != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
        end(relay);
        return;
      }
      relay.connecting = false;
      if (!rewatch_relay(relay)) end(relay);
      return;
    }
    if ((events & EPOLLERR) != 0) {
      end(relay);
      return;
    }
    constexpr std::uint32_t kReadable = EPOLLIN | EPOLLHUP;
    constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLHUP;
    const std::uint32_t at_client = client_side ? events : 0;
    const std::uint32_t at_upstream = client_side ? 0 : events;
    // A relay that cannot get memory for its buffer ends there, and only it.
    try {
      if (!relay.out.step(relay.client, relay.upstream, (at_client & kReadable) != 0, (at_upstream & kWritable) != 0) ||
          !relay.back.step(relay.upstream, relay.client, (at_upstream & kReadable) != 0, (at_client & kWritable) != 0) ||
          (relay.out.done() && relay.back.done()) || !rewatch_relay(relay))
        end(relay);
    } catch (const std::exception&) {
      end(relay);
    }
  }

  bool rewatch_relay(Relay& relay) {
    const std::uint32_t client = (relay.out.wants_read() ? EPOLLIN : 0u) | (relay.back.wants_write() ? EPOLLOUT : 0u);
    const std::uint32_t upstream = (relay.back.wants_read() ? EPOLLIN : 0u) | (relay.out.wants_write() ? EPOLLOUT : 0u);
    if (!rewatch(relay.client, relay.client_tag, relay.client_watch, client)) return false;
    relay.client_watch = client;
    if (!rewatch(relay.upstream, relay.upstream_tag, relay.upstream_watch, upstream)) return false;
    relay.upstream_watch = upstream;
    return true;
  }

  // Both sockets close once this turn's events are read: a later event of the same turn may
  // still name the relay. They leave the set first: a child being started holds a copy of every
  // descriptor for a moment, and epoll keeps watching a socket while any copy of it is open,
  // which would bring its events, naming this relay, to a later turn.
  void end(Relay& relay) {
    if (relay.dead) return;
    relay.dead = true;
    rewatch(relay.client, relay.client_tag, relay.client_watch, 0);
    rewatch(relay.upstream, relay.upstream_tag, relay.upstream_watch, 0);
    relay.client_watch = relay.upstream_watch = 0;
    graveyard_.splice(graveyard_.end(), relays_, relay.self);
  }

  std::uint16_t port_;
  int epoll_;
  Tag wake_tag_{Tag::Kind::kWake};
  Tag listener_tag_{Tag::Kind::kListener};
  std::list<Relay> relays_;
  std::list<Relay> graveyard_;
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
  DescriptorReserve reserve_;
};

}  // namespace

std::expected<std::unique_ptr<TcpForward>, ForwardError> open_tcp_forward(const std::string& address,
                                                                          std::uint16_t port) {
  auto parsed = parse_address(address, port);
  if (!parsed) return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
  // Every relay holds two descriptors: a limit left at its customary soft value (often 1024)
  // would turn clients away after a few hundred connections while the system allows far more.
  raise_descriptor_limit();
  const int fd = ::socket(parsed->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ForwardError{ForwardError::Kind::kOther, std::strerror(errno)});
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&parsed->storage), parsed->length) != 0 || ::listen(fd, 128) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return std::unexpected(ForwardError{ForwardError::Kind::kInUse, ""});
    if (error == EADDRNOTAVAIL) return std::unexpected(ForwardError{ForwardError::Kind::kNoAddress, ""});
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, std::strerror(error)});
  }
  const std::string bound =
      (parsed->storage.ss_family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  auto loop = Loop::open(fd, port);
  if (!loop) return std::unexpected(ForwardError{ForwardError::Kind::kOther, loop.error()});
  auto forward = std::make_unique<host_detail::LoopForward<Loop>>(std::move(*loop), bound);
  if (!forward->serving())
    return std::unexpected(ForwardError{ForwardError::Kind::kOther, "the system has no thread left for the forward"});
  return forward;
}

}  // namespace tavrel
