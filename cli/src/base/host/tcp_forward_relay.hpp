#pragma once
// The relay both forms of the forward share: one direction of a connection (`Direction`), and the
// loop over poll-style readiness that relays every connection of a listener on one thread
// (`PollLoop`; Windows' form, on WSAPoll). Both are written against a socket policy `S`, so the
// same code runs on Windows' sockets and, in the tests, on POSIX poll:
//
//   using Socket = ...;  static constexpr Socket kNone;  using PollEntry = ...;  (fd, events, revents)
//   static long send(Socket, const char*, std::size_t);   // bytes sent, or -1
//   static long recv(Socket, char*, std::size_t);         // bytes read, 0 at the end, or -1
//   static bool would_block();  static bool interrupted();  // of the last failure
//   static void shutdown_send(Socket);  static void close(Socket);
//   static int poll(PollEntry*, std::size_t, int timeout_ms);
//   static Socket accept(Socket listener);                 // non-blocking, kNone when none
//   static Socket connect_loopback(std::uint16_t port, bool& connected);  // non-blocking start
//   static int pending_error(Socket);                      // SO_ERROR
//   static Socket open_wake();  static void wake(Socket);  static void drain(Socket);
//   struct Reserve { bool room_for(std::size_t needed, std::size_t held, Socket any_open); };  // descriptors left

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/src/base/host/tcp_forward.hpp"

namespace tavrel::host_detail {

/// Reads of one direction in one turn: a stream that never runs dry must leave the other
/// connections their turn.
inline constexpr int kRelayReadsPerTurn = 4;
/// Connections accepted in one turn, and the pause of a listener that met no descriptor or memory.
inline constexpr int kRelayAcceptsPerTurn = 64;
inline constexpr auto kRelayAcceptPause = std::chrono::milliseconds(50);

/// One direction of a connection: bytes read from one socket wait here until the other takes
/// them. While they wait the reading stops, so a slow reader slows the writer through TCP itself.
/// The buffer is taken only while bytes wait in it, so an idle connection costs its sockets alone.
template <class S>
class Direction {
 public:
  using Socket = typename S::Socket;

  /// Moves what it can without waiting, reading `from` only where `readable` and writing a
  /// blocked `to` only where `writable`; false when a socket failed.
  bool step(Socket from, Socket to, bool readable, bool writable) {
    bool can_read = readable;
    bool can_write = writable || !write_blocked_;
    for (int reads = 0;;) {
      if (held_ > 0 && can_write) {
        const long n = S::send(to, buffer_.get() + start_, held_);
        if (n > 0) {
          start_ += static_cast<std::size_t>(n);
          held_ -= static_cast<std::size_t>(n);
          write_blocked_ = held_ > 0;  // a short write: the socket is full
        } else if (n < 0 && S::would_block()) {
          write_blocked_ = true;
        } else if (n >= 0 || !S::interrupted()) {
          return false;
        }
        can_write = !write_blocked_;
      }
      if (held_ == 0) start_ = 0;
      if (can_read && !ended_ && held_ < kForwardBufferBytes && reads < kRelayReadsPerTurn) {
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kForwardBufferBytes);
        if (start_ + held_ == kForwardBufferBytes) {
          std::memmove(buffer_.get(), buffer_.get() + start_, held_);
          start_ = 0;
        }
        const std::size_t room = kForwardBufferBytes - start_ - held_;
        const long n = S::recv(from, buffer_.get() + start_ + held_, room);
        ++reads;
        if (n > 0) {
          held_ += static_cast<std::size_t>(n);
          can_read = static_cast<std::size_t>(n) == room;  // less than asked: nothing more waits
          can_write = !write_blocked_;
        } else if (n == 0) {
          ended_ = true;
        } else if (S::would_block()) {
          can_read = false;
        } else if (!S::interrupted()) {
          return false;
        }
      } else {
        can_read = false;
      }
      if (ended_ && held_ == 0 && !shut_) {
        S::shutdown_send(to);  // the end passes on; the other direction may go on
        shut_ = true;
      }
      if (!can_read && !(held_ > 0 && can_write)) break;
    }
    if (held_ == 0) buffer_.reset();
    return true;
  }

