// First link layer of the listener and the control client: socket set-up and plain 12- to 24-byte frames.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace talfm {

// Resolves a host name or dotted address with a port; an empty or null host gives the any-address.
bool ResolveAddress(const char* host, uint16_t port, sockaddr_in& out);

// Sends all bytes; false on failure (errno set).
bool SendAll(int socket, const uint8_t* data, size_t length);

// Sends the frame {length, code, 0, word3} of the given length (12 or 16 bytes; more is zero-filled).
bool SendShortFrame(int socket, uint32_t length, uint32_t code, uint32_t word3 = 0, uint32_t word4 = 0);

// Receives one frame whose length word (low 24 bits) says how long it is, within limit bytes and seconds. Returns
// the frame, or an empty vector on failure or time-out (errno set; 0 bytes from a closed peer give ECONNRESET).
std::vector<uint8_t> ReceiveFrame(int socket, size_t limit, int seconds);

}  // namespace talfm
