// The sandbox's relays and the loop's forwarder on POSIX sockets: each accepted connection is
// relayed on a thread of its own, without waiting on either side, until both sides ended.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/sandbox_net.hpp"
#include "cli/src/base/host/tcp_forward.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"

namespace tavrel {
namespace {

// Connections one listener relays at once; one more waits in the listener's queue.
constexpr int kRelaysPerListener = 256;
// The longest request head the proxy reads, and how long a client may take to send it, a
// connection to be made, or an outward proxy to answer.
constexpr std::size_t kHeadBytes = std::size_t{16} << 10;
constexpr int kWaitMs = 30'000;
// How often a listener looks whether it is to stop.
constexpr int kStopLookMs = 200;

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string system_words(int error) { return std::strerror(error); }

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Waits for `events` on `fd` at most `ms`; false on a time-out or an error.
bool wait_for(int fd, short events, int ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int n = ::poll(&entry, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, kWaitMs)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Relays bytes both ways until both sides have ended: what one side sent last is written to the
// other before its sending side is shut, and a side that stops reading holds the other's reads.
void pump(Socket a, Socket b, std::string to_b = {}) {
  set_nonblocking(a.get(), true);
  set_nonblocking(b.get(), true);
  struct Way {
    std::string held;
    bool ended = false;  // its reading side ended
    bool shut = false;   // and its writing side was shut once all was written
  };
  Way a_to_b{std::move(to_b)}, b_to_a;
  char buffer[16 << 10];
  const auto read_into = [&](int from, Way& way) {
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n > 0) way.held.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) way.ended = true;
      return;
    }
  };
  const auto write_out = [&](int to, Way& way) -> bool {
    while (!way.held.empty()) {
      const ssize_t n = ::send(to, way.held.data(), way.held.size(), MSG_NOSIGNAL);
      if (n > 0) way.held.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      else return false;
    }
    if (way.ended && !way.shut) {
      ::shutdown(to, SHUT_WR);
      way.shut = true;
    }
    return true;
  };
  if (!write_out(b.get(), a_to_b)) return;
  while (!(a_to_b.shut && b_to_a.shut)) {
    pollfd entries[2] = {
        {a.get(), static_cast<short>((!a_to_b.ended && a_to_b.held.empty() ? POLLIN : 0) | (!b_to_a.held.empty() ? POLLOUT : 0)), 0},
        {b.get(), static_cast<short>((!b_to_a.ended && b_to_a.held.empty() ? POLLIN : 0) | (!a_to_b.held.empty() ? POLLOUT : 0)), 0}};
    if (entries[0].events == 0 && entries[1].events == 0) break;
    const int n = ::poll(entries, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    const short hangup = POLLHUP | POLLERR;
    if (entries[0].revents & (POLLIN | hangup) && !a_to_b.ended && a_to_b.held.empty()) read_into(a.get(), a_to_b);
    if (entries[1].revents & (POLLIN | hangup) && !b_to_a.ended && b_to_a.held.empty()) read_into(b.get(), b_to_a);
    if (!write_out(b.get(), a_to_b) || !write_out(a.get(), b_to_a)) return;
    // A side gone both ways ends the relay: nothing it sent is left to pass on.
    if ((entries[0].revents & POLLERR) || (entries[1].revents & POLLERR)) return;
  }
}

// The address of a Unix socket: by its path, or, past what the address holds, through the
// folder held open (`holder` keeps it open as long as the address is used).
std::optional<sockaddr_un> unix_address(const std::filesystem::path& path, Socket& holder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) {
    holder = Socket(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!holder.valid()) return std::nullopt;
    text = "/proc/self/fd/" + std::to_string(holder.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Socket connect_unix(const std::filesystem::path& path) {
  Socket holder;
  const auto address = unix_address(path, holder);
  if (!address) return {};
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {};
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {};
  return socket;
}

// Connects to `address` within the wait; invalid on a failure.
Socket connect_within(const sockaddr* address, socklen_t length) {
  Socket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return {};
  if (::connect(socket.get(), address, length) != 0) {
    if (errno != EINPROGRESS || !wait_for(socket.get(), POLLOUT, kWaitMs)) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  }
  set_nonblocking(socket.get(), false);
  return socket;
}

Socket connect_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect_within(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// The text of an address, as inet_ntop writes it.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

// The IPv4 address an IPv6 one maps (::ffff:a.b.c.d), as a plain IPv4 address.
std::optional<in_addr> mapped_ipv4(const in6_addr& address) {
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return std::nullopt;
  in_addr v4{};
  std::memcpy(&v4, address.s6_addr + 12, 4);
  return v4;
}

// Whether an address is one of this computer's: its loopback, "this host", or an address of one
// of its interfaces as they are now.
class ThisComputer {
 public:
  explicit ThisComputer(const std::vector<std::string>& counted_off) : counted_off_(counted_off) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
      if (entry->ifa_addr != nullptr && (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6))
        own_.push_back(address_text(entry->ifa_addr));
    ::freeifaddrs(list);
  }

  bool holds(const sockaddr* address) const {
    const std::string text = address_text(address);
    if (std::find(counted_off_.begin(), counted_off_.end(), text) != counted_off_.end()) return false;
    if (address->sa_family == AF_INET) return holds_v4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text);
    if (address->sa_family != AF_INET6) return true;
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (const auto v4 = mapped_ipv4(v6)) {
      char mapped[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &*v4, mapped, sizeof mapped);
      return holds_v4(*v4, mapped);
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    return std::find(own_.begin(), own_.end(), text) != own_.end();
  }

 private:
  bool holds_v4(in_addr address, const std::string& text) const {
    const std::uint32_t host = ntohl(address.s_addr);
    // 127.0.0.0/8 is the loopback and 0.0.0.0/8 "this host"; both reach this computer.
    if ((host >> 24) == 127 || (host >> 24) == 0) return true;
    return std::find(own_.begin(), own_.end(), text) != own_.end();
  }

  std::vector<std::string> own_;
  const std::vector<std::string>& counted_off_;
};

struct Reached {
  Socket socket;
  std::string refusal;  // why not, when the socket is invalid
  int status = 502;
};

// A host off this computer at `port`: each address its name resolves to in turn, this
// computer's passed over.
Reached reach_directly(const std::string& host, std::uint16_t port, const ThisComputer& here) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return {{}, host + " does not resolve: " + ::gai_strerror(rc), 502};
  Reached reached{{}, host + " is this computer, which no sandbox reaches", 403};
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (here.holds(entry->ai_addr)) continue;
    reached.socket = connect_within(entry->ai_addr, entry->ai_addrlen);
    if (reached.socket.valid()) break;
    reached = {{}, "no connection to " + host + ":" + service, 502};
  }
  ::freeaddrinfo(found);
  return reached;
}

// Whether `host` names this computer by an address it resolves to (names that do not resolve
// here are left to the outward proxy).
bool resolves_here(const std::string& host, const ThisComputer& here) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool local = false;
  for (const addrinfo* entry = found; entry != nullptr && !local; entry = entry->ai_next) local = here.holds(entry->ai_addr);
  ::freeaddrinfo(found);
  return local;
}