  /// Whether its reading socket is worth watching: more may come and there is room for it.
  bool wants_read() const { return !ended_ && held_ < kForwardBufferBytes; }
  /// Whether it waits for its writing socket to take more.
  bool wants_write() const { return held_ > 0 && write_blocked_; }
  /// Done: its end reached and passed on.
  bool done() const { return shut_; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t held_ = 0;
  bool ended_ = false;
  bool shut_ = false;
  bool write_blocked_ = false;
};

/// What every loop of a forward shares: its listener and wake-up socket, its thread's run, and
/// the stop from another thread. `Loop` gives `turn()`: one wait and what it brought, false once
/// stopped with no relay left.
template <class S, class Loop>
class LoopLife {
 public:
  using Socket = typename S::Socket;

  LoopLife() = default;
  LoopLife(const LoopLife&) = delete;
  LoopLife& operator=(const LoopLife&) = delete;

  /// The loop's thread: turn after turn until stopped with no relay left. A failure out of one
  /// turn costs that turn alone.
  void run() {
    struct Closing {
      LoopLife& life;
      ~Closing() { life.close_listener(); }  // a stop never waits for a loop that is gone
    } closing{*this};
    for (;;) {
      try {
        if (!static_cast<Loop*>(this)->turn()) return;
      } catch (const std::exception&) {
      }
    }
  }

  /// Stops accepting, from another thread; returns once the listener is closed. The relays then
  /// open go on, and the loop ends with the last of them.
  void stop() {
    stopping_ = true;
    S::wake(wake_);
    std::unique_lock lock(mutex_);
    closed_.wait(lock, [this] { return listener_closed_; });
  }

 protected:
  // The loop's own relays are gone by now: the derived loop's members end first.
  ~LoopLife() {
    if (listener_ != S::kNone) S::close(listener_);
    if (wake_ != S::kNone) S::close(wake_);
  }

  void close_listener() {
    if (listener_ == S::kNone) return;
    S::close(listener_);
    listener_ = S::kNone;
    const std::lock_guard lock(mutex_);
    listener_closed_ = true;
    closed_.notify_all();
  }

  Socket listener_ = S::kNone;
  Socket wake_ = S::kNone;
  std::atomic<bool> stopping_{false};

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  bool listener_closed_ = false;
};

/// A listener and every relay of it on one thread, woken by poll-style readiness: a connection
/// costs its sockets and no thread, none is turned away for want of one, and the loop waits
/// asleep while nothing moves. The poll set is kept from turn to turn, each relay holding two
/// entries of it, and a turn looks only at the relays the poll found ready (and those whose
/// connection is being made): a trickle through one connection costs the same beside thousands of
/// idle ones.
template <class S>
class PollLoop : public LoopLife<S, PollLoop<S>> {
  using Life = LoopLife<S, PollLoop<S>>;
  using Life::close_listener;
  using Life::listener_;
  using Life::stopping_;
  using Life::wake_;

 public:
  using Socket = typename S::Socket;

  /// Takes `listener` (non-blocking, listening); none, with the listener closed, when the loop's
  /// own wake-up socket cannot be made.
  static std::shared_ptr<PollLoop> open(Socket listener, std::uint16_t port) {
    auto loop = std::make_shared<PollLoop>(port);
    loop->listener_ = listener;
    loop->wake_ = S::open_wake();
    if (loop->wake_ == S::kNone) return nullptr;
    loop->entries_[kWakeEntry] = entry(loop->wake_, POLLIN);
    loop->entries_[kListenerEntry] = entry(listener, POLLIN);
    return loop;
  }

  explicit PollLoop(std::uint16_t port) : port_(port), entries_(2), owners_(2, nullptr) {}

  /// How many times a turn has looked at a relay so far: the loop's work, which grows with the
  /// bytes it moves and the connections that change, never with the idle ones beside them.
  std::uint64_t relays_looked_at() const { return looked_at_.load(std::memory_order_relaxed); }

 private:
  friend Life;

  static constexpr std::size_t kWakeEntry = 0;
  static constexpr std::size_t kListenerEntry = 1;

  // One relayed connection: the accepted client and its connection to the service, and where
  // each of its sockets stands in the poll set.
  struct Relay {
    Relay(Socket c, Socket u) : client(c), upstream(u) {}
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() {
      S::close(client);
      S::close(upstream);
    }
    Socket client;
    Socket upstream;
    bool connecting = true;
    bool listed = false;  // among this turn's relays to serve
    bool dead = false;
    Direction<S> out;   // client to service
    Direction<S> back;  // service to client
    std::size_t client_entry = 0;
    std::size_t upstream_entry = 0;
    typename std::list<Relay>::iterator self;
  };

