// The host's own IPv4 addresses, as a server names them to its users: one for each interface
// that is up, loopback left out, in the order the system lists them, each once. The operating
// system's part: posix/LocalAddresses.cpp, windows/LocalAddresses.cpp.
#pragma once

#include <string>
#include <vector>

namespace vexlo {

std::vector<std::string> LocalIPv4Addresses();

}  // namespace vexlo
