/*
 * Prepares the two halves a signed-in command meets in a test: sign_in_for_test fills the
 * configuration folder on disk, and serve_dev_vault gives a loopback server fixed answers for the
 * portal's settings and for Vault's login and revocation.
 */
#include "testing/signed_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel::testing {

void sign_in_for_test(const std::filesystem::path& config_dir, const TestCa& ca, const std::string& portal_url,
                      std::uint64_t now, const std::string& user) {
  std::filesystem::create_directories(config_dir);
  EXPECT_TRUE(save_pinned_ca(config_dir, ca.ca_pem()));
  // With now = 1000 the access token runs out at 4600. portal_url comes without a closing slash,
  // since "/token" here and "/" below are appended to it.
  Tokens tokens{"access-secret", "refresh-secret", now + 3600, std::nullopt, portal_url + "/token", std::nullopt,
                "tavrel-cli"};
  EXPECT_TRUE(save_session(config_dir, Session{portal_url + "/", tokens, user}));
}

void serve_dev_vault(LoopbackServer& server) {
  // The auth_mount "jwt" is also the middle of the login route below, so the two change together.
  const nlohmann::json cli{
      {"issuer", "https://kc"}, {"client_id", "tavrel-cli"}, {"audience", "portal"}, {"domain", "lab"},
      {"backend", "b"},         {"dev_identity", false},
      {"vault", {{"addr", server.url()}, {"auth_mount", "jwt"}, {"role", "dev"}, {"kv_mount", "kv"}, {"prefix", "p"}}}};
  server.on("GET", "/api/dev/cli", Reply{200, cli.dump()});
  server.on("POST", "/v1/auth/jwt/login", Reply{200, R"({"auth":{"client_token":"hvs.x"}})"});
  server.on("POST", "/v1/auth/token/revoke-self", Reply{204, ""});
}

}  // namespace tavrel::testing
