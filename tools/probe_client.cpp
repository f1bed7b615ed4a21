/*
 * Speaks the capture server's request and reply protocol over one TCP socket. After connect, a
 * request goes out through sendRequest and its answer comes back through readReply, which leaves
 * the body in payload_ until the next reply replaces it. queryChannels has to succeed before poll,
 * because it sets the channel list, the expected data size and the room in values_ that poll
 * relies on. Failures are recorded as a kind and a text by fail and reported as false.
 */
#include "tools/probe_client.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace Probe {

using namespace Capture::Wire;

namespace {
// Lets a unique_ptr free the whole getaddrinfo list on each way out of connect.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Copies up to the first NUL or the full field width, so a field filled to its last byte needs no
// terminator.
std::string fixedText(const uint8_t* field, size_t size) {
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), size));
}
}  // namespace

// Returns false so that callers can record the failure and leave in one statement.
bool ProbeClient::fail(Failure kind, const std::string& text) {
  failure_ = kind;
  error_ = text;
  return false;
}

// Tries the resolved addresses in order and keeps the first that accepts. sock_ is replaced only
// once the new socket is connected and has its timeouts, so a failed call leaves the earlier one
// in place.
bool ProbeClient::connect(const std::string& address) {
  address_ = address;
  std::string host, port;
  Capture::splitHostPort(address, host, port);
  if (port.empty()) return fail(Failure::Connect, "address \"" + address + "\" has no port (host:port)");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The address family is left open, so both IPv4 and IPv6 results can appear. A null host
  // resolves to the loopback address.
  const int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) return fail(Failure::Connect, "getaddrinfo " + address + ": " + ::gai_strerror(status));
  std::unique_ptr<addrinfo, AddrInfoDeleter> owner(found);
  // Overwritten by each failed attempt, so the final message describes the last address tried.
  std::string lastError = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Capture::Socket sock(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!sock.valid()) {
      lastError = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
      lastError = "connect " + Capture::addressText(a->ai_addr, a->ai_addrlen) + ": " + std::strerror(errno);
      continue;
    }
    // Requests are small and each waits for its answer; without this option the kernel may hold a
    // short segment back to merge it with later data.
    const int on = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string timeoutFailure;
    // readReply depends on this timeout to report a silent server instead of waiting forever.
    // Failing to set it ends the call without trying further addresses.
    if (!Capture::setIoTimeouts(sock.get(), kReplyTimeout, timeoutFailure)) return fail(Failure::Connect, timeoutFailure);
    sock_ = std::move(sock);
    return true;
  }
  return fail(Failure::Connect, lastError);
}

// Header and payload are handed over in one call. A null payload sends the header alone, which is
// how sendBare works.
bool ProbeClient::sendRequest(int32_t code, const void* payload, int32_t length) {
  unsigned char header[kHeaderSize];
  storeInt(header + kHeaderCodeOffset, code);
  storeInt(header + kHeaderLengthOffset, length);
  const size_t payloadLength = length > 0 ? static_cast<size_t>(length) : 0;
  if (Capture::sendAll2(sock_.get(), header, kHeaderSize, payload, payload ? payloadLength : 0) <= 0)
    return fail(Failure::Dropped, std::string("connection dropped by the server (send: ") + std::strerror(errno) + ")");
  return true;
}

bool ProbeClient::sendBare(int32_t code) { return sendRequest(code, nullptr, 0); }

// Reads exactly one header and its body, so the stream stands at the next header after a complete
// reply. An error reply is turned into a failure here, before callers compare codes.
bool ProbeClient::readReply(int32_t& code) {
  unsigned char header[kHeaderSize];
  const long got = Capture::receiveAll(sock_.get(), header, kHeaderSize);
  // The socket timeout shows up as EAGAIN or EWOULDBLOCK, which separates a silent server from a
  // broken connection.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return fail(Failure::Dropped, "no reply from the server within " + std::to_string(kReplyTimeout) + " s");
  if (got < 0) return fail(Failure::Dropped, std::string("connection dropped by the server (recv: ") + std::strerror(errno) + ")");
  if (got < static_cast<long>(kHeaderSize)) return fail(Failure::Dropped, "connection dropped by the server");
  code = loadInt(header + kHeaderCodeOffset);
  const int32_t length = loadInt(header + kHeaderLengthOffset);
  // Checked before the resize, so a corrupt length can neither turn into a huge size_t nor cause a
  // large allocation.
  if (length < 0 || length > kMaxReplyPayload)
    return fail(Failure::BadReply, "reply with code " + std::to_string(code) + " announces " + std::to_string(length) + " bytes");
  // Resized for an empty body too, so no bytes of the previous reply remain to be decoded.
  payload_.resize(static_cast<size_t>(length));
  if (length > 0) {
    const long body = Capture::receiveAll(sock_.get(), payload_.data(), payload_.size());
    if (body < length) return fail(Failure::Dropped, "connection dropped by the server in the middle of a reply");
  }
  if (code == CMD_ERROR) {
    if (payload_.size() < kErrorPayloadSize) return fail(Failure::BadReply, "CMD_ERROR reply of " + std::to_string(length) + " bytes");
    std::string text = fixedText(payload_.data() + kErrorTextOffset, kErrorTextSize);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const int32_t severity = loadInt(payload_.data() + kErrorSeverityOffset);
    // The server reports a version conflict as an ordinary error, so only its text tells the two
    // apart. init gives the same failure kind when the server answers with a different number.
    const bool mismatch = text.find("Protocol mismatch") != std::string::npos;
    return fail(mismatch ? Failure::Mismatch : Failure::ServerError,
                "server error (severity " + std::to_string(severity) + "): " + text);
  }
  return true;
}

