#include "testing/loopback_server.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "testing/offline_guard.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {

// A named namespace, not an anonymous one: the server's state, declared in the header, holds it.
namespace loopback_detail {

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  RouteHandler handler;
};

}  // namespace loopback_detail

using loopback_detail::Route;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Fields the server library files among the headers although no client sent them.
bool is_library_header(std::string_view name) {
  for (std::string_view own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (name == own) return true;
  }
  return false;
}

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct LoopbackServer::State {
  // A test with a fake server reaches it, and nothing off this machine.
  State() { install_offline_guard(); }
  std::unique_ptr<httplib::Server> server;
  bool https = false;
  int port = 0;
  std::jthread thread;
  std::atomic<bool> thread_done{false};
  bool stopped = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived, or the server is stopping
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  std::vector<std::string> failures;

  // Waits `duration` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, duration, [this] { return stopping; });
  }

  void wait_until_stopping() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping; });
  }

  void add_route(Route route) {
    std::lock_guard lock(mutex);
    auto same = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
      return r.method == route.method && r.path == route.path && r.prefix == route.prefix;
    });
    if (same != routes.end()) {
      *same = std::move(route);
    } else {
      routes.push_back(std::move(route));
    }
  }

  // The exact route, else the longest matching prefix.
  RouteHandler find_route(const std::string& method, const std::string& path) const {
    const Route* best = nullptr;
    for (const Route& route : routes) {
      if (route.method != method) continue;
      if (!route.prefix) {
        if (route.path == path) return route.handler;
      } else if (path.starts_with(route.path) &&
                 (best == nullptr || route.path.size() > best->path.size())) {
        best = &route;
      }
    }
    return best != nullptr ? best->handler : RouteHandler{};
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    if (auto mark = req.target.find('?'); mark != std::string::npos) {
      recorded.query = req.target.substr(mark + 1);
    }
    for (const auto& [name, value] : req.headers) {
      if (!is_library_header(name)) recorded.headers.emplace(name, value);
    }
    recorded.body = req.body;

    RouteHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = find_route(req.method, req.path);
      recorded.matched = static_cast<bool>(handler);
      log.push_back(recorded);
      if (!handler) failures.push_back("unexpected request " + req.method + " " + req.target);
    }
    changed.notify_all();
    if (!handler) {
      res.status = 599;
      res.set_content("no route for " + req.method + " " + req.path + "\n", "text/plain");
      return;
    }

    Reply reply;
    try {
      reply = handler(recorded);
    } catch (const std::exception& e) {
      record_failure("handler for " + req.method + " " + req.target + " threw: " + e.what());
      res.status = 599;
      return;
    }
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      res.status = 599;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.chunks.empty() && !reply.hold_open) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    auto next = std::make_shared<std::size_t>(0);
    auto pieces = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider(
        pieces->content_type, [this, next, pieces](std::size_t, httplib::DataSink& sink) {
          if (*next < pieces->chunks.size() * std::max<std::size_t>(pieces->chunk_rounds, 1)) {
            if (*next > 0 && pieces->chunk_interval.count() > 0 &&
                !pause(pieces->chunk_interval)) {
              return false;
            }
            const std::string& piece = pieces->chunks[(*next)++ % pieces->chunks.size()];
            return sink.write(piece.data(), piece.size());
          }
          if (pieces->hold_open) {
            wait_until_stopping();
            return false;
          }
          if (pieces->cut) return false;
          sink.done();
          return true;
        });
  }

  void record_failure(std::string text) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(text));
  }

  std::string address = "127.0.0.1";
  int fixed_port = 0;

  void start() {
    if (!server->is_valid()) throw std::runtime_error("loopback server: invalid set-up");
    // Short keep-alive so that stopping is not held up by a client that keeps its connection.
    server->set_keep_alive_timeout(1);
    // As many requests on one connection as a real server takes (the library's own limit is 5):
    // a client making many calls in a row pays for one TLS handshake, not one every five calls.
    server->set_keep_alive_max_count(100);
    // Enough workers for a client that keeps 16 requests in flight, whatever the core count.
    server->new_task_queue = [] { return new httplib::ThreadPool(std::max(24u, unsigned{CPPHTTPLIB_THREAD_POOL_COUNT})); };
    // Answers go out at once: with Nagle on, a head and body written apart wait for the
    // client's delayed acknowledgement, about 40 ms a request.
    server->set_tcp_nodelay(true);
    httplib::Server::Handler handler = [this](const httplib::Request& req,
                                              httplib::Response& res) { serve(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    if (fixed_port > 0) {
      if (!server->bind_to_port(address, fixed_port))
        throw std::runtime_error("loopback server: cannot bind " + address + ":" + std::to_string(fixed_port));
      port = fixed_port;
    } else {
      port = server->bind_to_any_port(address);
    }
    if (port <= 0) throw std::runtime_error("loopback server: cannot bind " + address);
    thread = std::jthread([this] {
      server->listen_after_bind();
      thread_done = true;
    });
    // `stop` only reaches a server whose accept loop is running; wait for it so that a
    // quick stop can't leave the thread listening for ever.
    while (!server->is_running() && !thread_done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (thread_done) throw std::runtime_error("loopback server: cannot listen");
  }
};

LoopbackServer::LoopbackServer() : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::Server>();
  state_->start();
}

LoopbackServer::LoopbackServer(const std::string& address, int port) : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::Server>();
  state_->address = address;
  state_->fixed_port = port;
  state_->start();
}

