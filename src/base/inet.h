// Address texts and socket address structures (inet_pton, inet_ntop,
// sockaddr_in, htons): POSIX headers, or Winsock's.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
