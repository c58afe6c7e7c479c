/*
 * Talks to a server under test over loopback sockets, and also plays a small server of its own.
 * One client class does the socket work, and the one-shot exchange, the load run and the held
 * peers are built on it. Client failures come back as short or empty answers and a status of 0,
 * not as exceptions, so a load run can record them like other results. The two background helpers
 * share a mutex-guarded state with their threads, and their destructors signal and join those
 * threads before that state is freed.
 */
#include "testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavrel::testing {

// The receive timeout makes a stalled recv fail after 30 s, which both read loops take as the end
// of the answer. When no socket could be made fd_ is negative, the && skips connect, and
// connected_ is false.
RawHttpClient::RawHttpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel may take only part of the bytes, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the test
// program.
void RawHttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawHttpClient::end_sending() { ::shutdown(fd_, SHUT_WR); }

// Parses before it reads, so an answer already waiting in ahead_ is returned without touching the
// socket. After each recv the head is searched again, until the blank line and the whole body are
// there.
std::string RawHttpClient::read_answer() {
  std::string& got = ahead_;
  char buffer[8192];
  for (;;) {
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      std::size_t length = 0;
      std::string head = got.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The head is lower-cased because header names ignore case. The 17 skipped characters are
      // the line break and "content-length:"; atoll passes over the space after them. A head of 60
      // bytes with a length of 2 makes an answer of 60 + 4 + 2 = 66 bytes.
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = static_cast<std::size_t>(std::atoll(head.c_str() + at + 17));
      if (got.size() >= end + 4 + length) {
        std::string answer = got.substr(0, end + 4 + length);
        got.erase(0, answer.size());
        return answer;
      }
    }
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    // On close, error or timeout the partial answer is handed over and ahead_ is left empty, so a
    // later read does not see those bytes again.
    if (n <= 0) return std::exchange(got, std::string());
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string RawHttpClient::read_all() {
  // Bytes that read_answer received beyond its own answer come first, since the socket will not
  // deliver them again.
  std::string out = std::exchange(ahead_, std::string());
  char buffer[8192];
  for (;;) {
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 are read as 200. An
// empty answer, or a line with fewer than three characters after the space, gives 0.
int status_of(const std::string& answer) {
  std::string line = status_line(answer);
  auto space = line.find(' ');
  if (space == std::string::npos || line.size() < space + 4) return 0;
  return std::atoi(line.substr(space + 1, 3).c_str());
}

std::string body_of(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Content-Length is not looked at, so a server that keeps the connection open holds this call
// until the read timeout. Without a connection the answer is empty, which status_of turns into 0.
std::string raw_exchange(std::uint16_t port, std::string_view request) {
  RawHttpClient client(port);
  if (!client.connected()) return {};
  client.send(request);
  return client.read_all();
}

double LoadResult::per_second() const {
  auto seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(statuses.size()) / seconds : 0.0;
}

// Sorts a copy, so that times and statuses still match by index. With 200 times it picks index
// 198, the second largest.
std::chrono::microseconds LoadResult::p99() const {
  if (times.empty()) return {};
  auto sorted = times;
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
}

LoadResult run_load(std::uint16_t port, std::string_view request, std::size_t clients, std::size_t per_client) {
  // One slot per client, sized before the threads start: each thread appends to its own slot, so
  // no lock is needed.
  std::vector<std::vector<std::pair<int, std::chrono::microseconds>>> seen(clients);
  auto start = std::chrono::steady_clock::now();
  {
    // The jthreads join at the end of this inner block. The elapsed time and the merge below
    // therefore see finished work, and the references the threads captured stay valid.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        for (std::size_t n = 0; n < per_client; ++n) {
          auto begun = std::chrono::steady_clock::now();
          int status = status_of(raw_exchange(port, request));
          seen[i].push_back({status, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun)});
        }
      });
    }
  }
  LoadResult result;
  result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  for (const auto& one : seen)
    for (const auto& [status, time] : one) {
      result.statuses.push_back(status);
      result.times.push_back(time);
    }
  return result;
}

