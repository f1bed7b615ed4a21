// CaptureServer: the capture-server thread's object — the 144 joint channels,
// the request loop that serves one client, and the conversion of joint
// records into channel values. Created by serverThreadMain and used by the
// capture-server thread alone; joints come in through `frames`, as whole
// frames already in wire form (converted once, by the publisher, when the
// frame arrives).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/capture/access.h"
#include "server/capture/channel_table.h"
#include "server/capture/protocol.h"
#include "server/capture/served_frame.h"
#include "server/core/skeleton.h"

namespace Capture {

constexpr const char* kProgramName = "skelcastServer.exe";  // CMD_VER name, prefix of error texts
constexpr const char* kServerVersion = "1.0";
constexpr const char* kServerDescription = "Skelcast Server 1.0";

// A client that sends nothing for this long is dropped, unless recording is on.
constexpr int kIdleLimit = 1000;  // milliseconds

// CMD_INFO header values: the server has no timing of its own (0 s), and the
// two integer parameters are the values the host's capture client expects.
constexpr float kInfoTiming = 0.0f;  // seconds
constexpr int32_t kInfoFirstParam = 524288;
constexpr int32_t kInfoSecondParam = 1;

// The served channel set: per joint, position and orientation of each slot.
constexpr int kChannelsPerJoint = 2 * Rigstream::kUserSlots;                 // 6
constexpr int kServedChannels = kChannelsPerJoint * Rigstream::kJointCount;  // 144
constexpr size_t kServedPositionWords = 2 + 3;     // id, count, X, Y, Z
constexpr size_t kServedOrientationWords = 2 + 4;  // id, count, w, x, y, z
constexpr size_t kServedDataSize =                 // 3168 bytes, the CMD_DATA payload
    Wire::kWordSize * (kServedPositionWords + kServedOrientationWords) * Rigstream::kUserSlots * Rigstream::kJointCount;
constexpr size_t kServedInfoSize = Wire::kInfoHeaderSize + Wire::kRecordSize * (kServedChannels + 1);  // 12216 bytes

struct JointChannels {
  ChannelRef position;     // 3 values, millimetres
  ChannelRef orientation;  // 4 values, unit quaternion w, x, y, z
};

class CaptureServer {
 public:
  CaptureServer(std::string name, std::vector<std::string> jointNames, FrameSource frames);

  std::string name;           // program name
  std::string listenAddress;  // "host:port" of the current listening cycle
  JointChannels channels[Rigstream::kUserSlots][Rigstream::kJointCount];  // [slot][joint id - 1]
  bool channelsCreated = false;
  std::vector<std::string> jointNames;  // the 24 names, SkeletonJoint order
  FrameSource frames;                   // the latest frame in wire form
  AccessList access;                    // who may connect; set per listening cycle
  ChannelTable table;                   // lives as long as the server: channels persist across clients
  ReceiveState receive;
  // The latest frame taken from `frames`; until the first one, all-zero joints
  // (number 0). Between sensor frames (~30 a second) a client polling faster
  // finds it unchanged and the data buffer is sent as it is.
  ServedFrame frame;
  bool frameWritten = false;  // the data buffer holds `frame`
  // Where each joint's values sit in the data buffer, found at the first
  // write after the channels exist (the buffer never moves after that).
  struct JointSlots {
    uint8_t* position = nullptr;
    uint8_t* orientation = nullptr;
  };
  JointSlots slots[Rigstream::kUserSlots][Rigstream::kJointCount];
  bool slotsFound = false;
};

// Serves one connected client until it leaves or fails: 0 for a normal end
// (CMD_CLOSE, CMD_QUIT, peer gone, idle second, refused CMD_AUT), -1 on a
// failure (errno says which; the client got a CMD_ERROR where one applies).
int serveClient(CaptureServer& server, int sock);

// Creates the 144 channels in table order and fills `channels`. Returns 0.
int createJointChannels(CaptureServer& server);

// Writes joint `joint` (0..23) of slot `slot` of `server.frame` into its
// channels. Returns 0, or -1 when a write failed (errno from the table).
int publishJoint(CaptureServer& server, int slot, int joint);

// Takes the latest frame if it is new and writes all three slots of it into
// the data buffer (once per frame; nothing to do while it is unchanged).
void publishUsers(CaptureServer& server);

}  // namespace Capture
