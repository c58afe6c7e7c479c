#include "cli/src/base/host/tcp_forward.hpp"

namespace tavrel {

std::expected<std::unique_ptr<TcpForward>, ForwardError> open_tcp_forward(const std::string&, std::uint16_t) {
  // The Windows form relays through the Hyper-V host-only switch, which this build does not carry.
  return std::unexpected(ForwardError{ForwardError::Kind::kOther, "the forward is not available in this build"});
}

}  // namespace tavrel
