/*
 * Turns the number a dev-forward probe gave, together with the platform, into the line doctor
 * shows. `dev_forward_check_line` takes the name of the rule or zone from `forward_target` and
 * builds it into its messages, so both functions name the same thing. Nothing is probed here and
 * no state is kept.
 */
#include "cli/src/services/checks/dev_forward_line.hpp"

namespace tavrel {

namespace {

constexpr const char* kZone = "libvirt";
// This computer's address on the host-only network, where the VM reaches the dev runs.
constexpr const char* kHostAddress = "172.31.250.1";

}  // namespace

std::string forward_target(bool windows) {
  return windows ? std::string("firewall rule Tavrel-DevForward") : std::string("firewalld rules in zone ") + kZone;
}

std::optional<CheckLine> dev_forward_check_line(int outcome, bool windows) {
  const std::string what = forward_target(windows);
  const std::string zone = kZone;
  const std::string address = kHostAddress;
  switch (outcome) {
    case kDevForwardReachable:
      return CheckLine{"the local site VM can reach tavrel's dev runs (" + what + ")", "ok", std::nullopt};
    case kDevForwardMissing:
      if (windows)
        return CheckLine{"the " + what +
                             " is missing (or is not for this tavrel): the local site VM cannot reach tavrel's dev runs "
                             "and its routes to this PC answer 502; tavrel setup adds it",
                         "warn", "tavrel setup"};
      return CheckLine{"firewalld's " + zone + " zone does not let the local site VM reach tavrel's dev runs on " +
                           address + " (its routes to this PC time out); tavrel setup adds the " + what,
                       "warn", "tavrel setup"};
    // The next command differs by platform: on Windows the firewall was only too slow, so asking
    // again with doctor may succeed, whereas on Linux the rights are lacking and setup is offered
    // instead.
    case kDevForwardUnreadable:
      if (windows)
        return CheckLine{"could not read the " + what +
                             " (the firewall did not answer in time): check again; if it stays unreadable, run tavrel "
                             "setup, which adds the rule when it is missing",
                         "warn", "tavrel doctor"};
      return CheckLine{"firewalld runs but its " + zone +
                           " zone rules cannot be read without administrator rights (as over SSH): the local site VM "
                           "may not reach tavrel's dev runs on " +
                           address + "; tavrel setup adds the " + what,
                       "warn", "tavrel setup"};
    // Outcomes 2 and 4 end here, as does any number without a case, and the caller gets no line to
    // show.
    default:
      return std::nullopt;
  }
}

}  // namespace tavrel
