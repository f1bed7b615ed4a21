// CaptureServer: the capture-server thread's object — the 144 joint channels,
// the request loop that serves one client, and the conversion of joint
// records into channel values. Created by serverThreadMain and used by the
// capture-server thread alone; joints come in through `readUsers`, which
// must hand back a consistent copy of the three user slots.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/capture/access.h"
#include "server/capture/channel_table.h"
#include "server/capture/protocol.h"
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

using Quaternion = std::array<float, 4>;  // w, x, y, z

// OpenNI's row-major rotation matrix (element 3*row + col) to a quaternion,
// in double precision with the single-precision roundings of the original
// conversion. The result is not normalised (setChannelValues does that).
Quaternion matrixToQuaternion(const float (&matrix)[9]);

class CaptureServer {
 public:
  using UserSource = std::function<void(Rigstream::UserSlots&)>;

  CaptureServer(std::string name, std::vector<std::string> jointNames, UserSource readUsers);

  std::string name;           // program name
  std::string listenAddress;  // "host:port" of the current listening cycle
  JointChannels channels[Rigstream::kUserSlots][Rigstream::kJointCount];  // [slot][joint id - 1]
  bool channelsCreated = false;
  std::vector<std::string> jointNames;  // the 24 names, SkeletonJoint order
  UserSource readUsers;                 // fills a consistent copy of the three slots
  AccessList access;                    // who may connect; set per listening cycle
  ChannelTable table;                   // lives as long as the server: channels persist across clients
  ReceiveState receive;
  Rigstream::UserSlots frame{};         // the copy taken for the current request
  // What the data buffer holds, per joint: a joint whose record has not
  // changed since it was written is not converted again (the sensor delivers
  // ~30 frames/s, clients may poll faster).
  Rigstream::UserSlots published{};
  bool publishedValid[Rigstream::kUserSlots][Rigstream::kJointCount] = {};
  bool allPublished = false;  // every entry of publishedValid is true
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

// Takes a fresh copy of the users and publishes every joint of all three
// slots whose record changed since it was last written.
void publishUsers(CaptureServer& server);

}  // namespace Capture
