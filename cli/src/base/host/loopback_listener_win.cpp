#include "cli/src/base/host/loopback_listener.hpp"

namespace tavrel {

// The local servers are not built for Windows yet: a run there goes on without them.
std::expected<std::unique_ptr<LoopbackListener>, std::string> listen_on_loopback() {
  return std::unexpected(std::string("listen: not available on this platform yet"));
}

}  // namespace tavrel
