/*
 * Gives the capture tests a bare client for the framed protocol: loopback TCP sockets, a request
 * writer and a reply reader. Both directions use one layout, a header with a code and a payload
 * length followed by that many bytes, so sendRequest and readReply work from the same header
 * offsets. A refused connection or an incomplete reply comes back as an empty value, which leaves
 * the calling test to decide whether that was expected.
 */
#include "tests/capture/loopback.h"

#include <cstring>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "server/capture/wire.h"

namespace CaptureTest {

using namespace Capture::Wire;

LoopbackPair loopbackPair() {
  Capture::Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  // The port was left at 0, so bind let the kernel pick a free one; getsockname writes it back
  // into `address` for the connect below.
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  LoopbackPair pair;
  pair.client = Capture::Socket(::socket(AF_INET, SOCK_STREAM, 0));
  // One thread can connect before it accepts, because the kernel completes the handshake into the
  // listen backlog.
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair.server = Capture::Socket(::accept(listener.get(), nullptr, nullptr));
  const int on = 1;
  ::setsockopt(pair.server.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return pair;
}

Capture::Socket connectTo(int port, const char* host, const char* source) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // Both pointers view the same storage. The family is stored only after a successful parse, and
  // ss_family then reads it back for the socket call.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    ADD_FAILURE() << "not a numeric address: " << host;
    return {};
  }
  Capture::Socket sock(::socket(address.ss_family, SOCK_STREAM, 0));
  // Port 0 in `from` fixes only the source address. It is parsed as IPv4, so it suits only an IPv4
  // host.
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
  }
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
  const timeval limit{5, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return sock;
}

void sendRequest(int sock, int32_t code, const std::vector<uint8_t>& payload, std::optional<int32_t> length) {
  std::vector<uint8_t> bytes(kHeaderSize);
  storeInt(&bytes[kHeaderCodeOffset], code);
  // An explicit `length` changes only the header word; the payload bytes sent stay the same, so a
  // test can announce more than it sends.
  storeInt(&bytes[kHeaderLengthOffset], length ? *length : static_cast<int32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  ASSERT_EQ(Capture::sendAll(sock, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
}

int32_t Reply::word(size_t offset) const { return offset + 4 <= payload.size() ? loadInt(&payload[offset]) : INT32_MIN; }
float Reply::value(size_t offset) const { return offset + 4 <= payload.size() ? loadFloat(&payload[offset]) : -999.0f; }
std::string Reply::text(size_t offset, size_t size) const {
  if (offset + size > payload.size()) return "<out of range>";
  const char* field = reinterpret_cast<const char*>(&payload[offset]);
  // strnlen stops at `size`, so a field filled to its end without a zero byte is still read within
  // bounds.
  return std::string(field, strnlen(field, size));
}

std::optional<Reply> readReply(int sock, int timeoutMs) {
  // The time-out covers only the wait for the first byte, not the rest of the reply.
  if (Capture::waitReadable(sock, timeoutMs) != Capture::WaitResult::Readable) return std::nullopt;
  uint8_t header[kHeaderSize];
  if (Capture::receiveAll(sock, header, kHeaderSize) != static_cast<long>(kHeaderSize)) return std::nullopt;
  Reply reply;
  reply.code = loadInt(header + kHeaderCodeOffset);
  const int32_t length = loadInt(header + kHeaderLengthOffset);
  if (length < 0 || length > 1 << 20) return std::nullopt;
  reply.payload.resize(static_cast<size_t>(length));
  if (Capture::receiveAll(sock, reply.payload.data(), reply.payload.size()) != length) return std::nullopt;
  return reply;
}

bool closedWithin(int sock, int timeoutMs) {
  if (Capture::waitReadable(sock, timeoutMs) != Capture::WaitResult::Readable) return false;
  char byte;
  const ssize_t got = ::recv(sock, &byte, 1, 0);
  // A reset also counts as closed: TCP may send one when the peer closes with unread data. A
  // received byte gives false and is consumed.
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

std::vector<uint8_t> wordBytes(int32_t value) {
  std::vector<uint8_t> bytes(4);
  storeInt(bytes.data(), value);
  return bytes;
}

}  // namespace CaptureTest
