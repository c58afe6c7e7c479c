#pragma once
// The scripted world under the hypervisor hosts: a FakeRunner that answers the programs, a
// FakeClock whose sleeps are instant and counted, and the VmRunner over both. Also reads back
// what a host handed to PowerShell, so tests check the script itself, not its encoding.

#include <optional>
#include <string>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/fake_runner/powershell_capture.hpp"

namespace tavrel::testing {

/// The program name under which the fake runner sees a message sent through libvirt's library:
/// each message is one call with the arguments {uri, domain, timeout seconds} and the message on
/// standard input. Exit 0 answers standard output; a failure is libvirt's reason, standard error;
/// a time-out is an agent that never answered.
inline constexpr std::string_view kLibvirtAgentProgram = "libvirt-agent";

/// Guest agents whose messages go to `runner` as calls of `kLibvirtAgentProgram`.
GuestAgentOpener fake_guest_agents(FakeRunner& runner);

/// The fake runner, the fake clock and the VmRunner over them, its guest agents through the fake
/// runner too. virsh's shell answers its own "echo" lines, as the real one does, before any rule
/// a test gives.
struct VmFake {
  VmFake();
  FakeRunner runner;
  FakeClock clock;
  SystemVmRunner vm{runner, clock, {}, fake_guest_agents(runner)};
};

/// The answer of virsh's shell to an "echo <words>" line; none for any other call.
std::optional<FakeAnswer> virsh_shell_echo(const FakeCall& call);

/// "ok", or "E<code>: <message>" followed by " | <next>" and " <data as JSON>" when present: one
/// line to compare a host operation's outcome with.
std::string outcome_text(const VmDone& done);

/// The same for an operation that answers a value: `show` words the value.
template <typename T, typename Show>
std::string outcome_text(const std::expected<T, CommandError>& value, Show show) {
  if (!value) return outcome_text(VmDone(std::unexpected(value.error())));
  return show(*value);
}

}  // namespace tavrel::testing