  // A socket the poll is to watch for `events`; none at all (an entry the poll skips) for no
  // events, so that a socket whose both ends are shut cannot wake the loop again and again.
  static typename S::PollEntry entry(Socket socket, short events) {
    typename S::PollEntry e{};
    e.fd = events == 0 ? S::kNone : socket;
    e.events = events;
    return e;
  }

  bool turn() {
    if (stopping_) {
      close_listener();
      entries_[kListenerEntry] = entry(S::kNone, 0);
      if (relays_.empty()) return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (paused_until_ && now >= *paused_until_) {
      paused_until_.reset();
      if (listener_ != S::kNone) entries_[kListenerEntry] = entry(listener_, POLLIN);
    }
    // Asleep until something is ready; a paused listener and a connection that is being made
    // (some Windows never report one that failed) are looked at again after a while.
    int timeout = -1;
    if (paused_until_)
      timeout = static_cast<int>(std::max<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(*paused_until_ - now).count(), 0));
    if (!connecting_.empty()) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    const int n = S::poll(entries_.data(), entries_.size(), timeout);
    if (n < 0) {
      if (!S::interrupted()) std::this_thread::sleep_for(kRelayAcceptPause);
      return true;
    }
    int left = n;
    if (entries_[kWakeEntry].revents != 0) {
      --left;
      if ((entries_[kWakeEntry].revents & POLLIN) != 0) S::drain(wake_);
    }
    const short at_listener = entries_[kListenerEntry].fd == S::kNone ? 0 : entries_[kListenerEntry].revents;
    if (at_listener != 0) --left;
    // The relays the poll found ready, each once, then those whose connection is being made.
    ready_.clear();
    for (std::size_t i = kListenerEntry + 1; left > 0 && i < entries_.size(); ++i) {
      if (entries_[i].revents == 0) continue;
      --left;
      list(*owners_[i]);
    }
    for (Relay* relay : connecting_) list(*relay);
    for (Relay* relay : ready_) {
      looked_at_.fetch_add(1, std::memory_order_relaxed);
      relay->listed = false;
      const short at_client = revents_of(relay->client_entry);
      const short at_upstream = revents_of(relay->upstream_entry);
      if (serve(*relay, at_client, at_upstream)) watch(*relay);
      else end(*relay);
    }
    std::erase_if(connecting_, [](const Relay* relay) { return relay->dead || !relay->connecting; });
    graveyard_.clear();
    if ((at_listener & (POLLIN | POLLERR | POLLHUP)) != 0) accept_some();
    if (stopping_) {
      close_listener();
      entries_[kListenerEntry] = entry(S::kNone, 0);
      return !relays_.empty();
    }
    return true;
  }

  void list(Relay& relay) {
    if (relay.listed) return;
    relay.listed = true;
    ready_.push_back(&relay);
  }

  short revents_of(std::size_t at) const { return entries_[at].fd == S::kNone ? 0 : entries_[at].revents; }

  // What each of the relay's sockets is watched for now.
  void watch(Relay& relay) {
    if (relay.connecting) {
      entries_[relay.client_entry] = entry(relay.client, 0);
      entries_[relay.upstream_entry] = entry(relay.upstream, POLLOUT);
      return;
    }
    const short at_client = (relay.out.wants_read() ? POLLIN : 0) | (relay.back.wants_write() ? POLLOUT : 0);
    const short at_upstream = (relay.back.wants_read() ? POLLIN : 0) | (relay.out.wants_write() ? POLLOUT : 0);
    entries_[relay.client_entry] = entry(relay.client, at_client);
    entries_[relay.upstream_entry] = entry(relay.upstream, at_upstream);
  }

  // Takes the entry out of the set: the last one moves into its place.
  void drop_entry(std::size_t at) {
    const std::size_t last = entries_.size() - 1;
    if (at != last) {
      entries_[at] = entries_[last];
      Relay* moved = owners_[last];
      owners_[at] = moved;
      (moved->client_entry == last ? moved->client_entry : moved->upstream_entry) = at;
    }
    entries_.pop_back();
    owners_.pop_back();
  }

  // Both sockets close at the end of the turn: the turn's list may still name the relay.
  void end(Relay& relay) {
    relay.dead = true;
    drop_entry(std::max(relay.client_entry, relay.upstream_entry));
    drop_entry(std::min(relay.client_entry, relay.upstream_entry));
    graveyard_.splice(graveyard_.end(), relays_, relay.self);
  }

  void pause_listener() {
    paused_until_ = std::chrono::steady_clock::now() + kRelayAcceptPause;
    entries_[kListenerEntry] = entry(S::kNone, 0);
  }

