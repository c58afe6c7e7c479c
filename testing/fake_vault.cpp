/*
 * Plays a login, secret reads and token revocation around one shared map of live tokens. A login
 * that matches the accepted role and JWT adds a token, reads demand a live one, and a revocation
 * marks it dead. One mutex guards the settings, tokens and counters, since requests and the test
 * may come from different threads. The handlers hold a pointer to this object, so it must outlive
 * their use.
 */
#include "testing/fake_vault.hpp"

#include "testing/fake_replies.hpp"

namespace tavrel::testing {

FakeVault::FakeVault(LoopbackServer& server, std::string auth_mount, std::string kv_mount)
    : kv_prefix_("/v1/" + kv_mount + "/data/") {
  server.on("POST", "/v1/auth/" + auth_mount + "/login", [this](const RecordedRequest& r) { return login(r); });
  server.on_prefix("GET", kv_prefix_, [this](const RecordedRequest& r) { return read(r); });
  server.on("POST", "/v1/auth/token/revoke-self", [this](const RecordedRequest& r) { return revoke(r); });
}

void FakeVault::accept(std::string role, std::string jwt) {
  std::lock_guard lock(mutex_);
  role_ = std::move(role);
  jwt_ = std::move(jwt);
}

void FakeVault::set_secret(std::string path, nlohmann::json data) {
  std::lock_guard lock(mutex_);
  secrets_[std::move(path)] = std::move(data);
}

void FakeVault::set_revoke_status(int status) {
  std::lock_guard lock(mutex_);
  revoke_status_ = status;
}

int FakeVault::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

int FakeVault::revocations() const {
  std::lock_guard lock(mutex_);
  return revocations_;
}

std::string FakeVault::last_role() const {
  std::lock_guard lock(mutex_);
  return last_role_;
}

Reply FakeVault::login(const RecordedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  // The role is noted before the check, so refused logins show up as well. The object test comes
  // first because value() throws on other JSON types.
  last_role_ = body.is_object() ? body.value("role", "") : "";
  if (!body.is_object() || body.value("role", "") != role_ || body.value("jwt", "") != jwt_)
    return json_reply(403, {{"errors", {"permission denied"}}});
  // The counter makes each token distinct: the first is "hvs.fake-1", the second "hvs.fake-2".
  const std::string token = "hvs.fake-" + std::to_string(++logins_);
  live_tokens_[token] = true;
  return json_reply(200, {{"auth", {{"client_token", token}}}});
}

Reply FakeVault::read(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto token = request.header("x-vault-token").value_or("");
  // operator[] adds an unknown token as false, so it is refused just like a revoked one.
  if (!live_tokens_[token]) return json_reply(403, {{"errors", {"permission denied"}}});
  // With the default mount, "/v1/kv/data/team/app" looks up "team/app".
  auto it = secrets_.find(request.path.substr(kv_prefix_.size()));
  if (it == secrets_.end()) return json_reply(404, {{"errors", nlohmann::json::array()}});
  return json_reply(200, {{"data", {{"data", it->second}, {"metadata", {{"version", 1}}}}}});
}

Reply FakeVault::revoke(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  ++revocations_;
  // The token dies whatever status is configured, so a test can have a failing reply and still see
  // later reads refused.
  live_tokens_[request.header("x-vault-token").value_or("")] = false;
  Reply reply;
  reply.status = revoke_status_;
  return reply;
}

}  // namespace tavrel::testing
