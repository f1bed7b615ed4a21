/*
 * Reads one framed request at a time from a client and builds and sends the server's replies.
 * readRequest leaves the code and payload in the caller's ReceiveState, from which
 * readAuthorization and answerInit take their fields, so they must run before the next read.
 * Replies are built in fixed-size stack buffers and go out through sendMessage, which puts the
 * header in front. reportError formats a text, sends it through sendErrorMessage and leaves errno
 * as it found it, so the caller can still name the original failure.
 */
#include "server/capture/protocol.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/capture/net.h"

namespace Capture {

using namespace Wire;

long sendMessage(int sock, int32_t code, int32_t length, const void* payload) {
  unsigned char header[kHeaderSize];
  storeInt(header + kHeaderCodeOffset, code);
  storeInt(header + kHeaderLengthOffset, length);
  const size_t payloadLength = length > 0 && payload != nullptr ? static_cast<size_t>(length) : 0;
  const long sent = sendAll2(sock, header, kHeaderSize, payload, payloadLength);
  // sendAll2 returns at least 8 on success, so taking off the header leaves the payload length, 0
  // for a bare header. A failing 0 becomes -1 to keep it apart from that.
  if (sent <= 0) return sent < 0 ? sent : -1;
  return sent - static_cast<long>(kHeaderSize);
}

int32_t readRequest(ReceiveState& state, int sock) {
  using Clock = std::chrono::steady_clock;
  unsigned char header[kHeaderSize];
  state.lastLengthRejected = false;
  state.idle = false;
  state.deadlinePassed = false;
  // Read first: a request that is already waiting costs one call. The wait
  // for a new request is the socket's receive time-out (the idle limit).
  const long first = receiveSome(sock, header, kHeaderSize);
  if (first < 0) {
    // A receive time-out shows as EAGAIN and means a quiet client. Other errors leave idle false;
    // either way errno stays set for the caller.
    state.idle = errno == EAGAIN || errno == EWOULDBLOCK;
    return 0;
  }
  if (first == 0) return CMD_QUIT;
  // From here the rest of the request must arrive by one deadline, however
  // it trickles in; the clock is read only when something is still missing.
  Clock::time_point deadline{};
  auto requestDeadline = [&] {
    // Fixed at its first use, so the rest of the header and the payload share one 3000 ms budget
    // instead of getting one each.
    if (deadline == Clock::time_point{}) deadline = Clock::now() + std::chrono::milliseconds(kRequestDeadline);
    return deadline;
  };
  auto failed = [&] {
    state.deadlinePassed = errno == ETIMEDOUT;
    return 0;
  };
  if (first < static_cast<long>(kHeaderSize)) {
    const size_t rest = kHeaderSize - static_cast<size_t>(first);
    const long got = receiveAllBy(sock, header + first, rest, requestDeadline());
    if (got < 0) return failed();
    if (got < static_cast<long>(rest)) return CMD_QUIT;
  }
  const int32_t code = loadInt(header + kHeaderCodeOffset);
  const int32_t length = loadInt(header + kHeaderLengthOffset);
  state.lastPayloadLength = length;

  // Checked before anything is allocated or read.
  if (length > kMaxRequestPayload) {
    // A length of 65536 is still accepted, 65537 is not. The announced payload stays unread in the
    // socket, so a further read would not start at a header.
    state.lastLengthRejected = true;
    state.lastRequestCode = code;
    return 0;
  }
  const size_t payloadLength = length > 0 ? static_cast<size_t>(length) : 0;
  // The buffer grows here and is kept for later requests. It starts at 128 bytes, which the zero
  // fill below relies on.
  if (payloadLength > state.requestPayload.size()) {
    try {
      state.requestPayload.resize(payloadLength);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return 0;
    }
  }
  if (payloadLength > 0) {
    const long received = receiveAllBy(sock, state.requestPayload.data(), payloadLength, requestDeadline());
    if (received < 0) return failed();
    if (received < static_cast<long>(payloadLength)) return CMD_QUIT;
  }
  // The fixed request layouts read zeros where this request sent nothing.
  if (payloadLength < kLongestRequestLayout)
    std::memset(state.requestPayload.data() + payloadLength, 0, kLongestRequestLayout - payloadLength);
  // Stored once the payload is whole; a read that timed out or met a closed peer leaves the
  // previous request's code in place.
  state.lastRequestCode = code;
  if (code == 0) errno = EPROTO;  // a request carrying code 0: say why the loop ends
  return code;
}

int readAuthorization(const ReceiveState& state, int sock, char* first, char* second, char* host) {
  if (state.lastRequestCode != CMD_AUT) return -1;
  const uint8_t* payload = state.requestPayload.data();
  if (first != nullptr) {
    std::memcpy(first, payload + kAutFirstOffset, kAutIdentitySize);
    // The field may fill all 64 bytes without a terminator, so the caller's buffer needs 65.
    first[kAutIdentitySize] = '\0';
  }
  if (second != nullptr) {
    std::memcpy(second, payload + kAutSecondOffset, kAutIdentitySize);
    second[kAutIdentitySize] = '\0';
  }
  if (host != nullptr) {
    constexpr size_t kHostSize = 64;  // bytes, as the caller's buffer
    host[0] = '\0';
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    if (!known || length == 0 || peer.ss_family == AF_UNIX) {
      // A local socket pair has no remote host to look up, so this machine's own name is used.
      if (::gethostname(host, kHostSize) != 0) host[0] = '\0';
      host[kHostSize - 1] = '\0';
    } else if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, kHostSize, nullptr, 0, 0) != 0) {
      host[0] = '\0';
    }
  }
  return 0;
}

