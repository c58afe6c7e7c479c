#pragma once
// Whether Netbird's own Linux installer supports this distribution: the os-release file read,
// the distribution judged against the known families, and setup's "os" step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class Output;
struct SetupRun;

/// The keys of an os-release file that matter here.
struct OsRelease {
  std::string id;
  std::vector<std::string> id_like;
  std::string version_id;
  std::string pretty_name;
  std::string ubuntu_codename;
};

/// The verdict on a distribution.
struct OsVerdict {
  enum class State { kOk, kFail, kWarn };
  State state = State::kWarn;
  std::string message;
  bool operator==(const OsVerdict&) const = default;
};

/// Reads an os-release text; never fails.
OsRelease parse_os_release(std::string_view text);
/// "22.04" → (22, 4); "12" → (12, 0); none for text that is not a version.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_id(std::string_view text);
/// The distribution against Ubuntu 22.04, Debian 12 and Fedora 40 (Ubuntu derivatives by their
/// base).
OsVerdict judge_os_support(const OsRelease& release);
/// None on Windows and when the file cannot be read (TAVREL_OS_RELEASE, else
/// <TAVREL_SYSROOT or />/etc/os-release).
std::optional<OsVerdict> read_os_support(const Env& env, SetupHost& host);

/// The next step of an unsupported distribution.
std::string os_unsupported_next();

/// Setup's "os" step, only while Netbird is not installed; fails (exit 12) for an unsupported
/// distribution unless `skip_os_check`.
std::expected<void, CommandError> check_os_support(Output& out, SetupRun& run, const Env& env, SetupHost& host,
                                                   bool netbird_installed, bool skip_os_check);

}  // namespace tavrel
