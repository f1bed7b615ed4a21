/*
 * Answers one capture client's requests and keeps the data buffer in step with the newest joint
 * frame. serveClient reads a request, dispatches on its code and sends the reply; CMD_INFO creates
 * the channels on first use, and CMD_DATA has publishUsers copy wire-form joints into the table's
 * buffer before that is sent. Channels, buffer and frame outlast a connection, while the recording
 * mode belongs to one. CMD_INFO has to come once before CMD_DATA: without channels sendData fails
 * and the connection ends.
 */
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

CaptureServer::CaptureServer(std::string name_, std::vector<std::string> jointNames_, FrameSource frames_)
    : name(std::move(name_)), jointNames(std::move(jointNames_)), frames(std::move(frames_)) {
  encodeFrame(Rigstream::UserSlots{}, frame);
}

// Ids follow from the loop order: the position of joint i in slot s gets 1 + 6i + 2s and its
// orientation the next one, so joint 1 in slot 2 has 11 and 12. Joints beyond the end of the name
// list keep empty references. Run it once per table: a second run would replace the references
// kept in `channels`.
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

// Looks up a buffer address only while it is still null and keeps it in `slots`; the first lookup
// makes the table build its buffer, which closes it to new channels. An empty reference is skipped
// and counts as success, so -1 means a channel that exists but has no slot.
int publishJoint(CaptureServer& server, int slot, int joint) {
  const JointChannels& pair = server.channels[slot][joint];
  CaptureServer::JointSlots& into = server.slots[slot][joint];
  if (pair.position && into.position == nullptr) into.position = server.table.valueSlot(pair.position);
  if (pair.orientation && into.orientation == nullptr) into.orientation = server.table.valueSlot(pair.orientation);
  const ServedJoint& wire = server.frame.joints[slot][joint];
  if (into.position != nullptr) std::memcpy(into.position, wire.position, sizeof wire.position);
  if (into.orientation != nullptr) std::memcpy(into.orientation, wire.orientation, sizeof wire.orientation);
  return (pair.position && into.position == nullptr) || (pair.orientation && into.orientation == nullptr) ? -1 : 0;
}

void publishUsers(CaptureServer& server) {
  // The number of the held frame goes in; a true result means `frame` was replaced and the buffer
  // is stale.
  if (server.frames && server.frames(server.frame.number, server.frame)) server.frameWritten = false;
  if (server.frameWritten) return;  // between sensor frames: the buffer already holds this one
  // No null checks are needed here: slotsFound is set only after all the pointers were found, and
  // the built buffer is not resized.
  if (server.slotsFound) {
    // The path of every new frame: 144 copies of ready wire values.
    for (int slot = 0; slot < kUserSlots; ++slot) {
      for (int joint = 0; joint < kJointCount; ++joint) {
        const ServedJoint& wire = server.frame.joints[slot][joint];
        const CaptureServer::JointSlots& into = server.slots[slot][joint];
        std::memcpy(into.position, wire.position, sizeof wire.position);
        std::memcpy(into.orientation, wire.orientation, sizeof wire.orientation);
      }
    }
    server.frameWritten = true;
    return;
  }
  bool written = true;
  bool everySlot = true;
  for (int slot = 0; slot < kUserSlots; ++slot) {
    for (int joint = 0; joint < kJointCount; ++joint) {
      // publishJoint stands first in the && so that one failed joint does not keep the later ones
      // from being written.
      written = publishJoint(server, slot, joint) == 0 && written;
      everySlot = everySlot && server.slots[slot][joint].position && server.slots[slot][joint].orientation;
    }
  }
  // Only once the values are really in the buffer (which needs the channels).
  server.frameWritten = written && server.table.wordCount() > 0;
  // Stays false while a joint lacks a channel, so such a server keeps to this checked path for
  // each new frame.
  server.slotsFound = everySlot;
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
          // Set after reportError, whose own socket work may change errno, because the caller
          // learns the reason from it.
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
          // A delivered refusal is a normal end, so the thread does not report it as fatal; only a
          // failed send gives -1.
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
        // The flag outlives the connection: later clients get the same ids, and a table already
        // frozen by CMD_DATA is not asked for new channels.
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
        // Changes only what an idle wait does; `result` stays 0 and no reply is sent.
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
