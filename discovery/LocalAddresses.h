// The host's own IPv4 addresses, as a server names them to its users: one for each interface
// that is up, loopback left out, in the order the system lists them, each once; and the networks
// it is on, as a client tells by them which of a server's addresses it reaches. The operating
// system's part: posix/LocalAddresses.cpp, windows/LocalAddresses.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo {

std::vector<std::string> LocalIPv4Addresses();

// An IPv4 network the host is on: an interface's address and its netmask, in host byte order.
struct LocalNetwork {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};
// The networks of the interfaces that are up, loopback included: the addresses a client reaches
// directly, without a router in between.
std::vector<LocalNetwork> LocalIPv4Networks();

// The address in dotted decimal as a number in host byte order; false when it is not one.
inline bool ParseIPv4(const std::string& text, std::uint32_t& address) {
  address = 0;
  int parts = 0;
  std::size_t at = 0;
  while (parts < 4) {
    std::size_t end = at;
    unsigned value = 0;
    while (end < text.size() && end - at < 4 && text[end] >= '0' && text[end] <= '9')
      value = value * 10 + static_cast<unsigned>(text[end++] - '0');
    if (end == at || end - at > 3 || value > 255) return false;
    address = address << 8 | value;
    ++parts;
    at = end;
    if (parts < 4) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  return at == text.size();
}

// Whether the address (dotted decimal) lies on one of the networks.
inline bool OnLocalNetwork(const std::string& text, const std::vector<LocalNetwork>& networks) {
  std::uint32_t address = 0;
  if (!ParseIPv4(text, address)) return false;
  for (const LocalNetwork& network : networks)
    if ((address & network.mask) == (network.address & network.mask)) return true;
  return false;
}

}  // namespace vexlo
