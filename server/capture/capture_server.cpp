#include "server/capture/capture_server.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "server/capture/net.h"

namespace Capture {

using namespace Wire;
using Rigstream::kJointCount;
using Rigstream::kUserSlots;

namespace {

// Progress lines go to standard output at once: it is the server's only log.
void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// Channel name suffixes per slot, in creation order (position, orientation).
constexpr const char* kSlotSuffix[kUserSlots][2] = {{"_POS", "_ORI"}, {"2_POS", "2_ORI"}, {"3_POS", "3_ORI"}};

}  // namespace

Quaternion matrixToQuaternion(const float (&m)[9]) {
  auto r = [&](int row, int col) { return double(m[3 * row + col]); };
  double q[4];  // w, x, y, z
  const float trace = static_cast<float>(r(0, 0) + r(1, 1) + r(2, 2));
  if (trace > 0) {
    const float s = static_cast<float>(std::sqrt(double(trace) + 1.0));
    const float t = static_cast<float>(0.5 / s);
    q[0] = s * 0.5;
    q[1] = (r(2, 1) - r(1, 2)) * t;
    q[2] = (r(0, 2) - r(2, 0)) * t;
    q[3] = (r(1, 0) - r(0, 1)) * t;
  } else {
    // Largest diagonal element first keeps s away from zero.
    int f = 0;
    if (r(1, 1) > r(0, 0)) f = 1;
    if (r(2, 2) > r(f, f)) f = 2;
    const int g = (f + 1) % 3;
    const int h = (g + 1) % 3;
    double* v = q + 1;
    const float s = static_cast<float>(std::sqrt(r(f, f) - (r(h, h) + r(g, g)) + 1.0));
    const float t = static_cast<float>(0.5 / s);
    v[f] = s * 0.5;
    q[0] = (r(h, g) - r(g, h)) * t;
    v[g] = (r(g, f) + r(f, g)) * t;
    v[h] = (r(h, f) + r(f, h)) * t;
  }
  return {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3])};
}

CaptureServer::CaptureServer(std::string name_, std::vector<std::string> jointNames_, UserSource readUsers_)
    : name(std::move(name_)), jointNames(std::move(jointNames_)), readUsers(std::move(readUsers_)) {}

int createJointChannels(CaptureServer& server) {
  const int joints = std::min<int>(kJointCount, static_cast<int>(server.jointNames.size()));
  for (int i = 0; i < joints; ++i) {
    for (int slot = 0; slot < kUserSlots; ++slot) {
      JointChannels& pair = server.channels[slot][i];
      pair.position = server.table.createChannel(server.jointNames[i] + kSlotSuffix[slot][0], USAGE_POSITION, 3);
      pair.orientation = server.table.createChannel(server.jointNames[i] + kSlotSuffix[slot][1], USAGE_ORIENTATION, 4);
    }
  }
  return 0;
}

int publishJoint(CaptureServer& server, int slot, int joint) {
  const Rigstream::JointRecord& record = server.frame[static_cast<size_t>(slot)].joints[joint];
  const JointChannels& pair = server.channels[slot][joint];
  const int positionResult = server.table.setChannelValues(pair.position, record.position);
  const Quaternion q = matrixToQuaternion(record.orientation);
  const int orientationResult = server.table.setChannelValues(pair.orientation, q.data());
  return positionResult < 0 || orientationResult < 0 ? -1 : 0;
}

void publishUsers(CaptureServer& server) {
  if (server.readUsers) server.readUsers(server.frame);
  // The common case between two sensor frames: nothing changed at all.
  if (server.allPublished && std::memcmp(&server.frame, &server.published, sizeof server.frame) == 0) return;
  bool all = true;
  for (int slot = 0; slot < kUserSlots; ++slot) {
    for (int joint = 0; joint < kJointCount; ++joint) {
      const Rigstream::JointRecord& record = server.frame[static_cast<size_t>(slot)].joints[joint];
      Rigstream::JointRecord& written = server.published[static_cast<size_t>(slot)].joints[joint];
      bool& valid = server.publishedValid[slot][joint];
      if (valid && std::memcmp(&record, &written, sizeof record) == 0) continue;
      // Remembered only once its values are really in the buffer (which needs
      // the channels and the buffer to exist).
      valid = publishJoint(server, slot, joint) == 0 && server.table.wordCount() > 0 &&
              server.channels[slot][joint].position && server.channels[slot][joint].orientation;
      if (valid) written = record;
      all = all && valid;
    }
  }
  server.allPublished = all;
}

int serveClient(CaptureServer& server, int sock) {
  const char* name = server.name.c_str();
  bool recording = false;  // this connection's recording mode
  // Waiting for the next request is a blocking read with the idle limit as
  // its time-out: no wait call before a request that is already there.
  std::string failure;
  if (!setReceiveTimeout(sock, kIdleLimit, failure)) {
    reportError(sock, kSeverityFatal, name, "%s", failure.c_str());
    return -1;
  }
  for (;;) {
    const int32_t code = readRequest(server.receive, sock);
    if (code == 0 && server.receive.idle) {
      if (!recording) return 0;  // a silent client is dropped after the idle limit
      publishUsers(server);
      continue;
    }
    long result = 0;
    switch (code) {
      case 0:
        if (server.receive.lastLengthRejected) {
          reportError(sock, kSeverityError, name, "Request length %d bytes is over the limit of %d bytes",
                      server.receive.lastPayloadLength, kMaxRequestPayload);
          errno = EMSGSIZE;
        } else if (server.receive.deadlinePassed) {
          reportError(sock, kSeverityError, name, "Request not complete within %d ms of its first byte",
                      kRequestDeadline);
          errno = ETIMEDOUT;
        }
        return -1;
      case CMD_AUT: {
        say("CMD_AUT\n");
        char first[kAutIdentitySize + 1], second[kAutIdentitySize + 1], host[64];
        if (readAuthorization(server.receive, sock, first, second, host) < 0) return -1;
        const bool granted = server.access.allowsPeer(sock);
        result = sendAuthorization(sock, granted ? kAccessGranted : kAccessRefused);
        if (!granted) {
          std::fprintf(stderr, "%s: refused client %s (%s) at CMD_AUT (not in AllowedClients)\n", name,
                       peerText(sock).c_str(), host);
          return result < 0 ? -1 : 0;
        }
        break;
      }
      case CMD_INIT:
        say("CMD_INIT\n");
        result = answerInit(server.receive, sock, name);
        break;
      case CMD_VER:
        say("CMD_VER\n");
        result = sendVersion(sock, name, kServerVersion, kServerDescription);
        break;
      case CMD_INFO:
        say("CMD_INFO\n");
        if (!server.channelsCreated) {
          createJointChannels(server);
          server.channelsCreated = true;
        }
        result = server.table.sendInfo(sock, kInfoTiming, kInfoTiming, kInfoTiming, kInfoFirstParam, kInfoSecondParam);
        break;
      case CMD_DATA:
        publishUsers(server);
        result = server.table.sendData(sock);
        break;
      case START_RECORD:
        say("START_RECORD\n");
        recording = true;
        break;
      case STOP_RECORD:
        say("STOP_RECORD\n");
        recording = false;
        break;
      case CMD_CLOSE:
        say("CMD_CLOSE\n");
        return 0;
      case CMD_QUIT:
        say("CMD_QUIT\n");
        return 0;
      default:
        reportError(sock, kSeverityError, name, "Unknown server command.");
        break;
    }
    if (result < 0) return -1;
  }
}

}  // namespace Capture
