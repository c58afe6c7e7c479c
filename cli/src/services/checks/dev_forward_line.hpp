#pragma once
// The "dev_forward" check line of doctor: whether the local site VM reaches the development runs
// on this computer through the Windows firewall rule or firewalld's libvirt zone.

#include <optional>
#include <string>

namespace tavrel {

/// One check line: its message, "ok" or "warn", and the command to run next.
struct CheckLine {
  std::string message;
  std::string status;
  std::optional<std::string> next;

  bool operator==(const CheckLine&) const = default;
};

/// The dev-forward probe's outcomes: 0 reachable, 1 missing or blocked, 3 cannot be read; 2 (not
/// applicable) and 4 give no line.
inline constexpr int kDevForwardReachable = 0;
inline constexpr int kDevForwardMissing = 1;
inline constexpr int kDevForwardNotApplicable = 2;
inline constexpr int kDevForwardUnreadable = 3;

/// "firewall rule Tavrel-DevForward" on Windows, else "firewalld rules in zone libvirt".
std::string forward_target(bool windows);
/// The line for the probe's outcome, none for the outcomes that show no line.
std::optional<CheckLine> dev_forward_check_line(int outcome, bool windows);

}  // namespace tavrel
