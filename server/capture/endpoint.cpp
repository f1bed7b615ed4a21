/*
 * Opens listening sockets for the addresses a host and port resolve to, and waits on them until a
 * permitted client has connected. openTcpEndpoint fills the Listener that acceptClient polls, and
 * it must have succeeded first: with no sockets the poll would wait without end. acceptClient
 * closes the listeners when it hands over a client, so each further client needs a new
 * openTcpEndpoint call.
 */
#include "server/capture/endpoint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>

namespace Capture {
namespace {

// One pending connection is enough: the server serves one client at a time.
constexpr int kListenBacklog = 1;

// Lets a unique_ptr own the getaddrinfo result, which has to be freed as a whole list by
// freeaddrinfo, not by delete.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

std::string failureText(const char* call, const std::string& address, int error) {
  return std::string(call) + " " + address + ": " + std::strerror(error);
}

}  // namespace

// Case does not matter in the value. Unset or other text gives AF_UNSPEC, with which getaddrinfo
// may return both IPv4 and IPv6 addresses.
int familyFromEnvironment() {
  const char* type = std::getenv("MAYA_IP_TYPE");
  if (type != nullptr && ::strcasecmp(type, "ipv6") == 0) return AF_INET6;
  if (type != nullptr && ::strcasecmp(type, "ipv4") == 0) return AF_INET;
  return AF_UNSPEC;
}

bool openTcpEndpoint(const std::string& address, Listener& listener, std::string& failure) {
  listener.sockets.clear();
  listener.address = address;
  failure.clear();
  if (!socketsReady) {
    failure = "socket layer not started";
    return false;
  }
  std::string host, port;
  splitHostPort(address, host, port);

  addrinfo hints{};
  hints.ai_family = familyFromEnvironment();
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // A null node together with AI_PASSIVE yields the wildcard addresses, so an empty host or "*"
  // listens on all interfaces.
  const char* node = host.empty() || host == "*" ? nullptr : host.c_str();
  const int status = ::getaddrinfo(node, port.c_str(), &hints, &found);
  if (status != 0) {
    std::fprintf(stderr, "getaddrinfo error:: [%s]\n", ::gai_strerror(status));
    failure = "getaddrinfo " + address + ": " + ::gai_strerror(status);
    return false;
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);

  std::vector<std::string> unbound;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const std::string text = addressText(a->ai_addr, a->ai_addrlen);
    // Each `continue` below closes this socket, as only a listening one is moved into the
    // listener.
    Socket sock(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!sock.valid()) {
      unbound.push_back(failureText("socket", text, errno));
      continue;
    }
    const int on = 1;
    // The next cycle listens on the same port at once, while the old
    // connection may still be in TIME_WAIT.
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      unbound.push_back(failureText("setsockopt SO_REUSEADDR", text, errno));
      continue;
    }
    // Wildcard IPv4 and IPv6 are bound side by side rather than one
    // swallowing the other through mapped addresses.
    if (a->ai_family == AF_INET6 && ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      unbound.push_back(failureText("setsockopt IPV6_V6ONLY", text, errno));
      continue;
    }
    if (::bind(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
      unbound.push_back(failureText("bind", text, errno));
      continue;
    }
    if (::listen(sock.get(), kListenBacklog) != 0) {
      unbound.push_back(failureText("listen", text, errno));
      continue;
    }
    listener.sockets.push_back(std::move(sock));
  }
  if (listener.sockets.empty()) {
    failure = unbound.empty() ? "getaddrinfo " + address + ": no address" : unbound.front();
    return false;
  }
  for (const std::string& line : unbound) std::fprintf(stderr, "%s (listening on the other addresses)\n", line.c_str());
  return true;
}

int acceptClient(Listener& listener, const AccessList& access, const char* name, std::string& failure) {
  failure.clear();
  std::vector<pollfd> waiting;
  for (const Socket& sock : listener.sockets) waiting.push_back({sock.get(), POLLIN, 0});
  for (;;) {
    if (::poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = std::string("poll ") + listener.address + ": " + std::strerror(errno);
      return -1;
    }
    for (const pollfd& entry : waiting) {
      // Error events pass this test as well, so that accept4 can report what is wrong with the
      // listener.
      if (entry.revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      Socket client(::accept4(entry.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
      if (!client.valid()) {
        // The peer gave up between poll and accept: wait for the next one.
        if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN) continue;
        // Kept aside because building the text and closing the listeners may change errno, which
        // the caller gets back along with -1.
        const int error = errno;
        failure = failureText("accept", listener.address, error);
        listener.sockets.clear();
        errno = error;
        return -1;
      }
      const sockaddr* peerAddress = reinterpret_cast<const sockaddr*>(&peer);
      // The check comes after accept4, since only then is the peer's address known. A refused
      // client leaves the listeners open and the wait goes on.
      if (!access.allows(peerAddress)) {
        std::fprintf(stderr, "%s: refused client %s (not in AllowedClients)\n", name,
                     addressText(peerAddress, peerLength).c_str());
        continue;  // `client` closes here
      }
      const int on = 1;
      std::string setupFailure;
      // Sends small replies at once instead of holding them back until earlier data is
      // acknowledged.
      if (::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        setupFailure = std::string("setsockopt TCP_NODELAY: ") + std::strerror(errno);
      else
        setIoTimeouts(client.get(), kClientIoTimeout, setupFailure);
      if (!setupFailure.empty()) {
        // This connection cannot be served safely; the next one may.
        std::fprintf(stderr, "%s: %s\n", name, setupFailure.c_str());
        continue;
      }
      // `waiting` still holds the numbers of the descriptors closed here, so the function must
      // return without polling again.
      listener.sockets.clear();  // no listener while a client is served
      // release() passes ownership to the caller; otherwise the destructor of `client` would close
      // the connection on return.
      return client.release();
    }
  }
}

}  // namespace Capture
