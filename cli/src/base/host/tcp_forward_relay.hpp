#pragma once
// The relay both forms of the forward share: one direction of a connection (`Direction`), and the
// loop over the readiness of the sockets that moved that relays every connection of a listener on
// one thread (`ReadyLoop`; Windows' form, on event objects and a completion port). Both are
// written against a socket policy `S`, so the same code runs on Windows' sockets and, in the
// tests, on POSIX sockets and an edge-triggered epoll:
//
//   using Socket = ...;  static constexpr Socket kNone;  struct Waiter;  (see `ReadyLoop`)
//   static long send(Socket, const char*, std::size_t);   // bytes sent, or -1
//   static long recv(Socket, char*, std::size_t);         // bytes read, 0 at the end, or -1
//   static bool would_block();  static bool interrupted();  // of the last failure
//   static void shutdown_send(Socket);  static void close(Socket);
//   static Socket accept(Socket listener);                 // non-blocking, kNone when none
//   static Socket connect_loopback(std::uint16_t port, bool& connected);  // non-blocking start
//   static int pending_error(Socket);                      // SO_ERROR
//   static Socket open_wake();  static void wake(Socket);  static void drain(Socket);
//   struct Reserve { bool room_for(std::size_t needed, std::size_t held, Socket any_open); };  // descriptors left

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
/// What it knows of its sockets lasts until a call says otherwise: a socket said readable is read
/// until a read would block or meets the end, one that would not take more is written again only
/// once said writable, so that a loop told only of changes (an edge) loses none of them.
template <class S>
class Direction {
 public:
  using Socket = typename S::Socket;

  /// Its reading socket may hold more to read.
  void may_read() { readable_ = true; }
  /// Its writing socket may take more.
  void may_write() { write_blocked_ = false; }

  /// Moves what it can without waiting, after `readable` and `writable` (this turn's readiness)
  /// are taken in; false when a socket failed.
  bool step(Socket from, Socket to, bool readable, bool writable) {
    if (readable) may_read();
    if (writable) may_write();
    return step(from, to);
  }

  /// Moves what it can without waiting from what it knows; false when a socket failed.
  bool step(Socket from, Socket to) {
    for (int reads = 0;;) {
      if (held_ > 0 && !write_blocked_) {
        const long n = S::send(to, buffer_.get() + start_, held_);
        if (n > 0) {
          start_ += static_cast<std::size_t>(n);
          held_ -= static_cast<std::size_t>(n);  // a short write: the next send says whether it is full
        } else if (n < 0 && S::would_block()) {
          write_blocked_ = true;
        } else if (n >= 0 || !S::interrupted()) {
          return false;
        }
      }
      if (held_ == 0) start_ = 0;
      reading_paused_ = readable_ && !ended_ && held_ < kForwardBufferBytes && reads == kRelayReadsPerTurn;
      const bool can_read = readable_ && !ended_ && held_ < kForwardBufferBytes && reads < kRelayReadsPerTurn;
      if (can_read) {
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kForwardBufferBytes);
        if (start_ + held_ == kForwardBufferBytes) {
          std::memmove(buffer_.get(), buffer_.get() + start_, held_);
          start_ = 0;
        }
        const std::size_t room = kForwardBufferBytes - start_ - held_;
        const long n = S::recv(from, buffer_.get() + start_ + held_, room);
        ++reads;
        if (n > 0) {
          held_ += static_cast<std::size_t>(n);  // less than asked: its end may wait behind it, told of no more
        } else if (n == 0) {
          ended_ = true;
        } else if (S::would_block()) {
          readable_ = false;
        } else if (!S::interrupted()) {
          return false;
        }
      }
      if (ended_ && held_ == 0 && !shut_) {
        S::shutdown_send(to);  // the end passes on; the other direction may go on
        shut_ = true;
      }
      if (!can_read && !(held_ > 0 && !write_blocked_)) break;
    }
    if (held_ == 0) buffer_.reset();
    return true;
  }

  /// Whether its reading socket is worth watching: more may come and there is room for it.
  bool wants_read() const { return !ended_ && held_ < kForwardBufferBytes; }
  /// Whether it waits for its writing socket to take more.
  bool wants_write() const { return held_ > 0 && write_blocked_; }
  /// Whether it stopped reading for its share of the turn while more may wait: it goes on in the
  /// next turn without a word from the wait.
  bool wants_next_turn() const { return reading_paused_ && readable_ && wants_read(); }
  /// Done: its end reached and passed on.
  bool done() const { return shut_; }

 private:
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t held_ = 0;
  bool readable_ = false;
  bool reading_paused_ = false;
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
    static_cast<Loop*>(this)->before_listener_closes();
    S::close(listener_);
    listener_ = S::kNone;
    const std::lock_guard lock(mutex_);
    listener_closed_ = true;
    closed_.notify_all();
  }

  /// What a loop does with its listener while it is still open (takes it out of its wait).
  void before_listener_closes() {}

  Socket listener_ = S::kNone;
  Socket wake_ = S::kNone;
  std::atomic<bool> stopping_{false};

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  bool listener_closed_ = false;
};

