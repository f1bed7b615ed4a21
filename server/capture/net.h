// The thin socket layer of the capture server and the probe: an owning socket
// handle, whole-buffer send and receive, waiting for input, time-outs and
// address texts. Every other file of server/capture and tools/ reaches the
// operating system's sockets only through here. Any thread may call these on
// sockets it owns.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/socket.h>

namespace Capture {

// Set once the platform's socket layer is usable. POSIX needs no start-up, so
// it is set during static initialisation; opening an endpoint checks it.
extern bool socketsReady;

// Owns one socket descriptor and closes it when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sends until all `length` bytes are out (MSG_NOSIGNAL: a vanished peer gives
// EPIPE, never SIGPIPE). A send reporting 0 or less ends it and that value is
// returned; otherwise `length` (0 for an empty buffer).
long sendAll(int sock, const void* bytes, size_t length);

// The same for two buffers sent as one gathered write (header and payload
// leave together). Returns first + second length, or the failing result.
long sendAll2(int sock, const void* first, size_t firstLength, const void* second, size_t secondLength);

// Receives until `length` bytes are in. A negative receive result is returned
// at once (errno set); a peer that closes ends the loop early. Returns the
// number of bytes received.
long receiveAll(int sock, void* buffer, size_t length);

// One blocking receive of up to `length` bytes (EINTR retried): the bytes
// received, 0 when the peer closed, or -1 with errno (EAGAIN when the socket's
// receive time-out passed with nothing to read).
long receiveSome(int sock, void* buffer, size_t length);

// Receives until `length` bytes are in or `deadline` passes: reads what is
// waiting and waits with poll only for the rest. Returns the bytes received
// (fewer when the peer closed), or -1 with errno (ETIMEDOUT at the deadline).
long receiveAllBy(int sock, void* buffer, size_t length, std::chrono::steady_clock::time_point deadline);

enum class WaitResult { Readable, TimedOut, Failed };

// Waits up to `timeoutMs` milliseconds (negative: forever) for input or a
// hang-up on `sock`, with poll (works for any descriptor number). Failed sets errno.
WaitResult waitReadable(int sock, int timeoutMs);

// Sets SO_SNDTIMEO and SO_RCVTIMEO so that a peer that stops reading or stops
// mid-request cannot hold the thread for longer than `seconds`.
// Returns false with `failure` naming the call and errno text.
bool setIoTimeouts(int sock, int seconds, std::string& failure);

// Sets SO_RCVTIMEO alone: a blocking receive gives up after `milliseconds`.
// Returns false with `failure` naming the call and errno text.
bool setReceiveTimeout(int sock, int milliseconds, std::string& failure);

// "127.0.0.1:9999", "[::1]:9999"; the host alone when withPort is false.
std::string addressText(const sockaddr* address, socklen_t length, bool withPort = true);

// The peer of a connected socket as text; "?" when it cannot be found.
std::string peerText(int sock);

// Splits "host:port" at its last colon; "[v6]:port" drops the brackets.
// Without a colon, the whole text is the port and the host is empty.
void splitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace Capture
