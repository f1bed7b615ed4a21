// Server side of the capture-server protocol: framed send, reading one
// request, one operation per reply, and the error reporter. Used by the
// capture-server thread alone (request loop, channel table). Operations that
// talk to the client take its socket first and return a negative value on
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/capture/wire.h"

namespace Capture {

// What the last request left behind. Owned by the capture-server thread and
// kept across requests and connections.
struct ReceiveState {
  ReceiveState() { requestPayload.resize(Wire::kLongestRequestLayout); }

  // Payload of the last request. Always at least kLongestRequestLayout bytes;
  // bytes behind the payload that actually arrived are zero, so a short
  // CMD_INIT or CMD_AUT reads zeros, never an earlier request's bytes.
  std::vector<uint8_t> requestPayload;
  int32_t lastRequestCode = -1;
  int32_t lastPayloadLength = 0;  // bytes, as announced (may be <= 0)
  bool lastLengthRejected = false;  // the announced length was over kMaxRequestPayload
  bool idle = false;                // nothing arrived within the socket's receive time-out
  bool deadlinePassed = false;      // the request did not arrive whole within kRequestDeadline
};

// Sends the 8-byte header and the payload in one gathered write. Returns the
// payload length (0 for none), -1 when the header did not go out whole, or the
// failing send's result.
long sendMessage(int sock, int32_t code, int32_t length, const void* payload);

// Reads one request. The wait for its first byte is the socket's receive
// time-out; from that byte on the whole request must arrive within
// kRequestDeadline. Returns its code as it came (any value); 0 when nothing
// came (idle set), on a failed receive, when the deadline passed
// (deadlinePassed set, errno ETIMEDOUT) or for an announced length over
// kMaxRequestPayload (lastLengthRejected set, nothing allocated or read);
// CMD_QUIT when the peer closed, also mid-request.
int32_t readRequest(ReceiveState& state, int sock);

// Right after a CMD_AUT request only (else -1): copies the two identity texts
// (each at most 64 characters, terminated) and the peer's host name into the
// optional 65-byte / 64-byte buffers. Returns 0.
int readAuthorization(const ReceiveState& state, int sock, char* first, char* second, char* host);

long sendAuthorization(int sock, int32_t value);

// Answers CMD_INIT: a client version other than PROTOCOL_VERSION is reported
// with reportError (severity 3) and gives -1; otherwise the reply is sent.
long answerInit(const ReceiveState& state, int sock, const char* prefix);

long sendVersion(int sock, const char* name, const char* version, const char* description);

// Sends CMD_ERROR with `text` cut to 256 bytes; 0 when sent, -1 otherwise.
int sendErrorMessage(int sock, int32_t severity, const char* text);

// Builds "<prefix>: <formatted text>" (or the errno text without a format),
// cut to 255 characters; sends it to the client as CMD_ERROR and prints it on
// standard error when sent (or only prints it for a negative socket).
// Always returns 0.
int reportError(int sock, int32_t severity, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace Capture
