#pragma once
// How reports leave: one POST per envelope to the portal's error tunnel, from a thread of its
// own with a bounded queue, so that a command never waits for the network.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cli/src/services/errors/envelope.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// How many envelopes may wait for the transport's thread; more are dropped at once.
inline constexpr std::size_t kErrorQueueCapacity = 16;

/// Envelopes taken but not yet posted or dropped; waiters wake on every change.
struct PendingReports {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t count = 0;
};

/// Adds `amount` to the count (saturating at 0 and at the maximum) and wakes every waiter.
void adjust_pending_reports(PendingReports& pending, std::int64_t amount);

/// Waits until the count is 0 (true) or `limit` has passed (false).
bool wait_for_pending_reports(PendingReports& pending, std::chrono::milliseconds limit);

/// The tunnel's client: system roots plus `pem`, no default headers, "tavrel/<version>", 5 s.
/// Fails with exit code 1 and "CA certificates: ", "TLS setup: " or "HTTP client: " and the cause.
std::expected<std::shared_ptr<HttpClient>, CommandError> build_tunnel_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem);

/// POSTs one relayed envelope (content-type "application/x-sentry-envelope"). Success on a
/// status from 200 to 299 (the body is not read); else the client's error text, or "the tunnel
/// answered <status> <reason>". No retry.
std::expected<void, std::string> send_error_envelope(HttpClient& client, std::string_view url,
                                                     std::string_view bytes);

/// Starts the transport's thread with its body; throws std::system_error when no thread can be had.
using ErrorThreadStarter = std::function<std::jthread(std::function<void()>)>;

/// The transport of the program's own reports. Its one thread "tavrel-error-reports" starts
/// with it, after the pinned authority is read; it builds the tunnel client and posts envelopes
/// one at a time, in queue order.
class ErrorTransport {
 public:
  /// `read_ca` is called once, here, for the pinned authority. `start` starts the thread (the
  /// guarded starter's when empty); when it fails the transport has no thread, and every
  /// envelope is dropped at once.
  ErrorTransport(std::string tunnel, std::string dsn,
                 std::function<std::optional<std::string>()> read_ca, HttpClientFactory& factory,
                 ErrorThreadStarter start = {});
  /// Closes the queue without waiting (see `shutdown`).
  ~ErrorTransport();
  ErrorTransport(const ErrorTransport&) = delete;
  ErrorTransport& operator=(const ErrorTransport&) = delete;

  /// Relays the envelope with the transport's DSN (no scrubbing: the client did that) and
  /// offers it to the queue without waiting; dropped when the queue is full or closed, or the
  /// thread has gone (it could not be started or has ended), so that a flush does not wait for it.
  void queue_error_envelope(const Envelope& envelope);
  /// Offers already relayed bytes (as `queue_error_envelope` does after relaying).
  void queue_relayed(std::string bytes);
  /// Waits until nothing is pending or `limit` has passed; true when nothing is pending.
  bool flush(std::chrono::milliseconds limit);
  /// Flushes up to `limit`, closes the queue and lets the thread end. True when the thread has
  /// ended (joined); false when a post was still in flight and the thread was left to finish
  /// on its own: the process must then end without running static destructors (std::_Exit).
  bool shutdown(std::chrono::milliseconds limit);
  /// Envelopes pending now.
  std::uint64_t pending() const;

 /// The queue, the count and the thread's settings, shared with the thread.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel
