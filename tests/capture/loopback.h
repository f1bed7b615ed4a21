// Helpers for the capture tests: a connected TCP pair on 127.0.0.1, raw
// framed requests and replies, and text fields of a reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/capture/net.h"

namespace CaptureTest {

struct LoopbackPair {
  Capture::Socket client;  // the test's end
  Capture::Socket server;  // handed to serveClient
};
LoopbackPair loopbackPair();

// Connects to 127.0.0.1:port (optionally from `source`, e.g. "127.0.0.2").
// Returns an invalid socket when the connection is refused.
Capture::Socket connectTo(int port, const char* host = "127.0.0.1", const char* source = nullptr);

// Sends a header with `code` and `length` (default: the payload's size) and the payload.
void sendRequest(int sock, int32_t code, const std::vector<uint8_t>& payload = {}, std::optional<int32_t> length = {});

struct Reply {
  int32_t code = -1;
  std::vector<uint8_t> payload;
  int32_t word(size_t offset) const;
  float value(size_t offset) const;
  std::string text(size_t offset, size_t size) const;  // up to the first zero byte
};
// The next reply; nullopt when the peer closed or nothing came within `timeoutMs`.
std::optional<Reply> readReply(int sock, int timeoutMs = 5000);

// True when the peer closes the connection within `timeoutMs` (no data before).
bool closedWithin(int sock, int timeoutMs);

// Big-endian bytes of a 32-bit integer, for building payloads.
std::vector<uint8_t> wordBytes(int32_t value);

}  // namespace CaptureTest
