// The Windows form of the setup helpers' interface lister: Windows setup reads its networks
// from the route table (capture_ipv4_routes), so the lister has nothing of its own to add.

#include "cli/src/plumbing/setup_shared.hpp"

namespace tavrel {

std::vector<InterfaceAddress> SystemInterfaceLister::interface_addresses() { return {}; }

}  // namespace tavrel
