#pragma once
// The HTTP client seam: requests and answers as plain values, a small interface that the real
// client (libcurl, loaded on first use) and test fakes implement.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/base/http/credential.hpp"

namespace tavrel {

/// One header line: name and value, both without line breaks.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

/// The value of the first header named `name` (ASCII case ignored), or none.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

/// Every answer body is capped; portal answers are small JSON documents.
inline constexpr std::size_t kDefaultMaxBodyBytes = 32u * 1024u * 1024u;

/// Fills `buffer` with up to `size` bytes of a body that is read while it is sent; 0 ends the
/// body, an error text stops the transfer (which then fails as a transport failure).
using BodySource = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t size)>;

/// One request. `timeout` is the request's own time-out: it replaces the client's (longer or
/// shorter). `time_left` is the caller's remaining deadline: it shortens whichever time-out
/// holds, never lengthens it. `max_body_bytes` replaces the client's cap for this request.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> time_left;
  std::optional<std::size_t> max_body_bytes;
  std::optional<std::chrono::milliseconds> timeout;
  /// A body of `body_length` bytes handed over piece by piece as it is sent (files too large to
  /// hold), in place of `body`; sent with that length.
  std::shared_ptr<BodySource> body_source;
  std::uint64_t body_length = 0;
  /// When set and true, the transfer stops at its next chance (also while the peer is silent).
  std::shared_ptr<const std::atomic<bool>> cancel;
  /// A body sent without a content-type of the request's own goes without one, never under the
  /// transport's form type (a relay passing on what it was given).
  bool no_implicit_content_type = false;
  /// A change the peer may take twice without harm (an export its senders send again anyway):
  /// it may go on a kept connection, over which the transport sends it again by itself when the
  /// connection dies before the answer. Every other change goes on a connection of its own.
  bool may_repeat = false;
  /// A secret for the address the request was made for (`attach_credential`): the client writes
  /// its header, or the whole body, only while `url` is still that address, over TLS only from a
  /// client that checks the peer's certificate, and in clear only over a connection to this
  /// computer's loopback; it refuses the request unsent otherwise.
  std::optional<BoundCredential> credential;
};

/// Status line and headers of an answer.
struct HttpResponseHead {
  std::uint16_t status = 0;
  HttpHeaders headers;
};

/// A whole answer. When the status arrived but the body could not be read whole (cut
/// connection, time-out, larger than the cap), `body` is empty and `body_error` says why.
struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> body_error;
};

/// No answer arrived (bad URL, name resolution, connection, TLS, time-out): the client's text
/// and its chain of causes, first to last.
struct TransportError {
  std::string message;
  std::vector<std::string> causes;
  /// The program itself cannot send (its HTTP module is missing or not its own): nothing the
  /// network or the address could mend.
  bool program_fault = false;
  /// The peer closed the connection before the body reached the length its answer announced.
  bool cut_short = false;
  /// The message followed by ": cause" for each cause.
  std::string text() const;
};

/// Why a client could not be made; shown as its label ("CA certificates: ", "TLS setup: ",
/// "HTTP client: ") followed by the cause.
struct ClientBuildError {
  enum class Kind { kCaCertificates, kTlsSetup, kHttpClient };
  Kind kind = Kind::kHttpClient;
  std::string cause;
  std::string text() const;
};

/// How the server's certificate is trusted: the system's roots plus extra ones (DER), exactly
/// one pinned end-entity certificate (DER, no authority needed), or no check at all.
struct ExtraRoots {
  std::vector<std::string> der;
};
struct PinnedLeaf {
  std::string der;
};
struct Unpinned {};
using TrustMode = std::variant<ExtraRoots, PinnedLeaf, Unpinned>;

/// A certificate the client presents when the server asks for one: its chain (leaf first) and
/// its private key (PKCS#1, PKCS#8 or SEC1), each a PEM text. The factory reads both when it
/// makes the client; an unreadable chain or a text without a private key fails the build.
struct ClientIdentity {
  std::string chain_pem;
  std::string key_pem;
  /// What the factory read of the texts for the TLS layer (the chain's DER certificates, the
  /// key's DER bytes); callers leave them empty.
  std::vector<std::string> chain_der;
  std::string key_der;
};

/// Settings of one client value, shared by the requests of one command.
struct HttpClientSettings {
  std::string user_agent;
  /// Time-out of a whole request; none for streams that may stay open.
  std::optional<std::chrono::milliseconds> timeout;
  /// Time-out of making the connection (name lookup, TCP and TLS handshakes), within the
  /// request's own; none leaves the transport's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  /// Headers sent with every request (before the request's own).
  HttpHeaders default_headers;
  TrustMode trust = ExtraRoots{};
  /// The client's own certificate; none presents no certificate.
  std::optional<ClientIdentity> identity;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  /// Bytes taken from the connection at a time, the most one piece of a streamed body holds; 0
  /// keeps the transport's own (16 KiB).
  std::size_t receive_buffer_bytes = 0;
  /// Redirects followed, to https addresses only; 0 follows none. An Authorization credential
  /// never goes to another host; a request with any other credential (a body, another header)
  /// follows none and gets the redirect itself as its answer.
  int max_redirects = 0;
  /// A transfer slower than this many bytes a second for `low_speed_time` ends as a time-out;
  /// 0 sets no such limit.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  /// The system's roots from another file or folder, as the default trust store's own
  /// SSL_CERT_FILE and SSL_CERT_DIR name them (`system_trust_from_env`).
  std::optional<std::string> system_ca_file;
  std::optional<std::string> system_ca_dir;
  /// Connections for a host and port made to another address and port instead, as
  /// "host:port:address:port" each; the request still names (and verifies) the host.
  std::vector<std::string> connect_to;
};

/// An HTTP client. Requests may be sent from several threads at once; they share the client's
/// connections.
class HttpClient {
 public:
  /// Called once with the status and headers; returning false stops the transfer.
  using HeadSink = std::function<bool(const HttpResponseHead&)>;
  /// Called with each piece of the body as it arrives; returning false stops the transfer.
  using ChunkSink = std::function<bool(std::string_view)>;

  virtual ~HttpClient() = default;
  /// Sends the request and reads the whole answer (up to the cap).
  virtual std::expected<HttpResponse, TransportError> send(const HttpRequest& request) = 0;
  /// Sends the request and hands the body over piece by piece; no cap unless the request sets
  /// one. A transfer stopped by a sink is a success; the result is the answer's head.
  virtual std::expected<HttpResponseHead, TransportError> stream(const HttpRequest& request,
                                                                 const HeadSink& on_head,
                                                                 const ChunkSink& on_chunk) = 0;
};

/// Makes clients from settings (the real one, or a fake in tests).
class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  /// A client with these settings, or why it cannot be made.
  virtual std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(
      const HttpClientSettings& settings) = 0;
};

}  // namespace tavrel
