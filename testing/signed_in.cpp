#include "testing/signed_in.hpp"

#include <gtest/gtest.h>

#include "cli/src/portal/portal_client.hpp"
#include "cli/src/portal/session_store.hpp"

namespace tavrel::testing {

void sign_in_for_test(const std::filesystem::path& config_dir, const TestCa& ca, const std::string& portal_url,
                      std::uint64_t now, const std::string& user) {
  std::filesystem::create_directories(config_dir);
  EXPECT_TRUE(save_pinned_ca(config_dir, ca.ca_pem()));
  Tokens tokens{"access-secret", "refresh-secret", now + 3600, std::nullopt, portal_url + "/token", std::nullopt,
                "tavrel-cli"};
  EXPECT_TRUE(save_session(config_dir, Session{portal_url + "/", tokens, user}));
}

}  // namespace tavrel::testing
