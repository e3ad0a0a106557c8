// The media process's UDP socket functions.
//
// A socket handle of -1 means none (descriptor 0 is a valid socket here).
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

#include "SDSocket.h"

constexpr int UDP_SOCKET_NONE = -1;
constexpr int UDP_SOCKET_BUFFER = 1048576;  // send and receive buffers

// The address that a local address text binds to, in network order: any
// address for an empty text or one in 224.0.0.0/4. False for a text that is
// not a dotted IPv4 address.
bool UdpBindAddress(const char* localIp, uint32_t* address);

// A non-blocking UDP socket with 1 MiB buffers and address reuse, bound to
// the local text's address (see UdpBindAddress) and port (0: any). 0 and the
// handle, or -1 (logged) with no socket left open and the handle -1.
int UdpSocketInit(int* handle, const char* localIp, uint16_t port);
// One datagram to an IPv4 address (network order) and port (host order).
// The sendto result; *failed is 1 when it failed. Null data or a length of 0
// or less: logged, 0.
int UdpSendTo(uint32_t address, uint16_t port, int socket, const uint8_t* data, int32_t length,
              int32_t* failed);
// One datagram into buffer (SD_UDP_RECV_MAX bytes) as single_recive_udp
// receives it; on a positive result the source address (0 when it is not an
// IPv4 one) with its port in host order.
int UdpRecvFrom(int socket, char* buffer, SDInterruptFunc stop, void* owner, sockaddr_in* source);
// Closes the handle when it is not -1 and sets it to -1.
void UdpSocketClose(int* handle);
// The address the socket is bound to, as the system reports it; false
// without a socket or when it cannot be read.
bool UdpBoundAddress(int socket, sockaddr_in* out);
