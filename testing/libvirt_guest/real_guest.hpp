#pragma once
// The tests' door to the kit's real libvirt guest (guest.sh beside this file): Debian's kernel,
// busybox and QEMU guest agent, run by a real libvirtd under QEMU's software CPU.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::testing {

/// The kit's guest script.
std::filesystem::path libvirt_guest_script();

/// Why this machine cannot run the guest (a package missing, no libvirt for this user), or none.
std::optional<std::string> libvirt_guest_unavailable();

/// Runs the guest script with `args`: its standard output, or a std::runtime_error with what it
/// printed.
std::string run_guest_script(const std::vector<std::string>& args);

/// Skips the test with the reason on a machine that cannot run the guest; in CI (CI=true), which
/// installs every package and runs every test, fails it instead.
#define TAVREL_REQUIRE_LIBVIRT_GUEST()                                                      \
  do {                                                                                      \
    if (auto tavrel_why = ::tavrel::testing::libvirt_guest_unavailable()) {                  \
      if (::tavrel::testing::in_ci()) FAIL() << "CI runs the real guest, but " << *tavrel_why; \
      GTEST_SKIP() << *tavrel_why;                                                          \
    }                                                                                       \
  } while (false)

/// True when CI runs the tests (CI=true).
bool in_ci();

}  // namespace tavrel::testing
