/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which records
 * the request head and then either tunnels or refuses. The mutex guards the recorded heads, which
 * tests read while connections are running. Waits for incoming data use polls of 100 ms, so that a
 * thread notices the stop flag without needing traffic.
 */
#include "testing/proxy_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace tavrel::testing {

namespace {

// `send` may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Gives a connected socket the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies each side's bytes to the other until one closes; polls briefly so the proxy can stop.
void tunnel(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping.load()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // After a poll that timed out both sides have no events and are skipped. A hang-up counts as
      // readable, since `recv` then reports the end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

// Binding with port 0 lets the system choose, and `getsockname` tells which port it was. The
// thread starts last, when `port_` is final, so `url` needs no lock.
ProxyStandIn::ProxyStandIn() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("the proxy stand-in cannot listen");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client] { serve(client); });
    }
  });
}

ProxyStandIn::~ProxyStandIn() {
  // The order matters: once the acceptor is joined `connections_` can no longer grow, so it is
  // walked without the lock, and the listener is closed when nothing polls it.
  stopping_ = true;
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  ::close(listener_);
}

std::string ProxyStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ProxyStandIn::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void ProxyStandIn::serve(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd fd{client, POLLIN, 0};
    if (stopping_.load() || ::poll(&fd, 1, 100) < 0) break;
    if (!(fd.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  {
    // Recorded before any answer goes out, so a client that has its reply finds its head in
    // `heads`.
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  // "CONNECT 127.0.0.1:<port> HTTP/1.1": a tunnel to this computer's loopback only.
  constexpr std::string_view kConnect = "CONNECT 127.0.0.1:";
  if (std::string_view(head).starts_with(kConnect)) {
    const int port = std::atoi(head.c_str() + kConnect.size());
    const int target = port > 0 && port < 65536 ? connect_loopback(static_cast<std::uint16_t>(port)) : -1;
    if (target >= 0 && send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) tunnel(client, target, stopping_);
    if (target >= 0) ::close(target);
  } else {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  ::close(client);
}

}  // namespace tavrel::testing
