/*
 * Moves bytes over POSIX sockets and handles their time-outs and address texts. The send and
 * receive loops repeat interrupted calls and carry on after partial transfers, so callers deal in
 * whole buffers; receiveSome alone stops after a single transfer. receiveAllBy adds a deadline by
 * pairing non-blocking reads with waitReadable, while the blocking calls depend on the time-outs
 * that setIoTimeouts and setReceiveTimeout put on the socket. The functions keep no state between
 * calls.
 */
#include "server/capture/net.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Capture {

bool socketsReady = true;  // POSIX sockets need no start-up call

// Takes ownership of fd. The descriptor held before is closed first, so the argument must not be
// that same descriptor.
void Socket::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

long sendAll(int sock, const void* bytes, size_t length) {
  const char* next = static_cast<const char*>(bytes);
  size_t left = length;
  while (left > 0) {
    const ssize_t sent = ::send(sock, next, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A send time-out that runs out ends here as -1 with EAGAIN. Bytes sent by earlier rounds are
    // not reported, so the caller cannot resume the message.
    if (sent <= 0) return sent;
    next += sent;
    left -= static_cast<size_t>(sent);
  }
  return static_cast<long>(length);
}

long sendAll2(int sock, const void* first, size_t firstLength, const void* second, size_t secondLength) {
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  int partCount = secondLength > 0 ? 2 : 1;
  iovec* part = parts;
  const size_t total = firstLength + secondLength;
  size_t left = total;
  while (left > 0) {
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = static_cast<size_t>(partCount);
    const ssize_t sent = ::sendmsg(sock, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return sent;
    left -= static_cast<size_t>(sent);
    // Skip what went out; a partial send resumes inside the right part.
    size_t done = static_cast<size_t>(sent);
    // With an 8-byte header and a 336-byte payload, a send of 100 leaves done at 92 once the
    // header is passed; the payload part then starts 92 bytes in with 244 left.
    while (partCount > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --partCount;
    }
    if (partCount > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
  return static_cast<long>(total);
}

long receiveAll(int sock, void* buffer, size_t length) {
  char* next = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < length) {
    const ssize_t received = ::recv(sock, next + got, length - got, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return received;
    if (received == 0) break;  // the peer closed
    got += static_cast<size_t>(received);
  }
  return static_cast<long>(got);
}

long receiveSome(int sock, void* buffer, size_t length) {
  for (;;) {
    const ssize_t received = ::recv(sock, buffer, length, 0);
    if (received < 0 && errno == EINTR) continue;
    return received;
  }
}

long receiveAllBy(int sock, void* buffer, size_t length, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  char* next = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < length) {
    // MSG_DONTWAIT keeps the socket's own receive time-out out of play, so the deadline governs
    // the wait. Bytes already waiting are taken even after it.
    const ssize_t received = ::recv(sock, next + got, length - got, MSG_DONTWAIT);
    if (received > 0) {
      got += static_cast<size_t>(received);
      continue;
    }
    if (received == 0) break;  // the peer closed
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    // Rounded down, so one more wait of up to 1 ms may follow; it ends here.
    if (left <= 0 || waitReadable(sock, static_cast<int>(left) + 1) == WaitResult::TimedOut) {
      // Less than 1 ms left counts as 0 and skips the poll; the loop then goes back to the receive
      // until the clock reaches the deadline.
      if (steady_clock::now() < deadline) continue;
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return static_cast<long>(got);
}

WaitResult waitReadable(int sock, int timeoutMs) {
  pollfd entry{sock, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WaitResult::Failed;
    if (ready == 0) return WaitResult::TimedOut;
    // poll reports a descriptor that is not open through revents and a positive result, so it has
    // to be turned into a failure here.
    if (entry.revents & POLLNVAL) {
      errno = EBADF;
      return WaitResult::Failed;
    }
    // POLLHUP / POLLERR count as readable: the next receive reports them.
    return WaitResult::Readable;
  }
}

bool setIoTimeouts(int sock, int seconds, std::string& failure) {
  const timeval limit{seconds, 0};
  if (::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    failure = std::string("setsockopt SO_SNDTIMEO: ") + std::strerror(errno);
    return false;
  }
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    failure = std::string("setsockopt SO_RCVTIMEO: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool setReceiveTimeout(int sock, int milliseconds, std::string& failure) {
  // timeval wants whole seconds and the remaining microseconds: 1500 ms becomes 1 s and 500000 us.
  // A value of 0 switches the time-out off.
  const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    failure = std::string("setsockopt SO_RCVTIMEO ") + std::to_string(milliseconds) + " ms: " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string addressText(const sockaddr* address, socklen_t length, bool withPort) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (::getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  std::string text = address->sa_family == AF_INET6 && withPort ? "[" + std::string(host) + "]" : host;
  if (withPort) text += ":" + std::string(port);
  return text;
}

std::string peerText(int sock) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "?";
  return addressText(reinterpret_cast<sockaddr*>(&peer), length);
}

void splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // "[::1]:9999" gives host "::1" and port "9999". An IPv6 address must carry a port, since a bare
  // "::1" would split into ":" and "1".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    host.clear();
    port = address;
    return;
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  // The size test comes first because front and back are undefined on an empty host, which ":9999"
  // produces.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

}  // namespace Capture
