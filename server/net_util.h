// Network and process utilities shared by the listeners, the control client, the admin tasks and replication.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace talfm {

// Fills an IPv4 socket address. Port: portText read with atol when given, else defaultPort. Host: null or empty
// means any address; else a dotted address; else the first address of a name look-up. Result 0, or 3 when the
// name cannot be resolved (the address is then the any address).
int MakeSockAddr(sockaddr_in& address, const char* hostText, const char* portText, uint16_t defaultPort);

// A TCP stream socket of the address's family bound to it. 0 (socket set); 1 the socket could not be created;
// 2 bind failed (socket closed, errno of the bind kept). socket is -1 on failure.
int CreateBoundSocket(int& socket, const sockaddr_in& address);

// The IPv4 address of a connection's peer in network order (0xFFFFFFFF when it has none), and as dotted text (empty
// when it has none).
uint32_t PeerAddressWord(int socket);
std::string PeerAddressText(int socket);

// True when the connection's peer is this host: its address is the connection's own local address or an address of
// one of this host's interfaces (127.0.0.1 on the loopback interface; other 127.x.y.z addresses count as foreign).
// Server commands and admin logons without an admin key file are taken only from this host.
bool PeerIsOwnHost(int socket);

// ICMP echo test: four requests, each answered within 5 seconds. It uses an unprivileged ICMP datagram socket where
// the system allows one to this process (net.ipv4.ping_group_range), else the raw socket kept by PingPrepare, else
// a raw socket of its own. 0 all answered; 1 no ICMP socket available (errno as the raw socket's refusal left it:
// EPERM without the privilege); 2 host name not resolved; 3 send failed; 4 wait failed; 5 no answer in time; 6
// receive failed.
int PingHost(const char* hostName);
// Run while the process still has its privileges: when datagram ICMP sockets are not allowed, opens and keeps the
// raw socket that later echo tests use. 0 when an echo test can get a socket, 1 when neither kind can be had.
int PingPrepare();
// Closes the kept raw socket.
void PingRelease();

// The Internet checksum (RFC 1071).
uint16_t InetChecksum(const uint8_t* bytes, size_t length);

// Gives the set-user-id privilege up: the effective user becomes the real user. 0 done; -1 (effective user not
// root) or -2 (root) when setuid failed.
int DropSetUid();

int GetErrno();
int SetErrno(int value);

// The text printed after a failed connect of the control client.
const char* SocketErrorText(int number);

}  // namespace talfm
