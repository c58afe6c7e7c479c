// The getifaddrs form of the setup helpers' interface lister.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "cli/src/plumbing/setup_shared.hpp"

namespace tavrel {

std::vector<InterfaceAddress> SystemInterfaceLister::interface_addresses() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    address.interface = entry->ifa_name ? entry->ifa_name : "";
    if (entry->ifa_addr->sa_family == AF_INET) {
      address.ipv4 = true;
      address.address =
          ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      if (entry->ifa_netmask != nullptr) {
        address.netmask =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      }
    }
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace tavrel
