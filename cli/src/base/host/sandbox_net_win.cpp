// Windows has no sandbox of the loop's: nothing listens.

#include "cli/src/base/host/sandbox_net.hpp"

namespace tavrel {

std::expected<std::unique_ptr<SandboxForwarder>, std::string> open_sandbox_forwarder(const std::filesystem::path&,
                                                                                     const ForwarderSettings&) {
  return std::unexpected(std::string("an agent's sandbox is made on Linux only"));
}

std::expected<std::unique_ptr<SandboxRelays>, std::string> open_sandbox_relays(const std::vector<RelayListen>&) {
  return std::unexpected(std::string("an agent's sandbox is made on Linux only"));
}

}  // namespace tavrel