  void accept_some() {
    for (int i = 0; i < kRelayAcceptsPerTurn; ++i) {
      // A relay holds two descriptors; the process keeps its reserve for the rest of its work,
      // the client waiting in the backlog meanwhile.
      if (!reserve_.room_for(2, 2 + 2 * relays_.size(), listener_)) {
        pause_listener();
        return;
      }
      const Socket client = S::accept(listener_);
      if (client == S::kNone) {
        if (S::would_block()) return;
        if (S::interrupted()) continue;
        // Out of descriptors or memory: the connection waits in the backlog while others end.
        pause_listener();
        return;
      }
      // No memory for the relay: that client goes, the others stay served.
      try {
        start_relay(client);
      } catch (const std::exception&) {
      }
    }
  }

  void start_relay(Socket client) {
    struct Owned {
      Socket s;
      ~Owned() {
        if (s != S::kNone) S::close(s);
      }
    } owned_client{client};
    bool connected = false;
    Owned upstream{S::connect_loopback(port_, connected)};
    if (upstream.s == S::kNone) return;  // the service does not listen: the client is closed
    // Room first, so that nothing below can fail once the relay holds its sockets.
    entries_.reserve(entries_.size() + 2);
    owners_.reserve(owners_.size() + 2);
    if (!connected) connecting_.reserve(connecting_.size() + 1);
    ready_.reserve(relays_.size() + 1);
    Relay& relay = relays_.emplace_back(std::exchange(owned_client.s, S::kNone), std::exchange(upstream.s, S::kNone));
    relay.self = std::prev(relays_.end());
    relay.connecting = !connected;
    relay.client_entry = entries_.size();
    relay.upstream_entry = entries_.size() + 1;
    entries_.push_back({});
    entries_.push_back({});
    owners_.push_back(&relay);
    owners_.push_back(&relay);
    watch(relay);
    if (relay.connecting) connecting_.push_back(&relay);
  }

  // False when the relay ends.
  bool serve(Relay& relay, short at_client, short at_upstream) {
    if (relay.connecting) {
      const int error = S::pending_error(relay.upstream);
      if (error != 0 || (at_upstream & (POLLERR | POLLHUP)) != 0) return false;
      if ((at_upstream & POLLOUT) == 0) return true;  // still being made
      relay.connecting = false;
      return true;
    }
    if (((at_client | at_upstream) & (POLLERR | POLLNVAL)) != 0) return false;
    constexpr short kReadable = POLLIN | POLLHUP;
    constexpr short kWritable = POLLOUT | POLLHUP;
    // A relay that cannot get memory for its buffer ends there, and only it.
    try {
      if (!relay.out.step(relay.client, relay.upstream, (at_client & kReadable) != 0, (at_upstream & kWritable) != 0) ||
          !relay.back.step(relay.upstream, relay.client, (at_upstream & kReadable) != 0, (at_client & kWritable) != 0))
        return false;
    } catch (const std::exception&) {
      return false;
    }
    return !(relay.out.done() && relay.back.done());
  }

  std::uint16_t port_;
  std::list<Relay> relays_;
  std::list<Relay> graveyard_;
  // The poll set: the wake-up socket, the listener, then each relay's two sockets; `owners_`
  // names the relay of each entry.
  std::vector<typename S::PollEntry> entries_;
  std::vector<Relay*> owners_;
  std::vector<Relay*> connecting_;
  std::vector<Relay*> ready_;
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
  typename S::Reserve reserve_;
  std::atomic<std::uint64_t> looked_at_{0};
};

/// A forward served by a loop (a `LoopLife`) on a thread of its own; its destructor stops the
/// listener, and the relays then open go on with the loop until the last ends.
template <class Loop>
class LoopForward final : public TcpForward {
 public:
  LoopForward(std::shared_ptr<Loop> loop, std::string bound) : loop_(std::move(loop)), bound_(std::move(bound)) {
    // The loop's thread is let go of and ends with the last relay.
    serving_ = start_counted_relay(std::make_shared<std::atomic<int>>(0), 1, [loop = loop_] { loop->run(); });
  }
  ~LoopForward() override {
    if (serving_) loop_->stop();
  }
  std::string bound() const override { return bound_; }
  /// False when the system had no thread for the forward.
  bool serving() const { return serving_; }

 private:
  std::shared_ptr<Loop> loop_;
  std::string bound_;
  bool serving_ = false;
};

}  // namespace tavrel::host_detail
