// The system resolver as HostLookup.cpp calls it, on Windows: getaddrinfo and sockaddr_in from
// Winsock 2, which the caller has started.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
