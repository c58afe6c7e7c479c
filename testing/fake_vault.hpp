#pragma once
// Vault as the issue loop meets it, on a loopback server: a JWT login that checks the role and
// the token, a key/value store (version 2) read with the login's token, and the token's
// revocation, with counts of logins and revocations.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

class FakeVault {
 public:
  /// Serves POST /v1/auth/<auth_mount>/login, GET /v1/<kv_mount>/data/... and POST
  /// /v1/auth/token/revoke-self on `server`.
  FakeVault(LoopbackServer& server, std::string auth_mount = "lab-portal", std::string kv_mount = "kv");
  FakeVault(const FakeVault&) = delete;
  FakeVault& operator=(const FakeVault&) = delete;

  /// The login succeeds only for this role and this JWT (defaults "tavrel-dispatcher-machine",
  /// "machine-access"); otherwise 403.
  void accept(std::string role, std::string jwt);
  /// The data of the secret at `path` (e.g. "tavrel/agents/tavrel-agent").
  void set_secret(std::string path, nlohmann::json data);
  /// The revocation answers this status (default 204).
  void set_revoke_status(int status);

  /// Logins answered with a token, and revocations received.
  int logins() const;
  int revocations() const;
  /// The role of the last login asked for, whatever its outcome.
  std::string last_role() const;

 private:
  Reply login(const RecordedRequest& request);
  Reply read(const RecordedRequest& request);
  Reply revoke(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::string kv_prefix_;
  std::string role_ = "tavrel-dispatcher-machine";
  std::string jwt_ = "machine-access";
  std::map<std::string, nlohmann::json> secrets_;
  std::map<std::string, bool> live_tokens_;
  int revoke_status_ = 204;
  int logins_ = 0;
  int revocations_ = 0;
  std::string last_role_;
};

}  // namespace tavrel::testing