/// What a wait says of a socket (`ReadyLoop`'s `S::Waiter`): it may be read (data or its end),
/// it may take more, its peer is gone, it failed.
inline constexpr unsigned kReadyRead = 1;
inline constexpr unsigned kReadyWrite = 2;
inline constexpr unsigned kReadyHangup = 4;
inline constexpr unsigned kReadyError = 8;

/// A listener and every relay of it on one thread, woken by the readiness of the sockets that
/// moved: a connection costs its sockets and no thread, none is turned away for want of one, and
/// the loop waits asleep while nothing moves. Each socket is handed to the wait once, when its
/// relay starts, and the wait tells only of the sockets whose state changed (an edge: a socket is
/// said readable again only once more comes), so a turn hands over and looks at only what moves:
/// a trickle through one connection costs the same beside thousands of idle ones. The policy's
/// waiter (Windows: an event object per socket, gathered by an I/O completion port):
///
///   struct Waiter {
///     bool usable() const;                                   // false when the system gave none
///     bool watch(Socket, void* key);                         // read and write, until unwatched
///     void unwatch(Socket);                                  // before the socket is closed
///     int wait(Ready* ready, int most, int timeout_ms);      // Ready{void* key; unsigned events}; -1
///     std::uint64_t handed() const;                          // sockets handed to the system's wait so far
///   };
template <class S>
class ReadyLoop : public LoopLife<S, ReadyLoop<S>> {
  using Life = LoopLife<S, ReadyLoop<S>>;
  using Life::close_listener;
  using Life::listener_;
  using Life::stopping_;
  using Life::wake_;

 public:
  using Socket = typename S::Socket;

  /// Takes `listener` (non-blocking, listening); none, with the listener closed, when the loop's
  /// own wait or wake-up socket cannot be made.
  static std::shared_ptr<ReadyLoop> open(Socket listener, std::uint16_t port) {
    auto loop = std::make_shared<ReadyLoop>(port);
    loop->listener_ = listener;
    if (!loop->waiter_.usable()) return nullptr;
    loop->wake_ = S::open_wake();
    if (loop->wake_ == S::kNone || !loop->waiter_.watch(loop->wake_, &loop->wake_tag_)) return nullptr;
    loop->wake_watched_ = true;
    if (!loop->waiter_.watch(listener, &loop->listener_tag_)) return nullptr;
    loop->listener_watched_ = true;
    return loop;
  }

  explicit ReadyLoop(std::uint16_t port) : port_(port) {}
  ReadyLoop(const ReadyLoop&) = delete;
  ReadyLoop& operator=(const ReadyLoop&) = delete;
  // Every socket leaves the wait while it is still open; the relays' close with them.
  ~ReadyLoop() {
    for (Relay& relay : relays_) unwatch(relay);
    if (wake_watched_) waiter_.unwatch(wake_);
    before_listener_closes();
  }

