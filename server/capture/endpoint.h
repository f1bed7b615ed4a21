// The capture server's listening endpoint: turns "host:port" into listening
// sockets on that host's addresses, waits for one permitted client and closes
// the listeners, so only one client is ever connected. Called by the
// capture-server thread once per listening cycle.
#pragma once

#include <string>
#include <vector>

#include "server/capture/access.h"
#include "server/capture/net.h"

namespace Capture {

// A connected client is dropped if it stops reading replies for this long, so
// it cannot hold the one capture-server thread. (The request loop sets its own
// receive time-out, the idle limit, and gives each request a deadline.)
constexpr int kClientIoTimeout = 3;  // seconds (a send that only partly went out may wait once more)

// The listening sockets of one cycle, one per address of the host.
struct Listener {
  std::vector<Socket> sockets;
  std::string address;  // the "host:port" text they serve
};

// Address families to listen on, from the environment variable MAYA_IP_TYPE
// ("ipv4", "ipv6", compared without case; anything else: both). Read at every open.
int familyFromEnvironment();

// Opens listeners for `address` ("host:port", "[v6]:port" or ":port"). The
// host part is resolved and every address it yields is bound (SO_REUSEADDR,
// IPv6 sockets v6-only); an empty host or "*" means all interfaces. Succeeds
// when at least one address is bound; each address that could not be bound
// while others were gets a line on standard error. On failure returns false
// and `failure` names the call and the address ("bind 127.0.0.1:9999:
// Address already in use"); a resolution error also prints the line
// "getaddrinfo error:: [<text>]".
bool openTcpEndpoint(const std::string& address, Listener& listener, std::string& failure);

// Waits for a client on the listener (blocking, poll over all its sockets).
// A peer that `access` does not allow is closed at once with a line on
// standard error "<name>: refused client <addr> (not in AllowedClients)",
// and the wait goes on; so does a connection whose TCP_NODELAY or time-outs
// cannot be set (with a line naming the call). The accepted socket gets
// TCP_NODELAY and the kClientIoTimeout send/receive time-outs; then the
// listeners are closed. Returns the connected socket (the caller owns it),
// or -1 when poll or accept fails, with `failure` naming the call (errno kept).
int acceptClient(Listener& listener, const AccessList& access, const char* name, std::string& failure);

}  // namespace Capture
