#pragma once
// The outside programs that the tests and the test kit start for real, each with the Debian
// package that ships it. A test that needs one asks `require_program`, so a machine without it
// fails the test and names the package instead of skipping; the kit's own test checks that every
// package here is one that scripts/install-deps.sh installs.

#include <filesystem>
#include <span>
#include <string_view>

namespace tavrel::testing {

/// One program a test starts: its name and the Debian package that provides it.
struct ExternalProgram {
  std::string_view name;
  std::string_view package;
};

/// Every program the tests start, fakes aside.
std::span<const ExternalProgram> external_programs();

/// The absolute path of `name` in the folders the tests search (/usr/bin, /bin, /usr/sbin,
/// /sbin and git's helper folder). Throws std::runtime_error when it is missing, with the
/// package to install; throws std::logic_error when `name` is not in `external_programs()`.
std::filesystem::path require_program(std::string_view name);

}  // namespace tavrel::testing