// The reply body stays in payload_; its size is left for the caller to check, since it differs by
// command.
bool ProbeClient::expectReply(int32_t wanted, const char* what) {
  int32_t code = -1;
  if (!readReply(code)) return false;
  if (code != wanted)
    return fail(Failure::BadReply, std::string(what) + ": reply carries code " + std::to_string(code));
  return true;
}

bool ProbeClient::init(int32_t version) {
  unsigned char payload[kInitRequestSize];
  storeInt(payload + kInitVersionOffset, version);
  if (!sendRequest(CMD_INIT, payload, kInitRequestSize) || !expectReply(CMD_INIT, "CMD_INIT")) return false;
  if (payload_.size() < kInitReplySize) return fail(Failure::BadReply, "CMD_INIT reply too short");
  const int32_t serverVersion = loadInt(payload_.data());
  if (serverVersion != version)
    return fail(Failure::Mismatch, "protocol version mismatch: server speaks " + std::to_string(serverVersion) +
                                       ", probe speaks " + std::to_string(version));
  return true;
}

bool ProbeClient::queryVersion(ServerVersion& out) {
  if (!sendBare(CMD_VER) || !expectReply(CMD_VER, "CMD_VER")) return false;
  if (payload_.size() < kVerReplySize) return fail(Failure::BadReply, "CMD_VER reply too short");
  out.name = fixedText(payload_.data() + kVerNameOffset, kVerNameSize);
  out.version = fixedText(payload_.data() + kVerVersionOffset, kVerVersionSize);
  out.description = fixedText(payload_.data() + kVerDescriptionOffset, kVerDescriptionSize);
  return true;
}

bool ProbeClient::queryChannels() {
  if (!sendBare(CMD_INFO) || !expectReply(CMD_INFO, "CMD_INFO")) return false;
  if (payload_.size() < kInfoHeaderSize + kRecordSize) return fail(Failure::BadReply, "CMD_INFO reply too short");
  const int32_t n = loadInt(payload_.data() + kInfoRecordCountOffset);
  // n is tested first because a negative count would wrap in the cast. The exact size match keeps
  // the record reads below inside the payload.
  if (n < 1 || payload_.size() != kInfoHeaderSize + kRecordSize * static_cast<size_t>(n))
    return fail(Failure::BadReply, "CMD_INFO reply of " + std::to_string(payload_.size()) + " bytes for " +
                                       std::to_string(n) + " records");
  channels_.clear();
  // Record 0 is counted in n but is not stored as a channel: n = 3 yields the records at index 1
  // and 2.
  for (int32_t id = 1; id < n; ++id) {
    const uint8_t* record = payload_.data() + kInfoHeaderSize + kRecordSize * static_cast<size_t>(id);
    Channel channel;
    channel.id = loadInt(record + kRecordIdOffset);
    channel.name = fixedText(record + kRecordNameOffset, kRecordNameSize);
    channel.usage = loadInt(record + kRecordUsageOffset);
    channel.valueCount = loadInt(record + kRecordValueCountOffset);
    if (channel.valueCount < 0 || channel.valueCount > 1024)
      return fail(Failure::BadReply, "channel " + channel.name + " has " + std::to_string(channel.valueCount) + " values");
    channels_.push_back(channel);
  }
  // W is announced only once values exist; compute it from the records otherwise.
  dataWords_ = 0;
  size_t values = 0;
  for (const Channel& channel : channels_)
    if (channel.valueCount > 0) {
      // Two extra words hold the id and count that precede a channel's values. Channels with 3, 0
      // and 4 values give 5 + 6 = 11 words and 7 floats; the empty one adds nothing, and poll
      // skips it likewise.
      dataWords_ += 2 + channel.valueCount;
      values += static_cast<size_t>(channel.valueCount);
    }
  values_.assign(values, 0.0f);
  return true;
}

// Fetches one data block and unpacks it into values_ in channel order, without the ids and counts.
bool ProbeClient::poll() {
  if (!sendBare(CMD_DATA) || !expectReply(CMD_DATA, "CMD_DATA")) return false;
  if (payload_.size() != kWordSize * static_cast<size_t>(dataWords_))
    return fail(Failure::BadReply, "CMD_DATA reply of " + std::to_string(payload_.size()) + " bytes, expected " +
                                       std::to_string(kWordSize * static_cast<size_t>(dataWords_)));
  // at walks payload bytes and value walks floats. With channels of 3 and 4 values, the second
  // entry starts at word 5 while its first float goes to values_[3].
  size_t at = 0, value = 0;
  for (const Channel& channel : channels_) {
    if (channel.valueCount <= 0) continue;
    const int32_t id = loadInt(&payload_[at]);
    const int32_t count = loadInt(&payload_[at + kWordSize]);
    // Matching the count as well as the id keeps both indexes within the sizes computed by
    // queryChannels. A mismatch in a later entry leaves the earlier channels' new values in
    // values_.
    if (id != channel.id || count != channel.valueCount)
      return fail(Failure::BadReply, "CMD_DATA entry (" + std::to_string(id) + ", " + std::to_string(count) +
                                         ") where channel " + std::to_string(channel.id) + " was expected");
    at += kDataChannelHeader;
    for (int32_t v = 0; v < count; ++v, at += kWordSize) values_[value++] = loadFloat(&payload_[at]);
  }
  return true;
}

}  // namespace Probe
