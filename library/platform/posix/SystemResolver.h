// The system resolver as HostLookup.cpp calls it, on POSIX: getaddrinfo and sockaddr_in.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