struct HoldingPeers::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t rounds = 0;
  bool stopping = false;
  std::jthread thread;
};

HoldingPeers::HoldingPeers(std::uint16_t port, std::string request, std::size_t peers, std::chrono::milliseconds interval)
    : state_(std::make_unique<State>()) {
  // The thread works on a plain pointer to the state, which is sound because the destructor joins
  // it first. The connections live in this lambda, so they close when it returns.
  state_->thread = std::jthread([state = state_.get(), port, request = std::move(request), peers, interval] {
    // The server closes its side long before a round is this old; the descriptors go then.
    constexpr std::size_t kRoundsKept = 8;
    std::deque<std::vector<std::unique_ptr<RawHttpClient>>> held;
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      // Connecting and sending happen without the lock, so wait_rounds and the destructor are not
      // held up by the network.
      lock.unlock();
      std::vector<std::unique_ptr<RawHttpClient>> round;
      for (std::size_t i = 0; i < peers; ++i) {
        round.push_back(std::make_unique<RawHttpClient>(port));
        round.back()->send(request);
      }
      held.push_back(std::move(round));
      if (held.size() > kRoundsKept) held.pop_front();
      lock.lock();
      ++state->rounds;
      state->changed.notify_all();
      // Sleeps for the interval but wakes at once when stopping is set; the predicate keeps other
      // wake-ups from starting a round early.
      state->changed.wait_for(lock, interval, [state] { return state->stopping; });
    }
  });
}

HoldingPeers::~HoldingPeers() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between its check and its
    // sleep.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->thread.join();
}

void HoldingPeers::wait_rounds(std::size_t rounds) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->rounds >= rounds; });
}

struct HangUpPeer::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  // Guards requests, open and connections. The stopping flag is atomic because the acceptor reads
  // it without this lock.
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<int> open;
  std::vector<std::thread> connections;
  std::thread acceptor;

  // Reads requests off one connection until the peer hangs up or the client closes.
  void serve(int client) {
    std::string got;
    char buffer[8192];
    for (;;) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) {
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      std::string head = got.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = static_cast<std::size_t>(std::atoll(head.c_str() + at + 17));
      if (got.size() < end + 4 + length) {
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = got.substr(0, got.find("\r\n"));
      got.erase(0, end + 4 + length);
      {
        // The line is recorded before the answer goes out, so a test that has its answer already
        // finds the request in requests().
        std::lock_guard lock(mutex);
        requests.push_back(line);
      }
      if (!line.starts_with("GET ")) break;
      const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
    }
    ::shutdown(client, SHUT_RDWR);
  }
};

HangUpPeer::HangUpPeer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address has port 0, so bind lets the system choose one and getsockname reads back which.
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener, 16) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("hang-up peer: cannot listen");
  s.port = ntohs(address.sin_port);
  s.acceptor = std::thread([&s] {
    for (;;) {
      const int client = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || s.stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      std::lock_guard lock(s.mutex);
      s.open.push_back(client);
      s.connections.emplace_back([&s, client] { s.serve(client); });
    }
  });
}

HangUpPeer::~HangUpPeer() {
  State& s = *state_;
  s.stopping = true;
  ::shutdown(s.listener, SHUT_RDWR);
  s.acceptor.join();
  {
    std::lock_guard lock(s.mutex);
    for (int client : s.open) ::shutdown(client, SHUT_RDWR);
  }
  // The acceptor is joined by now, so no thread can be added. The joins run without the mutex
  // because serve takes it, and the descriptors are closed last, when no thread uses them any
  // more.
  for (std::thread& connection : s.connections) connection.join();
  for (int client : s.open) ::close(client);
  ::close(s.listener);
}

std::string HangUpPeer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> HangUpPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace tavrel::testing