  /// How many times a turn has looked at a relay so far: the loop's work, which grows with the
  /// bytes it moves and the connections that change, never with the idle ones beside them.
  std::uint64_t relays_looked_at() const { return looked_at_.load(std::memory_order_relaxed); }
  /// How many sockets the loop has handed to the system's wait so far, and how many turns it
  /// took: what a turn hands over grows with what moves, never with the idle sockets beside it.
  std::uint64_t sockets_handed_to_wait() const { return handed_.load(std::memory_order_relaxed); }
  std::uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }

 private:
  friend Life;

  struct Relay;
  // What a socket of the wait is: the wake-up, the listener, or one end of a relay.
  struct Tag {
    enum class Kind { kWake, kListener, kClient, kUpstream };
    Kind kind;
    Relay* relay = nullptr;
  };

  // One relayed connection: the accepted client and its connection to the service.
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
    bool connect_said = false;  // the wait told of the connection's outcome
    bool failed = false;        // the wait told of a failed socket
    bool listed = false;        // among this turn's relays to serve
    bool dead = false;
    bool client_watched = false;
    bool upstream_watched = false;
    Direction<S> out;   // client to service
    Direction<S> back;  // service to client
    Tag client_tag{Tag::Kind::kClient, this};
    Tag upstream_tag{Tag::Kind::kUpstream, this};
    typename std::list<Relay>::iterator self;
  };

  void before_listener_closes() {
    if (!listener_watched_) return;
    waiter_.unwatch(listener_);
    listener_watched_ = false;
  }

  bool turn() {
    turns_.fetch_add(1, std::memory_order_relaxed);
    if (stopping_) {
      close_listener();
      if (relays_.empty()) return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (paused_until_ && now >= *paused_until_) {
      paused_until_.reset();
      accept_pending_ = true;  // what came meanwhile was told while the listener rested
    }
    // Asleep until something moves; a paused listener and a connection that is being made (some
    // Windows never report one that failed) are looked at again after a while, and what stopped
    // for its share of a turn goes on at once.
    int timeout = -1;
    if (paused_until_)
      timeout = static_cast<int>(std::max<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(*paused_until_ - now).count(), 0));
    if (!connecting_.empty()) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (!again_.empty() || accept_pending_) timeout = 0;
    typename S::Waiter::Ready ready[64];
    const std::uint64_t handed_before = waiter_.handed();
    const int n = waiter_.wait(ready, 64, timeout);
    if (n < 0) {
      if (!S::interrupted()) std::this_thread::sleep_for(kRelayAcceptPause);
      return true;
    }
    // The relays the wait told of, each once, then those that go on and those being connected.
    ready_.clear();
    for (int i = 0; i < n; ++i) {
      const Tag& tag = *static_cast<const Tag*>(ready[i].key);
      const unsigned events = ready[i].events;
      switch (tag.kind) {
        case Tag::Kind::kWake: S::drain(wake_); break;
        case Tag::Kind::kListener: accept_pending_ = true; break;
        case Tag::Kind::kClient:
        case Tag::Kind::kUpstream:
          take_in(*tag.relay, tag.kind == Tag::Kind::kClient, events);
          list(*tag.relay);
          break;
      }
    }
    for (Relay* relay : again_) list(*relay);
    for (Relay* relay : connecting_) list(*relay);
    again_.clear();
    for (Relay* relay : ready_) {
      looked_at_.fetch_add(1, std::memory_order_relaxed);
      relay->listed = false;
      if (relay->dead) continue;
      if (!serve(*relay)) end(*relay);
      else if (relay->out.wants_next_turn() || relay->back.wants_next_turn()) again_.push_back(relay);
    }
    std::erase_if(connecting_, [](const Relay* relay) { return relay->dead || !relay->connecting; });
    std::erase_if(again_, [](const Relay* relay) { return relay->dead; });
    graveyard_.clear();
    if (accept_pending_ && !paused_until_ && listener_ != S::kNone) accept_some();
    handed_.fetch_add(waiter_.handed() - handed_before, std::memory_order_relaxed);
    if (stopping_) {
      close_listener();
      return !relays_.empty();
    }
    return true;
  }

  void list(Relay& relay) {
    if (relay.listed) return;
    relay.listed = true;
    ready_.push_back(&relay);
  }

  // What the wait told of one of the relay's sockets, kept until a call says otherwise.
  static void take_in(Relay& relay, bool client_side, unsigned events) {
    if ((events & kReadyError) != 0) relay.failed = true;
    const bool readable = (events & (kReadyRead | kReadyHangup)) != 0;
    const bool writable = (events & (kReadyWrite | kReadyHangup)) != 0;
    Direction<S>& reading = client_side ? relay.out : relay.back;
    Direction<S>& writing = client_side ? relay.back : relay.out;
    if (readable) reading.may_read();
    if (writable) writing.may_write();
    if (!client_side && (events & (kReadyWrite | kReadyHangup | kReadyError)) != 0) relay.connect_said = true;
  }

  void unwatch(Relay& relay) {
    if (relay.client_watched) waiter_.unwatch(relay.client);
    if (relay.upstream_watched) waiter_.unwatch(relay.upstream);
    relay.client_watched = relay.upstream_watched = false;
  }

  // Both sockets leave the wait at once and close at the end of the turn: the turn's list may
  // still name the relay.
  void end(Relay& relay) {
    if (relay.dead) return;
    relay.dead = true;
    unwatch(relay);
    graveyard_.splice(graveyard_.end(), relays_, relay.self);
  }

  void pause_listener() {
    paused_until_ = std::chrono::steady_clock::now() + kRelayAcceptPause;
    accept_pending_ = false;
  }

  void accept_some() {
    accept_pending_ = false;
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
    accept_pending_ = true;  // its share of the turn taken: more may wait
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
    connecting_.reserve(connecting_.size() + 1);
    again_.reserve(relays_.size() + 1);
    ready_.reserve(relays_.size() + 1);
    Relay& relay = relays_.emplace_back(std::exchange(owned_client.s, S::kNone), std::exchange(upstream.s, S::kNone));
    relay.self = std::prev(relays_.end());
    relay.connecting = !connected;
    relay.client_watched = waiter_.watch(relay.client, &relay.client_tag);
    relay.upstream_watched = relay.client_watched && waiter_.watch(relay.upstream, &relay.upstream_tag);
    if (!relay.upstream_watched) {
      end(relay);
      return;
    }
    if (relay.connecting) connecting_.push_back(&relay);
  }

  // False when the relay ends.
  bool serve(Relay& relay) {
    if (relay.failed) return false;
    if (relay.connecting) {
      if (S::pending_error(relay.upstream) != 0) return false;
      if (!relay.connect_said) return true;  // still being made
      relay.connecting = false;
    }
    // A relay that cannot get memory for its buffer ends there, and only it.
    try {
      if (!relay.out.step(relay.client, relay.upstream) || !relay.back.step(relay.upstream, relay.client)) return false;
    } catch (const std::exception&) {
      return false;
    }
    return !(relay.out.done() && relay.back.done());
  }

  std::uint16_t port_;
  // Declared first, so that it outlives the relays whose sockets it was handed.
  typename S::Waiter waiter_;
  Tag wake_tag_{Tag::Kind::kWake};
  Tag listener_tag_{Tag::Kind::kListener};
  bool wake_watched_ = false;
  bool listener_watched_ = false;
  bool accept_pending_ = false;
  std::list<Relay> relays_;
  std::list<Relay> graveyard_;
  std::vector<Relay*> connecting_;
  std::vector<Relay*> again_;
  std::vector<Relay*> ready_;
  std::optional<std::chrono::steady_clock::time_point> paused_until_;
  typename S::Reserve reserve_;
  std::atomic<std::uint64_t> looked_at_{0};
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<std::uint64_t> turns_{0};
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
