#pragma once
// A configuration folder as a sign-in leaves it: the portal's authority pinned and a session
// whose access token is valid for an hour, so that a command's portal client talks to a fake.

#include <cstdint>
#include <filesystem>
#include <string>

#include "testing/test_ca.hpp"

namespace tavrel::testing {

/// Pins `ca` in `config_dir` (created) and stores a session of `user` for `portal_url` with the
/// access token "access-secret" valid until `now` + 3600. Fails the test when a write fails.
void sign_in_for_test(const std::filesystem::path& config_dir, const TestCa& ca, const std::string& portal_url,
                      std::uint64_t now, const std::string& user = "u1");

}  // namespace tavrel::testing
