#pragma once
// A loopback OCI registry over HTTPS for the blob client and the image pull: blobs served from
// files or memory with Range requests, Docker's 401 Bearer challenge with its token endpoint,
// and the misbehaviours a real server can show (ignoring Range, ending a body early, stalling,
// redirecting to another host or to plain http). It logs every request with its headers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {

class TestCa;

/// One request the registry received.
struct RegistryRequest {
  std::string method;
  std::string host;   ///< the Host header
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  ///< names in lower case
  /// The header `name` (lower case), or none.
  std::optional<std::string> header(const std::string& name) const;
};

/// What the registry does besides serving blobs.
struct RegistryBehaviour {
  /// Blob requests need "Authorization: Bearer <token>"; others get 401 with a challenge whose
  /// realm is this registry's /token.
  bool require_token = false;
  /// The Basic credentials the token endpoint wants ("user:secret"); any (or none) when empty.
  std::string token_login;
  /// The token endpoint's status when it refuses (wrong credentials).
  int token_refusal = 401;
  /// The token endpoint answers this body instead of a token.
  std::optional<std::string> token_body;
  /// Blob requests are refused with 401 even when they carry a token.
  bool reject_tokens = false;
  /// The realm redirects once (307) to the token endpoint on the other host name.
  bool redirect_token = false;
  /// The challenge sent with a 401 (replaces the built one when set).
  std::optional<std::string> challenge;
  /// Range headers are ignored: always 200 with the whole blob.
  bool ignore_range = false;
  /// The body stops (connection cut) after this many bytes of one answer.
  std::optional<std::uint64_t> cut_after;
  /// The body goes silent after this many bytes of one answer, until the registry stops.
  std::optional<std::uint64_t> stall_after;
  /// Blob requests are answered 307 to the same blob on the other host name ("localhost").
  bool redirect_blobs = false;
  /// Blob requests are answered 307 to a plain-http address.
  bool redirect_to_http = false;
  /// The answer's Content-Length says this many bytes whatever the blob's size; the body is the
  /// blob, then silence until the registry stops.
  std::optional<std::uint64_t> announced_length;
  /// After the whole blob the (chunked) body does not end: silence until the registry stops.
  bool hold_open_at_end = false;
  /// Chunks of the body are this large, `chunk_pause` apart.
  std::size_t chunk_bytes = 1u << 20;
  std::chrono::milliseconds chunk_pause{0};
};

class FakeRegistry {
 public:
  explicit FakeRegistry(const TestCa& ca, RegistryBehaviour behaviour = {});
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  /// Serves `bytes` as the blob `digest` ("sha256:...") of every repository.
  void add_blob(const std::string& digest, std::string bytes);
  /// Serves the file as the blob `digest` (read as it is sent).
  void add_blob_file(const std::string& digest, const std::filesystem::path& file);
  /// Changes the behaviour for later requests.
  void set_behaviour(const RegistryBehaviour& behaviour);

  /// "127.0.0.1:<port>", the registry host of image references.
  std::string host() const;
  int port() const;
  std::vector<RegistryRequest> requests() const;
  /// Body bytes sent so far over all answers.
  std::uint64_t bytes_sent() const;
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::testing