Socket reach_proxy(const OutwardProxyAddress& proxy) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(proxy.host.c_str(), std::to_string(proxy.port).c_str(), &hints, &found) != 0) return {};
  Socket socket;
  for (const addrinfo* entry = found; entry != nullptr && !socket.valid(); entry = entry->ai_next)
    socket = connect_within(entry->ai_addr, entry->ai_addrlen);
  ::freeaddrinfo(found);
  return socket;
}

// Reads a head up to its empty line; what was read after it is left in `rest`.
std::optional<std::string> read_head(int fd, std::string& rest) {
  std::string head;
  char buffer[4096];
  for (;;) {
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      rest = head.substr(end + 4);
      head.resize(end + 4);
      return head;
    }
    if (head.size() > kHeadBytes || !wait_for(fd, POLLIN, kWaitMs)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
}

void answer(int fd, int status, std::string_view reason, std::string_view text) {
  const std::string body = "tavrel sandbox: " + std::string(text) + "\n";
  (void)send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
}

std::string_view reason_of(int status) {
  return status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : "Bad Gateway";
}

std::string proxy_authorization(const OutwardProxyAddress& proxy) {
  if (!proxy.user_and_password) return "";
  return "Proxy-Authorization: Basic " + base64_encode(*proxy.user_and_password) + "\r\n";
}

std::string authority(const std::string& host, std::uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// One client of the sandbox's proxy.
void serve_proxy_client(Socket client, const ForwarderSettings& settings) {
  std::string early;
  const auto head = read_head(client.get(), early);
  if (!head) return answer(client.get(), 400, "Bad Request", "no request head within its bound");
  auto ask = read_proxy_ask(*head);
  if (!ask) return answer(client.get(), 400, "Bad Request", ask.error());
  const ThisComputer here(settings.counted_off);
  const OutwardProxy& outward = settings.outward;
  const auto& through = ask->tunnel ? outward.https : outward.http;
  const bool via_proxy = through && !bypasses_outward_proxy(outward, ask->host);
  if (!via_proxy) {
    Reached reached = reach_directly(ask->host, ask->port, here);
    if (!reached.socket.valid()) return answer(client.get(), reached.status, reason_of(reached.status), reached.refusal);
    if (ask->tunnel) {
      if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      return pump(std::move(client), std::move(reached.socket), std::move(early));
    }
    return pump(std::move(client), std::move(reached.socket), ask->origin_request + early);
  }
  // Through the person's proxy: it reaches what it may, but never this computer by a name that
  // resolves here.
  if (resolves_here(ask->host, here))
    return answer(client.get(), 403, "Forbidden", ask->host + " is this computer, which no sandbox reaches");
  Socket upstream = reach_proxy(*through);
  if (!upstream.valid()) return answer(client.get(), 502, "Bad Gateway", "the proxy " + through->host + " does not answer");
  if (!ask->tunnel) {
    std::string request = ask->proxy_request;
    request.insert(request.size() - 2, proxy_authorization(*through));
    return pump(std::move(client), std::move(upstream), request + early);
  }
  const std::string target = authority(ask->host, ask->port);
  if (!send_all(upstream.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                                    proxy_authorization(*through) + "\r\n"))
    return answer(client.get(), 502, "Bad Gateway", "the proxy " + through->host + " took no request");
  std::string after;
  const auto said = read_head(upstream.get(), after);
  if (!said || !(said->starts_with("HTTP/1.") && said->size() > 12 && (*said)[9] == '2'))
    return answer(client.get(), 502, "Bad Gateway", "the proxy " + through->host + " refused " + target);
  if (!send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n" + after)) return;
  pump(std::move(client), std::move(upstream), std::move(early));
}

// A listening socket and the thread that takes its connections, each handed to `serve` on a
// thread of its own.
class Listener {
 public:
  using Serve = std::function<void(Socket)>;

  Listener(Socket socket, Serve serve) : socket_(std::move(socket)), serve_(std::move(serve)) {}
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::expected<void, std::string> start() {
    auto started = start_guarded_thread("a sandbox relay's listener", [this] { take(); });
    if (!started) return std::unexpected(started.error());
    thread_ = std::move(*started);
    return {};
  }

 private:
  void take() {
    while (!stop_) {
      if (!wait_for(socket_.get(), POLLIN, kStopLookMs)) continue;
      Socket client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto held = std::make_shared<Socket>(std::move(client));
      // Past the cap the connection is closed: its client sees it end.
      (void)host_detail::start_counted_relay(running_, kRelaysPerListener, [serve = serve_, held] { serve(std::move(*held)); });
    }
  }

  Socket socket_;
  Serve serve_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
};

class PosixForwarder final : public SandboxForwarder {
 public:
  PosixForwarder(Socket folder, ForwarderSettings settings)
      : folder_(std::move(folder)), settings_(std::make_shared<const ForwarderSettings>(std::move(settings))) {}
  ~PosixForwarder() override {
    listeners_.clear();
    for (const std::string& name : made_) ::unlinkat(folder_.get(), name.c_str(), 0);
  }

  // Makes the socket `name` anew: bound under a name of its own, listening, then renamed into
  // place, so that it is there only once it takes connections.
  std::expected<void, std::string> listen_at(std::string_view name, Listener::Serve serve) {
    const std::string entry(name);
    struct stat there {};
    if (::fstatat(folder_.get(), entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISSOCK(there.st_mode)) return std::unexpected(entry + " is there already and is no socket");
      ::unlinkat(folder_.get(), entry.c_str(), 0);
    }
    const std::string part = "." + entry + "." + std::to_string(::getpid());
    ::unlinkat(folder_.get(), part.c_str(), 0);
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(system_words(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + part;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 64) != 0) {
      const int error = errno;
      ::unlinkat(folder_.get(), part.c_str(), 0);
      return std::unexpected(entry + ": " + system_words(error));
    }
    auto listener = std::make_unique<Listener>(std::move(socket), std::move(serve));
    if (auto started = listener->start(); !started) return started;
    if (::renameat(folder_.get(), part.c_str(), folder_.get(), entry.c_str()) != 0) {
      ::unlinkat(folder_.get(), part.c_str(), 0);
      return std::unexpected(entry + ": " + system_words(errno));
    }
    made_.push_back(entry);
    listeners_.push_back(std::move(listener));
    return {};
  }

  std::shared_ptr<const ForwarderSettings> settings() const { return settings_; }

 private:
  Socket folder_;
  std::shared_ptr<const ForwarderSettings> settings_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::string> made_;
};

class PosixRelays final : public SandboxRelays {
 public:
  std::vector<std::unique_ptr<Listener>> listeners;
};

}  // namespace

std::expected<std::unique_ptr<SandboxForwarder>, std::string> open_sandbox_forwarder(const std::filesystem::path& folder,
                                                                                     const ForwarderSettings& settings) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(folder.string() + ": " + system_words(errno));
  Socket held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid()) return std::unexpected(folder.string() + ": " + system_words(errno));
  struct stat info {};
  if (::fstat(held.get(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
    return std::unexpected(folder.string() + " is not a folder of this user's alone");
  auto forwarder = std::make_unique<PosixForwarder>(std::move(held), settings);
  const std::uint16_t gateway = settings.gateway_port;
  const auto shared = forwarder->settings();
  const auto failed = [&](const std::string& why) { return std::unexpected(folder.string() + "/" + why); };
  if (auto made = forwarder->listen_at(kGatewaySocketName, [gateway](Socket client) {
        Socket reached = connect_loopback(gateway);
        if (reached.valid()) pump(std::move(client), std::move(reached));
      });
      !made)
    return failed(made.error());
  if (auto made = forwarder->listen_at(kProxySocketName, [shared](Socket client) { serve_proxy_client(std::move(client), *shared); });
      !made)
    return failed(made.error());
  return forwarder;
}

std::expected<std::unique_ptr<SandboxRelays>, std::string> open_sandbox_relays(const std::vector<RelayListen>& relays) {
  auto opened = std::make_unique<PosixRelays>();
  for (const RelayListen& relay : relays) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return std::unexpected(system_words(errno));
    const int yes = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(relay.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(socket.get(), 64) != 0)
      return std::unexpected("127.0.0.1:" + std::to_string(relay.port) + ": " + system_words(errno));
    auto listener = std::make_unique<Listener>(std::move(socket), [path = relay.socket](Socket client) {
      Socket outside = connect_unix(path);
      if (outside.valid()) pump(std::move(client), std::move(outside));
    });
    if (auto started = listener->start(); !started) return std::unexpected(started.error());
    opened->listeners.push_back(std::move(listener));
  }
  return opened;
}

}  // namespace tavrel
