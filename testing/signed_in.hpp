#pragma once
// A configuration folder as a sign-in leaves it: the portal's authority pinned and a session
// whose access token is valid for an hour, so that a command's portal client talks to a fake.

#include <cstdint>
#include <filesystem>
#include <string>

#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {

/// Pins `ca` in `config_dir` (created) and stores a session of `user` for `portal_url` with the
/// access token "access-secret" valid until `now` + 3600. Fails the test when a write fails.
void sign_in_for_test(const std::filesystem::path& config_dir, const TestCa& ca, const std::string& portal_url,
                      std::uint64_t now, const std::string& user = "u1");

/// Serves on `server` the portal's CLI settings that name `server` as the Vault too, with Vault's
/// JWT login and token revocation: what a command reading the development secrets meets. The
/// secrets themselves are the test's routes (/v1/kv/data/...).
void serve_dev_vault(LoopbackServer& server);

}  // namespace tavrel::testing
