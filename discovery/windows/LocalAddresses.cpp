/*
 * One walk over the adapters feeds both public functions, which pass it a callback and differ in
 * what they keep: the address list drops loopback and duplicates, the network list keeps both.
 * When the adapter query fails, the callback is not called and the result is an empty vector.
 */
#include "discovery/LocalAddresses.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <vector>

namespace vexlo {
namespace {

// Calls take(address, prefix length, loopback) for every IPv4 address of every adapter that is
// up, the address's four bytes in network order.
template <typename Take>
void ForEachIPv4Address(Take&& take) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The call writes the size it needs into size when the buffer is too small, so the next attempt
  // allocates that much. The adapter list can grow between calls, hence more than one retry, with
  // a limit of three attempts.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return;
  // The entries and the addresses they point to lie inside buffer, so take must copy what it wants
  // to keep.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      const auto* bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
      take(bytes, unicast->OnLinkPrefixLength, loopback);
    }
  }
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> addresses;
  ForEachIPv4Address([&](const unsigned char* bytes, unsigned, bool loopback) {
    if (loopback) return;
    const std::string text = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                             std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.push_back(text);
  });
  return addresses;
}

std::vector<LocalNetwork> LocalIPv4Networks() {
  std::vector<LocalNetwork> networks;
  ForEachIPv4Address([&](const unsigned char* bytes, unsigned prefix_length, bool) {
    const std::uint32_t value = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                std::uint32_t{bytes[2]} << 8 | bytes[3];
    // A length above 32 would make 32 - prefix wrap around, so it is capped.
    const unsigned prefix = std::min<unsigned>(prefix_length, 32);
    // Prefix 24 shifts all ones left by 8, giving 0xFFFFFF00. Prefix 0 is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    networks.push_back({value, mask});
  });
  return networks;
}

}  // namespace vexlo
