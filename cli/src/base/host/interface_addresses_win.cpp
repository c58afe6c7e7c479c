// The machine's interface addresses on Windows, from the adapter list (each adapter by the name
// the person sees, such as "vEthernet (Tavrel)").
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// The COM headers that iphlpapi.h brings in define "interface" as a word of their own.
#undef interface

#include <vector>

#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/wide_text.hpp"

namespace tavrel {

std::vector<InterfaceAddress> list_interface_addresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few tries cover that.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    status = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return {};
  std::vector<InterfaceAddress> addresses;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    const std::string name = adapter->FriendlyName ? narrow(adapter->FriendlyName) : std::string();
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* socket_address = unicast->Address.lpSockaddr;
      if (socket_address == nullptr) continue;
      InterfaceAddress address;
      address.interface = name;
      char text[INET6_ADDRSTRLEN] = {};
      if (socket_address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(socket_address);
        const unsigned prefix = unicast->OnLinkPrefixLength > 32 ? 32 : unicast->OnLinkPrefixLength;
        address.ipv4 = true;
        address.address = ntohl(a->sin_addr.s_addr);
        address.netmask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) address.text = text;
      } else if (socket_address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(socket_address);
        if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) address.text = text;
      }
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

}  // namespace tavrel
