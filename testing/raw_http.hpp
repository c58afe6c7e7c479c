#pragma once
// A raw HTTP client for server tests: bytes go out exactly as given (a lying length, a request
// cut short, an idle connection), and the answer is read to the server's close. Also a small
// load client: many connections at once, each one request, with every answer's status and
// time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

/// One connection to 127.0.0.1:`port`.
class RawHttpClient {
 public:
  /// Connects; `connected` says whether it did. Every read gives up after 30 s, a bound for a
  /// broken server rather than a timing of the test.
  explicit RawHttpClient(std::uint16_t port);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return connected_; }
  /// Sends all of `bytes` (as many as the peer takes).
  void send(std::string_view bytes);
  /// Ends the sending side: the server reads the end of the request.
  void end_sending();
  /// Everything the server sends until it closes the connection.
  std::string read_all();
  /// One answer on a connection the server keeps: its head and as many bytes of body as its
  /// Content-Length says (what came after them is kept for the next read); what arrived when the
  /// server closed first.
  std::string read_answer();

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string ahead_;
};

/// The status line of a raw answer ("HTTP/1.1 200 OK"), and its status number (0 when none).
std::string status_line(const std::string& answer);
int status_of(const std::string& answer);
/// The body of a raw answer (after the blank line).
std::string body_of(const std::string& answer);

/// Sends `request` on a connection of its own and reads the answer to the close.
std::string raw_exchange(std::uint16_t port, std::string_view request);

/// What a load run saw.
struct LoadResult {
  std::vector<int> statuses;
  std::vector<std::chrono::microseconds> times;
  std::chrono::microseconds elapsed{0};
  /// Requests a second over the whole run.
  double per_second() const;
  /// The time within which 99 of 100 requests were answered.
  std::chrono::microseconds p99() const;
};

/// `clients` threads, each sending `request` on a new connection `per_client` times in turn.
LoadResult run_load(std::uint16_t port, std::string_view request, std::size_t clients, std::size_t per_client);

/// Peers that hold what a server gives them: each sends `request` on a connection of its own,
/// never reads the answer and never closes, and sends it again on a new connection every
/// `interval`, until the peers are dropped (their connections close then).
class HoldingPeers {
 public:
  HoldingPeers(std::uint16_t port, std::string request, std::size_t peers, std::chrono::milliseconds interval);
  ~HoldingPeers();
  HoldingPeers(const HoldingPeers&) = delete;
  HoldingPeers& operator=(const HoldingPeers&) = delete;
  /// Returns once every peer has sent `rounds` times.
  void wait_rounds(std::size_t rounds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A plain HTTP peer on 127.0.0.1 that reads each request whole (its head and the body its
/// Content-Length gives) and keeps its request line. It answers a GET 200 with an empty JSON
/// object and keeps the connection for the next request; at any other method it closes the
/// connection unanswered: a peer that did the work and fell over before it could say so.
class HangUpPeer {
 public:
  /// Listens on an OS-chosen port until destruction.
  HangUpPeer();
  ~HangUpPeer();
  HangUpPeer(const HangUpPeer&) = delete;
  HangUpPeer& operator=(const HangUpPeer&) = delete;

  /// "http://127.0.0.1:<port>".
  std::string url() const;
  /// The request line of each request read so far, in order of arrival.
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
