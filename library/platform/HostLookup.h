// Name resolution for the real platforms: a host name to one IPv4 address, with a bound on the
// wait. The resolver of the operating system may take long for a name that no server knows; the
// lookup runs on a thread of its own, and a caller that stops waiting leaves it to finish alone.
#pragma once

#include <cstdint>

namespace vexlo {

// The first IPv4 address of name, in network byte order; false when the name does not resolve
// to one within timeout_ms. On Windows the caller has started Winsock.
bool LookUpIpv4(const char* name, std::uint32_t& addr, unsigned timeout_ms);

}  // namespace vexlo
