#pragma once
// The lab registry's blobs, fetched by the program itself: one transfer per call on a worker
// thread of its own, Docker's token authentication when the registry asks for it, and a reader
// that hands the bytes over as they arrive. Also the registry login folder that carries a
// short-lived robot to this client and to the outside registry tools.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

struct BlobChannel;

/// The blob's bytes as they arrive. Used by one thread at a time.
class BlobReader {
 public:
  BlobReader(std::shared_ptr<BlobChannel> channel, std::unique_ptr<std::thread> worker);
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  /// Up to `size` next bytes into `buffer`; 0 once the registry has ended the body. Fails with
  /// "the download broke: <error>" or "the download stopped before the blob's end".
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);
  /// Closes the stream, waits for the worker and tells whether the whole body arrived.
  bool finish();
  /// The bytes from the asked offset on that the registry's Content-Length announces; none when
  /// it gave none (a chunked body) or one that is no number.
  std::optional<std::uint64_t> announced_length() const;

 private:
  std::shared_ptr<BlobChannel> channel_;
  std::unique_ptr<std::thread> worker_;
  std::string chunk_;
  std::size_t index_ = 0;
  bool complete_ = false;
};

/// Where the disk download gets blobs from (the real registry, or a test's stand-in).
class RegistryBlobs {
 public:
  virtual ~RegistryBlobs() = default;
  /// The blob `digest` of `reference` ("<host>/<repository>") from byte `offset` on, with the
  /// registry login of `docker_config`'s `config.json` when it holds one for the host. Returns
  /// once the registry answered; the failure is one text.
  virtual std::expected<std::unique_ptr<BlobReader>, std::string> query_registry(
      std::string_view reference, std::string_view digest, std::uint64_t offset,
      const std::optional<std::string>& docker_config) = 0;
};

/// The registry over HTTPS: the system's roots only (as SSL_CERT_FILE and SSL_CERT_DIR of `env`
/// name them), up to 5 redirects to https addresses, no overall time-out, and a transfer that
/// stays below 1 KiB a second for `stall_limit` ends instead of hanging.
class HttpRegistryBlobs final : public RegistryBlobs {
 public:
  HttpRegistryBlobs(HttpClientFactory& factory, const Env& env,
                    std::chrono::seconds stall_limit = std::chrono::seconds(60));
  std::expected<std::unique_ptr<BlobReader>, std::string> query_registry(
      std::string_view reference, std::string_view digest, std::uint64_t offset,
      const std::optional<std::string>& docker_config) override;

 private:
  HttpClientFactory& factory_;
  HttpClientSettings settings_;
};

/// The parameters of a Bearer challenge in header order, or none when it is not one.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_bearer_challenge(std::string_view value);

/// The token of a token service's answer: its "token", else its "access_token" string; else
/// "the registry's token is not JSON: ..." or "the registry's token service gave no token".
std::expected<std::string, std::string> read_registry_token(std::string_view body);

/// A registry robot as the portal hands it out.
struct RegistryLogin {
  std::string registry;
  std::string username;
  std::string secret;
};

/// Where a container tool (docker, podman, oras, cosign) sends a login for `registry`
/// (host[:port]) itself: plain http for a host some of them take for local, and so speak in clear
/// to (localhost, the loopback range, [::1], the private ranges 10/8, 172.16/12 and 192.168/16),
/// https for any other; judged by the secrets rule. "<registry> is not a registry's host[:port]"
/// for anything else (a scheme, a path, a value starting with "-"), or the rule's refusal.
std::expected<SecretDestination, std::string> registry_destination(std::string_view registry);

/// {"auths":{"<registry>":{"auth":"<base64 of user:secret>"}}}, compact.
std::string registry_config_json(const RegistryLogin& login);
/// Makes `<parent>/.registry-login-<12 hex>` (owner only) holding only `config.json`; the path,
/// or the file system's failure text. The tools that read it send the robot on to its registry:
/// nothing is written for one `registry_destination` refuses (its refusal is the failure). Nothing half-written stays behind. The folder's lock file
/// beside it (`<folder>.lock`) is held until `remove_registry_login`, Ctrl-C and termination
/// requests remove the folder before the program ends, and the stale folders of earlier runs
/// are removed first.
std::expected<std::filesystem::path, std::string> write_registry_login_config(const std::filesystem::path& parent,
                                                                              const RegistryLogin& login);
/// Removes the login folders under `parent` whose lock no run holds any more (a run killed, or
/// cut off by a power loss, before its clean-up), with their lock files.
void remove_stale_registry_logins(const std::filesystem::path& parent);
/// Removes a login folder with everything in it and, for one this process made, lets its lock go.
void remove_registry_login(const std::filesystem::path& folder);
/// The user name and password that `<docker_config>/config.json` holds for `host`, or none.
std::optional<std::pair<std::string, std::string>> read_registry_login(const std::string& docker_config,
                                                                       std::string_view host);
/// "no <what> credential from the portal: <message>", with the next hint for its cause.
CommandError registry_credential_failure(std::string_view what, CommandError failure);

/// "<code> <reason phrase>", as in "401 Unauthorized"; "<code> <unknown status code>".
std::string status_text(int status);

}  // namespace tavrel
