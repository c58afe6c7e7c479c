#include "cli/src/services/errors/transport.hpp"

#include <pthread.h>

#include <deque>
#include <limits>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/http_status.hpp"

namespace tavrel {

struct ErrorTransport::State {
  std::string tunnel;
  std::string dsn;
  std::optional<std::string> pem;  // the pinned authority, read when the thread starts
  HttpClientFactory& factory;
  PendingReports pending;

  std::mutex mutex;  // guards what follows
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool closed = false;
  std::optional<std::jthread> thread;
  bool thread_done = false;  // also set when the thread could not be started

  State(std::string t, std::string d, std::optional<std::string> ca, HttpClientFactory& f)
      : tunnel(std::move(t)), dsn(std::move(d)), pem(std::move(ca)), factory(f) {}
};

namespace {

// The body of the thread "tavrel-error-reports"; holds its own reference to the state so that
// it may outlive the transport when it is left to finish a post.
void error_transport_loop(std::shared_ptr<ErrorTransport::State> state) {
  pthread_setname_np(pthread_self(), "tavrel-error-re");  // 15 bytes is the kernel's limit
  std::shared_ptr<HttpClient> client;
  try {
    auto built = build_tunnel_client(state->factory, state->pem);
    if (built) client = std::move(*built);
  } catch (...) {
    // No client: every envelope is dropped below, as the count requires.
  }
  for (;;) {
    std::string bytes;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->closed || !state->queue.empty(); });
      if (state->queue.empty()) break;
      bytes = std::move(state->queue.front());
      state->queue.pop_front();
    }
    if (client) {
      try {
        (void)send_error_envelope(*client, state->tunnel, bytes);
      } catch (...) {
        // A failed post only loses this report.
      }
    }
    adjust_pending_reports(state->pending, -1);
  }
  std::lock_guard lock(state->mutex);
  state->thread_done = true;
}

}  // namespace

void adjust_pending_reports(PendingReports& pending, std::int64_t amount) {
  {
    std::lock_guard lock(pending.mutex);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (amount < 0) {
      auto down = static_cast<std::uint64_t>(-(amount + 1)) + 1;
      pending.count = pending.count > down ? pending.count - down : 0;
    } else {
      auto up = static_cast<std::uint64_t>(amount);
      pending.count = kMax - pending.count < up ? kMax : pending.count + up;
    }
  }
  pending.changed.notify_all();
}

bool wait_for_pending_reports(PendingReports& pending, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(pending.mutex);
  return pending.changed.wait_until(lock, deadline, [&] { return pending.count == 0; });
}

std::expected<std::shared_ptr<HttpClient>, CommandError> build_tunnel_client(
    HttpClientFactory& factory, std::optional<std::string_view> pem) {
  auto client = build_quick_http_client(factory, pem);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());
  return std::move(*client);
}

std::expected<void, std::string> send_error_envelope(HttpClient& client, std::string_view url,
                                                     std::string_view bytes) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.push_back({"content-type", "application/x-sentry-envelope"});
  request.body = std::string(bytes);
  // The tunnel's answer is not read; a small cap keeps a chatty one from costing anything.
  request.max_body_bytes = 64 * 1024;
  auto answer = client.send(request);
  if (!answer) return std::unexpected(answer.error().text());
  if (answer->status >= 200 && answer->status <= 299) return {};
  std::string text = "the tunnel answered " + std::to_string(answer->status);
  if (auto reason = http_reason_phrase(answer->status); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  return std::unexpected(std::move(text));
}

ErrorTransport::ErrorTransport(std::string tunnel, std::string dsn,
                               std::function<std::optional<std::string>()> read_ca,
                               HttpClientFactory& factory, ErrorThreadStarter start) {
  std::optional<std::string> pem;
  try {
    if (read_ca) pem = read_ca();
  } catch (...) {
    // An unreadable pin leaves the system's roots alone, as a missing one does.
  }
  state_ = std::make_shared<State>(std::move(tunnel), std::move(dsn), std::move(pem), factory);
  // The one thread, started now: a failure is no error of the run, only a queue no one reads.
  std::lock_guard lock(state_->mutex);
  try {
    std::function<void()> body = [state = state_] { error_transport_loop(state); };
    if (start) {
      state_->thread.emplace(start(std::move(body)));
    } else if (auto started = start_guarded_thread<std::jthread>("the error reports' sender", std::move(body))) {
      state_->thread.emplace(std::move(*started));
    } else {
      state_->thread_done = true;
    }
  } catch (const std::system_error&) {
    state_->thread_done = true;
  } catch (const std::bad_alloc&) {
    state_->thread_done = true;
  }
}

ErrorTransport::~ErrorTransport() {
  std::optional<std::jthread> thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    thread = std::move(state_->thread);
  }
  state_->ready.notify_all();
  // Never wait for a post here: the thread keeps its own reference to the state.
  if (thread && thread->joinable()) thread->detach();
}

void ErrorTransport::queue_error_envelope(const Envelope& envelope) {
  auto bytes = relay_error_envelope(envelope, state_->dsn, std::nullopt);
  if (bytes) queue_relayed(std::move(*bytes));
}

void ErrorTransport::queue_relayed(std::string bytes) {
  // Counted before it is offered, so a flush never returns while it may still be sent.
  adjust_pending_reports(state_->pending, 1);
  bool accepted = false;
  {
    std::lock_guard lock(state_->mutex);
    // No thread: nothing would ever take an envelope, so each is dropped at once.
    if (!state_->closed && !state_->thread_done && state_->queue.size() < kErrorQueueCapacity) {
      state_->queue.push_back(std::move(bytes));
      accepted = true;
    }
  }
  if (accepted) {
    state_->ready.notify_one();
  } else {
    adjust_pending_reports(state_->pending, -1);
  }
}

bool ErrorTransport::flush(std::chrono::milliseconds limit) {
  return wait_for_pending_reports(state_->pending, limit);
}

std::uint64_t ErrorTransport::pending() const {
  std::lock_guard lock(state_->pending.mutex);
  return state_->pending.count;
}

bool ErrorTransport::shutdown(std::chrono::milliseconds limit) {
  (void)flush(limit);
  std::optional<std::jthread> thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    thread = std::move(state_->thread);
  }
  state_->ready.notify_all();
  if (!thread || !thread->joinable()) return true;
  // Checked after closing, so that nothing can be accepted behind this look.
  if (pending() == 0) {
    // Nothing in flight: the thread sees the closed, empty queue and ends at once.
    thread->join();
    return true;
  }
  thread->detach();
  return false;
}

}  // namespace tavrel