long sendAuthorization(int sock, int32_t value) {
  unsigned char payload[kAutReplySize];
  storeInt(payload, value);
  return sendMessage(sock, CMD_AUT, kAutReplySize, payload);
}

long answerInit(const ReceiveState& state, int sock, const char* prefix) {
  const int32_t clientVersion = loadInt(state.requestPayload.data() + kInitVersionOffset);
  // A CMD_INIT with an empty payload reads as version 0 and is refused here.
  if (clientVersion != PROTOCOL_VERSION) {
    reportError(sock, kSeverityError, prefix, "Protocol mismatch: client = %d, server = %d\n", clientVersion,
                PROTOCOL_VERSION);
    // Set after reportError, which puts the earlier errno back.
    errno = EPROTO;  // the failure line of the request loop names it
    return -1;
  }
  unsigned char payload[kInitReplySize];
  storeInt(payload, PROTOCOL_VERSION);
  storeInt(payload + 4, 0);
  const long sent = sendMessage(sock, CMD_INIT, kInitReplySize, payload);
  return sent < 0 ? sent : 0;
}

long sendVersion(int sock, const char* name, const char* version, const char* description) {
  // Needs no initialiser: the three zero-filling fields cover it without gaps, bytes 0 to 63, 64
  // to 79 and 80 to 335.
  unsigned char payload[kVerReplySize];
  storeText(payload + kVerNameOffset, kVerNameSize, name);
  storeText(payload + kVerVersionOffset, kVerVersionSize, version);
  storeText(payload + kVerDescriptionOffset, kVerDescriptionSize, description);
  return sendMessage(sock, CMD_VER, kVerReplySize, payload);
}

int sendErrorMessage(int sock, int32_t severity, const char* text) {
  unsigned char payload[kErrorPayloadSize];
  storeInt(payload + kErrorSeverityOffset, severity);
  storeText(payload + kErrorTextOffset, kErrorTextSize, text);
  return sendMessage(sock, CMD_ERROR, kErrorPayloadSize, payload) > 0 ? 0 : -1;
}

int reportError(int sock, int32_t severity, const char* prefix, const char* format, ...) {
  // Taken first, since formatting and sending may change errno.
  const int error = errno;
  char text[kErrorTextSize] = "";
  size_t used = 0;
  auto room = [&] { return used < sizeof text ? sizeof text - used : 0; };
  auto advance = [&](int written) {
    // snprintf returns the length the full text would have had. After a 5-character prefix, a
    // 300-character text brings used to 305, which is cut to 255, the place of the terminator.
    if (written > 0) used += static_cast<size_t>(written);
    if (used >= sizeof text) used = sizeof text - 1;
  };
  if (prefix != nullptr) advance(std::snprintf(text + used, room(), "%s: ", prefix));
  if (format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    advance(std::vsnprintf(text + used, room(), format, arguments));
    va_end(arguments);
  } else if (error > 0 && std::strerror(error) != nullptr) {
    advance(std::snprintf(text + used, room(), "%s", std::strerror(error)));
  } else {
    advance(std::snprintf(text + used, room(), "(errno = %d)", error));
  }
  if (sock < 0 || sendErrorMessage(sock, severity, text) == 0) std::fprintf(stderr, "%s\n", text);
  errno = error;
  return 0;
}

}  // namespace Capture
