// Helpers that the socket modules share; not part of the library's interface.
#pragma once

#include <cstdint>
#include <string>

namespace sdsocket {

constexpr int kSendTimeoutMs = 1000;

// The system's text for an errno value.
std::string ErrorText(int error);
// Shuts a socket down both ways and closes it.
void CloseSocket(int socket);
bool IsWouldBlock(int error);
// Sends until every byte has gone. A full send buffer is waited out in poll
// slices for up to the send time-out per stall; a failure, or a stall that
// outlasts it, ends the loop. Answers the bytes sent; *error holds the errno
// of the failure (0 when all went).
int SendFully(int socket, const uint8_t* data, int length, int* error);

}  // namespace sdsocket