LoopbackServer::LoopbackServer(const TestCa& ca) : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::SSLServer>(ca.leaf_path().c_str(),
                                                        ca.leaf_key_path().c_str());
  state_->https = true;
  state_->start();
}

LoopbackServer::LoopbackServer(const TestCa& ca, const std::string& address) : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::SSLServer>(ca.leaf_path().c_str(), ca.leaf_key_path().c_str());
  state_->https = true;
  state_->address = address;
  state_->start();
}

LoopbackServer::LoopbackServer(const TestCa& ca, const TestCa& client_authority) : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::SSLServer>(ca.leaf_path().c_str(), ca.leaf_key_path().c_str(),
                                                        client_authority.ca_path().c_str());
  state_->https = true;
  state_->start();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::on(std::string_view method, std::string_view path, Reply reply) {
  on(method, path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::on(std::string_view method, std::string_view path, RouteHandler handler) {
  state_->add_route({std::string(method), std::string(path), false, std::move(handler)});
}

void LoopbackServer::on_prefix(std::string_view method, std::string_view prefix, Reply reply) {
  on_prefix(method, prefix, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::on_prefix(std::string_view method, std::string_view prefix,
                               RouteHandler handler) {
  state_->add_route({std::string(method), std::string(prefix), true, std::move(handler)});
}

std::string LoopbackServer::url() const {
  return std::string(state_->https ? "https" : "http") + "://" + state_->address + ":" +
         std::to_string(state_->port);
}

int LoopbackServer::port() const { return state_->port; }

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

void LoopbackServer::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  std::vector<std::string> failures;
  {
    std::lock_guard lock(state_->mutex);
    failures.swap(state_->failures);
  }
  for (const std::string& failure : failures) {
    ADD_FAILURE() << "loopback server " << url() << ": " << failure;
  }
}

namespace {

// Where the pickers of every test process on this computer leave their claims: one file per
// port, locked for as long as the process that picked it lives. A fixed place, not TMPDIR, since
// tests run beside each other with folders of their own.
std::string port_claims_folder() { return "/tmp/tavrel-test-ports-" + std::to_string(::getuid()); }

// The folder, made when missing; refused when it is a link or another user's, since a claim
// there could then be faked or removed by someone else.
int open_port_claims_folder() {
  const std::string folder = port_claims_folder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + folder + ": " + std::strerror(errno));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + folder + " (a link or no folder): " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    throw std::runtime_error(folder + " is not this user's own private folder");
  }
  return fd;
}

// The claims this process holds: their descriptors stay open (and locked) until it exits. The
// files themselves stay too: one removed while another process opens it would let two claims
// lock two files of the same port.
struct PortClaims {
  std::mutex mutex;
  int folder = -1;
  std::vector<int> held;
};

PortClaims& port_claims() {
  static PortClaims claims;
  return claims;
}

bool port_binds(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);  // free on the wildcard means free on every address
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

}  // namespace

bool claim_tcp_port(int port) {
  if (port <= 0 || port > 65535) return false;
  PortClaims& claims = port_claims();
  std::lock_guard guard(claims.mutex);
  if (claims.folder < 0) claims.folder = open_port_claims_folder();
  const std::string name = std::to_string(port) + ".claim";
  const int fd = ::openat(claims.folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A lock is per open file, so a second claim of the same port in this process fails too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  if (!port_binds(port)) {
    ::close(fd);
    return false;
  }
  claims.held.push_back(fd);
  return true;
}

int free_tcp_port() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int first = 10000;
  if (low <= first + 1000) low = 60000;  // an unusual range: keep to the ports above the usual services
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> in_range(first, low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = in_range(pick);
    if (claim_tcp_port(port)) return port;
  }
  throw std::runtime_error("no free TCP port below the ephemeral range");
}

}  // namespace tavrel::testing
