// Wire format of the capture-server protocol: message codes, sizes, field
// offsets, limits and the one pair of byte-order functions. Shared by the
// server (server/capture) and the probe client (tools/); nothing else may
// spell a code, size or offset of the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Capture::Wire {

// Message codes; one set for both directions, a reply carries its request's code.
constexpr int32_t CMD_ERROR = 0;     // error report (server to client only)
constexpr int32_t CMD_AUT = 1;       // identity texts -> access decision
constexpr int32_t CMD_INIT = 2;      // client's protocol version -> server's version
constexpr int32_t CMD_VER = 3;       // -> program name, version, description
constexpr int32_t CMD_INFO = 4;      // -> channel list
constexpr int32_t CMD_DATA = 5;      // -> current channel values
constexpr int32_t START_RECORD = 6;  // keep the connection without requests; no reply
constexpr int32_t STOP_RECORD = 7;   // back to the one-second idle rule; no reply
constexpr int32_t CMD_CLOSE = 8;     // server closes the connection; no reply
constexpr int32_t CMD_QUIT = 9;      // same as CMD_CLOSE; also what a vanished peer reads as

// The only version this server speaks; a CMD_INIT with another one is refused.
constexpr int32_t PROTOCOL_VERSION = 300;

// Framing: every message is a header (code, payload length in bytes) + payload.
constexpr size_t kHeaderSize = 8;         // bytes
constexpr size_t kHeaderCodeOffset = 0;
constexpr size_t kHeaderLengthOffset = 4;

// Longest payload a client may announce. No request layout needs more than
// kLongestRequestLayout bytes; the bound keeps a hostile length from making
// the server allocate before it has read anything.
constexpr size_t kLongestRequestLayout = 128;  // bytes, the CMD_AUT request
constexpr int32_t kMaxRequestPayload = 64 * 1024;  // bytes

// A request must arrive whole within this time of its first byte. Requests
// are at most a few hundred bytes and arrive in well under a second on any
// working link; the bound keeps a client that trickles its bytes from holding
// the one-client server (the idle limit between requests is separate).
constexpr int kRequestDeadline = 3000;  // milliseconds

// CMD_AUT request: two fixed 64-byte identity texts. Reply: one integer.
constexpr size_t kAutIdentitySize = 64;  // bytes per text field
constexpr size_t kAutFirstOffset = 0;
constexpr size_t kAutSecondOffset = 64;
constexpr size_t kAutRequestSize = 128;  // bytes
constexpr size_t kAutReplySize = 4;      // bytes
constexpr int32_t kAccessGranted = 1;
constexpr int32_t kAccessRefused = 0;

// CMD_INIT request: the client's version in bytes 0..3. Reply: version, 0.
constexpr size_t kInitVersionOffset = 0;
constexpr size_t kInitRequestSize = 4;  // bytes the server reads; more are ignored
constexpr size_t kInitReplySize = 8;    // bytes

// CMD_VER reply: three zero-filled text fields.
constexpr size_t kVerNameOffset = 0;
constexpr size_t kVerNameSize = 64;
constexpr size_t kVerVersionOffset = 64;
constexpr size_t kVerVersionSize = 16;
constexpr size_t kVerDescriptionOffset = 80;
constexpr size_t kVerDescriptionSize = 256;
constexpr size_t kVerReplySize = 336;  // bytes

// CMD_ERROR payload: severity integer, then a 256-byte text field.
constexpr size_t kErrorSeverityOffset = 0;
constexpr size_t kErrorTextOffset = 4;
constexpr size_t kErrorTextSize = 256;
constexpr size_t kErrorPayloadSize = 260;  // bytes
constexpr int32_t kSeverityError = 3;  // the request failed; the connection may go on
constexpr int32_t kSeverityFatal = 4;  // the server could not wait for requests

// CMD_INFO reply: a 36-byte header, then n channel records of 84 bytes.
constexpr size_t kInfoHeaderSize = 36;  // bytes
constexpr size_t kInfoTimingOffset = 0;      // three (seconds, microseconds) pairs
constexpr size_t kInfoTimingCount = 3;
constexpr size_t kInfoFirstParamOffset = 24;
constexpr size_t kInfoSecondParamOffset = 28;
constexpr size_t kInfoRecordCountOffset = 32;

// ChannelRecord, 84 bytes on the wire. The header record (id 0) reuses the
// usage, word-52 and value-count words for count, capacity and W.
constexpr size_t kRecordSize = 84;  // bytes
constexpr size_t kRecordIdOffset = 0;
constexpr size_t kRecordOwnerOffset = 4;
constexpr size_t kRecordFirstMemberOffset = 8;
constexpr size_t kRecordNextMemberOffset = 12;
constexpr size_t kRecordNameOffset = 16;
constexpr size_t kRecordNameSize = 32;  // bytes, no terminator when full
constexpr size_t kRecordUsageOffset = 48;     // header record: number of records
constexpr size_t kRecordWord52Offset = 52;    // 0; header record: capacity
constexpr size_t kRecordValueCountOffset = 56;  // header record: W, data words
constexpr size_t kRecordReservedOffset = 60;
constexpr size_t kRecordReservedSize = 24;
constexpr int32_t kNoId = -1;  // owner / member link that points nowhere

constexpr int32_t USAGE_POSITION = 1;     // 3 values: X, Y, Z in millimetres
constexpr int32_t USAGE_ORIENTATION = 2;  // 4 values: unit quaternion w, x, y, z

// CMD_DATA reply: per channel (id, k, k floats); every field one 32-bit word.
constexpr size_t kWordSize = 4;         // bytes
constexpr size_t kDataChannelHeader = 8;  // bytes: id and value count

// --- Byte order: every word on the wire is big-endian; these two decide it. ---

inline uint32_t loadWord(const void* from) {
  uint32_t word;
  std::memcpy(&word, from, sizeof word);
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) word = __builtin_bswap32(word);
  return word;
}

inline void storeWord(void* to, uint32_t word) {
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) word = __builtin_bswap32(word);
  std::memcpy(to, &word, sizeof word);
}

// Typed views on the two functions above.
inline int32_t loadInt(const void* from) { return static_cast<int32_t>(loadWord(from)); }
inline void storeInt(void* to, int32_t value) { storeWord(to, static_cast<uint32_t>(value)); }
inline float loadFloat(const void* from) {
  const uint32_t word = loadWord(from);
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}
inline void storeFloat(void* to, float value) {
  uint32_t word;
  std::memcpy(&word, &value, sizeof word);
  storeWord(to, word);
}

// Copies at most `size` bytes of `text` into a fixed field and zero-fills the
// rest; a text that fills the field carries no terminator.
inline void storeText(void* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, size));
}

}  // namespace Capture::Wire
